// The "anticipatory" scheduler: deadline-like batches of reads and writes,
// but after a synchronous request completes the disk may stay idle for a
// few milliseconds in the hope that the same task submits a nearby request
// next, instead of seeking away to serve someone else. The guess rests on
// each task's think time and seek distance, kept in its I/O context.
#include <kavix/elevator.h>
#include <kavix/slab.h>
#include <kavix/init.h>
#include <kavix/jiffies.h>
#include <kavix/time.h>
#include <kavix/timer.h>
#include <kavix/kernel.h>
#include <kavix/sched.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <asm/bug.h>
#include "as-iosched.h"
#include "blk.h"

// Keeps each queued request in two places, a tree sorted by sector and a FIFO with deadlines, with
// one such pair for each class of request. as_add_request files it, as_dispatch_request picks from
// the current batch's sweep or the head of a FIFO, and as_move_to_dispatch takes it out and hands
// it on. as_completed_request then moves the batch change along and starts the wait for the task's
// next request. A wait ends in as_antic_stop or the timer, and both schedule antic_work to run the
// queue again. The state they share sits in as_data; the timer function and the work handler take
// the queue lock themselves.
static const unsigned long default_read_expire = 125;	     // ms
static const unsigned long default_write_expire = 250;	     // ms
static const unsigned long default_read_batch_expire = 500;  // ms
static const unsigned long default_write_batch_expire = 125; // ms
static const unsigned long default_antic_expire = 6;	     // ms

// Index into the paired arrays of as_data. BLK_SYNC covers reads and synchronous writes, BLK_ASYNC
// the remaining writes, so "reads" in the dispatch code means the whole synchronous class.
enum { BLK_ASYNC = 0, BLK_SYNC = 1 };

// Where a request is, kept in elevator_private2.
enum arq_state { AS_RQ_NEW, AS_RQ_QUEUED, AS_RQ_DISPATCHED, AS_RQ_PRESCHED, AS_RQ_REMOVED, AS_RQ_MERGED,
		 // The usual path is NEW, QUEUED, DISPATCHED, REMOVED, POSTSCHED. Deactivation takes
		 // REMOVED back to DISPATCHED, and a request absorbed by a merge goes from QUEUED to
		 // MERGED.
		 AS_RQ_POSTSCHED };

// A wait skips WAIT_REQ if the completion is already in. FINISHED stays until a dispatch sets OFF,
// and until then as_can_anticipate refuses to start another wait.
enum anticipation_status {
	ANTIC_OFF,	 // not anticipating
	ANTIC_WAIT_REQ,	 // the anticipated task's request has not completed yet
	ANTIC_WAIT_NEXT, // waiting for its next request, timer running
	ANTIC_FINISHED,	 // the wait is over: dispatch again
};

// One instance per queue, zeroed at creation: it starts with no anticipation, in an asynchronous
// batch, with nothing dispatched.
struct as_data {
	struct request_queue *q;
	struct rb_root sort_list[2];
	struct list_head fifo_list[2];
	// The sweep's next request in each class; null once that class's tree is empty, which is what
	// ends the loops of a forced drain.
	struct request *next_rq[2];
	// The sector just past the last request dispatched in each class, from which the next choice
	// is measured.
	sector_t last_sector[2];
	struct as_estimates est;
	// Not consulted while changed_batch or new_batch is set, since it may then still belong to the
	// previous batch.
	unsigned long current_batch_expires;
	unsigned long last_check_fifo[2];
	// Set while a change of direction waits for the old batch's dispatched requests to complete;
	// nothing is dispatched meanwhile.
	int changed_batch;
	// Set for a read batch until its first completion, which starts its clock.
	int new_batch;
	int batch_data_dir;
	// Writes allowed in one batch; update_write_batch adapts it, and current_write_count holds
	// what is left of it in the running batch.
	int write_batch_count;
	int current_write_count;
	int write_batch_idled;
	enum anticipation_status antic_status;
	// The jiffy of the anticipated task's latest completion, meaningful only while ioc_finished is
	// set.
	unsigned long antic_start;
	struct timer_list antic_timer;
	struct work_struct antic_work;
	struct io_context *io_context; // of the last synchronous request dispatched
	int ioc_finished;
	// Counts from as_move_to_dispatch to completion, whereas the per-task nr_dispatched already
	// falls when the request is activated.
	int nr_dispatched;
	unsigned long fifo_expire[2];
	unsigned long batch_expire[2];
	unsigned long antic_expire;
};

static struct as_data *ad_of(struct request_queue *q) { return (struct as_data *)q->elevator->elevator_data; }
static int rq_is_sync_class(struct request *rq) { return (rq_data_dir(rq) == READ || rq_is_sync(rq)) ? 1 : 0; }
static enum arq_state rq_state(struct request *rq) { return (enum arq_state)(long)rq->elevator_private2; }
static void rq_set_state(struct request *rq, enum arq_state s) { rq->elevator_private2 = (void *)(long)s; }
// The request owns a reference to this context from as_add_request until it completes or is merged
// away.
static struct io_context *rq_ioc(struct request *rq) { return (struct io_context *)rq->elevator_private; }
static struct as_io_context *rq_aic(struct request *rq)
{
	struct io_context *ioc = rq_ioc(rq);
	return ioc ? ioc->aic : nullptr;
}
// While queued a request's deadline sits in the first word of its
// completion link.
static unsigned long &rq_fifo_time(struct request *rq) { return *(unsigned long *)&rq->donelist.next; }
static struct request *rq_entry_fifo(struct list_head *p) { return list_entry(p, struct request, queuelist); }

