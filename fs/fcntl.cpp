// fcntl: descriptor duplication and the close-on-exec bit, the status
// flags F_SETFL may change, the record locks (fs/locks.cpp), and the
// file's signal owner with the I/O-signal registrations that drivers,
// pipes and leases keep and signal through it.
#include <kavix/fs.h>
#include <kavix/fdtable.h>
#include <kavix/dcache.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/smp_lock.h>
#include <kavix/syscalls.h>
#include <kavix/errno.h>
#include <kavix/locks.h>
#include <kavix/dnotify.h>
#include <kavix/pid.h>
#include <kavix/pid_namespace.h>
#include <kavix/poll.h>
#include <kavix/slab.h>
#include <kavix/signal.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <asm/siginfo.h>

#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_SETOWN 8
#define F_GETOWN 9
#define F_SETSIG 10
#define F_GETSIG 11
#define F_NOTIFY 0x402
#define F_DUPFD_CLOEXEC 0x406
#define FD_CLOEXEC 1
#define SETFL_MASK (O_APPEND | O_NONBLOCK | FASYNC | O_DIRECT | O_NOATIME)
static_assert(SETFL_MASK == 0x46c00);

static int setfl(int fd, struct file *filp, unsigned long arg)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	// Direct I/O is not offered: no file system here has it.
	arg &= ~(unsigned long)O_DIRECT;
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
	if (((arg ^ filp->f_flags) & FASYNC) && filp->f_op && filp->f_op->fasync) {
		error = filp->f_op->fasync(fd, filp, (arg & FASYNC) != 0);
		if (error < 0)
			goto out;
	}
	filp->f_flags = (unsigned)((arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK));
out:
	unlock_kernel();
	return error;
}

// ---- signal owner -----------------------------------------------------------------

static void f_modown(struct file *filp, struct pid *pid, int type, uid_t uid, uid_t euid, int force)
{
	struct fown_struct *fown = &filp->f_owner;
	write_lock_irq(&fown->lock);
	if (force || !fown->pid) {
		put_pid(fown->pid);
		fown->pid = get_pid(pid);
		fown->pid_type = type;
		fown->uid = uid;
		fown->euid = euid;
	}
	write_unlock_irq(&fown->lock);
}

int __f_setown(struct file *filp, struct pid *pid, int type, int force)
{
	f_modown(filp, pid, type, current->uid, current->euid, force);
	return 0;
}

int f_setown(struct file *filp, unsigned long arg, int force)
{
	int type = PIDTYPE_PID;
	int who = (int)arg;
	if (who < 0) {
		type = PIDTYPE_PGID;
		// Negated without overflow: the most negative stays negative and
		// names nothing.
		who = (int)(0u - (unsigned)who);
	}
	rcu_read_lock();
	// An unknown number (or 0) clears the owner.
	int ret = __f_setown(filp, find_vpid(who), type, force);
	rcu_read_unlock();
	return ret;
}

void f_delown(struct file *filp) { f_modown(filp, nullptr, PIDTYPE_PID, 0, 0, 1); }

pid_t f_getown(struct file *filp)
{
	read_lock(&filp->f_owner.lock);
	pid_t pid = pid_nr_ns(filp->f_owner.pid, task_active_pid_ns(current));
	if (filp->f_owner.pid_type == PIDTYPE_PGID)
		pid = -pid;
	read_unlock(&filp->f_owner.lock);
	return pid;
}

// ---- I/O signals --------------------------------------------------------------------

// The poll bits a reader of the signal learns, per reason from POLL_IN on.
static constexpr long band_table[] = {
	POLLIN | POLLRDNORM,		   // POLL_IN
	POLLOUT | POLLWRNORM | POLLWRBAND, // POLL_OUT
	POLLIN | POLLRDNORM | POLLMSG,	   // POLL_MSG
	POLLERR,			   // POLL_ERR
	POLLPRI | POLLRDBAND,		   // POLL_PRI
	POLLHUP | POLLERR,		   // POLL_HUP
};
static_assert(band_table[0] == 0x41 && band_table[1] == 0x304 && band_table[2] == 0x441 && band_table[5] == 0x18);

// Whoever set the owner may signal the task when either of its uids (or
// root's effective one) matches the task's real or saved uid.
static bool sigio_perm(struct task_struct *p, struct fown_struct *fown)
{
	return fown->euid == 0 || fown->euid == p->suid || fown->euid == p->uid || fown->uid == p->suid ||
	       fown->uid == p->uid;
}

