// Signal files: an anonymous file through which a process takes its pending
// signals of a chosen set by reading 128-byte records. The file reads the
// signal state of whichever task reads it, under that task's signal lock;
// its sleepers wait on the signal-handler table's signal-file queue, which
// the signal code wakes whenever a signal is queued.
#include <kavix/anon_inodes.h>
#include <kavix/fs.h>
#include <kavix/poll.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/syscalls.h>
#include <asm/uaccess.h>

struct signalfd_ctx {
	sigset_t sigmask; // complemented: the signals NOT to take, as dequeue wants a blocked mask
};

// The record readers get; 32-bit values in 64-bit fields are sign-extended.
struct signalfd_siginfo {
	u32 ssi_signo;
	s32 ssi_errno;
	s32 ssi_code;
	u32 ssi_pid;
	u32 ssi_uid;
	s32 ssi_fd;
	u32 ssi_tid;
	u32 ssi_band;
	u32 ssi_overrun;
	u32 ssi_trapno;
	s32 ssi_status;
	s32 ssi_int;
	u64 ssi_ptr;
	u64 ssi_utime;
	u64 ssi_stime;
	u64 ssi_addr;
	u8 __pad[48];
};
static_assert(sizeof(struct signalfd_siginfo) == 128);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_ptr) == 48);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_addr) == 72);

// Only an epoll item can still be on the queue: every other sleeper is a
// task of the table, which it holds while it waits. The item's instance may
// outlive all of them; the wake-up marks the item ready and takes its hook
// off the queue.
KAPI void signalfd_cleanup(struct sighand_struct *sighand)
{
	wait_queue_head_t *wqh = &sighand->signalfd_wqh;
	if (likely(!waitqueue_active(wqh)))
		return;
	__wake_up(wqh, TASK_NORMAL, 0, (void *)(unsigned long)(POLLHUP | POLLFREE));
}

static int signalfd_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

static unsigned int signalfd_poll(struct file *file, poll_table *wait)
{
	struct signalfd_ctx *ctx = (struct signalfd_ctx *)file->private_data;
	poll_wait(file, &current->sighand->signalfd_wqh, wait);
	unsigned int events = 0;
	spin_lock_irq(&current->sighand->siglock);
	// A pending signal the mask does not exclude.
	for (int i = 0; i < _NSIG_WORDS; i++)
		if ((current->pending.signal.sig[i] | current->signal->shared_pending.signal.sig[i]) &
		    ~ctx->sigmask.sig[i])
			events |= POLLIN;
	spin_unlock_irq(&current->sighand->siglock);
	return events;
}

static s64 sext(long v) { return (s64)v; }

static ssize_t signalfd_copyinfo(struct signalfd_siginfo *uinfo, const siginfo_t *kinfo)
{
	struct signalfd_siginfo r;
	memset(&r, 0, sizeof(r));
	r.ssi_signo = (u32)kinfo->si_signo;
	r.ssi_errno = kinfo->si_errno;
	r.ssi_code = (s16)kinfo->si_code;
	const auto &f = kinfo->_sifields;
	switch ((unsigned)kinfo->si_code & __SI_MASK) {
	case __SI_KILL:
		r.ssi_pid = (u32)f._kill._pid;
		r.ssi_uid = f._kill._uid;
		break;
	case __SI_TIMER:
		r.ssi_tid = (u32)f._timer._tid;
		r.ssi_overrun = (u32)f._timer._overrun;
		r.ssi_ptr = (u64)sext((long)f._timer._sigval.sival_ptr);
		break;
	case __SI_POLL:
		r.ssi_band = (u32)f._sigpoll._band;
		r.ssi_fd = f._sigpoll._fd;
		break;
	case __SI_FAULT:
		r.ssi_addr = (u64)sext((long)f._sigfault._addr);
		break;
	case __SI_CHLD:
		r.ssi_pid = (u32)f._sigchld._pid;
		r.ssi_uid = f._sigchld._uid;
		r.ssi_status = f._sigchld._status;
		r.ssi_utime = (u64)sext(f._sigchld._utime);
		r.ssi_stime = (u64)sext(f._sigchld._stime);
		break;
	case __SI_RT:
	case __SI_MESGQ:
		r.ssi_pid = (u32)f._rt._pid;
		r.ssi_uid = f._rt._uid;
		r.ssi_ptr = (u64)sext((long)f._rt._sigval.sival_ptr);
		break;
	default:
		// Codes from user space (negative): every field it could have set.
		r.ssi_pid = (u32)f._rt._pid;
		r.ssi_uid = f._rt._uid;
		r.ssi_ptr = (u64)sext((long)f._rt._sigval.sival_ptr);
		r.ssi_int = f._rt._sigval.sival_int;
		break;
	}
	if (copy_to_user(uinfo, &r, sizeof(r)))
		return -EFAULT;
	return sizeof(r);
}

