// Asynchronous I/O contexts. io_setup maps a completion ring into the
// caller's address space and pins its pages; io_submit turns each iocb into
// a kiocb run through the file's aio_read, aio_write or aio_fsync; a
// request that completes writes its event at the ring's tail, and
// io_getevents copies events out from its head. A request is admitted only
// while a completion slot is free for it, so no event is ever lost for lack
// of room. ctx_lock (interrupts off, taken with them saved where a
// completion may come from an interrupt) guards the request lists and the
// producer side; consumers serialise on the ring's mutex, which lets an
// event stay in the ring until its copy to the caller succeeded. Retries of
// kicked requests and the final release of a request's file run in the
// "aio" workqueue, whose threads borrow the submitter's address space.
#include <kavix/aio.h>
#include <kavix/eventfd.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/mm.h>
#include <kavix/mman.h>
#include <kavix/highmem.h>
#include <kavix/sched.h>
#include <kavix/timer.h>
#include <kavix/signal.h>
#include <kavix/slab.h>
#include <kavix/rwsem.h>
#include <kavix/string.h>
#include <kavix/time.h>
#include <kavix/init.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/kernel.h>
#include <kavix/syscalls.h>
#include <kavix/backing-dev.h>
#include <asm/uaccess.h>
#include <asm/bug.h>
#include <kavix/bitops.h>
#include <kavix/jiffies.h>
#include <kavix/workqueue.h>
#include <asm/mmu_context.h>

unsigned long aio_nr;
unsigned long aio_max_nr = 0x10000;
static DEFINE_SPINLOCK(aio_nr_lock);

static struct kmem_cache *kiocb_cachep;
static struct kmem_cache *kioctx_cachep;

static struct workqueue_struct *aio_wq;

// Requests whose file or event-counter reference was the last: the final
// release may sleep, and a request is let go of under ctx_lock with
// interrupts off (a completion may come from an interrupt), so both the
// release and the request's freeing wait here for the workqueue. Each
// request holds a reference on its context meanwhile, and still counts as
// active.
static void aio_fput_routine(struct work_struct *);
static DEFINE_SPINLOCK(fput_lock);
static LIST_HEAD(fput_head);
static DECLARE_WORK(fput_work, aio_fput_routine);

#define AIO_EVENTS_PER_PAGE (PAGE_SIZE / sizeof(struct io_event))
#define AIO_EVENTS_OFFSET (sizeof(struct aio_ring) / sizeof(struct io_event))

// ---- the ring -------------------------------------------------------------------------------

static void aio_free_ring(struct kioctx *ctx)
{
	struct aio_ring_info *info = &ctx->ring_info;
	for (long i = 0; i < info->nr_pages; i++)
		put_page(info->ring_pages[i]);
	// The last reference may be dropped by the deferred file release after
	// the owner's address space began to go: its teardown takes the ring
	// with everything else, and unmapping beside it would race with it.
	if (info->mmap_size && atomic_inc_not_zero(&ctx->mm->mm_users)) {
		down_write(&ctx->mm->mmap_sem);
		do_munmap(ctx->mm, info->mmap_base, info->mmap_size);
		up_write(&ctx->mm->mmap_sem);
		mmput(ctx->mm);
	}
	if (info->ring_pages && info->ring_pages != info->internal_pages)
		kfree(info->ring_pages);
	info->ring_pages = nullptr;
	info->nr = 0;
}

