// The road of every bio to a device: submit_bio accounts it, the flattened
// generic_make_request checks it and remaps partitions, __make_request
// merges it into a queued request or makes a new one; plugging holds small
// requests back until a threshold, a timer or a synchronous bio.
#include <kavix/blkdev.h>
#include <kavix/beancounter.h>
#include <kavix/mm.h>
#include <kavix/elevator.h>
#include <kavix/fs.h>
#include <kavix/sched.h>
#include <kavix/jiffies.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/writeback.h>
#include <kavix/mmzone.h>
#include <kavix/bounce.h>
#include <asm/bug.h>
#include <asm/irqflags.h>
#include <kavix/blktrace_api.h>
#include "blk.h"

KAPI void blk_plug_device(struct request_queue *q)
{
	WARN_ON(!irqs_disabled());
	if (blk_queue_stopped(q))
		return;
	if (!test_and_set_bit(QUEUE_FLAG_PLUGGED, &q->queue_flags)) {
		mod_timer(&q->unplug_timer, jiffies + q->unplug_delay);
		blk_add_trace_generic(q, nullptr, 0, BLK_TA_PLUG);
	}
}

KAPI int blk_remove_plug(struct request_queue *q)
{
	WARN_ON(!irqs_disabled());
	if (!test_and_clear_bit(QUEUE_FLAG_PLUGGED, &q->queue_flags))
		return 0;
	del_timer(&q->unplug_timer);
	return 1;
}

KAPI void __generic_unplug_device(struct request_queue *q)
{
	if (unlikely(blk_queue_stopped(q)))
		return;
	if (!blk_remove_plug(q))
		return;
	q->request_fn(q);
}

KAPI void generic_unplug_device(struct request_queue *q)
{
	spin_lock_irq(q->queue_lock);
	__generic_unplug_device(q);
	spin_unlock_irq(q->queue_lock);
}

KAPI void blk_unplug(struct request_queue *q)
{
	if (q->unplug_fn) {
		blk_add_trace_pdu_int(q, BLK_TA_UNPLUG_IO, (unsigned)(q->rq.count[READ] + q->rq.count[WRITE]));
		q->unplug_fn(q);
	}
}

KAPI void blk_backing_dev_unplug(struct backing_dev_info *bdi, struct page *page)
{
	blk_unplug((struct request_queue *)bdi->unplug_io_data);
}

void blk_unplug_work(struct work_struct *work)
{
	struct request_queue *q = container_of(work, struct request_queue, unplug_work);
	q->unplug_fn(q);
}

void blk_unplug_timeout(unsigned long data)
{
	auto *q = (struct request_queue *)data;
	blk_add_trace_pdu_int(q, BLK_TA_UNPLUG_TIMER, (unsigned)(q->rq.count[READ] + q->rq.count[WRITE]));
	kblockd_schedule_work(&q->unplug_work);
}

KAPI void init_request_from_bio(struct request *req, struct bio *bio)
{
	req->cmd_type = REQ_TYPE_FS;
	if (bio_rw_ahead(bio) || bio_failfast(bio))
		req->cmd_flags |= REQ_FAILFAST;
	if (unlikely(bio_barrier(bio)))
		req->cmd_flags |= REQ_HARDBARRIER | REQ_NOMERGE;
	if (bio_sync(bio))
		req->cmd_flags |= REQ_RW_SYNC;
	if (bio_rw_meta(bio))
		req->cmd_flags |= REQ_RW_META;
	req->errors = 0;
	req->hard_sector = req->sector = bio->bi_sector;
	req->ioprio = bio_prio(bio);
	req->start_time = jiffies;
	blk_rq_bio_prep(req->q, req, bio);
}

// The best of two equal priorities is that priority: most merges join
// bios of one task, and skip the comparison of classes.
static __always_inline void merge_ioprio(struct request *req, unsigned short prio)
{
	if (req->ioprio != prio)
		req->ioprio = ioprio_best(req->ioprio, prio);
}

