// Requests: allocation against a queue's limits with congestion marks and
// per-task batching, release, requeueing and driver-special insertion.
// The counters live under the queue lock; the pool allocation runs without.
#include <kavix/blkdev.h>
#include <kavix/elevator.h>
#include <kavix/sched.h>
#include <kavix/jiffies.h>
#include <kavix/mempool.h>
#include <kavix/kernel.h>
#include <asm/bug.h>
#include <asm/irqflags.h>
#include <kavix/blktrace_api.h>
#include "blk.h"

// Hands out requests from a queue's pool and takes them back, keeping a count for each direction.
// get_request counts a slot under the queue lock, drops the lock to allocate, and undoes the count
// if that fails; get_request_wait sleeps and retries until it succeeds. The last __blk_put_request
// frees the request and goes through freed_request, which lowers the count, clears the congestion
// and full marks and wakes waiters. Requeueing and special insertion pass existing requests back
// to the scheduler.
void rq_init(struct request_queue *q, struct request *rq)
{
	INIT_LIST_HEAD(&rq->queuelist);
	INIT_LIST_HEAD(&rq->donelist);
	rq->errors = 0;
	rq->bio = rq->biotail = nullptr;
	INIT_HLIST_NODE(&rq->hash);
	RB_CLEAR_NODE(&rq->rb_node);
	rq->ioprio = 0;
	rq->buffer = nullptr;
	// The one reference belongs to whoever asked for the request. cmd_flags is not reset here,
	// since blk_alloc_request has already filled it in.
	rq->ref_count = 1;
	rq->q = q;
	rq->special = nullptr;
	rq->data_len = 0;
	rq->data = nullptr;
	rq->nr_phys_segments = 0;
	rq->sense = nullptr;
	rq->end_io = nullptr;
	rq->end_io_data = nullptr;
	rq->next_rq = nullptr;
}

static void blk_free_request(struct request_queue *q, struct request *rq)
{
	if (rq->cmd_flags & REQ_ELVPRIV)
		elv_put_request(q, rq);
	mempool_free(rq, q->rq.rq_pool);
}

static struct request *blk_alloc_request(struct request_queue *q, int rw, int priv, gfp_t gfp_mask)
{
	auto *rq = (struct request *)mempool_alloc(q->rq.rq_pool, gfp_mask);
	if (!rq)
		return nullptr;
	// REQ_ALLOCED marks a request from the pool; __blk_put_request frees and uncounts only those.
	rq->cmd_flags = rw | REQ_ALLOCED;
	if (priv) {
		if (unlikely(elv_set_request(q, rq, gfp_mask))) {
			mempool_free(rq, q->rq.rq_pool);
			return nullptr;
		}
		// Set only once the scheduler's data exists, so blk_free_request never gives back what was
		// not made.
		rq->cmd_flags |= REQ_ELVPRIV;
	}
	return rq;
}

// A batching task may allocate past the soft limit: it was just made a
// batcher, or has batch left within the window.
static bool ioc_batching(struct request_queue *q, struct io_context *ioc)
{
	if (!ioc)
		return false;
	return ioc->nr_batch_requests == (int)q->nr_batching ||
	       (ioc->nr_batch_requests > 0 && time_before(jiffies, ioc->last_waited + BLK_BATCH_TIME));
}

// A task still batching is not topped up, so its batch does run out.
static void ioc_set_batching(struct request_queue *q, struct io_context *ioc)
{
	if (!ioc || ioc_batching(q, ioc))
		return;
	ioc->nr_batch_requests = q->nr_batching;
	ioc->last_waited = jiffies;
}

static void __freed_request(struct request_queue *q, int rw)
{
	struct request_list *rl = &q->rq;
	if (rl->count[rw] < (int)q->nr_congestion_off)
		clear_bdi_congested(&q->backing_dev_info, rw);
	// The count has already been lowered. With nr_requests at 128, a drop to 127 wakes a waiter
	// and clears the full mark, while a drop to 128 does neither.
	if (rl->count[rw] + 1 <= (int)q->nr_requests) {
		if (waitqueue_active(&rl->wait[rw]))
			wake_up(&rl->wait[rw]);
		blk_clear_queue_full(q, rw);
	}
}

