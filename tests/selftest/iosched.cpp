// The I/O schedulers on the test disk: the anticipatory scheduler holding
// the disk for a sequential reader against another task's far read, not
// holding it when switched off, when its timer runs out or for a task that
// thinks too long; its tunables; and live switches between schedulers
// while a thread keeps reading and writing.
#include <kavix/selftest.h>
#include <kavix/blkdev.h>
#include <kavix/elevator.h>
#include <kavix/kthread.h>
#include <kavix/completion.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/string.h>
#include <kavix/delay.h>
#include <kavix/sched.h>
#include <kavix/printk.h>
#include <kavix/cfq-iosched.h>
#include <kavix/beancounter.h>
#include <kavix/ioprio.h>
#include <kavix/jiffies.h>
#include <kavix/cpumask.h>
#include "blk_testdisk.h"

static const int SYNC_READ = READ | (1 << BIO_RW_SYNC);
static const sector_t FAR = 3000000;

static bool wait_io(struct testdisk_io *io, int ms)
{
	while (!io->done && ms-- > 0)
		msleep(1);
	return io->done;
}

// A read of another task, far from the reader's head.
struct other_read {
	struct testdisk *td;
	struct page *page;
	struct testdisk_io io;
	struct completion submitted;
};

static int other_read_fn(void *data)
{
	auto *o = (struct other_read *)data;
	testdisk_submit(o->td, &o->io, SYNC_READ, FAR, &o->page, 1);
	complete(&o->submitted);
	return 0;
}

static bool submit_other(struct other_read *o)
{
	init_completion(&o->submitted);
	if (IS_ERR(kthread_run(other_read_fn, o, "iosched-other")))
		return false;
	wait_for_completion(&o->submitted);
	return true;
}

static bool log_is(struct testdisk *td, const sector_t *order, int n)
{
	bool ok = td->nr_log == n;
	for (int i = 0; i < n && ok; i++)
		ok = td->log[i].sector == order[i];
	if (!ok)
		printk("iosched: %d requests: %llu %llu %llu\n", td->nr_log, (unsigned long long)td->log[0].sector,
		       (unsigned long long)td->log[1].sector, (unsigned long long)td->log[2].sector);
	return ok;
}

// The reader's read at 0 and the other task's far read are queued
// together; the reader's comes first, and its next read at 8 follows
// while the disk waits for it, unless anticipation is off or ran out.
static void anticipation(struct selftest_ctx *__kt)
{
	const struct {
		const char *name, *antic_expire;
		bool held; // the far read waits for the reader's next one
	} cases[] = {
		{"anticipated", "1000", true},
		{"off", "0", false},
		{"timed out", "10", false},
	};
	struct page *page = alloc_page(GFP_KERNEL);
	for (const auto &c : cases) {
		struct testdisk *td = testdisk_create(4 * FAR, "anticipatory");
		KT_EXPECT(td != nullptr);
		if (!td)
			continue;
		KT_EXPECT(testdisk_iosched_store(td, "antic_expire", c.antic_expire) > 0);
		struct other_read o = {td, page, {}, {}};
		struct testdisk_io mine, next;
		td->hold = true;
		testdisk_submit(td, &mine, SYNC_READ, 0, &page, 1);
		KT_EXPECT(submit_other(&o));
		testdisk_release(td);
		KT_EXPECT(mine.done);
		if (c.held) {
			KT_EXPECT(!o.io.done);
		} else {
			KT_EXPECT(wait_io(&o.io, 2000));
		}
		testdisk_submit(td, &next, SYNC_READ, 8, &page, 1);
		KT_EXPECT(wait_io(&next, 2000));
		KT_EXPECT(wait_io(&o.io, 3000));
		const sector_t held[] = {0, 8, FAR}, served[] = {0, FAR, 8};
		if (!log_is(td, c.held ? held : served, 3))
			printk("iosched: case %s\n", c.name);
		KT_EXPECT(log_is(td, c.held ? held : served, 3));
		testdisk_io_put(&mine);
		testdisk_io_put(&next);
		testdisk_io_put(&o.io);
		testdisk_destroy(td);
	}

	// A reader that thinks longer than the window between its reads is
	// not waited for.
	struct testdisk *td = testdisk_create(4 * FAR, "anticipatory");
	KT_EXPECT(td != nullptr);
	if (td) {
		for (sector_t s = 0; s < 32; s += 8) {
			struct testdisk_io io;
			testdisk_submit(td, &io, SYNC_READ, s, &page, 1);
			KT_EXPECT(wait_io(&io, 2000));
			testdisk_io_put(&io);
			msleep(15);
		}
		struct other_read o = {td, page, {}, {}};
		struct testdisk_io mine;
		td->hold = true;
		testdisk_submit(td, &mine, SYNC_READ, 32, &page, 1);
		KT_EXPECT(submit_other(&o));
		testdisk_release(td);
		KT_EXPECT(mine.done && o.io.done);
		wait_io(&o.io, 3000);
		testdisk_io_put(&mine);
		testdisk_io_put(&o.io);
		testdisk_destroy(td);
	}
	__free_page(page);
}

