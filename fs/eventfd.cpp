// Event counters: an anonymous file holding a 64-bit count. A write adds to
// it (waiting while the sum would reach the ceiling), a read takes the whole
// count and resets it (waiting while it is zero). The count lives under its
// wait queue's own lock, interrupts off, so eventfd_signal may run from an
// interrupt.
#include <kavix/eventfd.h>
#include <kavix/anon_inodes.h>
#include <kavix/fs.h>
#include <kavix/poll.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/wait.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/syscalls.h>
#include <asm/uaccess.h>

struct eventfd_ctx {
	wait_queue_head_t wqh; // its lock also guards count
	u64 count;
};

static constexpr u64 EVENTFD_MAX = ~0ULL;

KAPI int eventfd_signal(struct file *file, int n)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	if (n < 0)
		return -EINVAL;
	SpinIrqSaveGuard g(&ctx->wqh.lock);
	if (EVENTFD_MAX - ctx->count < (u64)n)
		n = (int)(EVENTFD_MAX - ctx->count);
	ctx->count += (u64)n;
	if (waitqueue_active(&ctx->wqh))
		__wake_up_locked(&ctx->wqh, TASK_INTERRUPTIBLE);
	return n;
}

static int eventfd_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

static unsigned int eventfd_poll(struct file *file, poll_table *wait)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	poll_wait(file, &ctx->wqh, wait);
	unsigned int events = 0;
	SpinIrqSaveGuard g(&ctx->wqh.lock);
	if (ctx->count > 0)
		events |= POLLIN;
	if (ctx->count == EVENTFD_MAX)
		events |= POLLERR;
	if (EVENTFD_MAX - 1 > ctx->count)
		events |= POLLOUT;
	return events;
}

// Waits under the queue's lock (dropped while asleep) until ready() holds;
// 0, -EAGAIN for a non-blocking file, -ERESTARTSYS on a signal.
template <typename Ready>
static int eventfd_wait(struct eventfd_ctx *ctx, struct file *file, Ready ready) __requires(ctx->wqh.lock)
{
	if (ready())
		return 0;
	if (file->f_flags & O_NONBLOCK)
		return -EAGAIN;
	DECLARE_WAITQUEUE(wait, current);
	__add_wait_queue(&ctx->wqh, &wait);
	int res = 0;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (ready())
			break;
		if (signal_pending(current)) {
			res = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&ctx->wqh.lock);
		schedule();
		spin_lock_irq(&ctx->wqh.lock);
	}
	__remove_wait_queue(&ctx->wqh, &wait);
	__set_current_state(TASK_RUNNING);
	return res;
}

static ssize_t eventfd_read(struct file *file, char *buf, size_t count, loff_t *)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	if (count < sizeof(u64))
		return -EINVAL;
	u64 ucnt = 0;
	spin_lock_irq(&ctx->wqh.lock);
	int res = eventfd_wait(ctx, file, [ctx] { return ctx->count > 0; });
	if (!res) {
		ucnt = ctx->count;
		ctx->count = 0;
		if (waitqueue_active(&ctx->wqh))
			__wake_up_locked(&ctx->wqh, TASK_INTERRUPTIBLE);
	}
	spin_unlock_irq(&ctx->wqh.lock);
	if (res)
		return res;
	if (copy_to_user(buf, &ucnt, sizeof(ucnt)))
		return -EFAULT;
	return sizeof(ucnt);
}

static ssize_t eventfd_write(struct file *file, const char *buf, size_t count, loff_t *)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	u64 ucnt;
	if (count < sizeof(ucnt))
		return -EINVAL;
	if (copy_from_user(&ucnt, buf, sizeof(ucnt)))
		return -EFAULT;
	if (ucnt == EVENTFD_MAX)
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	int res = eventfd_wait(ctx, file, [ctx, ucnt] { return EVENTFD_MAX - ctx->count > ucnt; });
	if (!res) {
		ctx->count += ucnt;
		if (waitqueue_active(&ctx->wqh))
			__wake_up_locked(&ctx->wqh, TASK_INTERRUPTIBLE);
	}
	spin_unlock_irq(&ctx->wqh.lock);
	return res ? res : (ssize_t)sizeof(ucnt);
}

static const struct file_operations eventfd_fops = {
	.read = eventfd_read,
	.write = eventfd_write,
	.poll = eventfd_poll,
	.release = eventfd_release,
};

KAPI struct file *eventfd_fget(int fd)
{
	struct file *file = fget((unsigned)fd);
	if (!file)
		return (struct file *)ERR_PTR(-EBADF);
	if (file->f_op != &eventfd_fops) {
		fput(file);
		return (struct file *)ERR_PTR(-EINVAL);
	}
	return file;
}

KAPI long sys_eventfd(unsigned int count)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)kmalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	init_waitqueue_head(&ctx->wqh);
	ctx->count = count;
	int fd;
	int error = anon_inode_getfd(&fd, nullptr, nullptr, "[eventfd]", &eventfd_fops, ctx);
	if (error) {
		kfree(ctx);
		return error;
	}
	return fd;
}