static int aio_setup_ring(struct kioctx *ctx)
{
	struct aio_ring_info *info = &ctx->ring_info;
	struct mm_struct *mm = ctx->mm;
	unsigned nr_events = ctx->max_reqs + 2; // one slot always stays empty
	unsigned long size = sizeof(struct aio_ring) + nr_events * sizeof(struct io_event);
	long nr_pages = (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	nr_events = (unsigned)((PAGE_SIZE * nr_pages - sizeof(struct aio_ring)) / sizeof(struct io_event));

	info->nr = 0;
	info->ring_pages = info->internal_pages;
	if (nr_pages > AIO_RING_PAGES) {
		info->ring_pages = (struct page **)kzalloc(sizeof(struct page *) * nr_pages, GFP_KERNEL);
		if (!info->ring_pages)
			return -ENOMEM;
	}
	info->mmap_size = (unsigned long)nr_pages * PAGE_SIZE;
	down_write(&mm->mmap_sem);
	info->mmap_base = do_mmap_pgoff(nullptr, 0, info->mmap_size, PROT_READ | PROT_WRITE,
					MAP_ANONYMOUS | MAP_PRIVATE, 0);
	if (IS_ERR((void *)info->mmap_base)) {
		up_write(&mm->mmap_sem);
		info->mmap_size = 0;
		aio_free_ring(ctx);
		return -EAGAIN;
	}
	info->nr_pages = get_user_pages(current, mm, info->mmap_base, (int)nr_pages, 1, 0, info->ring_pages, nullptr);
	up_write(&mm->mmap_sem);
	if (info->nr_pages != nr_pages) {
		if (info->nr_pages < 0)
			info->nr_pages = 0;
		aio_free_ring(ctx);
		return -EAGAIN;
	}
	ctx->user_id = info->mmap_base;
	info->nr = nr_events;
	struct aio_ring *ring = (struct aio_ring *)kmap_atomic(info->ring_pages[0], KM_USER0);
	*ring = {(u32)ctx->user_id, nr_events, 0, 0, AIO_RING_MAGIC, 1, 0, sizeof(struct aio_ring)};
	kunmap_atomic(ring, KM_USER0);
	return 0;
}

// The event in slot nr, mapped; aio_unmap_event undoes it.
static struct io_event *aio_map_event(struct aio_ring_info *info, unsigned nr, enum km_type km)
{
	unsigned pos = nr + (unsigned)AIO_EVENTS_OFFSET;
	char *page = (char *)kmap_atomic(info->ring_pages[pos / AIO_EVENTS_PER_PAGE], km);
	return (struct io_event *)page + pos % AIO_EVENTS_PER_PAGE;
}

static void aio_unmap_event(struct io_event *ev, enum km_type km)
{
	kunmap_atomic((void *)((unsigned long)ev & PAGE_MASK), km);
}

// ---- contexts ---------------------------------------------------------------------------------

static void __put_ioctx(struct kioctx *ctx)
{
	BUG_ON(ctx->reqs_active);
	cancel_delayed_work_sync(&ctx->wq);
	aio_free_ring(ctx);
	mmdrop(ctx->mm);
	unsigned nr_events = ctx->max_reqs;
	kmem_cache_free(kioctx_cachep, ctx);
	if (nr_events) {
		SpinGuard g(&aio_nr_lock);
		BUG_ON(aio_nr < nr_events);
		aio_nr -= nr_events;
	}
}

static void get_ioctx(struct kioctx *ctx) { atomic_inc(&ctx->users); }

static void put_ioctx(struct kioctx *ctx)
{
	if (atomic_dec_and_test(&ctx->users))
		__put_ioctx(ctx);
}

static struct kioctx *ioctx_alloc(unsigned nr_events)
{
	struct mm_struct *mm = current->mm;
	// The ring's size must stay far below the address space.
	if (nr_events >= 0x10000000U / sizeof(struct kiocb))
		return (struct kioctx *)ERR_PTR(-EINVAL);
	if (nr_events > aio_max_nr)
		return (struct kioctx *)ERR_PTR(-EAGAIN);
	struct kioctx *ctx = (struct kioctx *)kmem_cache_zalloc(kioctx_cachep, GFP_KERNEL);
	if (!ctx)
		return (struct kioctx *)ERR_PTR(-ENOMEM);
	ctx->max_reqs = nr_events;
	ctx->mm = mm;
	atomic_inc(&mm->mm_count);
	atomic_set(&ctx->users, 1);
	spin_lock_init(&ctx->ctx_lock);
	mutex_init(&ctx->ring_info.ring_lock);
	init_waitqueue_head(&ctx->wait);
	INIT_LIST_HEAD(&ctx->active_reqs);
	INIT_LIST_HEAD(&ctx->run_list);
	INIT_LIST_HEAD(&ctx->list);
	INIT_DELAYED_WORK(&ctx->wq, aio_kick_handler);
	if (aio_setup_ring(ctx) < 0) {
		mmdrop(mm);
		kmem_cache_free(kioctx_cachep, ctx);
		return (struct kioctx *)ERR_PTR(-ENOMEM);
	}
	{
		SpinGuard g(&aio_nr_lock);
		if (aio_nr + ctx->max_reqs > aio_max_nr || aio_nr + ctx->max_reqs < aio_nr)
			ctx->max_reqs = 0;
		else
			aio_nr += ctx->max_reqs;
	}
	if (!ctx->max_reqs) {
		__put_ioctx(ctx);
		return (struct kioctx *)ERR_PTR(-EAGAIN);
	}
	{
		SpinGuard g(&mm->ioctx_list_lock);
		list_add(&ctx->list, &mm->ioctx_list);
	}
	return ctx;
}

static struct kioctx *lookup_ioctx(unsigned long ctx_id)
{
	struct mm_struct *mm = current->mm;
	SpinGuard g(&mm->ioctx_list_lock);
	for (struct kioctx *ctx : list_range<struct kioctx, &kioctx::list>(&mm->ioctx_list)) {
		if (ctx->user_id == ctx_id && !ctx->dead) {
			get_ioctx(ctx);
			return ctx;
		}
	}
	return nullptr;
}

static void aio_cancel_all(struct kioctx *ctx)
{
	spin_lock_irq(&ctx->ctx_lock);
	ctx->dead = 1;
	struct list_head *pos = ctx->active_reqs.next;
	while (pos != &ctx->active_reqs) {
		struct kiocb *iocb = list_entry(pos, struct kiocb, ki_list);
		list_del_init(&iocb->ki_list);
		set_bit(KIF_CANCELLED, &iocb->ki_flags);
		int (*cancel)(struct kiocb *, struct io_event *) = iocb->ki_cancel;
		if (cancel) {
			struct io_event res;
			iocb->ki_users++;
			spin_unlock_irq(&ctx->ctx_lock);
			cancel(iocb, &res);
			spin_lock_irq(&ctx->ctx_lock);
		}
		pos = ctx->active_reqs.next;
	}
	spin_unlock_irq(&ctx->ctx_lock);
}

KAPI void wait_for_all_aios(struct kioctx *ctx)
{
	spin_lock_irq(&ctx->ctx_lock);
	if (ctx->reqs_active) {
		DECLARE_WAITQUEUE(wait, current);
		add_wait_queue(&ctx->wait, &wait);
		set_current_state(TASK_UNINTERRUPTIBLE);
		while (ctx->reqs_active) {
			spin_unlock_irq(&ctx->ctx_lock);
			io_schedule();
			set_current_state(TASK_UNINTERRUPTIBLE);
			spin_lock_irq(&ctx->ctx_lock);
		}
		__set_current_state(TASK_RUNNING);
		remove_wait_queue(&ctx->wait, &wait);
	}
	spin_unlock_irq(&ctx->ctx_lock);
}

static void io_destroy(struct kioctx *ctx)
{
	struct mm_struct *mm = current->mm;
	int was_dead;
	{
		SpinGuard g(&mm->ioctx_list_lock);
		was_dead = ctx->dead;
		ctx->dead = 1;
		if (!list_empty(&ctx->list))
			list_del_init(&ctx->list);
	}
	if (!was_dead)
		put_ioctx(ctx); // the list's reference
	aio_cancel_all(ctx);
	wait_for_all_aios(ctx);
	put_ioctx(ctx); // the caller's
}

KAPI void exit_aio(struct mm_struct *mm)
{
	// The address space is going: nobody else can reach its list now.
	while (!list_empty(&mm->ioctx_list)) {
		struct kioctx *ctx = list_first_entry(&mm->ioctx_list, struct kioctx, list);
		list_del_init(&ctx->list);
		aio_cancel_all(ctx);
		wait_for_all_aios(ctx);
		cancel_delayed_work_sync(&ctx->wq);
		if (atomic_read(&ctx->users) != 1)
			printk(KERN_DEBUG "exit_aio:ioctx still alive: %d %d %d\n", atomic_read(&ctx->users), ctx->dead,
			       ctx->reqs_active);
		// The ring's mapping goes with the address space itself.
		ctx->ring_info.mmap_size = 0;
		put_ioctx(ctx);
	}
}

// ---- requests ---------------------------------------------------------------------------------

static struct kiocb *__aio_get_req(struct kioctx *ctx)
{
	struct kiocb *req = (struct kiocb *)kmem_cache_alloc(kiocb_cachep, GFP_KERNEL);
	if (!req)
		return nullptr;
	memset(req, 0, sizeof(*req));
	req->ki_users = 2; // the submitter's and the I/O's
	req->ki_ctx = ctx;
	INIT_LIST_HEAD(&req->ki_run_list);
	INIT_LIST_HEAD(&req->ki_list);
	req->ki_eventfd = (struct file *)ERR_PTR(-EINVAL);
	bool okay = false;
	{
		spin_lock_irq(&ctx->ctx_lock);
		struct aio_ring *ring = (struct aio_ring *)kmap_atomic(ctx->ring_info.ring_pages[0], KM_USER0);
		unsigned nr = ctx->ring_info.nr;
		unsigned free = (ring->head + nr - 1 - ctx->ring_info.tail) % nr;
		if ((unsigned)ctx->reqs_active < free) {
			list_add(&req->ki_list, &ctx->active_reqs);
			ctx->reqs_active++;
			okay = true;
		}
		kunmap_atomic(ring, KM_USER0);
		spin_unlock_irq(&ctx->ctx_lock);
	}
	if (!okay) {
		kmem_cache_free(kiocb_cachep, req);
		return nullptr;
	}
	return req;
}

static struct kiocb *aio_get_req(struct kioctx *ctx)
{
	struct kiocb *req = __aio_get_req(ctx);
	if (!req) {
		// Requests waiting for their deferred release still hold slots.
		aio_fput_routine(nullptr);
		req = __aio_get_req(ctx);
	}
	return req;
}

static void really_put_req(struct kioctx *ctx, struct kiocb *req) __requires(ctx->ctx_lock)
{
	if (req->ki_dtor)
		req->ki_dtor(req);
	if (req->ki_iovec != &req->ki_inline_vec)
		kfree(req->ki_iovec);
	kmem_cache_free(kiocb_cachep, req);
	ctx->reqs_active--;
	if (!ctx->reqs_active && ctx->dead)
		wake_up(&ctx->wait);
}

// The last reference frees the request, or hands it to the workqueue when
// its file or event-counter reference is the last one (this may be
// interrupt context). A reference that is not the last is dropped here and
// its pointer cleared; the workqueue releases those that remain.
static int __aio_put_req(struct kioctx *ctx, struct kiocb *req) __requires(ctx->ctx_lock)
{
	req->ki_users--;
	BUG_ON(req->ki_users < 0);
	if (req->ki_users)
		return 0;
	list_del(&req->ki_list);
	req->ki_cancel = nullptr;
	req->ki_retry = nullptr;
	if (!atomic_dec_and_test(&req->ki_filp->f_count))
		req->ki_filp = nullptr;
	if (!IS_ERR(req->ki_eventfd) && !atomic_dec_and_test(&req->ki_eventfd->f_count))
		req->ki_eventfd = (struct file *)ERR_PTR(-EINVAL);
	if (req->ki_filp || !IS_ERR(req->ki_eventfd)) {
		get_ioctx(ctx);
		{
			SpinGuard g(&fput_lock);
			list_add(&req->ki_list, &fput_head);
		}
		queue_work(aio_wq, &fput_work);
	} else {
		really_put_req(ctx, req);
	}
	return 1;
}

static void aio_fput_routine(struct work_struct *)
{
	spin_lock_irq(&fput_lock);
	while (!list_empty(&fput_head)) {
		struct kiocb *req = list_first_entry(&fput_head, struct kiocb, ki_list);
		struct kioctx *ctx = req->ki_ctx;
		list_del(&req->ki_list);
		spin_unlock_irq(&fput_lock);
		if (req->ki_filp)
			__fput(req->ki_filp);
		if (!IS_ERR(req->ki_eventfd))
			__fput(req->ki_eventfd);
		{
			SpinIrqSaveGuard g(&ctx->ctx_lock);
			really_put_req(ctx, req);
		}
		put_ioctx(ctx);
		spin_lock_irq(&fput_lock);
	}
	spin_unlock_irq(&fput_lock);
}

KAPI int aio_put_req(struct kiocb *req)
{
	struct kioctx *ctx = req->ki_ctx;
	SpinIrqSaveGuard g(&ctx->ctx_lock);
	return __aio_put_req(ctx, req);
}

KAPI int aio_complete(struct kiocb *iocb, long res, long res2)
{
	if (iocb->ki_key == KIOCB_SYNC_KEY) {
		BUG_ON(iocb->ki_users != 1);
		iocb->ki_user_data = (u64)(s64)res;
		iocb->ki_users = 0;
		wake_up_process(iocb->ki_obj.tsk);
		return 1;
	}
	struct kioctx *ctx = iocb->ki_ctx;
	struct aio_ring_info *info = &ctx->ring_info;
	// The counter is signalled for cancelled requests too.
	if (!IS_ERR(iocb->ki_eventfd))
		eventfd_signal(iocb->ki_eventfd, 1);
	unsigned long flags;
	spin_lock_irqsave(&ctx->ctx_lock, flags);
	// A null link: an attempt is running, and owns the link.
	if (iocb->ki_run_list.next && !list_empty(&iocb->ki_run_list))
		list_del_init(&iocb->ki_run_list);
	if (!test_bit(KIF_CANCELLED, &iocb->ki_flags)) {
		unsigned tail = info->tail;
		struct io_event *event = aio_map_event(info, tail, KM_IRQ0);
		*event = {iocb->ki_user_data, (u64)(unsigned long)iocb->ki_obj.user, (s64)res, (s64)res2};
		aio_unmap_event(event, KM_IRQ0);
		// The event before the tail that publishes it.
		smp_wmb();
		if (++tail >= info->nr)
			tail = 0;
		info->tail = tail;
		struct aio_ring *ring = (struct aio_ring *)kmap_atomic(info->ring_pages[0], KM_IRQ1);
		ring->tail = tail;
		kunmap_atomic(ring, KM_IRQ1);
	}
	int ret = __aio_put_req(ctx, iocb);
	smp_mb();
	if (waitqueue_active(&ctx->wait))
		wake_up(&ctx->wait);
	spin_unlock_irqrestore(&ctx->ctx_lock, flags);
	return ret;
}

// Retries are batched per context: a waiting reader gets them at the next
// tick, otherwise they gather for a tenth of a second.
static void aio_queue_work(struct kioctx *ctx)
{
	// Pairs with the reader's queueing before it looks at the ring.
	smp_mb();
	unsigned long delay = waitqueue_active(&ctx->wait) ? 1 : HZ / 10;
	queue_delayed_work(aio_wq, &ctx->wq, delay);
}

static void try_queue_kicked_iocb(struct kiocb *iocb)
{
	struct kioctx *ctx = iocb->ki_ctx;
	// The wake-up that kicks took the entry off its queue first.
	WARN_ON(!list_empty(&iocb->ki_wait.task_list));
	SpinIrqSaveGuard g(&ctx->ctx_lock);
	// While an attempt runs the link is null, not empty: the kick only
	// marks the request and the attempt's end queues it, so no second
	// attempt starts meanwhile.
	if (!test_and_set_bit(KIF_KICKED, &iocb->ki_flags) && list_empty(&iocb->ki_run_list)) {
		list_add_tail(&iocb->ki_run_list, &ctx->run_list);
		aio_queue_work(ctx);
	}
}

KAPI void kick_iocb(struct kiocb *iocb)
{
	if (iocb->ki_key == KIOCB_SYNC_KEY) {
		set_bit(KIF_KICKED, &iocb->ki_flags);
		wake_up_process(iocb->ki_obj.tsk);
		return;
	}
	try_queue_kicked_iocb(iocb);
}

KAPI ssize_t wait_on_sync_kiocb(struct kiocb *iocb)
{
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!iocb->ki_users)
			break;
		io_schedule();
	}
	__set_current_state(TASK_RUNNING);
	return (ssize_t)iocb->ki_user_data;
}