static void tunables(struct selftest_ctx *__kt)
{
	struct testdisk *td = testdisk_create(1024, "anticipatory");
	KT_EXPECT(td != nullptr);
	if (!td)
		return;
	char buf[256];
	KT_EXPECT(testdisk_iosched_show(td, "est_time", buf) > 0);
	KT_EXPECT(!strcmp(buf, "0 % exit probability\n"
			       "0 % probability of exiting without a cooperating process submitting IO\n"
			       "0 ms new thinktime\n"
			       "0 sectors new seek distance\n"));
	const struct {
		const char *attr, *before, *val, *after;
	} cases[] = {
		{"read_expire", "125\n", "300", "300\n"},
		{"write_expire", "250\n", "0", "0\n"},
		{"antic_expire", "6\n", "2147483648", "2147483647\n"}, // negative as an int: the largest
		{"read_batch_expire", "500\n", "4294967295", "2147483647\n"},
		{"write_batch_expire", "125\n", "7\n", "7\n"},
	};
	for (const auto &c : cases) {
		testdisk_iosched_show(td, c.attr, buf);
		KT_EXPECT(!strcmp(buf, c.before));
		KT_EXPECT_EQ(testdisk_iosched_store(td, c.attr, c.val), (ssize_t)strlen(c.val));
		testdisk_iosched_show(td, c.attr, buf);
		KT_EXPECT(!strcmp(buf, c.after));
	}
	KT_EXPECT_EQ(testdisk_iosched_store(td, "est_time", "1"), -ENOENT);
	testdisk_destroy(td);
}

// A thread writes pages and reads each back while the scheduler changes
// under it: every request ends, without error, with the data written.
struct churn {
	struct testdisk *td;
	volatile bool stop;
	int rounds, lost, bad;
	struct completion done;
};

static int churn_fn(void *data)
{
	auto *c = (struct churn *)data;
	struct page *w = alloc_page(GFP_KERNEL), *r = alloc_page(GFP_KERNEL);
	for (int i = 0; !c->stop && w && r; i++) {
		memset(page_address(w), (i * 37 + 1) & 0xff, PAGE_SIZE);
		sector_t s = (sector_t)(i % 64) * 8;
		struct testdisk_io wr, rd;
		testdisk_submit(c->td, &wr, WRITE, s, &w, 1);
		if (!wait_io(&wr, 3000)) {
			c->lost++;
			break;
		}
		c->bad += wr.error != 0;
		testdisk_io_put(&wr);
		testdisk_submit(c->td, &rd, SYNC_READ, s, &r, 1);
		if (!wait_io(&rd, 3000)) {
			c->lost++;
			break;
		}
		c->bad += rd.error != 0 || memcmp(page_address(w), page_address(r), PAGE_SIZE) != 0;
		testdisk_io_put(&rd);
		c->rounds++;
		// The disk answers at once: a thread that never sleeps would keep
		// the switcher from its turn.
		msleep(1);
	}
	if (w)
		__free_page(w);
	if (r)
		__free_page(r);
	complete(&c->done);
	return 0;
}