// A request that just took a bio is one the scheduler holds: when it is
// the only one, there is no neighbour to ask the scheduler for. A stream
// of sequential bios builds one request at a time.
static __always_inline bool merge_neighbour_possible(struct request_queue *q) { return q->nr_sorted > 1; }

// The queue lock is dropped inside request allocation and taken again.
KAPI __no_lock_analysis int __make_request(struct request_queue *q, struct bio *bio)
{
	struct request *req;

	if (unlikely(blk_queue_may_bounce(q))) {
		// Through a copy: the bio itself stays in a register otherwise.
		struct bio *b = bio;
		blk_queue_bounce(q, &b);
		bio = b;
	}
	const int nr_sectors = bio_sectors(bio);
	// Read where each is used, from the bio (a bounce copies them): kept
	// from the start they would take a stack slot each across the lock.
	auto sync = [bio] { return bio_sync(bio); };

	if (bio_barrier(bio) && !q->next_ordered) {
		bio_endio(bio, -EOPNOTSUPP);
		return 0;
	}

	spin_lock_irq(q->queue_lock);
	if (unlikely(bio_barrier(bio)))
		goto get_rq;

	int el_ret;
	// The last merge is always a request the scheduler holds (it is
	// cleared as that request leaves), so when it takes the bio the
	// scheduler cannot be empty: elv_merge's first try comes before the
	// emptiness check, which only a miss needs. The try found the last
	// merge mergeable; what the lookup found is checked here.
	req = q->last_merge;
	if (!req || (el_ret = elv_try_merge(q, req, bio)) == ELEVATOR_NO_MERGE) {
		if (elv_queue_empty(q))
			goto get_rq;
		// Through a copy: req stays in a register on the merge paths.
		struct request *found;
		el_ret = elv_merge_lookup(q, &found, bio);
		req = found;
		BUG_ON(el_ret != ELEVATOR_NO_MERGE && !rq_mergeable(req));
	}

	switch (el_ret) {
	case ELEVATOR_BACK_MERGE:
		if (!__ll_back_merge_fn(q, req, bio))
			break;
		blk_add_trace_bio(q, bio, BLK_TA_BACKMERGE);
		req->biotail->bi_next = bio;
		req->biotail = bio;
		req->nr_sectors = req->hard_nr_sectors += nr_sectors;
		merge_ioprio(req, bio_prio(bio));
		merge_stat_acct(req);
		if (!merge_neighbour_possible(q) || !attempt_back_merge(q, req))
			__elv_merged_request(q, req, ELEVATOR_BACK_MERGE);
		goto out;

	case ELEVATOR_FRONT_MERGE:
		if (!ll_front_merge_fn(q, req, bio))
			break;
		blk_add_trace_bio(q, bio, BLK_TA_FRONTMERGE);
		bio->bi_next = req->bio;
		req->bio = bio;
		// The driver's view of the current segment moves to the new
		// first bio.
		req->buffer = bio_cur_data(bio);
		req->current_nr_sectors = bio_cur_sectors(bio);
		req->hard_cur_sectors = req->current_nr_sectors;
		req->sector = req->hard_sector = bio->bi_sector;
		req->nr_sectors = req->hard_nr_sectors += nr_sectors;
		merge_ioprio(req, bio_prio(bio));
		merge_stat_acct(req);
		if (!merge_neighbour_possible(q) || !attempt_front_merge(q, req))
			elv_merged_request(q, req, el_ret);
		goto out;

	default:
		break;
	}

get_rq: {
	int rw_flags = bio_data_dir(bio);
	if (sync())
		rw_flags |= REQ_RW_SYNC;
	// Returns with the queue lock released, perhaps after sleeping.
	req = get_request_wait(q, rw_flags, bio);
	init_request_from_bio(req, bio);
	spin_lock_irq(q->queue_lock);
	if (elv_queue_empty(q))
		blk_plug_device(q);
	drive_stat_acct(req, 1);
	__elv_add_request(q, req, ELEVATOR_INSERT_SORT, 0);
}
out:
	if (sync())
		__generic_unplug_device(q);
	spin_unlock_irq(q->queue_lock);
	return 0;
}