// One attempt, entered and left with ctx_lock held.
static void aio_run_iocb(struct kioctx *ctx, struct kiocb *iocb) __requires(ctx->ctx_lock)
{
	ssize_t (*retry)(struct kiocb *) = iocb->ki_retry;
	if (!retry) {
		printk("aio_run_iocb: iocb->ki_retry = NULL\n");
		return;
	}
	clear_bit(KIF_KICKED, &iocb->ki_flags);
	iocb->ki_run_list.next = iocb->ki_run_list.prev = nullptr;
	spin_unlock_irq(&ctx->ctx_lock);
	ssize_t ret = test_bit(KIF_CANCELLED, &iocb->ki_flags) ? -EINTR : retry(iocb);
	if (ret != -EIOCBRETRY && ret != -EIOCBQUEUED) {
		// A finished operation waits on nothing any more.
		WARN_ON(!list_empty(&iocb->ki_wait.task_list));
		aio_complete(iocb, (long)ret, 0);
	}
	spin_lock_irq(&ctx->ctx_lock);
	if (ret == -EIOCBRETRY) {
		INIT_LIST_HEAD(&iocb->ki_run_list);
		if (test_bit(KIF_KICKED, &iocb->ki_flags)) {
			list_add_tail(&iocb->ki_run_list, &ctx->run_list);
			aio_queue_work(ctx);
		}
	}
}

