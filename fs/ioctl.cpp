// ioctl: the commands every file understands (close-on-exec, non-blocking,
// asynchronous mode, size in bytes), those of regular files, and the
// hand-over to the file's own handler.
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/smp_lock.h>
#include <kavix/syscalls.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

#define FIBMAP 1
#define FIGETBSZ 2
#define FIONREAD 0x541B
#define FIONBIO 0x5421
#define FIONCLEX 0x5450
#define FIOCLEX 0x5451
#define FIOASYNC 0x5452
#define FIOQSIZE 0x5460
#define ENOIOCTLCMD 515

// Only the older ioctl hook runs under the big kernel lock; unlocked_ioctl is tried first and must
// do its own locking. A file with neither hook gets -ENOTTY.
static long do_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	if (!filp->f_op)
		return -ENOTTY;
	if (filp->f_op->unlocked_ioctl) {
		long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
		// ENOIOCTLCMD is private to the kernel, so it becomes -EINVAL before user space can see
		// it.
		return error == -ENOIOCTLCMD ? -EINVAL : error;
	}
	if (filp->f_op->ioctl) {
		lock_kernel();
		long error = filp->f_op->ioctl(filp->f_path.dentry->d_inode, filp, cmd, arg);
		unlock_kernel();
		return error;
	}
	return -ENOTTY;
}

static long file_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	int *p = (int *)arg;
	switch (cmd) {
	case FIBMAP: {
		struct address_space *mapping = filp->f_mapping;
		if (!mapping->a_ops->bmap)
			return -EINVAL;
		// Checked after the bmap test, so a file without bmap gives -EINVAL whatever the caller's
		// rights.
		if (!capable(CAP_SYS_RAWIO))
			return -EPERM;
		int block;
		if (get_user(block, p))
			return -EFAULT;
		lock_kernel();
		int res = (int)mapping->a_ops->bmap(mapping, (sector_t)(long)block);
		unlock_kernel();
		// The int at arg is both input and output: the block number read from it is overwritten
		// with bmap's answer.
		return put_user(res, p);
	}
	case FIGETBSZ:
		return put_user((int)inode->i_sb->s_blocksize, p);
	case FIONREAD:
		// With a size of 1000 and a position of 200 the answer is 800.
		return put_user((int)(i_size_read(inode) - filp->f_pos), p);
	}
	return do_ioctl(filp, cmd, arg);
}

static long vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	int on;
	switch (cmd) {
	case FIOCLEX:
		// Close-on-exec belongs to the descriptor, not the open file, so this needs fd and leaves
		// duplicates of the descriptor alone.
		set_close_on_exec(fd, 1);
		return 0;
	case FIONCLEX:
		set_close_on_exec(fd, 0);
		return 0;
	case FIONBIO:
		if (get_user(on, (int *)arg))
			return -EFAULT;
		if (on)
			filp->f_flags |= O_NONBLOCK;
		else
			filp->f_flags &= ~O_NONBLOCK;
		return 0;
	case FIOASYNC: {
		if (get_user(on, (int *)arg))
			return -EFAULT;
		unsigned flag = on ? FASYNC : 0;
		// The XOR is non-zero only when the request changes the current state, so asking for what
		// is already set skips the handler and succeeds.
		if ((flag ^ filp->f_flags) & FASYNC) {
			if (!filp->f_op || !filp->f_op->fasync)
				return -ENOTTY;
			lock_kernel();
			int error = filp->f_op->fasync((int)fd, filp, on);
			unlock_kernel();
			// Returning here leaves f_flags untouched, so FASYNC changes only once the handler has
			// accepted it.
			if (error < 0)
				return error;
		}
		if (on)
			filp->f_flags |= FASYNC;
		else
			filp->f_flags &= ~FASYNC;
		return 0;
	}
	case FIOQSIZE:
		if (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) {
			loff_t res = inode_get_bytes(inode);
			return copy_to_user((void *)arg, &res, sizeof(res)) ? -EFAULT : 0;
		}
		return -ENOTTY;
	default:
		if (S_ISREG(inode->i_mode))
			return file_ioctl(filp, cmd, arg);
		return do_ioctl(filp, cmd, arg);
	}
}

KAPI long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	int fput_needed;
	// fget_light may skip taking a reference; fput_needed records which happened and must reach
	// fput_light unchanged.
	struct file *filp = fget_light(fd, &fput_needed);
	if (!filp)
		return -EBADF;
	long error = vfs_ioctl(filp, fd, cmd, arg);
	fput_light(filp, fput_needed);
	return error;
}