static void live_switch(struct selftest_ctx *__kt)
{
	struct testdisk *td = testdisk_create(1024, "noop");
	KT_EXPECT(td != nullptr);
	if (!td)
		return;
	struct churn c = {td, false, 0, 0, 0, {}};
	init_completion(&c.done);
	KT_EXPECT(!IS_ERR(kthread_run(churn_fn, &c, "iosched-churn")));
	const char *const names[] = {"anticipatory", "cfq", "deadline", "cfq\n", "noop"};
	int switched = 0;
	for (int i = 0; i < 40; i++) {
		const char *n = names[i % 5];
		switched += elv_iosched_store(td->q, n, strlen(n)) == (ssize_t)strlen(n);
		msleep(3);
	}
	c.stop = true;
	wait_for_completion(&c.done);
	printk("iosched: %d switches, %d rounds\n", switched, c.rounds);
	KT_EXPECT_EQ(switched, 40);
	KT_EXPECT(c.rounds >= 20); // I/O went on across the switches
	KT_EXPECT_EQ(c.lost, 0);
	KT_EXPECT_EQ(c.bad, 0);
	KT_EXPECT(!strcmp(td->q->elevator->elevator_type->elevator_name, "noop"));
	testdisk_destroy(td);
}

// CFQ's group count follows the requests through merges, a dispatch and
// a requeue, and comes back to 0 with the group off the active list.
static void cfq_drain(struct selftest_ctx *__kt)
{
	struct testdisk *td = testdisk_create(1024, "cfq");
	KT_EXPECT(td != nullptr);
	if (!td)
		return;
	auto *cfqd = (struct cfq_data *)td->q->elevator->elevator_data;
	struct page *pages[4];
	for (auto &p : pages)
		p = alloc_page(GFP_KERNEL);
	struct testdisk_io io[4];
	td->hold = true;
	// 16, then 8 in front of it, then 24 behind: one write request; and a read.
	testdisk_submit(td, &io[0], WRITE, 16, &pages[0], 1);
	testdisk_submit(td, &io[1], WRITE, 8, &pages[1], 1);
	testdisk_submit(td, &io[2], WRITE, 24, &pages[2], 1);
	testdisk_submit(td, &io[3], SYNC_READ, 200, &pages[3], 1);
	struct cfq_bc_data *b = __find_cfq_bc(&ub0.io_prio, cfqd);
	KT_EXPECT(b != nullptr);
	if (b) {
		KT_EXPECT_EQ(b->rqnum, 2ul);
		KT_EXPECT(!list_empty(&b->act_cfq_bc_list));
	}
	{
		SpinIrqSaveGuard g(td->q->queue_lock);
		struct request *rq = elv_next_request(td->q);
		KT_EXPECT(rq != nullptr);
		if (rq) {
			elv_dequeue_request(td->q, rq);
			if (b)
				KT_EXPECT_EQ(b->rqnum + b->on_dispatch, 2ul);
			blk_requeue_request(td->q, rq);
		}
	}
	testdisk_release(td);
	for (auto &i : io)
		KT_EXPECT(wait_io(&i, 2000));
	KT_EXPECT_EQ(td->nr_log, 2);
	if (b) {
		KT_EXPECT_EQ(b->rqnum, 0ul);
		KT_EXPECT_EQ(b->on_dispatch, 0ul);
	}
	KT_EXPECT(list_empty(&cfqd->act_cfq_bc_head));
	KT_EXPECT_EQ(cfqd->busy_queues, 0u);
	KT_EXPECT_EQ(cfqd->rq_in_driver, 0);
	for (auto &i : io)
		testdisk_io_put(&i);
	for (auto &p : pages)
		__free_page(p);
	testdisk_destroy(td);
}

// Readers that keep the disk busy, each from its own region, at an I/O
// priority level and in a beancounter: how many reads each got done.
struct share_reader {
	struct testdisk *td;
	int level;
	struct user_beancounter *ub; // null: the host's
	unsigned long until;
	int reads;
	struct completion done;
};

static int share_reader_fn(void *data)
{
	auto *r = (struct share_reader *)data;
	struct page *page = alloc_page(GFP_KERNEL);
	struct user_beancounter *old = r->ub ? set_exec_ub(r->ub) : nullptr;
	if (set_task_ioprio(current, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, r->level)))
		r->reads = -1;
	const sector_t base = (sector_t)r->level * 100000 + (r->ub ? r->ub->id % 8 * 10000 + 50000 : 0);
	for (sector_t s = 0; page && r->reads >= 0 && time_before(jiffies, r->until); s += 8) {
		struct testdisk_io io;
		testdisk_submit(r->td, &io, SYNC_READ, base + s % 20000, &page, 1);
		if (!wait_io(&io, 3000))
			break;
		testdisk_io_put(&io);
		r->reads++;
		// The disk answers at once and a kernel thread is never preempted
		// (cond_resched waits for the end of boot): a reader that never
		// sleeps would keep the other one from running. Yielding instead
		// of sleeping keeps the think time inside the idle window.
		yield();
	}
	if (r->ub)
		set_exec_ub(old);
	if (page)
		__free_page(page);
	complete(&r->done);
	return 0;
}