// ---- per-task records ---------------------------------------------------------------

static void free_as_io_context(struct as_io_context *aic)
{
	kfree(aic);
}

// Clears the running bit but leaves the record in place, so the anticipation code can tell that
// the task it waits for has exited.
static void exit_as_io_context(struct as_io_context *aic)
{
	WARN_ON(!test_bit(AS_TASK_RUNNING, &aic->state));
	clear_bit(AS_TASK_RUNNING, &aic->state);
}

static struct as_io_context *alloc_as_io_context(void)
{
	auto *ret = (struct as_io_context *)kzalloc(sizeof(struct as_io_context), GFP_ATOMIC);
	if (ret) {
		ret->dtor = free_as_io_context;
		ret->exit = exit_as_io_context;
		ret->state = 1 << AS_TASK_RUNNING;
		atomic_set(&ret->nr_queued, 0);
		atomic_set(&ret->nr_dispatched, 0);
		spin_lock_init(&ret->lock);
	}
	return ret;
}

// The current task's context with its record, referenced; null when
// either cannot be made without sleeping.
static struct io_context *as_get_io_context(int node)
{
	struct io_context *ioc = get_io_context(GFP_ATOMIC, node);
	if (ioc && !ioc->aic) {
		ioc->aic = alloc_as_io_context();
		if (!ioc->aic) {
			// The caller gets null and so has nothing to put later; the reference just taken must
			// be given back here.
			put_io_context(ioc);
			ioc = nullptr;
		}
	}
	return ioc;
}

static void as_trim(struct io_context *ioc)
{
	if (ioc->aic)
		free_as_io_context(ioc->aic);
	// With the pointer cleared, as_get_io_context makes a fresh record if the task submits here
	// again.
	ioc->aic = nullptr;
}

// ---- the sort trees -------------------------------------------------------------------

static struct request *as_choose_req(struct as_data *ad, struct request *rq1, struct request *rq2)
{
	// A missing candidate loses to the other one, so the result is null only when both are.
	if (!rq1 || rq1 == rq2)
		return rq2;
	if (!rq2)
		return rq1;
	int data_dir = rq_is_sync_class(rq1);
	return as_choose_sector(ad->last_sector[data_dir], rq1->sector, rq2->sector) == 1 ? rq1 : rq2;
}

// The request to follow `last` in the sweep once it leaves the tree.
static struct request *as_find_next_rq(struct as_data *ad, struct request *last)
{
	// The neighbours are read from the tree, so this must run before the request is erased. With
	// sectors 100, 200 and 300 and last at 300, there is no right neighbour, so next wraps to 100
	// and prev is 200; as_choose_req then decides between them.
	struct rb_node *rbnext = rb_next(&last->rb_node);
	struct rb_node *rbprev = rb_prev(&last->rb_node);
	struct request *next = nullptr, *prev = nullptr;
	BUG_ON(RB_EMPTY_NODE(&last->rb_node));
	if (rbprev)
		prev = rb_entry_rq(rbprev);
	if (rbnext)
		next = rb_entry_rq(rbnext);
	else {
		const int data_dir = rq_is_sync_class(last);
		rbnext = rb_first(&ad->sort_list[data_dir]);
		// If last is alone in the tree, the first node is last itself. Skipping it makes the
		// result null rather than a request about to leave.
		if (rbnext && rbnext != &last->rb_node)
			next = rb_entry_rq(rbnext);
	}
	return as_choose_req(ad, next, prev);
}

static void as_move_to_dispatch(struct as_data *ad, struct request *rq);

static void as_add_rq_rb(struct as_data *ad, struct request *rq)
{
	// The tree holds one request per sector: elv_rb_add returns the occupant instead of inserting,
	// so the insertion is tried again after the occupant has been moved out.
	struct request *alias;
	// A request already at that sector goes to the driver first.
	while (unlikely((alias = elv_rb_add(&ad->sort_list[rq_is_sync_class(rq)], rq))))
		as_move_to_dispatch(ad, alias);
}

static void as_del_rq_rb(struct as_data *ad, struct request *rq)
{
	elv_rb_del(&ad->sort_list[rq_is_sync_class(rq)], rq);
}

// ---- anticipation ---------------------------------------------------------------------

static void as_antic_waitnext(struct as_data *ad)
{
	BUG_ON(ad->antic_status != ANTIC_OFF && ad->antic_status != ANTIC_WAIT_REQ);
	// The wait is counted from the completion, not from this call: with antic_start 1000 and
	// antic_expire 6, a call at jiffy 1003 still ends the wait at 1006. antic_start must therefore
	// be set before coming here.
	mod_timer(&ad->antic_timer, ad->antic_start + ad->antic_expire);
	ad->antic_status = ANTIC_WAIT_NEXT;
}