// Kicked requests are retried by the context's work item; the submit and
// wait paths also drain the list they find, in the submitter's own task.
static int __aio_run_iocbs(struct kioctx *ctx) __requires(ctx->ctx_lock)
{
	LIST_HEAD(run_list);
	list_splice_init(&ctx->run_list, &run_list);
	while (!list_empty(&run_list)) {
		struct kiocb *iocb = list_entry(run_list.next, struct kiocb, ki_run_list);
		list_del_init(&iocb->ki_run_list);
		iocb->ki_users++;
		aio_run_iocb(ctx, iocb);
		__aio_put_req(ctx, iocb);
	}
	return !list_empty(&ctx->run_list);
}

KAPI void use_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	struct mm_struct *active_mm;
	{
		SpinGuard g(&tsk->alloc_lock);
		tsk->flags |= PF_BORROWED_MM;
		active_mm = tsk->active_mm;
		atomic_inc(&mm->mm_count);
		tsk->mm = mm;
		tsk->active_mm = mm;
		// Also for the same space, lazily held: the CPU may have left it
		// on a shootdown, and must take its flushes again.
		IrqSaveGuard irqs;
		switch_mm(active_mm, mm, tsk);
	}
	mmdrop(active_mm);
}

// The space stays active (lazy TLB) until the thread switches away.
KAPI void unuse_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	SpinGuard g(&tsk->alloc_lock);
	tsk->flags &= ~PF_BORROWED_MM;
	tsk->mm = nullptr;
	enter_lazy_tlb(mm, tsk);
}

