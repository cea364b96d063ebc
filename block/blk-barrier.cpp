// Ordered (barrier) sequences: a barrier write is serviced as drain, flush
// before, the write itself, flush after, each step a request of its own
// built into the queue's embedded records, with the first error kept.
#include <kavix/blkdev.h>
#include <kavix/elevator.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/bio.h>
#include <kavix/completion.h>
#include <asm/bug.h>
#include "blk.h"

// Runs a barrier as a series of steps and holds other requests back until their step comes up.
// blk_do_ordered is the gate: for a request about to be issued it starts a sequence through
// start_ordered, lets the request pass or makes it wait. Progress is a bit mask in q->ordseq, zero
// while no sequence runs. The end_io routines add their bit through blk_ordered_complete_seq, and
// the last one ends the original request kept in q->orig_bar_rq.
KAPI int blk_queue_ordered(struct request_queue *q, unsigned ordered, prepare_flush_fn_t *prepare_flush_fn)
{
	// queue_flush calls prepare_flush_fn without a null test, so a mode with a flush step is
	// refused here when there is none.
	if ((ordered & (QUEUE_ORDERED_PREFLUSH | QUEUE_ORDERED_POSTFLUSH)) && !prepare_flush_fn) {
		printk(KERN_ERR "blk_queue_ordered: prepare_flush_fn required\n");
		return -EINVAL;
	}
	switch (ordered) {
	case QUEUE_ORDERED_NONE:
	case QUEUE_ORDERED_DRAIN:
	case QUEUE_ORDERED_DRAIN_FLUSH:
	case QUEUE_ORDERED_DRAIN_FUA:
	case QUEUE_ORDERED_TAG:
	case QUEUE_ORDERED_TAG_FLUSH:
	case QUEUE_ORDERED_TAG_FUA:
		break;
	default:
		printk(KERN_ERR "blk_queue_ordered: bad value %d\n", ordered);
		return -EINVAL;
	}
	q->ordered = ordered;
	// start_ordered copies next_ordered into ordered whenever a sequence begins.
	q->next_ordered = ordered;
	q->prepare_flush_fn = prepare_flush_fn;
	return 0;
}

KAPI unsigned blk_ordered_cur_seq(struct request_queue *q)
{
	if (!q->ordseq)
		return 0;
	// The lowest clear bit is the step now due. With ordseq at binary 0111 the result is 1000;
	// with 1011, where a later step finished early, it is still 0100.
	return 1u << __builtin_ctz(~q->ordseq);
}

// Maps a request to the step it belongs to. blk_do_ordered compares the result numerically with
// blk_ordered_cur_seq, so the step constants must rise in service order.
KAPI unsigned blk_ordered_req_seq(struct request *rq)
{
	struct request_queue *q = rq->q;
	BUG_ON(q->ordseq == 0);
	if (rq == &q->pre_flush_rq)
		return QUEUE_ORDSEQ_PREFLUSH;
	if (rq == &q->bar_rq)
		return QUEUE_ORDSEQ_BAR;
	if (rq == &q->post_flush_rq)
		return QUEUE_ORDSEQ_POSTFLUSH;
	// Requests queued before the barrier carry its colour and go with
	// the drain; later ones wait for the whole sequence.
	if (!blk_fs_request(rq) ||
	    (rq->cmd_flags & REQ_ORDERED_COLOR) == (q->orig_bar_rq->cmd_flags & REQ_ORDERED_COLOR))
		return QUEUE_ORDSEQ_DRAIN;
	return QUEUE_ORDSEQ_DONE;
}

KAPI void blk_ordered_complete_seq(struct request_queue *q, unsigned seq, int error)
{
	if (error && !q->orderr)
		q->orderr = error;
	// A step may be reported only once per sequence.
	BUG_ON(q->ordseq & seq);
	q->ordseq |= seq;
	if (blk_ordered_cur_seq(q) != QUEUE_ORDSEQ_DONE)
		return;

	struct request *rq = q->orig_bar_rq;
	const int uptodate = q->orderr ? q->orderr : 1;
	// Cleared before the original request ends, so that blk_do_ordered can start the next barrier.
	q->ordseq = 0;
	end_that_request_first(rq, uptodate, rq->hard_nr_sectors);
	end_that_request_last(rq, uptodate);
}

static void pre_flush_end_io(struct request *rq, int error)
{
	elv_completed_request(rq->q, rq);
	blk_ordered_complete_seq(rq->q, QUEUE_ORDSEQ_PREFLUSH, error);
}

static void bar_end_io(struct request *rq, int error)
{
	elv_completed_request(rq->q, rq);
	blk_ordered_complete_seq(rq->q, QUEUE_ORDSEQ_BAR, error);
}

static void post_flush_end_io(struct request *rq, int error)
{
	elv_completed_request(rq->q, rq);
	blk_ordered_complete_seq(rq->q, QUEUE_ORDSEQ_POSTFLUSH, error);
}

// Builds the flush in the queue's own record. It takes rq_disk from bar_rq, so start_ordered has
// to fill in bar_rq first.
static void queue_flush(struct request_queue *q, unsigned which)
{
	struct request *rq;
	rq_end_io_fn *end_io;
	if (which == QUEUE_ORDERED_PREFLUSH) {
		rq = &q->pre_flush_rq;
		end_io = pre_flush_end_io;
	} else {
		rq = &q->post_flush_rq;
		end_io = post_flush_end_io;
	}
	rq->cmd_flags = REQ_HARDBARRIER;
	rq_init(q, rq);
	rq->elevator_private = nullptr;
	rq->elevator_private2 = nullptr;
	rq->rq_disk = q->bar_rq.rq_disk;
	rq->end_io = end_io;
	q->prepare_flush_fn(q, rq);
	elv_insert(q, rq, ELEVATOR_INSERT_FRONT);
}

