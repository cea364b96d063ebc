// fcntl: descriptor duplication and the close-on-exec bit, the status
// flags F_SETFL may change, the file's signal number and the record locks
// (fs/locks.cpp). Leases, directory notification and signal owners come
// with their own subsystems.
#include <kavix/fs.h>
#include <kavix/fdtable.h>
#include <kavix/dcache.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/smp_lock.h>
#include <kavix/syscalls.h>
#include <kavix/errno.h>
#include <kavix/locks.h>

// Serves fcntl commands on an open descriptor. Both entry points take a file reference with fget,
// hold it for the whole command and drop it with fput; the 64-bit entry handles the three 64-bit
// lock commands and forwards the rest. The close-on-exec bit belongs to the descriptor, while
// status flags and the signal number live in the file, so duplicated descriptors share them.
#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_GETSIG 11
#define F_SETSIG 10
#define F_DUPFD_CLOEXEC 0x406
#define FD_CLOEXEC 1
#define SETFL_MASK (O_APPEND | O_NONBLOCK | FASYNC | O_DIRECT | O_NOATIME)
static_assert(SETFL_MASK == 0x46c00);

static int setfl(int fd, struct file *filp, unsigned long arg)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	// Direct I/O is not offered: no file system here has it.
	arg &= ~(unsigned long)O_DIRECT;
	// The XOR keeps only bits that change, so an append-only inode refuses to toggle O_APPEND but
	// accepts a call that repeats its current value.
	if (((arg ^ filp->f_flags) & O_APPEND) && (inode->i_flags & S_APPEND))
		return -EPERM;
	if ((arg & O_NOATIME) && !(filp->f_flags & O_NOATIME))
		if (current->fsuid != inode->i_uid && !capable(CAP_FOWNER))
			return -EPERM;
	if (filp->f_op && filp->f_op->check_flags) {
		int error = filp->f_op->check_flags((int)arg);
		if (error)
			return error;
	}
	int error = 0;
	lock_kernel();
	// The hook runs only when FASYNC changes, and before f_flags is written; if it fails, the old
	// flags stay.
	if (((arg ^ filp->f_flags) & FASYNC) && filp->f_op && filp->f_op->fasync) {
		error = filp->f_op->fasync(fd, filp, (arg & FASYNC) != 0);
		if (error < 0)
			goto out;
	}
	// Bits outside the mask survive: f_flags 0x402 with arg 0x800 gives 0x802.
	filp->f_flags = (unsigned)((arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK));
out:
	unlock_kernel();
	return error;
}

static long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
	switch (cmd) {
	case F_DUPFD:
	case F_DUPFD_CLOEXEC:
		// dupfd consumes one reference, even on failure, and sys_fcntl still drops its own, so a
		// second is taken here.
		get_file(filp);
		return dupfd(filp, (unsigned)arg, cmd == F_DUPFD_CLOEXEC);
	case F_GETFD:
		return get_close_on_exec((unsigned)fd) ? FD_CLOEXEC : 0;
	case F_SETFD:
		set_close_on_exec((unsigned)fd, (int)(arg & FD_CLOEXEC));
		return 0;
	case F_GETFL:
		return filp->f_flags;
	case F_SETFL:
		return setfl(fd, filp, arg);
	case F_GETSIG:
		return filp->f_owner.signum;
	case F_GETLK:
		return fcntl_getlk(filp, (struct flock *)arg);
	case F_SETLK:
	case F_SETLKW:
		return fcntl_setlk((unsigned)fd, filp, cmd, (struct flock *)arg);
	case F_SETSIG:
		if (arg > _NSIG)
			return -EINVAL;
		filp->f_owner.signum = (int)arg;
		return 0;
	default:
		return -EINVAL;
	}
}

KAPI long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	struct file *filp = fget(fd);
	if (!filp)
		return -EBADF;
	long err = do_fcntl((int)fd, cmd, arg, filp);
	fput(filp);
	return err;
}

KAPI long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	if (cmd != F_GETLK64 && cmd != F_SETLK64 && cmd != F_SETLKW64)
		return sys_fcntl(fd, cmd, arg);
	struct file *filp = fget(fd);
	if (!filp)
		return -EBADF;
	long err = cmd == F_GETLK64 ? fcntl_getlk64(filp, (struct flock64 *)arg)
				    : fcntl_setlk64(fd, filp, cmd, (struct flock64 *)arg);
	fput(filp);
	return err;
}