KAPI void aio_kick_handler(struct work_struct *work)
{
	struct kioctx *ctx = container_of(work, struct kioctx, wq.work);
	mm_segment_t oldfs = get_fs();
	set_fs(USER_DS);
	use_mm(ctx->mm);
	spin_lock_irq(&ctx->ctx_lock);
	int requeue = __aio_run_iocbs(ctx);
	spin_unlock_irq(&ctx->ctx_lock);
	unuse_mm(ctx->mm);
	set_fs(oldfs);
	// Kicks that came while the list ran: no point batching them further.
	if (requeue)
		queue_delayed_work(aio_wq, &ctx->wq, 0);
}

static void aio_advance_iovec(struct kiocb *iocb, ssize_t ret)
{
	struct iovec *iov = &iocb->ki_iovec[iocb->ki_cur_seg];
	BUG_ON(ret <= 0);
	while (iocb->ki_cur_seg < iocb->ki_nr_segs && ret > 0) {
		ssize_t this_ = (ssize_t)iov->iov_len < ret ? (ssize_t)iov->iov_len : ret;
		iov->iov_base = (char *)iov->iov_base + this_;
		iov->iov_len -= (size_t)this_;
		iocb->ki_left -= (size_t)this_;
		ret -= this_;
		if (!iov->iov_len) {
			iocb->ki_cur_seg++;
			iov++;
		}
	}
	BUG_ON(ret > 0 && iocb->ki_left == 0);
}