static void handle_bad_sector(struct bio *bio)
{
	char b[BDEVNAME_SIZE];
	printk(KERN_INFO "attempt to access beyond end of device\n");
	printk(KERN_INFO "%s: rw=%ld, want=%Lu, limit=%Lu\n", bdevname(bio->bi_bdev, b), bio->bi_rw,
	       (unsigned long long)bio->bi_sector + bio_sectors(bio),
	       (unsigned long long)bio->bi_bdev->bd_nr_sectors);
	set_bit(BIO_EOF, &bio->bi_flags);
}

// Whether the bio runs past the end of its device (of a known size). A
// bio racing a resize is checked against the old size or the new (for a
// count over 2^32 sectors, perhaps one word of each).
static bool bio_past_end(struct bio *bio, unsigned nr_sectors)
{
	if (!nr_sectors)
		return false;
	const sector_t maxsector = bio->bi_bdev->bd_nr_sectors;
	if (!maxsector)
		return false;
	// The end a word at a time: one past 2^64 carries out of the top.
	u32 lo;
	const bool carry = __builtin_add_overflow((u32)bio->bi_sector, nr_sectors, &lo);
	u32 hi;
	if (__builtin_add_overflow((u32)(bio->bi_sector >> 32), (u32)carry, &hi))
		return true;
	return (((sector_t)hi << 32) | lo) > maxsector;
}

static noinline bool bio_past_end_again(struct bio *bio) { return bio_past_end(bio, bio_sectors(bio)); }

// Whether the bio moved from a partition to its disk.
static __always_inline bool blk_partition_remap(struct bio *bio)
{
	struct block_device *bdev = bio->bi_bdev;
	// The disk test first: a bio on a whole disk skips the count.
	if (bdev != bdev->bd_contains && bio_sectors(bio)) {
		struct hd_struct *p = bdev->bd_part;
		const int rw = bio_data_dir(bio);
		p->sectors[rw] += bio_sectors(bio);
		p->ios[rw]++;
		bio->bi_sector += p->start_sect;
		bio->bi_bdev = bdev->bd_contains;
		blk_add_trace_remap(bdev_get_queue(bio->bi_bdev), bio, bdev->bd_dev, bio->bi_sector - p->start_sect);
		return true;
	}
	return false;
}

// One pass of a bio towards a queue: the checks against the queue and the
// device, the partition remap, and the trace. The queue, or null when the
// bio was ended. prev is where the last pass sent it (null on the first).
static __always_inline struct request_queue *make_request_pass(struct bio *bio, unsigned nr_sectors,
								 struct block_device *prev, sector_t prev_sector)
{
	char b[BDEVNAME_SIZE];
	int err = -EIO;
	struct request_queue *q = bdev_get_queue(bio->bi_bdev);
	if (!q) {
		printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%Lu)\n",
		       bdevname(bio->bi_bdev, b), (unsigned long long)bio->bi_sector);
		goto end_io;
	}
	if (unlikely(nr_sectors > q->max_hw_sectors)) {
		printk("bio too big device %s (%u > %u)\n", bdevname(bio->bi_bdev, b), nr_sectors, q->max_hw_sectors);
		goto end_io;
	}
	if (unlikely(test_bit(QUEUE_FLAG_DEAD, &q->queue_flags)))
		goto end_io;

	// Checked again once it moved: to its disk, or to wherever a stacked
	// driver sent it round again (whose new queue's trace shows from
	// where). Out of line: a bio on a whole disk passes once.
	bool moved; // no initializer: the error paths jump past it
	moved = blk_partition_remap(bio);
	if (prev)
		blk_add_trace_remap(q, bio, prev->bd_dev, prev_sector);
	if ((moved || prev) && bio_past_end_again(bio))
		goto end_io;
	if (bio_empty_barrier(bio) && !q->prepare_flush_fn) {
		err = -EOPNOTSUPP;
		goto end_io;
	}
	blk_add_trace_bio(q, bio, BLK_TA_QUEUE);
	return q;