static void freed_request(struct request_queue *q, int rw, int priv)
{
	struct request_list *rl = &q->rq;
	rl->count[rw]--;
	if (priv)
		rl->elvpriv--;
	__freed_request(q, rw);
	// A starved direction had no requests of its own whose release could wake its waiters, so a
	// release in the other direction does it.
	if (unlikely(rl->starved[rw ^ 1]))
		__freed_request(q, rw ^ 1);
}

// Queue lock held on entry; released when a request is returned, still
// held when null is.
static __no_lock_analysis struct request *get_request(struct request_queue *q, int rw_flags, struct bio *bio, gfp_t gfp_mask)
{
	struct request_list *rl = &q->rq;
	struct io_context *ioc = nullptr;
	const int rw = rw_flags & 1;
	int may_queue = elv_may_queue(q, rw_flags);
	if (may_queue == ELV_MQUEUE_NO)
		goto rq_starved;

	if (rl->count[rw] + 1 >= (int)q->nr_congestion_on) {
		if (rl->count[rw] + 1 >= (int)q->nr_requests) {
			// The queue lock is held, so this allocation must not sleep.
			ioc = current_io_context(GFP_ATOMIC, q->node);
			// The first task to reach the limit marks the queue full and becomes a batcher, so it
			// goes on. Later ones are turned away unless they are batching or the scheduler
			// insists.
			if (!blk_queue_full(q, rw)) {
				ioc_set_batching(q, ioc);
				blk_set_queue_full(q, rw);
			} else if (may_queue != ELV_MQUEUE_MUST && !ioc_batching(q, ioc)) {
				return nullptr;
			}
		}
		set_bdi_congested(&q->backing_dev_info, rw);
	}

	// However batching a task is, it gets no more than half again the
	// soft limit.
	if (rl->count[rw] >= (int)(3 * q->nr_requests / 2))
		return nullptr;

	{
		// Counted before the lock is dropped, so tasks allocating meanwhile see the slot as taken.
		rl->count[rw]++;
		rl->starved[rw] = 0;
		// Kept in a local because the flag may change while the lock is free; the failure path
		// must undo exactly what was counted.
		const int priv = !test_bit(QUEUE_FLAG_ELVSWITCH, &q->queue_flags);
		if (priv)
			rl->elvpriv++;
		spin_unlock_irq(q->queue_lock);

		struct request *rq = blk_alloc_request(q, rw_flags, priv, gfp_mask);
		if (unlikely(!rq)) {
			spin_lock_irq(q->queue_lock);
			freed_request(q, rw, priv);
			goto rq_starved;
		}
		// ioc is set only when the count was near nr_requests, so requests taken well below the
		// limit cost no batch.
		if (ioc_batching(q, ioc))
			ioc->nr_batch_requests--;
		rq_init(q, rq);
		blk_add_trace_generic(q, bio, rw, BLK_TA_GETRQ);
		return rq;
	}

rq_starved:
	// With nothing of this direction in flight, no release of its own would come to wake a waiter.
	if (unlikely(rl->count[rw] == 0))
		rl->starved[rw] = 1;
	return nullptr;
}