static void as_antic_waitreq(struct as_data *ad)
{
	BUG_ON(ad->antic_status == ANTIC_FINISHED);
	if (ad->antic_status == ANTIC_OFF) {
		// With the task's request already complete, no later event would arm the timer, so it is
		// armed at once. Otherwise as_completed_request does it.
		if (!ad->io_context || ad->ioc_finished)
			as_antic_waitnext(ad);
		else
			ad->antic_status = ANTIC_WAIT_REQ;
	}
}

static void as_antic_stop(struct as_data *ad)
{
	if (ad->antic_status == ANTIC_WAIT_REQ || ad->antic_status == ANTIC_WAIT_NEXT) {
		// Only WAIT_NEXT has the timer armed.
		if (ad->antic_status == ANTIC_WAIT_NEXT)
			del_timer(&ad->antic_timer);
		ad->antic_status = ANTIC_FINISHED;
		// The queue is run from the work item, not from here, because callers may be in the middle
		// of adding or dispatching a request.
		kblockd_schedule_work(&ad->antic_work);
	}
}

// The timer holds the instance, not the queue: during a switch the queue
// may already name the next scheduler.
static void as_antic_timeout(unsigned long data)
{
	auto *ad = (struct as_data *)data;
	struct request_queue *q = ad->q;
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	// The timer may have fired just as a request ended the wait, so the status is checked again
	// under the lock.
	if (ad->antic_status == ANTIC_WAIT_REQ || ad->antic_status == ANTIC_WAIT_NEXT) {
		struct as_io_context *aic = ad->io_context ? ad->io_context->aic : nullptr;
		ad->antic_status = ANTIC_FINISHED;
		kblockd_schedule_work(&ad->antic_work);
		// A wait that ran out is evidence for the estimates: exit_prob learns from tasks without a
		// think time sample, exit_no_coop from tasks that have exited.
		if (aic && aic->ttime_samples == 0)
			ad->est.exit_prob = iohist_decay(ad->est.exit_prob, 1);
		if (aic && !test_bit(AS_TASK_RUNNING, &aic->state))
			ad->est.exit_no_coop = iohist_decay(ad->est.exit_no_coop, 1);
	}
	spin_unlock_irqrestore(q->queue_lock, flags);
}

static void as_update_iohist(struct as_data *ad, struct as_io_context *aic, struct request *rq)
{
	if (!aic || !rq_is_sync_class(rq))
		return;
	if (test_bit(AS_TASK_IORUNNING, &aic->state) || test_bit(AS_TASK_IOSTARTED, &aic->state)) {
		unsigned long thinktime = 0;
		// Think time counts only when the task had nothing queued or dispatched; otherwise it was
		// not idle and the sample is 0.
		if (test_bit(AS_TASK_IORUNNING, &aic->state) && !atomic_read(&aic->nr_queued) &&
		    !atomic_read(&aic->nr_dispatched)) {
			thinktime = jiffies - aic->last_end_request;
			if (thinktime > AS_MAX_THINKTIME)
				thinktime = AS_MAX_THINKTIME;
		}
		as_update_thinktime(&ad->est, aic, thinktime);
		// The first request of a task has no seek to measure.
		if (test_bit(AS_TASK_IOSTARTED, &aic->state)) {
			sector_t sdist =
				rq->sector > aic->last_request_pos ? rq->sector - aic->last_request_pos
								   : aic->last_request_pos - rq->sector;
			as_update_seekdist(&ad->est, aic, sdist);
		}
	}
	SpinGuard g(&aic->lock);
	// Storing the end of the request makes a sequential successor measure as distance 0: a request
	// at 1000 of 8 sectors leaves 1008.
	aic->last_request_pos = rq->sector + rq->nr_sectors;
	set_bit(AS_TASK_IOSTARTED, &aic->state);
}

static bool as_close_req(struct as_data *ad, struct as_io_context *aic, struct request *rq)
{
	unsigned long delay = 0;
	// Before the completion antic_start is left over from an earlier one, so the delay counts as
	// 0.
	if (ad->antic_status != ANTIC_OFF && ad->ioc_finished)
		delay = jiffies - ad->antic_start;
	// A task without seek samples is judged by the queue's estimate for new tasks.
	sector_t seek_mean = aic->seek_samples ? aic->seek_mean : ad->est.new_seek_mean;
	return as_sector_close(ad->last_sector[ad->batch_data_dir], rq->sector, delay, ad->antic_expire, seek_mean);
}

