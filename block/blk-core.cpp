// Request queues: creation with their defaults, the limit setters drivers
// call afterwards, start/stop/run, death and release, and the block layer's
// start-up (slab caches, the "kblockd" workqueue, the completion softirq).
#include <kavix/blkdev.h>
#include <kavix/elevator.h>
#include <kavix/slab.h>
#include <kavix/mm.h>
#include <kavix/bootmem.h>
#include <kavix/bounce.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/workqueue.h>
#include <kavix/interrupt.h>
#include <asm/bug.h>
#include <asm/irqflags.h>
#include <kavix/blktrace_api.h>
#include "blk.h"

// Builds, tunes, runs and tears down request queues. blk_alloc_queue_node makes a bare,
// reference-counted queue; blk_init_queue_node adds the request pool, the default limits and an
// elevator for drivers that supply a request_fn. Drivers then tighten the limits with the setters,
// since blk_queue_make_request overwrites many of them. At the end blk_cleanup_queue marks the
// queue dead and drops a reference, and blk_release_queue frees it once the last one is gone.
// blk_dev_init must run before any of this, as it creates the caches and the workqueue.
unsigned long blk_max_low_pfn, blk_max_pfn;
struct kmem_cache *request_cachep;
static struct kmem_cache *requestq_cachep;
static struct workqueue_struct *kblockd_workqueue;

// Leaves a gap between the two marks so that the congested state doesn't flip with each request.
// For 128 requests it turns on at 128 - 16 + 1 = 113 and off at 128 - 16 - 8 - 1 = 103. Tiny
// queues are clamped: with 4 requests the marks are 4 and 3, and off never falls below 1.
KAPI void blk_queue_congestion_threshold(struct request_queue *q)
{
	const unsigned n = q->nr_requests;
	unsigned nr = n - n / 8 + 1;
	q->nr_congestion_on = nr > n ? n : nr;
	const int off = (int)n - (int)(n / 8) - (int)(n / 16) - 1;
	q->nr_congestion_off = off < 1 ? 1 : off;
}

KAPI struct backing_dev_info *blk_get_backing_dev_info(struct block_device *bdev)
{
	struct request_queue *q = bdev_get_queue(bdev);
	return q ? &q->backing_dev_info : nullptr;
}

KAPI void blk_queue_prep_rq(struct request_queue *q, prep_rq_fn_t *pfn) { q->prep_rq_fn = pfn; }
KAPI void blk_queue_merge_bvec(struct request_queue *q, merge_bvec_fn_t *mbfn) { q->merge_bvec_fn = mbfn; }
KAPI void blk_queue_softirq_done(struct request_queue *q, softirq_done_fn_t *fn) { q->softirq_done_fn = fn; }

// Resets the sector, segment count, alignment and bounce limits, so a driver's own values have to
// be set after this call. Segment size and boundary are not touched here.
KAPI void blk_queue_make_request(struct request_queue *q, make_request_fn_t *mfn)
{
	q->nr_requests = BLKDEV_MAX_RQ;
	blk_queue_max_phys_segments(q, MAX_PHYS_SEGMENTS);
	blk_queue_max_hw_segments(q, MAX_HW_SEGMENTS);
	q->make_request_fn = mfn;
	q->backing_dev_info.ra_pages = (128 * 1024) / PAGE_SIZE;
	q->backing_dev_info.state = 0;
	q->backing_dev_info.capabilities = BDI_CAP_MAP_COPY;
	blk_queue_max_sectors(q, SAFE_MAX_SECTORS);
	blk_queue_hardsect_size(q, 512);
	blk_queue_dma_alignment(q, 511);
	// Works from nr_requests, which is why that is set at the top.
	blk_queue_congestion_threshold(q);
	q->nr_batching = BLK_BATCH_REQ;
	q->unplug_thresh = 4;
	q->unplug_delay = 3;
	INIT_WORK(&q->unplug_work, blk_unplug_work);
	q->unplug_timer.function = blk_unplug_timeout;
	q->unplug_timer.data = (unsigned long)q;
	blk_queue_bounce_limit(q, BLK_BOUNCE_HIGH);
}