static ssize_t aio_rw_vect_retry(struct kiocb *iocb)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;
	bool reading = iocb->ki_opcode == IOCB_CMD_PREAD || iocb->ki_opcode == IOCB_CMD_PREADV;
	ssize_t (*rw_op)(struct kiocb *, const struct iovec *, unsigned long, loff_t) =
		reading ? file->f_op->aio_read : file->f_op->aio_write;
	// A pipe or socket moves what it can in one attempt, and a socket's
	// protocol consumes the vector as it copies: a second attempt would
	// find it empty and the request would report nothing moved.
	const bool stream = S_ISFIFO(inode->i_mode) || S_ISSOCK(inode->i_mode);
	ssize_t ret;
	do {
		ret = rw_op(iocb, &iocb->ki_iovec[iocb->ki_cur_seg], iocb->ki_nr_segs - iocb->ki_cur_seg, iocb->ki_pos);
		if (ret > 0)
			aio_advance_iovec(iocb, ret);
	} while (ret > 0 && iocb->ki_left > 0 && !stream);
	// Bytes already moved are the result, as for a short read or write:
	// the error of a later attempt (a fault past them) is not.
	const size_t moved = iocb->ki_nbytes - iocb->ki_left;
	if (ret == 0 || iocb->ki_left == 0 || (ret < 0 && moved && ret != -EIOCBRETRY && ret != -EIOCBQUEUED))
		ret = (ssize_t)moved;
	return ret;
}

static ssize_t aio_fdsync(struct kiocb *iocb) { return iocb->ki_filp->f_op->aio_fsync(iocb, 1); }
static ssize_t aio_fsync(struct kiocb *iocb) { return iocb->ki_filp->f_op->aio_fsync(iocb, 0); }

static ssize_t aio_setup_vectored_rw(int type, struct kiocb *kiocb)
{
	ssize_t ret = rw_copy_check_uvector(type, (struct iovec *)kiocb->ki_buf, kiocb->ki_nbytes, 1,
					    &kiocb->ki_inline_vec, &kiocb->ki_iovec);
	if (ret < 0)
		return ret;
	kiocb->ki_nr_segs = kiocb->ki_nbytes;
	kiocb->ki_cur_seg = 0;
	kiocb->ki_nbytes = kiocb->ki_left = (size_t)ret;
	return 0;
}

static ssize_t aio_setup_single_vector(struct kiocb *kiocb)
{
	kiocb->ki_iovec = &kiocb->ki_inline_vec;
	kiocb->ki_iovec->iov_base = kiocb->ki_buf;
	kiocb->ki_iovec->iov_len = kiocb->ki_left;
	kiocb->ki_nr_segs = 1;
	kiocb->ki_cur_seg = 0;
	return 0;
}

static ssize_t aio_setup_iocb(struct kiocb *kiocb)
{
	struct file *file = kiocb->ki_filp;
	ssize_t ret;
	switch (kiocb->ki_opcode) {
	case IOCB_CMD_PREAD:
	case IOCB_CMD_PWRITE:
	case IOCB_CMD_PREADV:
	case IOCB_CMD_PWRITEV: {
		bool reading = kiocb->ki_opcode == IOCB_CMD_PREAD || kiocb->ki_opcode == IOCB_CMD_PREADV;
		bool vectored = kiocb->ki_opcode == IOCB_CMD_PREADV || kiocb->ki_opcode == IOCB_CMD_PWRITEV;
		if (!(file->f_mode & (reading ? FMODE_READ : FMODE_WRITE)))
			return -EBADF;
		if (vectored) {
			ret = aio_setup_vectored_rw(reading ? READ : WRITE, kiocb);
		} else {
			if (!access_ok(reading ? VERIFY_WRITE : VERIFY_READ, kiocb->ki_buf, kiocb->ki_left))
				return -EFAULT;
			ret = aio_setup_single_vector(kiocb);
		}
		if (ret)
			return ret;
		if (!(reading ? file->f_op->aio_read : file->f_op->aio_write))
			return -EINVAL;
		kiocb->ki_retry = aio_rw_vect_retry;
		return 0;
	}
	case IOCB_CMD_FDSYNC:
	case IOCB_CMD_FSYNC:
		if (!file->f_op->aio_fsync)
			return -EINVAL;
		kiocb->ki_retry = kiocb->ki_opcode == IOCB_CMD_FSYNC ? aio_fsync : aio_fdsync;
		return 0;
	default:
		return -EINVAL;
	}
}

static int aio_wake_function(wait_queue_t *wait, unsigned, int, void *)
{
	struct kiocb *iocb = container_of(wait, struct kiocb, ki_wait);
	list_del_init(&wait->task_list);
	kick_iocb(iocb);
	return 1;
}