// Whether waiting for the anticipated task should stop, given a new
// request (or none).
static bool as_can_break_anticipation(struct as_data *ad, struct request *rq)
{
	struct io_context *ioc = ad->io_context;
	struct as_io_context *aic;
	if (rq && ioc == rq_ioc(rq))
		return true; // the anticipated task's own request
	// The ioc_finished test comes first because antic_start says nothing about this wait until the
	// task's request has completed.
	if (ad->ioc_finished && time_after(jiffies, ad->antic_start + ad->antic_expire))
		return true; // waited long enough
	aic = ioc ? ioc->aic : nullptr;
	// Without a record there is nothing to judge the task by, so the wait goes on until the timer
	// or the task's own request ends it.
	if (!aic)
		return false;
	if (atomic_read(&aic->nr_queued) > 0 || atomic_read(&aic->nr_dispatched) > 0)
		return true; // it has requests we may serve instead
	if (rq && rq_is_sync_class(rq) && as_close_req(ad, aic, rq)) {
		// Someone else's request next to the head: taking it costs no seek.
		if (!test_bit(AS_TASK_RUNNING, &aic->state)) {
			if (aic->ttime_samples == 0)
				ad->est.exit_prob = iohist_decay(ad->est.exit_prob, 1);
			// A neighbour did step in after the task exited, so the estimate shrinks by an eighth:
			// 146 becomes 127, which is just under the limit of 128 used below.
			ad->est.exit_no_coop = (7 * ad->est.exit_no_coop) / 8;
		}
		// The neighbour's request is entered in the anticipated task's record, so that its think
		// time and seek distance carry on from the request that took its place.
		as_update_iohist(ad, aic, rq);
		return true;
	}
	if (!test_bit(AS_TASK_RUNNING, &aic->state)) {
		if (aic->ttime_samples == 0)
			ad->est.exit_prob = iohist_decay(ad->est.exit_prob, 1);
		// Estimates run to 256 for certainty, so 128 is one half. The task has exited, and only a
		// cooperating one could still make the wait pay.
		if (ad->est.exit_no_coop > 128)
			return true;
	}
	if (aic->ttime_samples == 0) {
		if (ad->est.new_ttime_mean > ad->antic_expire)
			return true;
		// The product of two such estimates is compared with one half: 200 and 200 give 40000,
		// above 32768, and end the wait, while 256 and 128 give exactly 32768 and do not.
		if (ad->est.exit_prob * ad->est.exit_no_coop > 128 * 256)
			return true;
	} else if (aic->ttime_mean > ad->antic_expire) {
		return true; // it thinks too long to be worth waiting for
	}
	return false;
}

static bool as_can_anticipate(struct as_data *ad, struct request *rq)
{
	if (!ad->io_context || ad->antic_status == ANTIC_FINISHED)
		return false;
	return !as_can_break_anticipation(ad, rq);
}

static void as_work_handler(struct work_struct *work)
{
	struct as_data *ad = container_of(work, struct as_data, antic_work);
	struct request_queue *q = ad->q;
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	blk_start_queueing(q);
	spin_unlock_irqrestore(q->queue_lock, flags);
}

// ---- queueing and dispatch ------------------------------------------------------------

static void as_add_request(struct request_queue *q, struct request *rq)
{
	struct as_data *ad = ad_of(q);
	const int data_dir = rq_is_sync_class(rq);
	rq_set_state(rq, AS_RQ_NEW);
	rq->elevator_private = as_get_io_context(q->node);
	struct as_io_context *aic = rq_aic(rq);
	if (aic) {
		// Must come before the increment of nr_queued. Counting the new request first would make
		// the task look busy and turn its think time into 0.
		as_update_iohist(ad, aic, rq);
		atomic_inc(&aic->nr_queued);
	}
	as_add_rq_rb(ad, rq);
	rq_fifo_time(rq) = jiffies + ad->fifo_expire[data_dir];
	list_add_tail(&rq->queuelist, &ad->fifo_list[data_dir]);
	ad->next_rq[data_dir] = as_choose_req(ad, rq, ad->next_rq[data_dir]);
	if (ad->antic_status == ANTIC_WAIT_REQ || ad->antic_status == ANTIC_WAIT_NEXT) {
		// Tested once elevator_private is set, since the request is recognised as the anticipated
		// task's own by comparing contexts.
		if (as_can_break_anticipation(ad, rq))
			as_antic_stop(ad);
	}
	rq_set_state(rq, AS_RQ_QUEUED);
}

// Off the FIFO and the tree, the sweep's next request moved on.
static void as_remove_queued_request(struct request_queue *q, struct request *rq)
{
	struct as_data *ad = ad_of(q);
	const int data_dir = rq_is_sync_class(rq);
	WARN_ON(rq_state(rq) != AS_RQ_QUEUED);
	struct as_io_context *aic = rq_aic(rq);
	if (aic)
		atomic_dec(&aic->nr_queued);
	// Done while the request is still in the tree, because its successor is found through its
	// neighbours.
	if (ad->next_rq[data_dir] == rq)
		ad->next_rq[data_dir] = as_find_next_rq(ad, rq);
	list_del_init(&rq->queuelist);
	// The deadline overwrote the first word of this link; it is made a valid empty list again
	// before the request goes on.
	INIT_LIST_HEAD(&rq->donelist);
	as_del_rq_rb(ad, rq);
}

