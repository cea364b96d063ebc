// Asynchronous I/O from the kernel side, with files whose reads the test
// drives: a request completed from an hrtimer callback leaves interrupts as
// it found them, and the file's final release, which may sleep, runs later
// in the "aio" workqueue with nothing leaked; a request that asks to be
// retried is run again by its context's work item, in the owner's address
// space, without the owner calling in, and also when the owner exits first;
// readv on such a file runs its slot to completion with a synchronous kiocb.
#include "ktask.h"
#include <kavix/aio.h>
#include <kavix/anon_inodes.h>
#include <kavix/fs.h>
#include <kavix/hrtimer.h>
#include <kavix/mman.h>
#include <kavix/preempt.h>
#include <kavix/printk.h>
#include <kavix/syscalls.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

namespace {

// One user page of the test thread's address space holds what the calls
// read and write there.
struct user_area {
	unsigned long ctx_id;
	struct iocb *iocbp;
	struct iocb cb;
	struct io_event events[2];
	u32 buf[4];
};
static_assert(sizeof(struct user_area) <= PAGE_SIZE);

struct user_area *map_user_area(void)
{
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long a = do_mmap_pgoff(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	up_write(&mm->mmap_sem);
	return IS_ERR((void *)a) ? nullptr : (struct user_area *)a;
}

// A context of 4 events; its id, or 0.
unsigned long setup_context(struct user_area *u)
{
	unsigned long id = 0;
	if (put_user(0UL, &u->ctx_id) || sys_io_setup(4, &u->ctx_id) || get_user(id, &u->ctx_id))
		return 0;
	return id;
}

// With resfd >= 0 the request signals that event counter on completion.
long submit_read(unsigned long ctx, struct user_area *u, int fd, u64 cookie, int resfd = -1)
{
	struct iocb cb;
	memset(&cb, 0, sizeof(cb));
	if (resfd >= 0) {
		cb.aio_flags = IOCB_FLAG_RESFD;
		cb.aio_resfd = (u32)resfd;
	}
	cb.aio_data = cookie;
	cb.aio_lio_opcode = IOCB_CMD_PREAD;
	cb.aio_fildes = (u32)fd;
	cb.aio_buf = (unsigned long)u->buf;
	cb.aio_nbytes = sizeof(u->buf);
	struct iocb *p = &u->cb;
	if (copy_to_user(&u->cb, &cb, sizeof(cb)) || put_user(p, &u->iocbp))
		return -EFAULT;
	return sys_io_submit(ctx, 1, &u->iocbp);
}

// Collects one event, which must already be in the ring or come from the
// run list's retries.
bool take_event(unsigned long ctx, struct user_area *u, struct io_event *ev)
{
	return sys_io_getevents(ctx, 1, 2, u->events, nullptr) == 1 && !copy_from_user(ev, u->events, sizeof(*ev));
}

// ---- completion from an interrupt ----------------------------------------------------------

struct {
	struct kiocb *volatile queued;
	volatile int fired, freed, hardirq, irqs_off_after, releases_when_completed;
	volatile int releases, release_in_interrupt, release_in_aio_worker;
	// An event counter whose last reference the request holds, and
	// whether it was gone once the completion returned.
	struct file *volatile counter;
	volatile int counter_released_when_completed;
} irq_case;

ssize_t queued_read(struct kiocb *iocb, const struct iovec *, unsigned long, loff_t)
{
	irq_case.queued = iocb;
	return -EIOCBQUEUED;
}

int counting_release(struct inode *, struct file *)
{
	irq_case.release_in_interrupt = in_interrupt() != 0;
	irq_case.release_in_aio_worker = !strncmp(current->comm, "aio/", 4);
	irq_case.releases = irq_case.releases + 1;
	return 0;
}

const struct file_operations queued_fops = {
	.aio_read = queued_read,
	.release = counting_release,
};

enum hrtimer_restart complete_from_timer(struct hrtimer *)
{
	irq_case.hardirq = in_irq() != 0;
	// As a device's interrupt handler completes: with interrupts off,
	// whichever way the timer base calls this.
	unsigned long flags;
	local_irq_save(flags);
	irq_case.freed = aio_complete(irq_case.queued, 1234, 0);
	irq_case.irqs_off_after = irqs_disabled();
	local_irq_restore(flags);
	irq_case.releases_when_completed = irq_case.releases;
	// The file record itself outlives its release by a grace period,
	// which cannot end while this CPU has interrupts off.
	if (irq_case.counter)
		irq_case.counter_released_when_completed = irq_case.counter->f_path.dentry == nullptr;
	irq_case.fired = 1;
	return HRTIMER_NORESTART;
}

// Completes the queued request from a timer callback: in the timer
// interrupt once this CPU's timers went high-resolution (if they do within
// the wait), else in the softirq.
void complete_in_timer(struct selftest_ctx *__kt)
{
	cpumask_t allowed = current->cpus_allowed;
	set_cpus_allowed(current, cpumask_of_cpu(raw_smp_processor_id()));
	(void)wait_until([] { return __get_cpu_var(hrtimer_bases).hres_active != 0; });
	struct hrtimer timer;
	hrtimer_init(&timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	timer.function = complete_from_timer;
	timer.cb_mode = HRTIMER_CB_IRQSAFE;
	hrtimer_start(&timer, 1000000, HRTIMER_MODE_REL);
	KT_EXPECT(wait_until([] { return irq_case.fired != 0; }));
	hrtimer_cancel(&timer);
	set_cpus_allowed(current, allowed);
	KT_EXPECT(irq_case.irqs_off_after);
}

void completion_from_interrupt(struct selftest_ctx *__kt)
{
	struct user_area *u = ut_enter_new_mm() ? map_user_area() : nullptr;
	KT_EXPECT(u != nullptr);
	if (!u)
		return;
	unsigned long reserved = aio_nr;
	unsigned long ctx = setup_context(u);
	KT_EXPECT(ctx != 0);
	int fd = -1;
	KT_EXPECT_EQ(anon_inode_getfd(&fd, nullptr, nullptr, "[kt-aio]", &queued_fops, nullptr), 0);
	if (!ctx || fd < 0)
		return;

	KT_EXPECT_EQ(submit_read(ctx, u, fd, 0x1122334455667788ULL), 1);
	struct kiocb *req = irq_case.queued;
	KT_EXPECT(req != nullptr);
	if (!req)
		return;
	struct kioctx *kctx = req->ki_ctx;
	// The request now holds the file's last reference.
	KT_EXPECT_EQ(sys_close((unsigned)fd), 0);
	KT_EXPECT_EQ(irq_case.releases, 0);

	complete_in_timer(__kt);
	printk(KERN_INFO "selftest aio: completed in %s\n", irq_case.hardirq ? "hard interrupt" : "the timer softirq");
	KT_EXPECT_EQ(irq_case.freed, 1);
	KT_EXPECT_EQ(irq_case.releases_when_completed, 0);

	struct io_event ev;
	KT_EXPECT(take_event(ctx, u, &ev));
	KT_EXPECT_EQ(ev.data, 0x1122334455667788ULL);
	KT_EXPECT_EQ(ev.obj, (u64)(unsigned long)&u->cb);
	KT_EXPECT(ev.res == 1234 && ev.res2 == 0);

	KT_EXPECT(wait_until([] { return irq_case.releases != 0; }));
	KT_EXPECT_EQ(irq_case.releases, 1);
	KT_EXPECT(!irq_case.release_in_interrupt);
	KT_EXPECT(irq_case.release_in_aio_worker);
	// The deferred request is freed with its file.
	KT_EXPECT(wait_until([kctx] { return ACCESS_ONCE(kctx->reqs_active) == 0; }));
	KT_EXPECT_EQ(sys_io_destroy(ctx), 0);
	KT_EXPECT_EQ(aio_nr, reserved);
	KT_EXPECT_EQ(sys_io_destroy(ctx), -EINVAL);
}

// The event counter's last reference, held by the request, is let go of
// in the workqueue too, not under the context's lock in the interrupt.
void counter_released_later(struct selftest_ctx *__kt)
{
	struct user_area *u = ut_enter_new_mm() ? map_user_area() : nullptr;
	KT_EXPECT(u != nullptr);
	if (!u)
		return;
	irq_case.queued = nullptr;
	irq_case.fired = 0;
	unsigned long ctx = setup_context(u);
	int fd = -1;
	KT_EXPECT_EQ(anon_inode_getfd(&fd, nullptr, nullptr, "[kt-aio]", &queued_fops, nullptr), 0);
	long efd = sys_eventfd(0);
	KT_EXPECT(efd >= 0);
	if (!ctx || fd < 0 || efd < 0)
		return;
	struct file *counter = fget((unsigned)efd);
	fput(counter); // the descriptor still holds it
	KT_EXPECT_EQ(submit_read(ctx, u, fd, 77, (int)efd), 1);
	struct kiocb *req = irq_case.queued;
	KT_EXPECT(req != nullptr);
	if (!req)
		return;
	struct kioctx *kctx = req->ki_ctx;
	KT_EXPECT_EQ(sys_close((unsigned)efd), 0);
	irq_case.counter = counter;
	complete_in_timer(__kt);
	irq_case.counter = nullptr;
	KT_EXPECT_EQ(irq_case.counter_released_when_completed, 0);
	struct io_event ev;
	KT_EXPECT(take_event(ctx, u, &ev));
	KT_EXPECT_EQ(ev.data, 77ULL);
	// Freed once the workqueue let go of the counter.
	KT_EXPECT(wait_until([kctx] { return ACCESS_ONCE(kctx->reqs_active) == 0; }));
	KT_EXPECT_EQ(sys_close((unsigned)fd), 0);
	KT_EXPECT_EQ(sys_io_destroy(ctx), 0);
}

// ---- retries from the work item -------------------------------------------------------------

constexpr u32 retry_word = 0x5eed1234;

struct {
	struct task_struct *owner;
	wait_queue_head_t data_wait;
	volatile int attempts;
	struct task_struct *volatile second, *volatile third;
	struct mm_struct *volatile third_mm;
	volatile int third_borrowed, third_in_aio_worker;
} kick_case;

// First attempt: waits for data as a read would; second: kicked while it
// runs; third: reads and writes the owner's buffer.
ssize_t retrying_read(struct kiocb *iocb, const struct iovec *iov, unsigned long, loff_t)
{
	int n = kick_case.attempts + 1;
	kick_case.attempts = n;
	if (n == 1) {
		add_wait_queue(&kick_case.data_wait, &iocb->ki_wait);
		return -EIOCBRETRY;
	}
	if (n == 2) {
		kick_case.second = current;
		kick_iocb(iocb);
		return -EIOCBRETRY;
	}
	kick_case.third = current;
	kick_case.third_mm = current->mm;
	kick_case.third_borrowed = (current->flags & PF_BORROWED_MM) != 0;
	kick_case.third_in_aio_worker = !strncmp(current->comm, "aio/", 4);
	u32 *buf = (u32 *)iov->iov_base, word;
	if (get_user(word, buf) || put_user(~word, buf + 1))
		return -EFAULT;
	return (ssize_t)iov->iov_len;
}

const struct file_operations retrying_fops = {
	.aio_read = retrying_read,
};

void retry_from_work_item(struct selftest_ctx *__kt)
{
	struct user_area *u = ut_enter_new_mm() ? map_user_area() : nullptr;
	KT_EXPECT(u != nullptr);
	if (!u)
		return;
	kick_case.owner = current;
	init_waitqueue_head(&kick_case.data_wait);
	unsigned long ctx = setup_context(u);
	KT_EXPECT(ctx != 0);
	int fd = -1;
	KT_EXPECT_EQ(anon_inode_getfd(&fd, nullptr, nullptr, "[kt-aio]", &retrying_fops, nullptr), 0);
	if (!ctx || fd < 0)
		return;
	KT_EXPECT_EQ(put_user(retry_word, &u->buf[0]), 0);

	KT_EXPECT_EQ(submit_read(ctx, u, fd, 77), 1);
	KT_EXPECT_EQ(kick_case.attempts, 1);
	// The data arrives; from here the owner makes no asynchronous I/O call
	// until the event is in its ring.
	wake_up(&kick_case.data_wait);
	struct aio_ring *ring = (struct aio_ring *)ctx;
	KT_EXPECT(wait_until([ring] {
		u32 tail = 0;
		return !get_user(tail, &ring->tail) && tail == 1;
	}));
	KT_EXPECT_EQ(kick_case.attempts, 3);
	KT_EXPECT(kick_case.second && kick_case.second != kick_case.owner);
	KT_EXPECT(kick_case.third && kick_case.third != kick_case.owner);
	KT_EXPECT(kick_case.third_in_aio_worker);
	KT_EXPECT(kick_case.third_mm == current->mm && kick_case.third_borrowed);
	u32 written = 0;
	KT_EXPECT(!get_user(written, &u->buf[1]) && written == ~retry_word);
	// The worker gave the address space back.
	if (struct task_struct *worker = kick_case.third)
		KT_EXPECT(wait_until([worker] { return ACCESS_ONCE(worker->mm) == nullptr; }));

	struct io_event ev;
	KT_EXPECT(take_event(ctx, u, &ev));
	KT_EXPECT(ev.data == 77 && ev.res == (s64)sizeof(u->buf));
	KT_EXPECT_EQ(sys_close((unsigned)fd), 0);
	KT_EXPECT_EQ(sys_io_destroy(ctx), 0);
}

// ---- a kicked request when its address space dies -------------------------------------------

struct {
	wait_queue_head_t data_wait;
	volatile int attempts, releases;
} exit_case;

ssize_t waiting_read(struct kiocb *iocb, const struct iovec *, unsigned long, loff_t)
{
	exit_case.attempts = exit_case.attempts + 1;
	add_wait_queue(&exit_case.data_wait, &iocb->ki_wait);
	return -EIOCBRETRY;
}

int exit_case_release(struct inode *, struct file *)
{
	exit_case.releases = exit_case.releases + 1;
	return 0;
}

const struct file_operations waiting_fops = {
	.aio_read = waiting_read,
	.release = exit_case_release,
};

// Leaves a kicked request on the run list and exits at once, long before
// the work item's batching delay is over.
void exit_with_kicked_request(struct selftest_ctx *__kt)
{
	struct user_area *u = ut_enter_new_mm() ? map_user_area() : nullptr;
	unsigned long ctx = u ? setup_context(u) : 0;
	int fd = -1;
	KT_EXPECT(ctx && !anon_inode_getfd(&fd, nullptr, nullptr, "[kt-aio]", &waiting_fops, nullptr));
	if (!ctx || fd < 0)
		return;
	KT_EXPECT_EQ(submit_read(ctx, u, fd, 5), 1);
	wake_up(&exit_case.data_wait);
}

void kicked_request_at_exit(struct selftest_ctx *__kt)
{
	init_waitqueue_head(&exit_case.data_wait);
	unsigned long reserved = aio_nr;
	ut_run_in_thread(__kt, exit_with_kicked_request);
	// The exit cancels the request; the work item runs it, cancelled, so
	// that the exit can go on, and the file goes with the descriptors.
	KT_EXPECT(wait_until([] { return exit_case.releases != 0; }));
	KT_EXPECT_EQ(exit_case.attempts, 1);
	KT_EXPECT_EQ(aio_nr, reserved);
}

// ---- the plain vector calls on an asynchronous slot ------------------------------------------

struct {
	volatile int attempts;
	unsigned long segs;
	size_t left;
	bool sync_key;
} sync_case;

// First attempt: kicked before it asks for a retry, so the caller must not
// sleep; second: completes at once and says it is queued.
ssize_t kicked_then_queued(struct kiocb *iocb, const struct iovec *, unsigned long nr_segs, loff_t)
{
	int n = sync_case.attempts + 1;
	sync_case.attempts = n;
	sync_case.segs = nr_segs;
	sync_case.left = iocb->ki_left;
	sync_case.sync_key = iocb->ki_key == KIOCB_SYNC_KEY;
	if (n == 1) {
		kick_iocb(iocb);
		return -EIOCBRETRY;
	}
	aio_complete(iocb, 4321, 0);
	return -EIOCBQUEUED;
}

const struct file_operations kicked_fops = {
	.aio_read = kicked_then_queued,
};

// readv hands the whole vector to the asynchronous slot with a synchronous
// kiocb, runs the retry and waits for the completion's result.
void readv_through_the_slot(struct selftest_ctx *__kt)
{
	struct user_area *u = ut_enter_new_mm() ? map_user_area() : nullptr;
	int fd = -1;
	KT_EXPECT(u && !anon_inode_getfd(&fd, nullptr, nullptr, "[kt-aio]", &kicked_fops, nullptr));
	if (!u || fd < 0)
		return;
	struct iovec v[2] = {{&u->buf[0], 4}, {&u->buf[2], 8}};
	KT_EXPECT_EQ(copy_to_user(u->events, v, sizeof(v)), 0UL);
	KT_EXPECT_EQ(sys_readv((unsigned long)fd, (const struct iovec *)u->events, 2), 4321);
	KT_EXPECT_EQ(sync_case.attempts, 2);
	KT_EXPECT(sync_case.segs == 2 && sync_case.left == 12 && sync_case.sync_key);
	KT_EXPECT_EQ(sys_close((unsigned)fd), 0);
}

} // namespace

KSELFTEST_THREADS(aio)
{
	ut_run_in_thread(__kt, completion_from_interrupt);
	ut_run_in_thread(__kt, counter_released_later);
	ut_run_in_thread(__kt, retry_from_work_item);
	kicked_request_at_exit(__kt);
	ut_run_in_thread(__kt, readv_through_the_slot);
}