// dma_addr is the highest address the device can reach, kept as a page frame number. If that lies
// below the end of low memory, bounce pages have to come from the DMA zone and the emergency pool
// is set up for them.
KAPI void blk_queue_bounce_limit(struct request_queue *q, u64 dma_addr)
{
	const unsigned long b_pfn = dma_addr >> PAGE_SHIFT;
	q->bounce_gfp = GFP_NOIO;
	if (b_pfn < blk_max_low_pfn) {
		init_emergency_isa_pool();
		q->bounce_gfp = GFP_NOIO | GFP_DMA;
	}
	q->bounce_pfn = b_pfn;
	// The page limit is known by the time any driver makes a queue.
	q->may_bounce = (q->bounce_gfp & GFP_DMA) || b_pfn < blk_max_pfn;
}

KAPI void blk_queue_max_sectors(struct request_queue *q, unsigned int max_sectors)
{
	// A request must be able to hold a whole page. With 4096-byte pages a limit of 7 sectors is
	// 3584 bytes and is raised to 8.
	if ((max_sectors << 9) < PAGE_SIZE) {
		max_sectors = 1 << (PAGE_SHIFT - 9);
		printk("%s: set to minimum %d\n", __func__, max_sectors);
		q->max_hw_sectors = q->max_sectors = max_sectors;
		return;
	}
	q->max_hw_sectors = max_sectors;
	// max_hw_sectors keeps what the driver asked for, while the limit for ordinary requests is
	// also capped at the default.
	q->max_sectors = max_sectors < BLK_DEF_MAX_SECTORS ? max_sectors : BLK_DEF_MAX_SECTORS;
}

KAPI void blk_queue_max_phys_segments(struct request_queue *q, unsigned short max_segments)
{
	if (!max_segments) {
		max_segments = 1;
		printk("%s: set to minimum %d\n", __func__, max_segments);
	}
	q->max_phys_segments = max_segments;
}

KAPI void blk_queue_max_hw_segments(struct request_queue *q, unsigned short max_segments)
{
	if (!max_segments) {
		max_segments = 1;
		printk("%s: set to minimum %d\n", __func__, max_segments);
	}
	q->max_hw_segments = max_segments;
}

KAPI void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
	if (max_size < PAGE_SIZE) {
		max_size = PAGE_SIZE;
		printk("%s: set to minimum %d\n", __func__, max_size);
	}
	q->max_segment_size = max_size;
}

KAPI void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask)
{
	if (mask < PAGE_SIZE - 1) {
		mask = PAGE_SIZE - 1;
		printk("%s: set to minimum %lx\n", __func__, mask);
	}
	q->seg_boundary_mask = mask;
}

KAPI void blk_queue_hardsect_size(struct request_queue *q, unsigned short size) { q->hardsect_size = size; }
KAPI void blk_queue_dma_alignment(struct request_queue *q, int mask) { q->dma_alignment = mask; }

// Zero stands for "no limit set", so it gives way to the other value: 0 and 255 give 255.
static unsigned min_not_zero(unsigned a, unsigned b)
{
	if (!a)
		return b;
	if (!b)
		return a;
	return a < b ? a : b;
}

// Narrows the upper queue t to what it and the lower queue b can both take; call it once for each
// lower device. Sizes and counts take the smaller value, but the sector size takes the larger: 512
// over 4096 gives 4096. Clustering can only be lost here, not gained.
KAPI void blk_queue_stack_limits(struct request_queue *t, struct request_queue *b)
{
	t->max_sectors = min_not_zero(t->max_sectors, b->max_sectors);
	t->max_hw_sectors = min_not_zero(t->max_hw_sectors, b->max_hw_sectors);
	t->max_phys_segments = t->max_phys_segments < b->max_phys_segments ? t->max_phys_segments
									    : b->max_phys_segments;
	t->max_hw_segments = t->max_hw_segments < b->max_hw_segments ? t->max_hw_segments : b->max_hw_segments;
	t->max_segment_size = t->max_segment_size < b->max_segment_size ? t->max_segment_size
									  : b->max_segment_size;
	t->hardsect_size = t->hardsect_size > b->hardsect_size ? t->hardsect_size : b->hardsect_size;
	if (!test_bit(QUEUE_FLAG_CLUSTER, &b->queue_flags))
		clear_bit(QUEUE_FLAG_CLUSTER, &t->queue_flags);
}

