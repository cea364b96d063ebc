// Request completion: drivers finish requests in pieces (bytes, sectors or
// part of a vector), then end them with the disk statistics closed; the
// per-CPU lists drained by the block softirq carry completions out of
// interrupt handlers, and move to a live CPU when theirs goes offline.
#include <kavix/blkdev.h>
#include <kavix/mm.h>
#include <kavix/elevator.h>
#include <kavix/interrupt.h>
#include <kavix/notifier.h>
#include <kavix/cpu.h>
#include <kavix/jiffies.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/writeback.h>
#include <asm/bug.h>
#include <asm/irqflags.h>
#include <asm/percpu.h>
#include <kavix/blktrace_api.h>
#include <kavix/random.h>
#include "blk.h"

// Finishes requests in two stages. __end_that_request_first credits bytes to the request's bios
// and tells whether any are left; once it returns 0, end_that_request_last closes the accounting
// and passes the request to its end_io or puts it. Drivers that finish in interrupt context use
// blk_complete_request, which parks the request on this CPU's list until blk_done_softirq hands it
// to the queue's softirq_done_fn. After set-up the list is touched only with local interrupts off.
static DEFINE_PER_CPU(struct list_head, blk_cpu_done);

// Charges the ticks since the last stamp at the current in_flight, so it has to run before that
// count changes. Three requests in flight over 4 ticks add 12 to time_in_queue and 4 to io_ticks;
// an idle stretch adds nothing but still moves the stamp.
KAPI void disk_round_stats(struct gendisk *disk)
{
	const unsigned long now = jiffies;
	if (now == disk->stamp)
		return;
	if (disk->in_flight) {
		disk_stat_add(disk, time_in_queue, disk->in_flight * (now - disk->stamp));
		disk_stat_add(disk, io_ticks, now - disk->stamp);
	}
	disk->stamp = now;
}

KAPI void drive_stat_acct(struct request *rq, int new_io) { __drive_stat_acct(rq, new_io); }

KAPI void blk_dump_rq_flags(struct request *rq, const char *msg)
{
	printk("%s: dev %s: type=%x, flags=%x\n", msg, rq->rq_disk ? rq->rq_disk->disk_name : "?", rq->cmd_type,
	       rq->cmd_flags);
	printk("\nsector %llu, nr/cnr %lu/%u\n", (unsigned long long)rq->sector, rq->nr_sectors,
	       rq->current_nr_sectors);
	printk("bio %p, biotail %p, buffer %p, data %p, len %u\n", rq->bio, rq->biotail, rq->buffer, rq->data,
	       rq->data_len);
	if (blk_pc_request(rq)) {
		printk("cdb: ");
		for (unsigned char c : rq->cmd)
			printk("%02x ", c);
		printk("\n");
	}
}

static void req_bio_endio(struct request *rq, struct bio *bio, unsigned int nbytes, int error)
{
	struct request_queue *q = rq->q;
	if (&q->bar_rq == rq) {
		// A barrier's data completion collects the first error; the
		// bios end when the whole sequence does.
		if (error && !q->orderr)
			q->orderr = error;
		return;
	}
	// The flag remembers a failure across pieces: a bio whose first part failed ends with -EIO
	// even if the last part succeeds.
	if (error)
		clear_bit(BIO_UPTODATE, &bio->bi_flags);
	else if (!test_bit(BIO_UPTODATE, &bio->bi_flags))
		error = -EIO;
	if (unlikely(nbytes > bio->bi_size)) {
		printk("%s: want %u bytes done, only %u left\n", __func__, nbytes, bio->bi_size);
		nbytes = bio->bi_size;
	}
	bio->bi_size -= nbytes;
	bio->bi_sector += nbytes >> 9;
	// The bio ends only when no bytes are left; an empty one ends at once with nbytes 0.
	if (bio->bi_size == 0)
		bio_endio(bio, error);
}