static void as_move_to_dispatch(struct as_data *ad, struct request *rq)
{
	const int data_dir = rq_is_sync_class(rq);
	BUG_ON(RB_EMPTY_NODE(&rq->rb_node));
	as_antic_stop(ad);
	// as_antic_stop may leave FINISHED behind. Going back to OFF is what allows a new wait after
	// this request.
	ad->antic_status = ANTIC_OFF;
	ad->last_sector[data_dir] = rq->sector + rq->nr_sectors;
	if (data_dir == BLK_SYNC) {
		struct io_context *ioc = rq_ioc(rq);
		// A synchronous request makes its task the one to wait for; an asynchronous one drops the
		// old context, so that no wait follows it.
		copy_io_context(&ad->io_context, &ioc);
	} else {
		if (ad->io_context) {
			put_io_context(ad->io_context);
			ad->io_context = nullptr;
		}
		// Writes can also leave outside a write batch's quota, as in a forced drain, so the count
		// is kept from going below zero.
		if (ad->current_write_count != 0)
			ad->current_write_count--;
	}
	// From here on a wait needs a fresh completion before its timer can start.
	ad->ioc_finished = 0;
	// Uses the last_sector stored above, so the choice is made from where this request ends.
	ad->next_rq[data_dir] = as_find_next_rq(ad, rq);
	as_remove_queued_request(ad->q, rq);
	WARN_ON(rq_state(rq) != AS_RQ_QUEUED);
	elv_dispatch_sort(ad->q, rq);
	rq_set_state(rq, AS_RQ_DISPATCHED);
	if (struct as_io_context *aic = rq_aic(rq))
		atomic_inc(&aic->nr_dispatched);
	ad->nr_dispatched++;
}

static bool as_fifo_expired(struct as_data *ad, int adir)
{
	long delta_jif = jiffies - ad->last_check_fifo[adir];
	if (delta_jif < 0)
		delta_jif = -delta_jif;
	// The FIFO is looked at no more than once per expiry period. With a period of 125 and the last
	// look at 1000, a deadline passed at 1050 goes unnoticed until 1125. A look also restarts the
	// period, even when the FIFO is empty.
	if ((unsigned long)delta_jif < ad->fifo_expire[adir])
		return false;
	ad->last_check_fifo[adir] = jiffies;
	if (list_empty(&ad->fifo_list[adir]))
		return false;
	return time_after(jiffies, rq_fifo_time(rq_entry_fifo(ad->fifo_list[adir].next)));
}

static bool as_batch_expired(struct as_data *ad)
{
	if (ad->changed_batch || ad->new_batch)
		return false;
	if (ad->batch_data_dir == BLK_SYNC)
		return time_after(jiffies, ad->current_batch_expires);
	// A write batch also ends when its quota of requests is used up.
	return time_after(jiffies, ad->current_batch_expires) || ad->current_write_count == 0;
}

static void update_write_batch(struct as_data *ad)
{
	const unsigned long batch = ad->batch_expire[BLK_ASYNC];
	// The deadline less the batch length is taken as the start: with a batch of 125 and a deadline
	// 40 jiffies ahead, write_time is 85.
	long write_time = jiffies - ad->current_batch_expires + batch;
	ad->write_batch_count = (int)as_adapt_write_batch(ad->write_batch_count, write_time, (long)batch,
							  ad->write_batch_idled, ad->current_write_count == 0);
}