end_io:
	if (bio_past_end_again(bio))
		handle_bad_sector(bio);
	bio_endio(bio, err);
	return nullptr;
}

// A queue of a stacking driver: for as long as its make_request_fn sends
// the bio on, the bio takes another pass towards the new queue.
static noinline void stacked_make_request(struct request_queue *q, struct bio *bio, unsigned nr_sectors)
{
	for (;;) {
		struct block_device *const prev = bio->bi_bdev;
		const sector_t prev_sector = bio->bi_sector;
		if (!q->make_request_fn(q, bio))
			return;
		q = make_request_pass(bio, nr_sectors, prev, prev_sector);
		if (!q)
			return;
	}
}

static void __generic_make_request(struct bio *bio)
{
	// First: nothing is held across the call.
	cond_resched();
	const unsigned nr_sectors = bio_sectors(bio);
	if (bio_past_end(bio, nr_sectors)) {
		handle_bad_sector(bio);
		bio_endio(bio, -EIO);
		return;
	}
	struct request_queue *q = make_request_pass(bio, nr_sectors, nullptr, 0);
	if (!q)
		return;
	// A request-based queue keeps the bio: no pass after this one.
	if (q->make_request_fn == __make_request)
		(void)__make_request(q, bio);
	else
		stacked_make_request(q, bio, nr_sectors);
}

// Stacked drivers (partitions, md over md) submit from inside their
// make_request_fn: those bios wait on the task's list and are submitted
// here in order, so the 4 KB stack holds one level at a time.
KAPI void generic_make_request(struct bio *bio)
{
	struct task_struct *tsk = current;
	if (tsk->bio_tail) {
		*tsk->bio_tail = bio;
		bio->bi_next = nullptr;
		tsk->bio_tail = &bio->bi_next;
		return;
	}
	BUG_ON(bio->bi_next);
	do {
		tsk->bio_list = bio->bi_next;
		if (!bio->bi_next)
			tsk->bio_tail = &tsk->bio_list;
		else
			bio->bi_next = nullptr;
		__generic_make_request(bio);
		bio = tsk->bio_list;
	} while (bio);
	tsk->bio_tail = nullptr;
}

// The reading task's and its beancounter's byte counts and the page-in
// events. Out of line: the walk to the top beancounter would have
// submit_bio save every register, and the count held across it one more.
static noinline void account_read(unsigned size)
{
	current->ioac.read_bytes += size;
	if (struct ub_percpu_struct *st = ub_top_stat())
		st->bytes_read += size;
	count_vm_events(PGPGIN, size >> 9);
}

// Out of line, with the name's buffer: submit_bio itself then keeps its
// few values in registers.
static noinline __cold void block_dump_bio(int rw, struct bio *bio)
{
	char b[BDEVNAME_SIZE];
	printk(KERN_DEBUG "%s(%d): %s block %Lu on %s\n", current->comm, current->pid, (rw & WRITE) ? "WRITE" : "READ",
	       (unsigned long long)bio->bi_sector, bdevname(bio->bi_bdev, b));
}

KAPI void submit_bio(int rw, struct bio *bio)
{
	bio->bi_rw |= rw;
	BUG_ON(!bio->bi_size && !bio_barrier(bio));
	BUG_ON(!bio->bi_io_vec && !bio_empty_barrier(bio));

	if (!bio_empty_barrier(bio)) {
		if (rw & WRITE)
			count_vm_events(PGPGOUT, bio_sectors(bio));
		else
			account_read(bio->bi_size);
		if (unlikely(block_dump))
			block_dump_bio(rw, bio);
	}
	generic_make_request(bio);
}