KAPI int kblockd_schedule_work(struct work_struct *work) { return queue_work(kblockd_workqueue, work); }
// Pending work is cancelled rather than run, and work already running is waited for.
KAPI void kblockd_flush_work(struct work_struct *work) { cancel_work_sync(work); }

// Runs request_fn unless it is already running below us: a completion that
// restarts the queue from inside request_fn defers to kblockd instead.
static void run_request_fn_guarded(struct request_queue *q)
{
	// The test and the set are one atomic step, so only the outermost caller enters request_fn.
	if (!test_and_set_bit(QUEUE_FLAG_REENTER, &q->queue_flags)) {
		q->request_fn(q);
		clear_bit(QUEUE_FLAG_REENTER, &q->queue_flags);
	} else {
		blk_plug_device(q);
		kblockd_schedule_work(&q->unplug_work);
	}
}

// Expects interrupts off. The stopped flag is cleared before request_fn runs, so the driver sees a
// started queue.
KAPI void blk_start_queue(struct request_queue *q)
{
	WARN_ON(!irqs_disabled());
	clear_bit(QUEUE_FLAG_STOPPED, &q->queue_flags);
	run_request_fn_guarded(q);
}

KAPI void blk_stop_queue(struct request_queue *q)
{
	blk_remove_plug(q);
	set_bit(QUEUE_FLAG_STOPPED, &q->queue_flags);
}

// Stops the timer before the work, so that a late expiry can't leave work queued behind the
// cancel. Both calls wait for a running handler, so the caller must not hold a lock those handlers
// need.
KAPI void blk_sync_queue(struct request_queue *q)
{
	del_timer_sync(&q->unplug_timer);
	kblockd_flush_work(&q->unplug_work);
}

KAPI void blk_run_queue(struct request_queue *q)
{
	// Takes the queue lock itself, so the caller must not hold it.
	SpinIrqSaveGuard g(q->queue_lock);
	blk_remove_plug(q);
	if (!elv_queue_empty(q))
		run_request_fn_guarded(q);
}

KAPI void blk_put_queue(struct request_queue *q) { kobject_put(&q->kobj); }

// Returns 0 when a reference was taken and 1 when the queue is dead; only the 0 case needs a
// matching blk_put_queue.
KAPI int blk_get_queue(struct request_queue *q)
{
	if (likely(!test_bit(QUEUE_FLAG_DEAD, &q->queue_flags))) {
		kobject_get(&q->kobj);
		return 0;
	}
	return 1;
}

KAPI void blk_cleanup_queue(struct request_queue *q)
{
	{
		MutexGuard g(&q->sysfs_lock);
		// Set before the elevator goes away, so that blk_get_queue refuses new users from here on.
		set_bit(QUEUE_FLAG_DEAD, &q->queue_flags);
	}
	if (q->elevator)
		elevator_exit(q->elevator);
	blk_put_queue(q);
}

static int blk_init_free_list(struct request_queue *q)
{
	struct request_list *rl = &q->rq;
	rl->count[READ] = rl->count[WRITE] = 0;
	rl->starved[READ] = rl->starved[WRITE] = 0;
	rl->elvpriv = 0;
	init_waitqueue_head(&rl->wait[READ]);
	init_waitqueue_head(&rl->wait[WRITE]);
	// The pool keeps BLKDEV_MIN_RQ requests in reserve, so that I/O can go on when memory is
	// short.
	rl->rq_pool = mempool_create_node(BLKDEV_MIN_RQ, mempool_alloc_slab, mempool_free_slab, request_cachep,
					  q->node);
	return rl->rq_pool ? 0 : -ENOMEM;
}

KAPI struct request_queue *blk_alloc_queue(gfp_t gfp) { return blk_alloc_queue_node(gfp, -1); }