static int as_dispatch_request(struct request_queue *q, int force)
{
	struct as_data *ad = ad_of(q);
	const int reads = !list_empty(&ad->fifo_list[BLK_SYNC]);
	const int writes = !list_empty(&ad->fifo_list[BLK_ASYNC]);
	struct request *rq;

	// A forced call empties both classes, ignoring batches, quotas and anticipation, and returns
	// how many requests it moved.
	if (unlikely(force)) {
		int dispatched = 0;
		ad->batch_data_dir = BLK_SYNC;
		ad->changed_batch = 0;
		ad->new_batch = 0;
		while (ad->next_rq[BLK_SYNC]) {
			as_move_to_dispatch(ad, ad->next_rq[BLK_SYNC]);
			dispatched++;
		}
		ad->last_check_fifo[BLK_SYNC] = jiffies;
		while (ad->next_rq[BLK_ASYNC]) {
			as_move_to_dispatch(ad, ad->next_rq[BLK_ASYNC]);
			dispatched++;
		}
		ad->last_check_fifo[BLK_ASYNC] = jiffies;
		return dispatched;
	}

	// A write batch that met no reads has not been held back by them.
	if (ad->batch_data_dir == BLK_ASYNC && !reads) {
		if (ad->current_write_count == 0 || !writes)
			ad->write_batch_idled = 1;
	}
	if (!(reads || writes) || ad->antic_status == ANTIC_WAIT_REQ || ad->antic_status == ANTIC_WAIT_NEXT ||
	    ad->changed_batch)
		return 0;

	// A batch is given up only for the other class: with just one class queued it goes on even
	// past its expiry.
	if (!(reads && writes && as_batch_expired(ad))) {
		// The current batch goes on.
		rq = ad->next_rq[ad->batch_data_dir];
		// Setting antic_expire to 0 turns anticipation off.
		if (ad->batch_data_dir == BLK_SYNC && ad->antic_expire) {
			// The jump goes past the second as_fifo_expired call below, which would find the
			// period just restarted and report false.
			if (as_fifo_expired(ad, BLK_SYNC))
				goto fifo_expired;
			// rq may be null here: with only writes queued, the disk can still wait for the task's
			// next read.
			if (as_can_anticipate(ad, rq)) {
				as_antic_waitreq(ad);
				return 0;
			}
		}
		if (rq) {
			// While no writes wait the expiry is pushed ahead, so a read batch uses up its time
			// only once it holds somebody back.
			if (reads && !writes)
				ad->current_batch_expires = jiffies + ad->batch_expire[BLK_SYNC];
			goto dispatch_request;
		}
	}

	// A new batch: reads unless there are none or the last batch was
	// reads while writes waited.
	if (reads) {
		BUG_ON(RB_EMPTY_ROOT(&ad->sort_list[BLK_SYNC]));
		if (writes && ad->batch_data_dir == BLK_SYNC)
			goto dispatch_writes;
		if (ad->batch_data_dir == BLK_ASYNC) {
			WARN_ON(ad->new_batch);
			ad->changed_batch = 1;
		}
		ad->batch_data_dir = BLK_SYNC;
		// A new batch starts at the oldest request, not at next_rq; the sweep then continues from
		// there.
		rq = rq_entry_fifo(ad->fifo_list[BLK_SYNC].next);
		ad->last_check_fifo[ad->batch_data_dir] = jiffies;
		goto dispatch_request;
	}
	if (writes) {
	dispatch_writes:
		BUG_ON(RB_EMPTY_ROOT(&ad->sort_list[BLK_ASYNC]));
		if (ad->batch_data_dir == BLK_SYNC) {
			ad->changed_batch = 1;
			// A read batch that ran out of requests before its first completion leaves this set,
			// and it must not carry over into the write batch.
			ad->new_batch = 0;
		}
		ad->batch_data_dir = BLK_ASYNC;
		ad->current_write_count = ad->write_batch_count;
		ad->write_batch_idled = 0;
		rq = rq_entry_fifo(ad->fifo_list[BLK_ASYNC].next);
		ad->last_check_fifo[BLK_ASYNC] = jiffies;
		goto dispatch_request;
	}
	// Not reached: with both classes empty the function has already returned.
	BUG();
	return 0;

dispatch_request:
	// An expired request of the batch's class goes first.
	if (as_fifo_expired(ad, ad->batch_data_dir)) {
	fifo_expired:
		rq = rq_entry_fifo(ad->fifo_list[ad->batch_data_dir].next);
	}
	if (ad->changed_batch) {
		WARN_ON(ad->new_batch);
		// The old batch is still in the disk. changed_batch stays set, so later calls return early
		// until as_completed_request sees the last request come back and runs the queue.
		if (ad->nr_dispatched)
			return 0;
		if (ad->batch_data_dir == BLK_ASYNC)
			ad->current_batch_expires = jiffies + ad->batch_expire[BLK_ASYNC];
		else
			ad->new_batch = 1;
		ad->changed_batch = 0;
	}
	as_move_to_dispatch(ad, rq);
	return 1;
}

static int as_queue_empty(struct request_queue *q)
{
	struct as_data *ad = ad_of(q);
	// Requests already moved to dispatch have left the FIFOs and do not count.
	return list_empty(&ad->fifo_list[BLK_ASYNC]) && list_empty(&ad->fifo_list[BLK_SYNC]);
}

// ---- driver events --------------------------------------------------------------------

static void as_activate_request(struct request_queue *, struct request *rq)
{
	WARN_ON(rq_state(rq) != AS_RQ_DISPATCHED);
	rq_set_state(rq, AS_RQ_REMOVED);
	if (struct as_io_context *aic = rq_aic(rq))
		atomic_dec(&aic->nr_dispatched);
}

static void as_deactivate_request(struct request_queue *, struct request *rq)
{
	WARN_ON(rq_state(rq) != AS_RQ_REMOVED);
	rq_set_state(rq, AS_RQ_DISPATCHED);
	if (struct as_io_context *aic = rq_aic(rq))
		atomic_inc(&aic->nr_dispatched);
}

