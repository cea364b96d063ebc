// CFQ's shares of disk time in guest time, on the test disk: two readers
// at I/O priority levels 0 and 7 in one group (their 180 and 40 ms slices),
// and two beancounters at I/O priorities 0 and 7 (their 500 and 1000 ms
// turns), each with two readers so that a group never runs out of queued
// requests within its turn.
//
// The test disk answers at once, so what CFQ hands out is the time from
// one completion to the next: each such gap is charged to the side whose
// request ended it, the disk having waited for that side meanwhile. The
// gaps add up to the whole run.
#include <kavix/bench.h>
#include <kavix/bio.h>
#include <kavix/blkdev.h>
#include <kavix/beancounter.h>
#include <kavix/completion.h>
#include <kavix/ioprio.h>
#include <kavix/jiffies.h>
#include <kavix/kthread.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/sched.h>
#include <kavix/spinlock.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/err.h>
#include "../selftest/blk_testdisk.h"

namespace {

constexpr int SYNC_READ = READ | (1 << BIO_RW_SYNC);
constexpr int SECONDS = 10;

struct share_run {
	struct testdisk *td;
	spinlock_t lock;
	u64 last; // the last completion, in cycles
	u64 time[2] __guarded_by(lock);
	unsigned long reads[2] __guarded_by(lock);
	unsigned long until; // jiffies
};

struct share_reader {
	struct share_run *run;
	int side;
	int level;
	struct user_beancounter *ub; // null: the host's
	sector_t base;
	bool failed;
	struct completion read_done;
	struct completion done;
};

void share_end_io(struct bio *bio, int error)
{
	auto *r = (struct share_reader *)bio->bi_private;
	struct share_run *run = r->run;
	if (error)
		r->failed = true;
	{
		SpinIrqSaveGuard g(&run->lock);
		const u64 now = bench_cycles();
		run->time[r->side] += now - run->last;
		run->reads[r->side]++;
		run->last = now;
	}
	complete(&r->read_done);
}

int share_reader_fn(void *data)
{
	auto *r = (struct share_reader *)data;
	struct page *page = alloc_page(GFP_KERNEL);
	struct user_beancounter *old = r->ub ? set_exec_ub(r->ub) : nullptr;
	if (!page || set_task_ioprio(current, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, r->level)))
		r->failed = true;
	for (sector_t s = 0; !r->failed && time_before(jiffies, r->run->until); s = (s + 8) % 20000) {
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		bio->bi_bdev = &r->run->td->bdev;
		bio->bi_sector = r->base + s;
		bio->bi_end_io = share_end_io;
		bio->bi_private = r;
		(void)bio_add_page(bio, page, PAGE_SIZE, 0);
		init_completion(&r->read_done);
		submit_bio(SYNC_READ, bio);
		wait_for_completion(&r->read_done);
		bio_put(bio);
		// The disk answers at once and a kernel thread is not preempted:
		// a reader that never slept would keep the others from running.
		// Yielding keeps its think time inside the idle window.
		yield();
	}
	if (r->ub)
		set_exec_ub(old);
	if (page)
		__free_page(page);
	complete(&r->done);
	return 0;
}

struct share_case {
	const char *what;	// the figures' names: "<what> <side>"
	const char *side[2];
	int nr; // readers, the first half on side 0
	int level[4];
	struct user_beancounter *ub[4];
	u64 target_milli; // side 1's time over side 0's
};

// Side 1's share over side 0's, in thousandths, or 0 when a side failed.
u64 measure(const struct share_case &c)
{
	struct share_run run = {};
	run.td = testdisk_create(1000000, "cfq");
	if (!run.td) {
		printk("bench iosched: no test disk\n");
		return 0;
	}
	spin_lock_init(&run.lock);
	struct share_reader r[4];
	for (int i = 0; i < c.nr; i++) {
		const sector_t base = (sector_t)i * 200000;
		r[i] = {&run, i >= c.nr / 2, c.level[i], c.ub[i], base, false, {}, {}};
		init_completion(&r[i].done);
	}
	run.until = jiffies + SECONDS * HZ;
	{
		SpinIrqSaveGuard g(&run.lock);
		run.last = bench_cycles();
	}
	int started = 0;
	for (int i = 0; i < c.nr; i++) {
		if (IS_ERR(kthread_run(share_reader_fn, &r[i], "iosched-bench")))
			break;
		started++;
	}
	bool failed = started < c.nr;
	for (int i = 0; i < started; i++) {
		wait_for_completion(&r[i].done);
		failed |= r[i].failed;
	}
	testdisk_destroy(run.td);
	u64 time[2];
	unsigned long reads[2];
	{
		SpinIrqSaveGuard g(&run.lock);
		for (int s = 0; s < 2; s++) {
			time[s] = run.time[s];
			reads[s] = run.reads[s];
		}
	}
	if (failed || !reads[0] || !reads[1] || !time[0]) {
		printk("bench iosched: no reads for %s\n", c.what);
		return 0;
	}
	for (int s = 0; s < 2; s++) {
		char what[96];
		snprintf(what, sizeof(what), "%s %s, disk time a read", c.what, c.side[s]);
		bench_report("iosched", what, reads[s], time[s]);
	}
	return div64_64(time[1] * 1000, time[0]);
}

// Within 10 % of the target either way.
void judge(const struct share_case &c, u64 got)
{
	const u64 lo = c.target_milli * 9 / 10, hi = c.target_milli * 11 / 10;
	printk(KERN_INFO "bench iosched target %s, %s over %s: %llu.%03llu (%llu.%03llu to %llu.%03llu): %s\n", c.what,
	       c.side[1], c.side[0], got / 1000, got % 1000, lo / 1000, lo % 1000, hi / 1000, hi % 1000,
	       got >= lo && got <= hi ? "met" : "missed");
}

} // namespace

KBENCH_THREADS(iosched)
{
	struct user_beancounter *ub_lo = get_beancounter_byuid(7200, 1), *ub_hi = get_beancounter_byuid(7207, 1);
	if (!ub_lo || !ub_hi || bc_set_ioprio(7200, 0) || bc_set_ioprio(7207, 7)) {
		printk("bench iosched: no beancounters\n");
	} else {
		const struct share_case cases[] = {
			{"levels in one group", {"level 7", "level 0"}, 2, {7, 0}, {nullptr, nullptr}, 4500},
			{"beancounters", {"priority 0", "priority 7"}, 4, {4, 5, 4, 5}, {ub_lo, ub_lo, ub_hi, ub_hi}, 2000},
		};
		for (const auto &c : cases)
			if (const u64 got = measure(c))
				judge(c, got);
	}
	if (ub_lo)
		put_beancounter(ub_lo);
	if (ub_hi)
		put_beancounter(ub_hi);
}