static ssize_t signalfd_dequeue(struct signalfd_ctx *ctx, siginfo_t *info, int nonblock)
{
	struct sighand_struct *sighand = current->sighand;
	spin_lock_irq(&sighand->siglock);
	ssize_t ret = dequeue_signal(current, &ctx->sigmask, info);
	if (ret != 0 || nonblock) {
		spin_unlock_irq(&sighand->siglock);
		return ret ? ret : -EAGAIN;
	}
	DECLARE_WAITQUEUE(wait, current);
	add_wait_queue(&sighand->signalfd_wqh, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		ret = dequeue_signal(current, &ctx->sigmask, info);
		if (ret != 0)
			break;
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&sighand->siglock);
		schedule();
		spin_lock_irq(&sighand->siglock);
	}
	spin_unlock_irq(&sighand->siglock);
	remove_wait_queue(&sighand->signalfd_wqh, &wait);
	__set_current_state(TASK_RUNNING);
	return ret;
}

// Only the first record may wait; the rest take what is already there.
static ssize_t signalfd_read(struct file *file, char *buf, size_t count, loff_t *)
{
	struct signalfd_ctx *ctx = (struct signalfd_ctx *)file->private_data;
	struct signalfd_siginfo *siginfo = (struct signalfd_siginfo *)buf;
	count /= sizeof(struct signalfd_siginfo);
	if (!count)
		return -EINVAL;
	int nonblock = file->f_flags & O_NONBLOCK;
	ssize_t total = 0, ret;
	do {
		siginfo_t info;
		ret = signalfd_dequeue(ctx, &info, nonblock);
		if (ret <= 0)
			break;
		ret = signalfd_copyinfo(siginfo, &info);
		if (ret < 0)
			break;
		siginfo++;
		total += ret;
		nonblock = 1;
	} while (--count);
	return total ? total : ret;
}

static const struct file_operations signalfd_fops = {
	.read = signalfd_read,
	.poll = signalfd_poll,
	.release = signalfd_release,
};

KAPI long sys_signalfd(int ufd, sigset_t *user_mask, size_t sizemask)
{
	sigset_t sigmask;
	if (sizemask != sizeof(sigset_t) || copy_from_user(&sigmask, user_mask, sizeof(sigmask)))
		return -EINVAL;
	sigdelset(&sigmask, SIGKILL);
	sigdelset(&sigmask, SIGSTOP);
	signotset(&sigmask);

	if (ufd == -1) {
		struct signalfd_ctx *ctx = (struct signalfd_ctx *)kmalloc(sizeof(*ctx), GFP_KERNEL);
		if (!ctx)
			return -ENOMEM;
		ctx->sigmask = sigmask;
		int error = anon_inode_getfd(&ufd, nullptr, nullptr, "[signalfd]", &signalfd_fops, ctx);
		if (error) {
			kfree(ctx);
			return error;
		}
		return ufd;
	}
	struct file *file = fget((unsigned)ufd);
	if (!file)
		return -EBADF;
	if (file->f_op != &signalfd_fops) {
		fput(file);
		return -EINVAL;
	}
	struct signalfd_ctx *ctx = (struct signalfd_ctx *)file->private_data;
	spin_lock_irq(&current->sighand->siglock);
	ctx->sigmask = sigmask;
	spin_unlock_irq(&current->sighand->siglock);
	wake_up(&current->sighand->signalfd_wqh);
	fput(file);
	return ufd;
}