static void as_completed_request(struct request_queue *q, struct request *rq)
{
	struct as_data *ad = ad_of(q);
	WARN_ON(!list_empty(&rq->queuelist));
	if (rq_state(rq) != AS_RQ_REMOVED) {
		printk("rq->state %d\n", (int)rq_state(rq));
		WARN_ON(1);
		// A request in any other state is not accounted for; it is only marked POSTSCHED.
		goto out;
	}
	if (ad->changed_batch && ad->nr_dispatched == 1) {
		// The last request of the old batch is back: the new one may start.
		kblockd_schedule_work(&ad->antic_work);
		ad->changed_batch = 0;
		if (ad->batch_data_dir == BLK_SYNC)
			ad->new_batch = 1;
	}
	WARN_ON(ad->nr_dispatched == 0);
	ad->nr_dispatched--;
	// A read batch's clock starts at its first completion, so that the
	// writes still in the disk do not eat into it.
	if (ad->new_batch && ad->batch_data_dir == rq_is_sync_class(rq)) {
		// Must run before the next line, since it works from the old value of
		// current_batch_expires.
		update_write_batch(ad);
		ad->current_batch_expires = jiffies + ad->batch_expire[BLK_SYNC];
		ad->new_batch = 0;
	}
	if (ad->io_context == rq_ioc(rq) && ad->io_context) {
		ad->antic_start = jiffies;
		ad->ioc_finished = 1;
		// The wait began before this completion, and its timer can be armed only now that
		// antic_start is set.
		if (ad->antic_status == ANTIC_WAIT_REQ)
			as_antic_waitnext(ad);
	}
	if (struct as_io_context *aic = rq_aic(rq)) {
		if (rq_is_sync_class(rq)) {
			SpinGuard g(&aic->lock);
			set_bit(AS_TASK_IORUNNING, &aic->state);
			aic->last_end_request = jiffies;
		}
	}
	// Drops the reference taken in as_add_request, after the last use of the context above.
	put_io_context(rq_ioc(rq));
	rq->elevator_private = nullptr;
out:
	rq_set_state(rq, AS_RQ_POSTSCHED);
}

// ---- merging --------------------------------------------------------------------------

static int as_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
	struct as_data *ad = ad_of(q);
	// Looks for a request that starts where the bio ends: a bio at sector 92 of 8 sectors finds a
	// request at 100 and can be put in front of it.
	const sector_t rb_key = bio->bi_sector + bio_sectors(bio);
	const int data_dir = (bio_data_dir(bio) == READ || bio_sync(bio)) ? 1 : 0;
	struct request *__rq = elv_rb_find(&ad->sort_list[data_dir], rb_key);
	if (__rq && elv_rq_merge_ok(__rq, bio)) {
		*req = __rq;
		return ELEVATOR_FRONT_MERGE;
	}
	return ELEVATOR_NO_MERGE;
}

static void as_merged_request(struct request_queue *q, struct request *req, int type)
{
	struct as_data *ad = ad_of(q);
	if (type == ELEVATOR_FRONT_MERGE) {
		// Its sector moved: back into the tree at the new place.
		const int data_dir = rq_is_sync_class(req);
		as_del_rq_rb(ad, req);
		as_add_rq_rb(ad, req);
		ad->next_rq[data_dir] = as_choose_req(ad, req, ad->next_rq[data_dir]);
	}
}

static void as_merged_requests(struct request_queue *q, struct request *req, struct request *next)
{
	// The merged request keeps the earlier of the two deadlines.
	if (!list_empty(&req->queuelist) && !list_empty(&next->queuelist)) {
		if (time_before(rq_fifo_time(next), rq_fifo_time(req))) {
			// req takes next's place in the FIFO as well as its deadline. This has to precede
			// as_remove_queued_request, which wipes the deadline.
			list_move(&req->queuelist, &next->queuelist);
			rq_fifo_time(req) = rq_fifo_time(next);
		}
	}
	as_remove_queued_request(q, next);
	// next will not reach as_completed_request as a request of its own, so its reference is
	// dropped here.
	put_io_context(rq_ioc(next));
	next->elevator_private = nullptr;
	rq_set_state(next, AS_RQ_MERGED);
}

// The anticipated task must get a request while the disk waits for it.
static int as_may_queue(struct request_queue *q, int)
{
	struct as_data *ad = ad_of(q);
	struct io_context *ioc = current->io_context;
	if (ioc && ad->io_context == ioc &&
	    (ad->antic_status == ANTIC_WAIT_REQ || ad->antic_status == ANTIC_WAIT_NEXT))
		return ELV_MQUEUE_MUST;
	return ELV_MQUEUE_MAY;
}

// ---- set-up and tunables --------------------------------------------------------------

static void as_exit_queue(struct elevator_queue *e)
{
	auto *ad = (struct as_data *)e->elevator_data;
	// The timer goes first because it can schedule the work; the work is then flushed because it
	// uses the instance freed below.
	del_timer_sync(&ad->antic_timer);
	kblockd_flush_work(&ad->antic_work);
	BUG_ON(!list_empty(&ad->fifo_list[BLK_SYNC]));
	BUG_ON(!list_empty(&ad->fifo_list[BLK_ASYNC]));
	put_io_context(ad->io_context);
	kfree(ad);
}