// Queue lock held on entry, released on return (it is dropped to sleep).
KAPI __no_lock_analysis struct request *get_request_wait(struct request_queue *q, int rw_flags, struct bio *bio)
{
	const int rw = rw_flags & 1;
	struct request *rq = get_request(q, rw_flags, bio, GFP_NOIO);
	while (!rq) {
		DEFINE_WAIT(wait);
		struct request_list *rl = &q->rq;
		// Joins the wait queue before trying again, so a request freed between the two is not
		// missed. Exclusive waiting keeps one wake-up from rousing every sleeper.
		prepare_to_wait_exclusive(&rl->wait[rw], &wait, TASK_UNINTERRUPTIBLE);
		rq = get_request(q, rw_flags, bio, GFP_NOIO);
		if (!rq) {
			blk_add_trace_generic(q, bio, rw, BLK_TA_SLEEPRQ);
			// Starts the held-back requests before sleeping; their completion is what frees a
			// slot.
			__generic_unplug_device(q);
			spin_unlock_irq(q->queue_lock);
			io_schedule();
			// A task that had to wait may now build a useful run
			// of requests before others compete again.
			ioc_set_batching(q, current_io_context(GFP_NOIO, q->node));
			spin_lock_irq(q->queue_lock);
		}
		finish_wait(&rl->wait[rw], &wait);
	}
	return rq;
}

KAPI __no_lock_analysis struct request *blk_get_request(struct request_queue *q, int rw, gfp_t gfp_mask)
{
	BUG_ON(rw != READ && rw != WRITE);
	spin_lock_irq(q->queue_lock);
	struct request *rq;
	// The waiting branch never returns null, and it allocates with GFP_NOIO whatever mask was
	// given. Both branches leave the queue lock released.
	if (gfp_mask & __GFP_WAIT) {
		rq = get_request_wait(q, rw, nullptr);
	} else {
		rq = get_request(q, rw, nullptr, gfp_mask);
		if (!rq)
			spin_unlock_irq(q->queue_lock);
	}
	return rq;
}

// The caller holds the queue lock, which guards the reference count and the counters lowered
// below.
KAPI void __blk_put_request(struct request_queue *q, struct request *req)
{
	if (unlikely(!q))
		return;
	if (unlikely(--req->ref_count))
		return;
	elv_completed_request(q, req);
	if (req->cmd_flags & REQ_ALLOCED) {
		// Direction and private flag are read now, because the request is gone by the time
		// freed_request needs them.
		const int rw = rq_data_dir(req);
		const int priv = req->cmd_flags & REQ_ELVPRIV;
		BUG_ON(!list_empty(&req->queuelist));
		BUG_ON(!hlist_unhashed(&req->hash));
		blk_free_request(q, req);
		freed_request(q, rw, priv);
	}
}

KAPI void blk_put_request(struct request *req)
{
	// A request with no queue is left untouched, as there is no lock to take.
	struct request_queue *q = req->q;
	if (q) {
		SpinIrqSaveGuard g(q->queue_lock);
		__blk_put_request(q, req);
	}
}

KAPI void blk_requeue_request(struct request_queue *q, struct request *rq)
{
	blk_add_trace_rq(q, rq, BLK_TA_REQUEUE);
	// The tag is given up before the request goes back to the scheduler.
	if (blk_rq_tagged(rq))
		blk_queue_end_tag(q, rq);
	elv_requeue_request(q, rq);
}

KAPI void blk_start_queueing(struct request_queue *q)
{
	// Either way request_fn may run at once, so the queue lock must be held. A plugged queue loses
	// its plug and timer first.
	if (!blk_queue_plugged(q))
		q->request_fn(q);
	else
		__generic_unplug_device(q);
}

KAPI void blk_insert_request(struct request_queue *q, struct request *rq, int at_head, void *data)
{
	const int where = at_head ? ELEVATOR_INSERT_FRONT : ELEVATOR_INSERT_BACK;
	rq->cmd_type = REQ_TYPE_SPECIAL;
	rq->cmd_flags |= REQ_SOFTBARRIER;
	// A non-null special also keeps the request from being merged with a neighbour.
	rq->special = data;

	SpinIrqSaveGuard g(q->queue_lock);
	if (blk_rq_tagged(rq))
		blk_queue_end_tag(q, rq);
	drive_stat_acct(rq, 1);
	__elv_add_request(q, rq, where, 0);
	blk_start_queueing(q);
}