static void send_sigio_to_task(struct task_struct *p, struct fown_struct *fown, int fd, int reason)
{
	if (!sigio_perm(p, fown))
		return;
	int signum = ACCESS_ONCE(fown->signum);
	if (signum) {
		siginfo_t si = {};
		si.si_signo = signum;
		si.si_errno = 0;
		si.si_code = reason;
		unsigned long idx = (unsigned long)(reason - POLL_IN);
		si.si_band = idx < ARRAY_SIZE(band_table) ? band_table[idx] : -1L;
		si.si_fd = fd;
		if (!group_send_sig_info(signum, &si, p))
			return;
		// A full queue still lets the owner know through plain SIGIO.
	}
	group_send_sig_info(SIGIO, SEND_SIG_PRIV, p);
}

// Every task of the owner: the one process, or each member of the group.
template <typename Fn> static bool for_each_owner_task(struct fown_struct *fown, Fn fn)
{
	read_lock(&fown->lock);
	struct pid *pid = fown->pid;
	if (pid) {
		enum pid_type type = (enum pid_type)fown->pid_type;
		read_lock(&tasklist_lock);
		for (struct task_struct *p = pid_task(pid, type); p; p = next_pid_task(p, type))
			fn(p);
		read_unlock(&tasklist_lock);
	}
	read_unlock(&fown->lock);
	return pid != nullptr;
}

void send_sigio(struct fown_struct *fown, int fd, int band)
{
	for_each_owner_task(fown, [&](struct task_struct *p) { send_sigio_to_task(p, fown, fd, band); });
}

int send_sigurg(struct fown_struct *fown)
{
	return for_each_owner_task(fown, [&](struct task_struct *p) {
		if (sigio_perm(p, fown))
			group_send_sig_info(SIGURG, SEND_SIG_PRIV, p);
	});
}

static DEFINE_RWLOCK(fasync_lock);
static struct kmem_cache *fasync_cache;

int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
	struct fasync_struct *spare = nullptr;
	if (on) {
		spare = (struct fasync_struct *)kmem_cache_alloc(fasync_cache, GFP_KERNEL);
		if (!spare)
			return -ENOMEM;
	}
	int result = 0;
	write_lock_irq(&fasync_lock);
	struct fasync_struct **fp = fapp;
	for (; *fp; fp = &(*fp)->fa_next) {
		struct fasync_struct *fa = *fp;
		if (fa->fa_file != filp)
			continue;
		if (on) {
			fa->fa_fd = fd;
		} else {
			*fp = fa->fa_next;
			kmem_cache_free(fasync_cache, fa);
			result = 1;
		}
		goto out;
	}
	if (on) {
		spare->magic = FASYNC_MAGIC;
		spare->fa_file = filp;
		spare->fa_fd = fd;
		spare->fa_next = *fapp;
		*fapp = spare;
		spare = nullptr;
		result = 1;
	}
out:
	write_unlock_irq(&fasync_lock);
	if (spare)
		kmem_cache_free(fasync_cache, spare);
	return result;
}

void __kill_fasync(struct fasync_struct *fa, int sig, int band)
{
	for (; fa; fa = fa->fa_next) {
		if (fa->magic != FASYNC_MAGIC) {
			printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
			return;
		}
		struct fown_struct *fown = &fa->fa_file->f_owner;
		// Urgent data reaches the owners without a signal number through
		// send_sigurg.
		if (!(sig == SIGURG && fown->signum == 0))
			send_sigio(fown, fa->fa_fd, band);
	}
}

void kill_fasync(struct fasync_struct **fp, int sig, int band)
{
	// Most lists are empty: no lock for them.
	if (!ACCESS_ONCE(*fp))
		return;
	read_lock(&fasync_lock);
	__kill_fasync(*fp, sig, band);
	read_unlock(&fasync_lock);
}

static int __init fasync_init(void)
{
	fasync_cache = kmem_cache_create("fasync_cache", sizeof(struct fasync_struct), 0, SLAB_PANIC, nullptr);
	return 0;
}
module_init(fasync_init);

// ---- the calls ------------------------------------------------------------------------

static long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
	switch (cmd) {
	case F_DUPFD:
	case F_DUPFD_CLOEXEC:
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
	case F_SETOWN:
		return f_setown(filp, arg, 1);
	case F_GETOWN:
		return f_getown(filp);
	case F_SETLEASE:
		return fcntl_setlease((unsigned)fd, filp, (long)arg);
	case F_GETLEASE:
		return fcntl_getlease(filp);
	case F_NOTIFY:
		return fcntl_dirnotify(fd, filp, arg);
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