static int io_submit_one(struct kioctx *ctx, struct iocb *user_iocb, struct iocb *iocb)
{
	if (iocb->aio_reserved1 || iocb->aio_reserved2)
		return -EINVAL;
	// Buffers, sizes and offsets that do not fit the machine.
	if (iocb->aio_buf != (unsigned long)iocb->aio_buf || iocb->aio_nbytes != (size_t)iocb->aio_nbytes ||
	    (ssize_t)iocb->aio_nbytes < 0)
		return -EINVAL;
	struct file *file = fget(iocb->aio_fildes);
	if (!file)
		return -EBADF;
	struct kiocb *req = aio_get_req(ctx);
	if (!req) {
		fput(file);
		return -EAGAIN;
	}
	req->ki_filp = file;
	ssize_t ret;
	if (iocb->aio_flags & IOCB_FLAG_RESFD) {
		req->ki_eventfd = eventfd_fget((int)iocb->aio_resfd);
		if (IS_ERR(req->ki_eventfd)) {
			ret = PTR_ERR(req->ki_eventfd);
			goto out_put_req;
		}
	}
	ret = put_user(req->ki_key, &user_iocb->aio_key);
	if (ret)
		goto out_put_req;
	req->ki_obj.user = user_iocb;
	req->ki_user_data = iocb->aio_data;
	req->ki_pos = iocb->aio_offset;
	req->ki_buf = (char *)(unsigned long)iocb->aio_buf;
	req->ki_left = req->ki_nbytes = (size_t)iocb->aio_nbytes;
	req->ki_opcode = iocb->aio_lio_opcode;
	init_waitqueue_func_entry(&req->ki_wait, aio_wake_function);
	INIT_LIST_HEAD(&req->ki_wait.task_list);
	ret = aio_setup_iocb(req);
	if (ret)
		goto out_put_req;
	spin_lock_irq(&ctx->ctx_lock);
	aio_run_iocb(ctx, req);
	while (!list_empty(&ctx->run_list) && __aio_run_iocbs(ctx)) {
	}
	spin_unlock_irq(&ctx->ctx_lock);
	aio_put_req(req); // the submitter's reference
	return 0;

out_put_req:
	aio_put_req(req);
	aio_put_req(req);
	return (int)ret;
}

// ---- consuming events ----------------------------------------------------------------------------

// Copies the event at the ring's head to the caller and only then moves the
// head: a copy that faults leaves the event for the next call. 1, 0 when
// the ring is empty, or -EFAULT.
static int aio_copy_evt(struct kioctx *ctx, struct io_event *uevent)
{
	struct aio_ring_info *info = &ctx->ring_info;
	int ret = 0;
	mutex_lock(&info->ring_lock);
	struct aio_ring *ring = (struct aio_ring *)kmap_atomic(info->ring_pages[0], KM_USER0);
	unsigned head = ring->head % info->nr, tail = ring->tail;
	kunmap_atomic(ring, KM_USER0);
	if (head != tail) {
		smp_rmb();
		struct io_event *evp = aio_map_event(info, head, KM_USER1);
		struct io_event ev = *evp;
		aio_unmap_event(evp, KM_USER1);
		if (copy_to_user(uevent, &ev, sizeof(ev))) {
			ret = -EFAULT;
		} else {
			smp_mb();
			ring = (struct aio_ring *)kmap_atomic(info->ring_pages[0], KM_USER0);
			ring->head = (head + 1) % info->nr;
			kunmap_atomic(ring, KM_USER0);
			ret = 1;
		}
	}
	mutex_unlock(&info->ring_lock);
	return ret;
}

static bool aio_ring_empty(struct kioctx *ctx)
{
	struct aio_ring *ring = (struct aio_ring *)kmap_atomic(ctx->ring_info.ring_pages[0], KM_USER0);
	bool empty = ring->head % ctx->ring_info.nr == ring->tail;
	kunmap_atomic(ring, KM_USER0);
	return empty;
}

// The time-out is not refused for being unnormalised: nanoseconds below
// zero or past a second move the moment it names, and a moment at or
// before the call's start has passed. The tick conversion only knows
// normalised values, so the sum is normalised first (seconds beyond the
// conversion's cap stay as they are, it caps them).
static unsigned long aio_timeout_ticks(const struct timespec *ts, unsigned long behind)
{
	if (ts->tv_sec >= MAX_SEC_IN_JIFFIES)
		return timespec_to_jiffies(ts);
	const s64 ns = timespec_to_ns(ts);
	if (ns <= 0)
		return 0;
	const struct timespec norm = ns_to_timespec(ns);
	return wait_ticks(timespec_to_jiffies(&norm), behind);
}