// Sets the original barrier aside, issues bar_rq in its place and marks steps the mode doesn't
// need as already done. An empty barrier gets no flush after it. Returns the first request to
// issue, or null while earlier requests are still in flight.
static struct request *start_ordered(struct request_queue *q, struct request *rq)
{
	q->orderr = 0;
	q->ordered = q->next_ordered;
	q->ordseq |= QUEUE_ORDSEQ_STARTED;

	elv_dequeue_request(q, rq);
	q->orig_bar_rq = rq;
	rq = &q->bar_rq;
	rq->cmd_flags = 0;
	rq_init(q, rq);
	if (bio_data_dir(q->orig_bar_rq->bio) == WRITE)
		rq->cmd_flags |= REQ_RW;
	if (q->ordered & QUEUE_ORDERED_FUA)
		rq->cmd_flags |= REQ_FUA;
	rq->elevator_private = nullptr;
	rq->elevator_private2 = nullptr;
	init_request_from_bio(rq, q->orig_bar_rq->bio);
	rq->end_io = bar_end_io;

	// Inserted at the front, so in reverse order.
	if ((q->ordered & QUEUE_ORDERED_POSTFLUSH) && !blk_empty_barrier(q->orig_bar_rq))
		queue_flush(q, QUEUE_ORDERED_POSTFLUSH);
	else
		q->ordseq |= QUEUE_ORDSEQ_POSTFLUSH;
	elv_insert(q, rq, ELEVATOR_INSERT_FRONT);
	if (q->ordered & QUEUE_ORDERED_PREFLUSH) {
		queue_flush(q, QUEUE_ORDERED_PREFLUSH);
		rq = &q->pre_flush_rq;
	} else {
		q->ordseq |= QUEUE_ORDSEQ_PREFLUSH;
	}
	if ((q->ordered & QUEUE_ORDERED_TAG) || q->in_flight == 0)
		q->ordseq |= QUEUE_ORDSEQ_DRAIN;
	else
		rq = nullptr;
	return rq;
}

// A return of 1 with *rqp null means nothing may be issued yet; 0 means the barrier was failed and
// ended, and the caller should look at the next request.
KAPI int blk_do_ordered(struct request_queue *q, struct request **rqp)
{
	struct request *rq = *rqp;
	const int is_barrier = blk_fs_request(rq) && blk_barrier_rq(rq);

	if (!q->ordseq) {
		if (!is_barrier)
			return 1;
		if (q->next_ordered != QUEUE_ORDERED_NONE) {
			*rqp = start_ordered(q, rq);
			return 1;
		}
		// Ordering was switched off while the barrier waited.
		elv_dequeue_request(q, rq);
		end_that_request_first(rq, -EOPNOTSUPP, rq->hard_nr_sectors);
		end_that_request_last(rq, -EOPNOTSUPP);
		*rqp = nullptr;
		return 0;
	}

	// Requests that are neither filesystem I/O nor one of the two flushes take no part in the
	// ordering.
	if (!blk_fs_request(rq) && rq != &q->pre_flush_rq && rq != &q->post_flush_rq)
		return 1;

	if (q->ordered & QUEUE_ORDERED_TAG) {
		// Tag ordering: only a second barrier has to wait.
		if (is_barrier && rq != &q->bar_rq)
			*rqp = nullptr;
	} else {
		WARN_ON(blk_ordered_req_seq(rq) < blk_ordered_cur_seq(q));
		// While the flush before the write is due, a request of the other colour maps to the DONE
		// step, which is higher, and is held back.
		if (blk_ordered_req_seq(rq) > blk_ordered_cur_seq(q))
			*rqp = nullptr;
	}
	return 1;
}

static void flush_end_io(struct bio *bio, int err)
{
	// bi_private carries only the completion, so the result travels in BIO_UPTODATE.
	if (err)
		clear_bit(BIO_UPTODATE, &bio->bi_flags);
	complete((struct completion *)bio->bi_private);
}

// Sends an empty barrier and sleeps until it ends, so it can't be called from atomic context.
KAPI int blkdev_issue_flush(struct block_device *bdev, sector_t *error_sector)
{
	struct request_queue *q = bdev->bd_disk ? bdev_get_queue(bdev) : nullptr;
	if (!q)
		return -ENXIO;
	struct bio *bio = bio_alloc(GFP_KERNEL, 0);
	if (!bio)
		return -ENOMEM;
	DECLARE_COMPLETION_ONSTACK(wait);
	bio->bi_end_io = flush_end_io;
	bio->bi_private = &wait;
	bio->bi_bdev = bdev;
	submit_bio(1 << BIO_RW_BARRIER, bio);
	wait_for_completion(&wait);
	if (error_sector)
		*error_sector = bio->bi_sector;
	// The flag must be read before bio_put drops the reference.
	int ret = bio_flagged(bio, BIO_UPTODATE) ? 0 : -EIO;
	bio_put(bio);
	return ret;
}