KAPI struct request_queue *blk_alloc_queue_node(gfp_t gfp, int node)
{
	// The memory comes zeroed, and fields not set below rely on that. The node is only recorded
	// for later allocations.
	auto *q = (struct request_queue *)kmem_cache_zalloc(requestq_cachep, gfp);
	if (!q)
		return nullptr;
	q->backing_dev_info.unplug_io_fn = blk_backing_dev_unplug;
	q->backing_dev_info.unplug_io_data = q;
	if (bdi_init(&q->backing_dev_info)) {
		// The kobject isn't initialised yet, so the memory is freed directly; after kobject_init a
		// failure has to go through blk_put_queue.
		kmem_cache_free(requestq_cachep, q);
		return nullptr;
	}
	init_timer(&q->unplug_timer);
	kobject_set_name(&q->kobj, "%s", "queue");
	q->kobj.ktype = &queue_ktype;
	kobject_init(&q->kobj);
	mutex_init(&q->sysfs_lock);
	INIT_LIST_HEAD(&q->queue_head);
	INIT_LIST_HEAD(&q->tag_busy_list);
	spin_lock_init(&q->__queue_lock);
	q->queue_lock = &q->__queue_lock;
	q->node = node;
	return q;
}

KAPI struct request_queue *blk_init_queue(request_fn_proc *rfn, spinlock_t *lock)
{
	return blk_init_queue_node(rfn, lock, -1);
}

KAPI struct request_queue *blk_init_queue_node(request_fn_proc *rfn, spinlock_t *lock, int node)
{
	struct request_queue *q = blk_alloc_queue_node(GFP_KERNEL, node);
	if (!q)
		return nullptr;
	q->node = node;
	if (blk_init_free_list(q)) {
		// blk_release_queue copes with a half-built queue: it tests rq_pool and queue_tags before
		// freeing them.
		blk_put_queue(q);
		return nullptr;
	}
	// A driver may pass its own lock to share it with the queue; that lock has to outlive the
	// queue.
	if (!lock)
		lock = &q->__queue_lock;
	q->request_fn = rfn;
	q->prep_rq_fn = nullptr;
	q->unplug_fn = generic_unplug_device;
	q->queue_flags = QUEUE_FLAG_DEFAULT;
	q->queue_lock = lock;
	blk_queue_segment_boundary(q, 0xffffffff);
	blk_queue_make_request(q, __make_request);
	blk_queue_max_segment_size(q, MAX_SEGMENT_SIZE);
	blk_queue_max_hw_segments(q, MAX_HW_SEGMENTS);
	blk_queue_max_phys_segments(q, MAX_PHYS_SEGMENTS);
	q->sg_reserved_size = 0x7fffffff;
	if (elevator_init(q, nullptr)) {
		blk_put_queue(q);
		return nullptr;
	}
	blk_queue_congestion_threshold(q);
	return q;
}

// The last reference: nothing can reach the queue any more.
void blk_release_queue(struct kobject *kobj)
{
	struct request_queue *q = container_of(kobj, struct request_queue, kobj);
	// The timer and the work both point into the queue, so they must be stopped before anything is
	// freed.
	blk_sync_queue(q);
	blk_trace_shutdown(q);
	if (q->rq.rq_pool)
		mempool_destroy(q->rq.rq_pool);
	if (q->queue_tags)
		__blk_queue_free_tags(q);
	bdi_destroy(&q->backing_dev_info);
	kmem_cache_free(requestq_cachep, q);
}

KAPI int blk_dev_init(void)
{
	kblockd_workqueue = create_workqueue("kblockd");
	if (!kblockd_workqueue)
		panic("Failed to create kblockd\n");
	// With SLAB_PANIC a failed creation halts the boot, so the results need no test.
	request_cachep = kmem_cache_create("blkdev_requests", sizeof(struct request), 0, SLAB_PANIC, nullptr);
	requestq_cachep = kmem_cache_create("blkdev_queue", sizeof(struct request_queue), 0, SLAB_PANIC, nullptr);
	iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(struct io_context), 0, SLAB_PANIC, nullptr);
	blk_softirq_init();
	// Turns a count of page frames into the number of the last one, 262144 into 262143.
	blk_max_low_pfn = max_low_pfn - 1;
	blk_max_pfn = max_pfn - 1;
	return 0;
}