static long read_events(struct kioctx *ctx, long min_nr, long nr, struct io_event *event, struct timespec *timeout)
{
	// The time-out counts from here, though it is read only once no event
	// is ready: the lag of jiffies behind the clock is read with the start,
	// and before it, so that jiffies moving on in between lengthens the
	// wait rather than shortening it.
	const unsigned long behind = tick_jiffies_behind();
	unsigned long start = jiffies;
	long i = 0;
	int ret = 0;
	bool retried = false;
	for (;;) {
		while (i < nr) {
			ret = aio_copy_evt(ctx, event + i);
			if (ret <= 0)
				break;
			i++;
			ret = 0;
		}
		if (ret < 0 || i >= min_nr)
			return i ? i : ret;
		if (retried)
			break;
		retried = true;
		spin_lock_irq(&ctx->ctx_lock);
		bool ran = !list_empty(&ctx->run_list);
		while (__aio_run_iocbs(ctx)) {
		}
		spin_unlock_irq(&ctx->ctx_lock);
		if (!ran)
			break;
	}

	long left = MAX_SCHEDULE_TIMEOUT;
	if (timeout) {
		struct timespec ts;
		if (copy_from_user(&ts, timeout, sizeof(ts)))
			return i ? i : -EFAULT;
		unsigned long until = start + aio_timeout_ticks(&ts, behind);
		left = time_after_eq(jiffies, until) ? 0 : (long)(until - jiffies);
	}
	while (i < nr) {
		DECLARE_WAITQUEUE(wait, current);
		add_wait_queue_exclusive(&ctx->wait, &wait);
		for (;;) {
			set_current_state(TASK_INTERRUPTIBLE);
			if (!aio_ring_empty(ctx) || i >= min_nr || !left)
				break;
			left = schedule_timeout(left);
			if (signal_pending(current)) {
				ret = -EINTR;
				break;
			}
		}
		__set_current_state(TASK_RUNNING);
		remove_wait_queue(&ctx->wait, &wait);
		if (ret || i >= min_nr || aio_ring_empty(ctx))
			break;
		ret = aio_copy_evt(ctx, event + i);
		if (ret < 0)
			break;
		i += ret;
		ret = 0;
	}
	return i ? i : ret;
}

// ---- system calls -------------------------------------------------------------------------------

KAPI long sys_io_setup(unsigned nr_events, unsigned long *ctxp)
{
	unsigned long ctx;
	if (get_user(ctx, ctxp))
		return -EFAULT;
	if (ctx || nr_events == 0)
		return -EINVAL;
	struct kioctx *ioctx = ioctx_alloc(nr_events);
	if (IS_ERR(ioctx))
		return PTR_ERR(ioctx);
	if (put_user(ioctx->user_id, ctxp)) {
		get_ioctx(ioctx);
		io_destroy(ioctx);
		return -EFAULT;
	}
	return 0;
}

KAPI long sys_io_destroy(unsigned long ctx)
{
	struct kioctx *ioctx = lookup_ioctx(ctx);
	if (!ioctx)
		return -EINVAL;
	io_destroy(ioctx);
	return 0;
}

KAPI long sys_io_submit(unsigned long ctx_id, long nr, struct iocb **iocbpp)
{
	if (nr < 0)
		return -EINVAL;
	if (!access_ok(VERIFY_READ, iocbpp, nr * sizeof(*iocbpp)))
		return -EFAULT;
	struct kioctx *ctx = lookup_ioctx(ctx_id);
	if (!ctx)
		return -EINVAL;
	long i;
	int ret = 0;
	for (i = 0; i < nr; i++) {
		struct iocb *user_iocb, tmp;
		if (get_user(user_iocb, iocbpp + i) || copy_from_user(&tmp, user_iocb, sizeof(tmp))) {
			ret = -EFAULT;
			break;
		}
		ret = io_submit_one(ctx, user_iocb, &tmp);
		if (ret)
			break;
	}
	put_ioctx(ctx);
	return i ? i : ret;
}

KAPI long sys_io_cancel(unsigned long ctx_id, struct iocb *iocb, struct io_event *result)
{
	u32 key;
	if (get_user(key, &iocb->aio_key))
		return -EFAULT;
	struct kioctx *ctx = lookup_ioctx(ctx_id);
	if (!ctx)
		return -EINVAL;
	int (*cancel)(struct kiocb *, struct io_event *) = nullptr;
	struct kiocb *kiocb = nullptr;
	spin_lock_irq(&ctx->ctx_lock);
	for (struct kiocb *k : list_range<struct kiocb, &kiocb::ki_list>(&ctx->active_reqs)) {
		if (k->ki_obj.user == iocb && k->ki_key == key) {
			cancel = k->ki_cancel;
			if (cancel) {
				kiocb = k;
				k->ki_users++;
				set_bit(KIF_CANCELLED, &k->ki_flags);
			}
			break;
		}
	}
	spin_unlock_irq(&ctx->ctx_lock);
	long ret = -EINVAL;
	if (kiocb) {
		struct io_event tmp = {kiocb->ki_user_data, (u64)(unsigned long)kiocb->ki_obj.user, 0, 0};
		ret = cancel(kiocb, &tmp);
		if (!ret && copy_to_user(result, &tmp, sizeof(tmp)))
			ret = -EFAULT;
	}
	put_ioctx(ctx);
	return ret;
}

KAPI long sys_io_getevents(unsigned long ctx_id, long min_nr, long nr, struct io_event *events,
			   struct timespec *timeout)
{
	struct kioctx *ioctx = lookup_ioctx(ctx_id);
	if (!ioctx)
		return -EINVAL;
	long ret = -EINVAL;
	if (min_nr <= nr && min_nr >= 0 && nr >= 0)
		ret = read_events(ioctx, min_nr, nr, events, timeout);
	put_ioctx(ioctx);
	return ret;
}

KAPI int __init aio_setup(void)
{
	kiocb_cachep = kmem_cache_create("kiocb", sizeof(struct kiocb), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	kioctx_cachep = kmem_cache_create("kioctx", sizeof(struct kioctx), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	aio_wq = create_workqueue("aio");
	return 0;
}
device_initcall(aio_setup);