// The hard_ fields record what has really completed, while sector and nr_sectors are the driver's
// own position, which may be further on.
KAPI void blk_recalc_rq_sectors(struct request *rq, int nsect)
{
	if (!blk_fs_request(rq))
		return;
	rq->hard_sector += nsect;
	rq->hard_nr_sectors -= nsect;
	// Move the driver's view up unless it has already run ahead.
	if (rq->nr_sectors >= rq->hard_nr_sectors && rq->sector <= rq->hard_sector) {
		rq->sector = rq->hard_sector;
		rq->nr_sectors = rq->hard_nr_sectors;
		rq->hard_cur_sectors = bio_cur_sectors(rq->bio);
		rq->current_nr_sectors = rq->hard_cur_sectors;
		rq->buffer = bio_cur_data(rq->bio);
	}
	if (rq->nr_sectors < rq->current_nr_sectors) {
		printk("blk: request botched\n");
		rq->nr_sectors = rq->current_nr_sectors;
	}
}

// Turns the drivers' convention into an error code: 1 or more is success, 0 is a plain -EIO, and a
// negative value is passed on as it is.
static int uptodate_error(int uptodate) { return uptodate >= 1 ? 0 : (uptodate ? uptodate : -EIO); }

// Returns 0 when every bio is finished and 1 when some remain, with the request then moved up to
// its first unfinished byte.
static int __end_that_request_first(struct request *req, int uptodate, int nr_bytes)
{
	int total_bytes, bio_nbytes, next_idx = 0;
	struct bio *bio;
	const int error = uptodate_error(uptodate);
	blk_add_trace_rq(req->q, req, BLK_TA_COMPLETE);
	if (!blk_pc_request(req))
		req->errors = 0;

	// Only a plain 0 is logged; a negative code such as -EOPNOTSUPP fails the request silently.
	if (!uptodate && blk_fs_request(req) && !(req->cmd_flags & REQ_QUIET))
		printk(KERN_ERR "end_request: I/O error, dev %s, sector %llu\n",
		       req->rq_disk ? req->rq_disk->disk_name : "?", (unsigned long long)req->sector);

	if (blk_fs_request(req) && req->rq_disk)
		disk_stat_add(req->rq_disk, sectors[rq_data_dir(req)], nr_bytes >> 9);

	total_bytes = bio_nbytes = 0;
	while ((bio = req->bio) != nullptr) {
		int nbytes;
		// Hands the sector stored in the request back through the bio, where blkdev_issue_flush
		// reads it as the error position.
		if (blk_empty_barrier(req))
			bio->bi_sector = req->sector;
		if (nr_bytes >= (int)bio->bi_size) {
			req->bio = bio->bi_next;
			nbytes = bio->bi_size;
			req_bio_endio(req, bio, nbytes, error);
			next_idx = 0;
			bio_nbytes = 0;
		} else {
			// bi_idx stays put during the loop, so next_idx counts the vectors finished in this
			// call.
			const int idx = bio->bi_idx + next_idx;
			if (unlikely(idx >= bio->bi_vcnt)) {
				blk_dump_rq_flags(req, "__end_that");
				printk("%s: bio idx %d >= vcnt %d\n", __func__, idx, bio->bi_vcnt);
				break;
			}
			nbytes = bio_iovec_idx(bio, idx)->bv_len;
			BUG_ON(nbytes > (int)bio->bi_size);
			// Part of this vector: done when the rest is adjusted below.
			if (unlikely(nbytes > nr_bytes)) {
				bio_nbytes += nr_bytes;
				total_bytes += nr_bytes;
				break;
			}
			next_idx++;
			bio_nbytes += nbytes;
		}
		total_bytes += nbytes;
		nr_bytes -= nbytes;
		bio = req->bio;
		if (bio) {
			if (unlikely(nr_bytes <= 0))
				break;
		}
	}

	if (!req->bio)
		return 0;

	// The current bio is only partly done. Take two 4096-byte vectors and 5120 bytes completed:
	// the loop leaves next_idx 1, bio_nbytes 5120 and nr_bytes 1024, so bi_idx moves to the second
	// vector, which then starts 1024 bytes further in and is 3072 long.
	if (bio_nbytes) {
		req_bio_endio(req, bio, bio_nbytes, error);
		bio->bi_idx += next_idx;
		bio_iovec(bio)->bv_offset += nr_bytes;
		bio_iovec(bio)->bv_len -= nr_bytes;
	}
	blk_recalc_rq_sectors(req, total_bytes >> 9);
	blk_recalc_rq_segments(req);
	return 1;
}