static void *as_init_queue(struct request_queue *q)
{
	auto *ad = (struct as_data *)kzalloc(sizeof(struct as_data), GFP_KERNEL);
	if (!ad)
		return nullptr;
	ad->q = q;
	init_timer(&ad->antic_timer);
	ad->antic_timer.function = as_antic_timeout;
	ad->antic_timer.data = (unsigned long)ad;
	INIT_WORK(&ad->antic_work, as_work_handler);
	INIT_LIST_HEAD(&ad->fifo_list[BLK_SYNC]);
	INIT_LIST_HEAD(&ad->fifo_list[BLK_ASYNC]);
	ad->sort_list[BLK_SYNC] = RB_ROOT;
	ad->sort_list[BLK_ASYNC] = RB_ROOT;
	ad->fifo_expire[BLK_SYNC] = msecs_to_jiffies(default_read_expire);
	ad->fifo_expire[BLK_ASYNC] = msecs_to_jiffies(default_write_expire);
	ad->antic_expire = msecs_to_jiffies(default_antic_expire);
	ad->batch_expire[BLK_SYNC] = msecs_to_jiffies(default_read_batch_expire);
	ad->batch_expire[BLK_ASYNC] = msecs_to_jiffies(default_write_batch_expire);
	ad->current_batch_expires = jiffies + ad->batch_expire[BLK_SYNC];
	// A first guess of one write per ten jiffies, at least 2: at 1000 ticks a second 125 ms gives
	// 12, while at 100 ticks the division gives 1, which is raised to 2.
	ad->write_batch_count = (int)(ad->batch_expire[BLK_ASYNC] / 10);
	if (ad->write_batch_count < 2)
		ad->write_batch_count = 2;
	return ad;
}

static ssize_t as_est_show(struct elevator_queue *e, char *page)
{
	auto *ad = (struct as_data *)e->elevator_data;
	int pos = 0;
	// Estimates are kept in 256ths, so 128 prints as 50.
	pos += sprintf(page + pos, "%lu %% exit probability\n", 100 * ad->est.exit_prob / 256);
	pos += sprintf(page + pos, "%lu %% probability of exiting without a cooperating process submitting IO\n",
		       100 * ad->est.exit_no_coop / 256);
	pos += sprintf(page + pos, "%lu ms new thinktime\n", ad->est.new_ttime_mean);
	pos += sprintf(page + pos, "%llu sectors new seek distance\n", (unsigned long long)ad->est.new_seek_mean);
	return pos;
}

// Durations in ms; a value negative as a signed number is the largest one.
#define AS_ATTR(name, field)                                                                       \
	static ssize_t as_##name##_show(struct elevator_queue *e, char *page)                          \
	{                                                                                          \
		auto *ad = (struct as_data *)e->elevator_data;                                       \
		return sprintf(page, "%d\n", (int)jiffies_to_msecs(ad->field));                     \
	}                                                                                          \
	static ssize_t as_##name##_store(struct elevator_queue *e, const char *page, size_t count)     \
	{                                                                                          \
		auto *ad = (struct as_data *)e->elevator_data;                                       \
		unsigned long v = simple_strtoul(page, nullptr, 10);                               \
		if ((long)v < 0)                                                                   \
			v = __INT_MAX__;                                                           \
		ad->field = msecs_to_jiffies((unsigned int)v);                                     \
		return count;                                                                      \
	}

// A new expiry applies to requests added later; those already queued keep the deadline they were
// given.
AS_ATTR(read_expire, fifo_expire[BLK_SYNC])
AS_ATTR(write_expire, fifo_expire[BLK_ASYNC])
AS_ATTR(antic_expire, antic_expire)
AS_ATTR(read_batch_expire, batch_expire[BLK_SYNC])
AS_ATTR(write_batch_expire, batch_expire[BLK_ASYNC])

#define AS_RW_ATTR(name) {{#name, nullptr, 0644}, as_##name##_show, as_##name##_store}

static struct elv_fs_entry as_attrs[] = {
	{{"est_time", nullptr, 0444}, as_est_show, nullptr},
	AS_RW_ATTR(read_expire),
	AS_RW_ATTR(write_expire),
	AS_RW_ATTR(antic_expire),
	AS_RW_ATTR(read_batch_expire),
	AS_RW_ATTR(write_batch_expire),
	{{nullptr, nullptr, 0}, nullptr, nullptr},
};

// No set_req or put_req hook is needed: as_add_request attaches the context, and completion or a
// merge drops it.
static struct elevator_type iosched_as = {
	.list = {},
	.ops =
		{
			.elevator_merge_fn = as_merge,
			.elevator_merged_fn = as_merged_request,
			.elevator_merge_req_fn = as_merged_requests,
			.elevator_allow_merge_fn = nullptr,
			.elevator_dispatch_fn = as_dispatch_request,
			.elevator_add_req_fn = as_add_request,
			.elevator_activate_req_fn = as_activate_request,
			.elevator_deactivate_req_fn = as_deactivate_request,
			.elevator_queue_empty_fn = as_queue_empty,
			.elevator_completed_req_fn = as_completed_request,
			.elevator_former_req_fn = elv_rb_former_request,
			.elevator_latter_req_fn = elv_rb_latter_request,
			.elevator_set_req_fn = nullptr,
			.elevator_put_req_fn = nullptr,
			.elevator_may_queue_fn = as_may_queue,
			.elevator_init_fn = as_init_queue,
			.elevator_exit_fn = as_exit_queue,
			.trim = as_trim,
			.put_queue = nullptr,
		},
	.elevator_attrs = as_attrs,
	.elevator_name = "anticipatory",
	.elevator_owner = nullptr,
};

int __init as_init(void)
{
	elv_register(&iosched_as);
	return 0;
}