// Two readers at levels 0 and 7 in one group share the disk by their
// slices (180 : 40 ms), also when the group's turns are far shorter than
// the slices, no other group waiting; beancounters of priority 0 and 7 by
// the groups' turns (500 : 1000 ms). A group keeps its turn only while it
// has requests queued, so each has two readers.
static void cfq_shares(struct selftest_ctx *__kt)
{
	// On three processors under -icount (the same every run) the level-0
	// reader does no read in its two seconds: it waits, queued, on a
	// processor coming out of idle, which the emulator's round robin lets
	// do one local-APIC access a turn while the level-7 reader, which
	// never sleeps and touches only memory, keeps whole turns on another.
	// Without -icount the same image runs both. Measured on one processor,
	// where the shares do not depend on how the emulator hands out turns.
	if (num_online_cpus() > 1) {
		printk("iosched: cfq shares measured on one processor only\n");
		return;
	}
	struct user_beancounter *ub_lo = get_beancounter_byuid(7100, 1), *ub_hi = get_beancounter_byuid(7107, 1);
	KT_EXPECT(ub_lo && ub_hi);
	if (!ub_lo || !ub_hi)
		return;
	KT_EXPECT_EQ(bc_set_ioprio(7100, 0), 0);
	KT_EXPECT_EQ(bc_set_ioprio(7107, 7), 0);
	const struct {
		const char *what;
		int nr; // readers; the first half is the first side
		int level[4];
		struct user_beancounter *ub[4];
		int ms;
		int min_ratio_x10; // reads of the second side over the first, times 10
		int max_ratio_x10;
		const char *ub_slice; // ms; null: the default
	} cases[] = {
		{"levels", 2, {7, 0}, {nullptr, nullptr}, 2000, 20, 70, nullptr}, // 4.5 in theory
		{"levels, 20 ms turns", 2, {7, 0}, {nullptr, nullptr}, 2000, 20, 70, "20"},
		{"groups", 4, {4, 5, 4, 5}, {ub_lo, ub_lo, ub_hi, ub_hi}, 8000, 12, 30, nullptr}, // 2 in theory
	};
	for (const auto &c : cases) {
		struct testdisk *td = testdisk_create(1000000, "cfq");
		KT_EXPECT(td != nullptr);
		if (!td)
			continue;
		if (c.ub_slice)
			KT_EXPECT_EQ(testdisk_iosched_store(td, "ub_slice", c.ub_slice), (ssize_t)strlen(c.ub_slice));
		struct share_reader r[4];
		for (int i = 0; i < c.nr; i++) {
			r[i] = {td, c.level[i], c.ub[i], jiffies + msecs_to_jiffies(c.ms), 0, {}};
			init_completion(&r[i].done);
		}
		for (int i = 0; i < c.nr; i++)
			KT_EXPECT(!IS_ERR(kthread_run(share_reader_fn, &r[i], "iosched-share")));
		int side[2] = {0, 0};
		for (int i = 0; i < c.nr; i++) {
			wait_for_completion(&r[i].done);
			side[i >= c.nr / 2] += r[i].reads;
		}
		printk("iosched: cfq %s: %d and %d reads\n", c.what, side[0], side[1]);
		KT_EXPECT(side[0] > 0);
		if (side[0] > 0) {
			KT_EXPECT(side[1] * 10 >= side[0] * c.min_ratio_x10);
			KT_EXPECT(side[1] * 10 <= side[0] * c.max_ratio_x10);
		}
		testdisk_destroy(td);
	}
	put_beancounter(ub_lo);
	put_beancounter(ub_hi);
}

KSELFTEST_THREADS(iosched)
{
	cfq_drain(KT_CTX);
	cfq_shares(KT_CTX);
	anticipation(KT_CTX);
	tunables(KT_CTX);
	live_switch(KT_CTX);
}