KAPI int end_that_request_first(struct request *req, int uptodate, int nr_sectors)
{
	return __end_that_request_first(req, uptodate, nr_sectors << 9);
}

KAPI int end_that_request_chunk(struct request *req, int uptodate, int nr_bytes)
{
	return __end_that_request_first(req, uptodate, nr_bytes);
}

KAPI void end_that_request_last(struct request *req, int uptodate)
{
	struct gendisk *disk = req->rq_disk;
	const int error = uptodate_error(uptodate);

	if (unlikely(laptop_mode) && blk_fs_request(req))
		laptop_io_completion();

	// bar_rq is left out because the original barrier request comes through here as well and would
	// be counted twice.
	if (disk && blk_fs_request(req) && req != &req->q->bar_rq) {
		const unsigned long duration = jiffies - req->start_time;
		const int rw = rq_data_dir(req);
		disk_stat_inc(disk, ios[rw]);
		disk_stat_add(disk, ticks[rw], duration);
		// Charges the time up to now with this request still counted, then takes it off.
		disk_round_stats(disk);
		disk->in_flight--;
	}
	if (req->end_io)
		req->end_io(req, error);
	else
		__blk_put_request(req->q, req);
}

// Finishes all the bytes at once. A request the driver already took off the queue must come with
// dequeue false.
static void complete_whole(struct request *rq, int uptodate, bool dequeue)
{
	if (end_that_request_chunk(rq, uptodate, rq_byte_size(rq)))
		return;
	if (dequeue) {
		elv_dequeue_request(rq->q, rq);
		add_disk_randomness(rq->rq_disk);
	}
	end_that_request_last(rq, uptodate);
}

KAPI void end_queued_request(struct request *rq, int uptodate) { complete_whole(rq, uptodate, true); }
KAPI void end_dequeued_request(struct request *rq, int uptodate) { complete_whole(rq, uptodate, false); }

// Completes only the current segment; a request with more to do stays on the queue for the driver
// to carry on with.
KAPI void end_request(struct request *req, int uptodate)
{
	if (!end_that_request_first(req, uptodate, req->hard_cur_sectors)) {
		elv_dequeue_request(req->q, req);
		add_disk_randomness(req->rq_disk);
		end_that_request_last(req, uptodate);
	}
}

KAPI void blk_complete_request(struct request *req)
{
	BUG_ON(!req->q->softirq_done_fn);
	unsigned long flags;
	// Interrupts stay off so that neither a completion on this CPU nor a move to another one can
	// disturb the list.
	local_irq_save(flags);
	list_add_tail(&req->donelist, &__get_cpu_var(blk_cpu_done));
	raise_softirq_irqoff(BLOCK_SOFTIRQ);
	local_irq_restore(flags);
}

static void blk_done_softirq(struct softirq_action *)
{
	LIST_HEAD(local_list);
	local_irq_disable();
	// Takes the whole list in one step, so the callbacks run with interrupts on while new
	// completions gather on the emptied list.
	list_splice_init(&__get_cpu_var(blk_cpu_done), &local_list);
	local_irq_enable();
	while (!list_empty(&local_list)) {
		struct request *rq = list_entry(local_list.next, struct request, donelist);
		// Unlinked before the callback, which may free the request.
		list_del_init(&rq->donelist);
		rq->q->softirq_done_fn(rq);
	}
}

static int blk_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		const int cpu = (unsigned long)hcpu;
		local_irq_disable();
		// The dead CPU can no longer drain its list, so the entries join this CPU's list and the
		// softirq is raised here.
		list_splice_init(&per_cpu(blk_cpu_done, cpu), &__get_cpu_var(blk_cpu_done));
		raise_softirq_irqoff(BLOCK_SOFTIRQ);
		local_irq_enable();
	}
	return NOTIFY_OK;
}

static struct notifier_block blk_cpu_notifier = {blk_cpu_notify, nullptr, 0};

void blk_softirq_init(void)
{
	int cpu;
	// Covers all possible CPUs, so one that comes online later finds its list ready.
	for_each_possible_cpu(cpu)
		INIT_LIST_HEAD(&per_cpu(blk_cpu_done, cpu));
	open_softirq(BLOCK_SOFTIRQ, blk_done_softirq, nullptr);
	register_cpu_notifier(&blk_cpu_notifier);
}
