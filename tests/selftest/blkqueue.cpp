// The block layer on the test disk: queue defaults, setters and the queue
// attributes; request allocation with congestion and batching; bios
// merging into requests under both schedulers; adding pages under the
// limits; partial completion; deadline's order; ordered sequences; and
// the errors of bios past the end and on dead queues.
#include <kavix/selftest.h>
#include <kavix/blkdev.h>
#include <kavix/elevator.h>
#include <kavix/backing-dev.h>
#include <kavix/slab.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/highmem.h>
#include <kavix/string.h>
#include <kavix/delay.h>
#include <kavix/timer.h>
#include <kavix/sched.h>
#include <kavix/printk.h>
#include <kavix/scatterlist.h>
#include <kavix/random.h>
#include <kavix/bio.h>
#include "blk_testdisk.h"

static const struct sysfs_ops *queue_ops(struct request_queue *q) { return q->kobj.ktype->sysfs_ops; }

static struct attribute *queue_attr(struct request_queue *q, const char *name)
{
	for (struct attribute **a = q->kobj.ktype->default_attrs; *a; a++)
		if (!strcmp((*a)->name, name))
			return *a;
	return nullptr;
}

static ssize_t queue_store(struct request_queue *q, const char *name, const char *val)
{
	return queue_ops(q)->store(&q->kobj, queue_attr(q, name), val, strlen(val));
}

static ssize_t queue_show(struct request_queue *q, const char *name, char *buf)
{
	return queue_ops(q)->show(&q->kobj, queue_attr(q, name), buf);
}

static void noop_request_fn(struct request_queue *) {}

static void queue_defaults_and_setters(struct selftest_ctx *__kt)
{
	struct request_queue *q = blk_init_queue(noop_request_fn, nullptr);
	KT_EXPECT(q != nullptr);
	if (!q)
		return;
	KT_EXPECT(q->queue_lock == &q->__queue_lock);
	const struct {
		const char *what;
		unsigned long got, want;
	} defaults[] = {
		{"nr_requests", q->nr_requests, 128},
		{"congestion on", q->nr_congestion_on, 113},
		{"congestion off", q->nr_congestion_off, 103},
		{"max_sectors", q->max_sectors, 255},
		{"max_hw_sectors", q->max_hw_sectors, 255},
		{"phys segments", q->max_phys_segments, 128},
		{"hw segments", q->max_hw_segments, 128},
		{"segment size", q->max_segment_size, 65536},
		{"boundary", q->seg_boundary_mask, 0xffffffff},
		{"sector size", q->hardsect_size, 512},
		{"alignment", q->dma_alignment, 511},
		{"read-ahead pages", q->backing_dev_info.ra_pages, 32},
		{"batching", q->nr_batching, 32},
		{"unplug threshold", (unsigned long)q->unplug_thresh, 4},
		{"unplug delay", q->unplug_delay, 3},
		{"flags", q->queue_flags, 1},
	};
	for (const auto &d : defaults)
		if (d.got != d.want)
			printk("blkqueue: default %s is %lu, not %lu\n", d.what, d.got, d.want);
	bool all = true;
	for (const auto &d : defaults)
		all &= d.got == d.want;
	KT_EXPECT(all);

	blk_queue_max_sectors(q, 4);
	KT_EXPECT(q->max_sectors == 8 && q->max_hw_sectors == 8);
	blk_queue_max_sectors(q, 2048);
	KT_EXPECT(q->max_sectors == 1024 && q->max_hw_sectors == 2048);
	blk_queue_segment_boundary(q, 100);
	KT_EXPECT_EQ(q->seg_boundary_mask, 0xfffUL);
	blk_queue_max_segment_size(q, 100);
	KT_EXPECT_EQ(q->max_segment_size, 4096u);
	blk_queue_max_phys_segments(q, 0);
	KT_EXPECT_EQ(q->max_phys_segments, 1);

	// A stacking driver over a queue with no sector limit keeps its own.
	struct request_queue *top = blk_alloc_queue(GFP_KERNEL);
	KT_EXPECT(top != nullptr);
	if (top) {
		top->max_sectors = top->max_hw_sectors = 255;
		top->max_phys_segments = top->max_hw_segments = 128;
		top->max_segment_size = 65536;
		top->hardsect_size = 512;
		set_bit(QUEUE_FLAG_CLUSTER, &top->queue_flags);
		q->max_sectors = 0;
		q->hardsect_size = 4096;
		clear_bit(QUEUE_FLAG_CLUSTER, &q->queue_flags);
		blk_queue_stack_limits(top, q);
		KT_EXPECT_EQ(top->max_sectors, 255u);
		KT_EXPECT_EQ(top->max_hw_sectors, 2048u > 255u ? 255u : 2048u);
		KT_EXPECT_EQ(top->max_phys_segments, 1);
		KT_EXPECT_EQ(top->hardsect_size, 4096);
		KT_EXPECT(!test_bit(QUEUE_FLAG_CLUSTER, &top->queue_flags));
		// Queues of stacking drivers get no "queue" directory.
		struct gendisk disk = {};
		disk.queue = top;
		KT_EXPECT_EQ(blk_register_queue(&disk), -ENXIO);
		blk_cleanup_queue(top);
	}
	blk_cleanup_queue(q);
}

// Stores through the queue attributes: what is kept and what is refused,
// with nothing changed by a refusal.
static void queue_attributes(struct selftest_ctx *__kt)
{
	struct testdisk *td = testdisk_create(1024, "noop");
	KT_EXPECT(td != nullptr);
	if (!td)
		return;
	struct request_queue *q = td->q;
	const struct {
		const char *attr, *value;
		ssize_t ret;
		unsigned long nr_requests, on, off, max_sectors, ra_pages;
	} cases[] = {
		{"nr_requests", "2", 1, 4, 4, 3, 255, 32},
		{"nr_requests", "16\n", 3, 16, 15, 12, 255, 32},
		{"nr_requests", "abc", -EINVAL, 16, 15, 12, 255, 32},
		{"nr_requests", "12x", -EINVAL, 16, 15, 12, 255, 32},
		{"nr_requests", "", -EINVAL, 16, 15, 12, 255, 32},
		{"nr_requests", "128", 3, 128, 113, 103, 255, 32},
		{"max_sectors_kb", "64", 2, 128, 113, 103, 128, 32},
		{"max_sectors_kb", "128", -EINVAL, 128, 113, 103, 128, 32}, // above max_hw_sectors_kb 127
		{"max_sectors_kb", "3", -EINVAL, 128, 113, 103, 128, 32},
		{"max_sectors_kb", "-8", -EINVAL, 128, 113, 103, 128, 32},
		{"read_ahead_kb", "256", 3, 128, 113, 103, 128, 64},
		{"read_ahead_kb", " 4", -EINVAL, 128, 113, 103, 128, 64},
		{"max_hw_sectors_kb", "64", -EIO, 128, 113, 103, 128, 64},
	};
	for (const auto &c : cases) {
		const ssize_t ret = queue_store(q, c.attr, c.value);
		const bool ok = ret == c.ret && q->nr_requests == c.nr_requests && q->nr_congestion_on == c.on &&
				q->nr_congestion_off == c.off && q->max_sectors == c.max_sectors &&
				q->backing_dev_info.ra_pages == c.ra_pages;
		if (!ok)
			printk("blkqueue: %s <- \"%s\": %d, nr %lu on %u off %u max %u ra %lu\n", c.attr, c.value,
			       (int)ret, q->nr_requests, q->nr_congestion_on, q->nr_congestion_off, q->max_sectors,
			       q->backing_dev_info.ra_pages);
		KT_EXPECT(ok);
	}

	char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	queue_show(q, "max_hw_sectors_kb", buf);
	KT_EXPECT(!strcmp(buf, "127\n"));
	queue_show(q, "scheduler", buf);
	KT_EXPECT(!strcmp(buf, "[noop] anticipatory deadline cfq \n"));
	KT_EXPECT_EQ(queue_store(q, "scheduler", "nosuch\n"), -EINVAL);
	KT_EXPECT_EQ(queue_store(q, "scheduler", "deadline\n"), 9);
	queue_show(q, "scheduler", buf);
	KT_EXPECT(!strcmp(buf, "noop anticipatory [deadline] cfq \n"));
	KT_EXPECT_EQ(queue_store(q, "scheduler", "deadline"), 8); // the active one: nothing to do
	KT_EXPECT(!strcmp(q->elevator->elevator_type->elevator_name, "deadline"));
	// A scheduler that cannot set itself up: the store fails and the
	// queue keeps the one it had.
	static struct elevator_type refusing;
	refusing.ops.elevator_init_fn = [](struct request_queue *) -> void * { return nullptr; };
	strcpy(refusing.elevator_name, "kt_refuse");
	elv_register(&refusing);
	KT_EXPECT_EQ(queue_store(q, "scheduler", "kt_refuse\n"), -ENOMEM);
	KT_EXPECT(!strcmp(q->elevator->elevator_type->elevator_name, "deadline"));
	KT_EXPECT(q->elevator->elevator_data != nullptr);
	elv_unregister(&refusing);

	// A dead queue answers no attribute.
	set_bit(QUEUE_FLAG_DEAD, &q->queue_flags);
	KT_EXPECT_EQ(queue_show(q, "nr_requests", buf), -ENOENT);
	KT_EXPECT_EQ(queue_store(q, "nr_requests", "64"), -ENOENT);
	clear_bit(QUEUE_FLAG_DEAD, &q->queue_flags);
	kfree(buf);
	testdisk_destroy(td);
}

// Request allocation on one direction: congestion at 113, the full mark
// and batching at 128, refusal after the batch, and a hard stop at 192.
static void request_allocation(struct selftest_ctx *__kt)
{
	struct testdisk *td = testdisk_create(1024, "noop");
	KT_EXPECT(td != nullptr);
	if (!td)
		return;
	struct request_queue *q = td->q;
	struct backing_dev_info *bdi = &q->backing_dev_info;
	enum { MAX = 200 };
	auto **rqs = (struct request **)kzalloc(MAX * sizeof(struct request *), GFP_KERNEL);
	int n = 0;
	bool congested_early = false, full_early = false;
	for (; n < 112; n++) {
		rqs[n] = blk_get_request(q, WRITE, GFP_ATOMIC);
		congested_early |= bdi_write_congested(bdi) != 0;
		full_early |= blk_queue_full(q, WRITE) != 0;
	}
	KT_EXPECT(!congested_early && !full_early);
	rqs[n++] = blk_get_request(q, WRITE, GFP_ATOMIC); // the 113th
	KT_EXPECT(bdi_write_congested(bdi));
	KT_EXPECT(!blk_queue_full(q, WRITE));
	KT_EXPECT(!bdi_read_congested(bdi));
	while (n < 127)
		rqs[n++] = blk_get_request(q, WRITE, GFP_ATOMIC);
	rqs[n++] = blk_get_request(q, WRITE, GFP_ATOMIC); // the 128th makes this task a batcher
	KT_EXPECT(blk_queue_full(q, WRITE));
	KT_EXPECT(current->io_context && current->io_context->nr_batch_requests == 31);
	// The batch (the 128th and 31 more), then nothing for a task that
	// has used it up.
	while (n < MAX && (rqs[n] = blk_get_request(q, WRITE, GFP_ATOMIC)))
		n++;
	KT_EXPECT_EQ(n, 128 + 31);
	// However long the batch, half again the soft limit is the end.
	current->io_context->nr_batch_requests = q->nr_batching = 100;
	current->io_context->last_waited = jiffies;
	while (n < MAX && (rqs[n] = blk_get_request(q, WRITE, GFP_ATOMIC)))
		n++;
	KT_EXPECT_EQ(n, 192);
	KT_EXPECT_EQ(q->rq.count[WRITE], 192);

	// Reads are another direction with limits of their own.
	struct request *rd = blk_get_request(q, READ, GFP_ATOMIC);
	KT_EXPECT(rd != nullptr && !bdi_read_congested(bdi));
	if (rd)
		blk_put_request(rd);

	while (n > 103)
		blk_put_request(rqs[--n]);
	KT_EXPECT(bdi_write_congested(bdi)); // 103 allocated: not below the off mark
	blk_put_request(rqs[--n]);
	KT_EXPECT(!bdi_write_congested(bdi));
	KT_EXPECT(!blk_queue_full(q, WRITE));
	while (n > 0)
		blk_put_request(rqs[--n]);
	KT_EXPECT_EQ(q->rq.count[WRITE], 0);
	q->nr_batching = 32;
	kfree(rqs);
	testdisk_destroy(td);
}

static struct page *fill_page(unsigned char seed)
{
	struct page *p = alloc_page(GFP_KERNEL);
	if (p) {
		auto *c = (unsigned char *)page_address(p);
		for (unsigned i = 0; i < PAGE_SIZE; i++)
			c[i] = (unsigned char)(seed + i * 7);
	}
	return p;
}

// Bios that extend a queued request join it (back, front, bridging two
// requests into one, back merges alternating between two requests found
// by their end sectors), up to max_sectors; the data reaches the disk and
// comes back, under either scheduler.
static void bio_merging(struct selftest_ctx *__kt)
{
	enum { W = 8, N = 5 }; // sectors of one page, bios at most
	const struct {
		const char *name;
		int nr_bios;
		sector_t sectors[N];
		unsigned max_sectors;
		int nr_requests;       // requests the driver is handed
		sector_t first_sector; // of the first request
		unsigned long first_len;
		int first_bios;
	} cases[] = {
		{"back", 3, {0, W, 100}, 255, 2, 0, 2 * W, 2},
		{"front", 3, {W, 0, 100}, 255, 2, 0, 2 * W, 2},
		{"bridge", 3, {0, 2 * W, W}, 255, 1, 0, 3 * W, 3},
		{"max_sectors", 3, {0, W, 2 * W}, 16, 2, 0, 2 * W, 2},
		// Each bio misses the request merged into last and extends the
		// other one, whose end moved with its own last merge.
		{"alternating", 5, {0, 100, 100 + W, W, 100 + 2 * W}, 255, 2, 0, 2 * W, 2},
	};
	const char *const scheds[] = {"noop", "anticipatory", "deadline", "cfq"};
	struct page *pages[N];
	for (int i = 0; i < N; i++)
		pages[i] = fill_page((unsigned char)(i * 31 + 1));
	struct page *back = alloc_page(GFP_KERNEL);

	for (const char *sched : scheds) {
		for (const auto &c : cases) {
			struct testdisk *td = testdisk_create(1024, sched);
			KT_EXPECT(td != nullptr);
			if (!td)
				continue;
			blk_queue_max_sectors(td->q, c.max_sectors);
			td->hold = true;
			struct testdisk_io io[N];
			for (int i = 0; i < c.nr_bios; i++)
				testdisk_submit(td, &io[i], WRITE, c.sectors[i], &pages[i], 1);
			const int queued = td->q->rq.count[WRITE];
			testdisk_release(td);
			bool ok = queued == c.nr_requests && td->nr_log == c.nr_requests &&
				  td->log[0].sector == c.first_sector && td->log[0].nr_sectors == c.first_len &&
				  td->log[0].nr_bios == c.first_bios;
			for (int i = 0; i < c.nr_bios; i++) {
				ok &= io[i].done && io[i].error == 0;
				testdisk_io_put(&io[i]);
			}
			// Every page reads back as written.
			for (int i = 0; i < c.nr_bios; i++) {
				struct testdisk_io rd;
				testdisk_submit(td, &rd, READ | (1 << BIO_RW_SYNC), c.sectors[i], &back, 1);
				ok &= rd.done && rd.error == 0 &&
				      !memcmp(page_address(back), page_address(pages[i]), PAGE_SIZE);
				testdisk_io_put(&rd);
			}
			if (!ok)
				printk("blkqueue: merge %s on %s: queued %d, %d requests, first %llu+%lu in %d bios\n",
				       c.name, sched, queued, td->nr_log, (unsigned long long)td->log[0].sector,
				       td->log[0].nr_sectors, td->log[0].nr_bios);
			KT_EXPECT(ok);
			testdisk_destroy(td);
		}
	}
	for (auto *p : pages)
		__free_page(p);
	__free_page(back);
}

// The first request plugs an idle queue; the fourth queued request pulls
// the plug; a synchronous bio is dispatched at once.
static void plugging(struct selftest_ctx *__kt)
{
	struct testdisk *td = testdisk_create(4096, "noop");
	KT_EXPECT(td != nullptr);
	if (!td)
		return;
	struct page *page = alloc_page(GFP_KERNEL);
	struct testdisk_io io[4];
	td->hold = true;
	td->q->unplug_delay = 10000; // no timer between the submissions
	bool plugged[4];
	for (int i = 0; i < 4; i++) {
		testdisk_submit(td, &io[i], WRITE, 100 * i, &page, 1);
		plugged[i] = blk_queue_plugged(td->q);
	}
	KT_EXPECT(plugged[0] && plugged[1] && plugged[2] && !plugged[3]);
	testdisk_release(td);
	KT_EXPECT_EQ(td->nr_log, 4);
	for (auto &i : io)
		testdisk_io_put(&i);

	td->nr_log = 0;
	struct testdisk_io rd;
	testdisk_submit(td, &rd, READ | (1 << BIO_RW_SYNC), 0, &page, 1);
	KT_EXPECT(rd.done && td->nr_log == 1 && !blk_queue_plugged(td->q));
	testdisk_io_put(&rd);
	__free_page(page);
	testdisk_destroy(td);
}

static void bio_add_page_limits(struct selftest_ctx *__kt)
{
	KT_EXPECT(bio_alloc(GFP_KERNEL, 257) == nullptr);
	struct bio *none = bio_alloc(GFP_KERNEL, 0);
	KT_EXPECT(none && none->bi_io_vec == nullptr && none->bi_max_vecs == 0);
	bio_put(none);
	struct bio *three = bio_alloc(GFP_KERNEL, 3);
	KT_EXPECT(three && three->bi_max_vecs == 4 && BIO_POOL_IDX(three) == 1);
	bool zero = true;
	for (int i = 0; i < 4; i++)
		zero &= three->bi_io_vec[i].bv_page == nullptr && three->bi_io_vec[i].bv_len == 0;
	KT_EXPECT(zero);
	bio_put(three);

	struct testdisk *td = testdisk_create(8192, "noop");
	KT_EXPECT(td != nullptr);
	if (!td)
		return;
	struct page *page = alloc_page(GFP_KERNEL);
	struct bio *bio = bio_alloc(GFP_KERNEL, 64);
	bio->bi_bdev = &td->bdev;
	int added = 0;
	for (int i = 0; i < 31; i++)
		added += bio_add_page(bio, page, PAGE_SIZE, 0);
	bio_add_page(bio, page, 2048, 0);
	KT_EXPECT_EQ(bio->bi_size, 126u * 1024);
	// 126 KB + 4 KB is past 255 sectors: refused, the bio unchanged.
	KT_EXPECT_EQ(bio_add_page(bio, page, PAGE_SIZE, 0), 0);
	KT_EXPECT(bio->bi_size == 126u * 1024 && bio->bi_vcnt == 32);
	// The rest of the last vector's page only grows that vector, even
	// with every vector in use.
	bio->bi_max_vecs = bio->bi_vcnt;
	KT_EXPECT_EQ(bio_add_page(bio, page, 1024, 2048), 1024);
	KT_EXPECT(bio->bi_vcnt == 32 && bio->bi_io_vec[31].bv_len == 3072);
	KT_EXPECT_EQ(bio_add_page(bio, page, 512, 0), 0); // a new vector: none left
	bio->bi_max_vecs = 64;

	struct bio *clone = bio_clone(bio, GFP_KERNEL);
	KT_EXPECT(clone && clone->bi_size == bio->bi_size && bio_flagged(clone, BIO_CLONED));
	if (clone) {
		KT_EXPECT_EQ(bio_add_page(clone, page, 512, 0), 0);
		bio_put(clone);
	}
	bio_put(bio);

	// A driver limit above 65535 sectors stays that limit.
	blk_queue_max_sectors(td->q, 65536 + 8);
	KT_EXPECT_EQ(td->q->max_hw_sectors, 65544u);
	bio = bio_alloc(GFP_KERNEL, 4);
	bio->bi_bdev = &td->bdev;
	KT_EXPECT_EQ(bio_add_pc_page(td->q, bio, page, PAGE_SIZE, 0), (int)PAGE_SIZE);
	KT_EXPECT_EQ(bio_add_pc_page(td->q, bio, page, PAGE_SIZE, 0), (int)PAGE_SIZE);
	bio_put(bio);
	__free_page(page);
	testdisk_destroy(td);
}

// The count a bio carries after its adds (the first page's is made as it
// is added) is the one a fresh count finds: later adds, separate pages,
// physically adjacent ones or the rest of the last page, leave none stale.
static void bio_segments_after_adds(struct selftest_ctx *__kt)
{
	struct testdisk *td = testdisk_create(8192, "noop");
	struct page *pages = alloc_pages(GFP_KERNEL, 1); // two adjacent frames
	struct page *other = alloc_page(GFP_KERNEL);
	KT_EXPECT(td && pages && other);
	if (!td || !pages || !other)
		goto out;
	{
		struct add {
			struct page *page;
			unsigned len, offset;
		};
		const struct {
			const char *what;
			add adds[3];
			int nr;
		} cases[] = {
			{"one page", {{pages, PAGE_SIZE, 0}}, 1},
			{"half a page, then its rest", {{pages, 2048, 0}, {pages, 2048, 2048}}, 2},
			{"two separate pages", {{pages, PAGE_SIZE, 0}, {other, 1024, 0}}, 2},
			{"two adjacent frames", {{pages, PAGE_SIZE, 0}, {pages + 1, PAGE_SIZE, 0}, {other, 512, 0}}, 3},
		};
		for (const auto &c : cases) {
			struct bio *bio = bio_alloc(GFP_KERNEL, 4);
			bio->bi_bdev = &td->bdev;
			for (int i = 0; i < c.nr; i++)
				KT_EXPECT_EQ(bio_add_page(bio, c.adds[i].page, c.adds[i].len, c.adds[i].offset),
					     (int)c.adds[i].len);
			const int phys = bio_phys_segments(td->q, bio), hw = bio_hw_segments(td->q, bio);
			const unsigned front = bio->bi_hw_front_size, back = bio->bi_hw_back_size;
			bio->bi_flags &= ~(1UL << BIO_SEG_VALID);
			bio->bi_hw_front_size = bio->bi_hw_back_size = 0;
			blk_recount_segments(td->q, bio);
			const bool same = phys == bio->bi_phys_segments && hw == bio->bi_hw_segments &&
					  front == bio->bi_hw_front_size && back == bio->bi_hw_back_size;
			if (!same)
				printk(KERN_ERR "blkqueue: %s: carried %d/%d segments, sizes %u/%u; counted %d/%d, %u/%u\n",
				       c.what, phys, hw, front, back, bio->bi_phys_segments, bio->bi_hw_segments,
				       bio->bi_hw_front_size, bio->bi_hw_back_size);
			KT_EXPECT(same);
			bio_put(bio);
		}
	}
out:
	if (pages)
		__free_pages(pages, 1);
	if (other)
		__free_page(other);
	if (td)
		testdisk_destroy(td);
}

static int endio_error;
static void record_endio(struct bio *, int error) { endio_error = error; }

// A driver finishing part of a request: whole vectors, then part of one.
static void partial_completion(struct selftest_ctx *__kt)
{
	struct bio *failed = bio_alloc(GFP_KERNEL, 1);
	failed->bi_end_io = record_endio;
	clear_bit(BIO_UPTODATE, &failed->bi_flags);
	endio_error = 1;
	bio_endio(failed, 0);
	KT_EXPECT_EQ(endio_error, -EIO);
	bio_put(failed);

	struct testdisk *td = testdisk_create(1024, "noop");
	KT_EXPECT(td != nullptr);
	if (!td)
		return;
	struct page *pages[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
	struct bio *bio = bio_alloc(GFP_KERNEL, 2);
	bio->bi_bdev = &td->bdev;
	bio->bi_sector = 40;
	bio->bi_end_io = record_endio;
	bio_add_page(bio, pages[0], PAGE_SIZE, 0);
	bio_add_page(bio, pages[1], PAGE_SIZE, 0);
	struct request *rq = blk_get_request(td->q, READ, GFP_KERNEL);
	rq->cmd_type = REQ_TYPE_FS;
	rq->sector = rq->hard_sector = bio->bi_sector;
	blk_rq_bio_prep(td->q, rq, bio);

	endio_error = 1;
	spin_lock_irq(td->q->queue_lock);
	drive_stat_acct(rq, 1);
	KT_EXPECT_EQ(end_that_request_chunk(rq, 1, 4096), 1);
	KT_EXPECT(bio->bi_idx == 1 && bio->bi_size == 4096 && bio->bi_sector == 48);
	KT_EXPECT(rq->hard_sector == 48 && rq->hard_nr_sectors == 8);
	KT_EXPECT_EQ(end_that_request_chunk(rq, 1, 512), 1);
	KT_EXPECT(bio->bi_io_vec[1].bv_len == 3584 && bio->bi_io_vec[1].bv_offset == 512);
	KT_EXPECT_EQ(endio_error, 1); // the bio has not ended
	// The rest fails: the bio ends once, with the error given.
	KT_EXPECT_EQ(end_that_request_chunk(rq, -EROFS, 3584), 0);
	KT_EXPECT_EQ(endio_error, -EROFS);
	end_that_request_last(rq, -EROFS);
	spin_unlock_irq(td->q->queue_lock);
	KT_EXPECT_EQ(td->q->rq.count[READ], 0);
	bio_put(bio);
	__free_page(pages[0]);
	__free_page(pages[1]);
	testdisk_destroy(td);
}

// Deadline's order: sector order within a batch, an expired read first
// once the batch ends, and writes after writes_starved read batches.
static void deadline_order(struct selftest_ctx *__kt)
{
	const struct {
		const char *name, *read_expire, *fifo_batch;
		int writes; // index of the one write among the bios, or -1
		sector_t sectors[4];
		sector_t order[4];
	} cases[] = {
		{"sorted", "500", "16", -1, {1000, 3000, 2000, 500}, {1000, 2000, 3000, 500}},
		{"expired", "0", "1", -1, {1000, 3000, 2000, 500}, {1000, 3000, 2000, 500}},
		{"starved", "500", "1", 0, {0, 1000, 3000, 5000}, {1000, 3000, 0, 5000}},
	};
	struct page *page = alloc_page(GFP_KERNEL);
	for (const auto &c : cases) {
		struct testdisk *td = testdisk_create(8192, "deadline");
		KT_EXPECT(td != nullptr);
		if (!td)
			continue;
		testdisk_iosched_store(td, "read_expire", c.read_expire);
		testdisk_iosched_store(td, "fifo_batch", c.fifo_batch);
		td->hold = true;
		struct testdisk_io io[4];
		for (int i = 0; i < 4; i++)
			testdisk_submit(td, &io[i], i == c.writes ? WRITE : READ, c.sectors[i], &page, 1);
		msleep(2); // past a deadline of 0
		testdisk_release(td);
		bool ok = td->nr_log == 4;
		for (int i = 0; i < 4 && ok; i++)
			ok &= td->log[i].sector == c.order[i];
		if (!ok)
			printk("blkqueue: deadline %s: %d requests: %llu %llu %llu %llu\n", c.name, td->nr_log,
			       (unsigned long long)td->log[0].sector, (unsigned long long)td->log[1].sector,
			       (unsigned long long)td->log[2].sector, (unsigned long long)td->log[3].sector);
		KT_EXPECT(ok);
		for (auto &i : io)
			testdisk_io_put(&i);
		testdisk_destroy(td);
	}

	struct testdisk *td = testdisk_create(8192, "deadline");
	if (td) {
		auto show = [&](const char *attr, char *buf) { return testdisk_iosched_show(td, attr, buf); };
		char buf[16];
		testdisk_iosched_store(td, "fifo_batch", "-5");
		show("fifo_batch", buf);
		KT_EXPECT(!strcmp(buf, "0\n"));
		testdisk_iosched_store(td, "front_merges", "7");
		show("front_merges", buf);
		KT_EXPECT(!strcmp(buf, "1\n"));
		testdisk_iosched_store(td, "read_expire", "-3");
		show("read_expire", buf);
		KT_EXPECT(!strcmp(buf, "0\n"));
		testdisk_destroy(td);
	}
	__free_page(page);
}

// Barrier writes in each ordered mode: the requests the driver sees, in
// order, and how the barrier bio ends.
static void ordered_sequences(struct selftest_ctx *__kt)
{
	const struct {
		const char *name;
		unsigned mode;
		bool empty; // a barrier without data
		int error;
		const char *seq; // F flush, W write, U forced-unit-access write
	} cases[] = {
		{"drain+flush", QUEUE_ORDERED_DRAIN_FLUSH, false, 0, "FWF"},
		{"tag+fua", QUEUE_ORDERED_TAG_FUA, false, 0, "FU"},
		{"drain", QUEUE_ORDERED_DRAIN, false, 0, "W"},
		{"empty", QUEUE_ORDERED_DRAIN_FLUSH, true, 0, "F"},
		{"none", QUEUE_ORDERED_NONE, false, -EOPNOTSUPP, ""},
	};
	struct page *page = fill_page(9);
	for (const auto &c : cases) {
		struct testdisk *td = testdisk_create(1024, "noop");
		KT_EXPECT(td != nullptr);
		if (!td)
			continue;
		KT_EXPECT_EQ(testdisk_set_ordered(td, c.mode), 0);
		struct testdisk_io io;
		testdisk_submit(td, &io, WRITE | (1 << BIO_RW_BARRIER), 16, &page, c.empty ? 0 : 1);
		char seq[8] = {};
		for (int i = 0; i < td->nr_log && i < 7; i++)
			seq[i] = td->log[i].flush ? 'F' : (td->log[i].cmd_flags & REQ_FUA) ? 'U' : 'W';
		const bool ok = io.done && io.error == c.error && !strcmp(seq, c.seq);
		if (!ok)
			printk("blkqueue: ordered %s: done %d error %d sequence \"%s\"\n", c.name, io.done, io.error,
			       seq);
		KT_EXPECT(ok);
		testdisk_io_put(&io);
		testdisk_destroy(td);
	}
	struct testdisk *td = testdisk_create(1024, "noop");
	if (td) {
		KT_EXPECT_EQ(blk_queue_ordered(td->q, QUEUE_ORDERED_DRAIN_FLUSH, nullptr), -EINVAL);
		KT_EXPECT_EQ(blk_queue_ordered(td->q, 0x03, nullptr), -EINVAL);
		testdisk_destroy(td);
	}
	__free_page(page);
}

// Bios the queue refuses end with an error, never reach the driver.
static void refused_bios(struct selftest_ctx *__kt)
{
	struct testdisk *td = testdisk_create(100, "noop");
	KT_EXPECT(td != nullptr);
	if (!td)
		return;
	struct page *page = alloc_page(GFP_KERNEL);
	struct testdisk_io io;
	const struct {
		const char *name;
		sector_t sector;
		int error;
	} cases[] = {
		{"last page", 92, 0},
		{"past the end", 96, -EIO},
		{"far past", ~0ULL - 4, -EIO},
	};
	for (const auto &c : cases) {
		td->nr_log = 0;
		testdisk_submit(td, &io, READ | (1 << BIO_RW_SYNC), c.sector, &page, 1);
		const bool ok = io.done && io.error == c.error && (td->nr_log == 1) == (c.error == 0) &&
				bio_flagged(io.bio, BIO_EOF) == (c.error ? 1UL << BIO_EOF : 0);
		if (!ok)
			printk("blkqueue: %s: done %d error %d requests %d\n", c.name, io.done, io.error, td->nr_log);
		KT_EXPECT(ok);
		testdisk_io_put(&io);
	}
	// The check follows the size as it is set again: grown, unknown (0:
	// nothing is checked) and shrunk back.
	const struct {
		loff_t size;
		int error;
	} sizes[] = {{200 << 9, 0}, {0, 0}, {100 << 9, -EIO}};
	for (const auto &c : sizes) {
		bd_size_write(&td->bdev, c.size);
		testdisk_submit(td, &io, READ | (1 << BIO_RW_SYNC), 96, &page, 1);
		if (!io.done || io.error != c.error)
			printk("blkqueue: size %lld: done %d error %d\n", (long long)c.size, io.done, io.error);
		KT_EXPECT(io.done && io.error == c.error);
		testdisk_io_put(&io);
	}
	// An empty barrier on a queue that cannot flush is not supported.
	testdisk_submit(td, &io, WRITE | (1 << BIO_RW_BARRIER), 0, &page, 0);
	KT_EXPECT(io.done && io.error == -EOPNOTSUPP);
	testdisk_io_put(&io);

	td->nr_log = 0;
	set_bit(QUEUE_FLAG_DEAD, &td->q->queue_flags);
	testdisk_submit(td, &io, READ, 0, &page, 1);
	KT_EXPECT(io.done && io.error == -EIO && td->nr_log == 0);
	testdisk_io_put(&io);
	clear_bit(QUEUE_FLAG_DEAD, &td->q->queue_flags);
	__free_page(page);
	testdisk_destroy(td);
}

// Tags: distinct numbers up to the depth, found again by number, freed
// for the next request, a depth lowered under busy tags, a map shared by
// two queues, and busy requests handed back to the queue by invalidation.
static void tagged_queueing(struct selftest_ctx *__kt)
{
	struct testdisk *td = testdisk_create(2048, "noop");
	struct testdisk *td2 = testdisk_create(2048, "noop");
	KT_EXPECT(td && td2);
	if (!td || !td2)
		return;
	struct request_queue *q = td->q;
	KT_EXPECT_EQ(blk_queue_init_tags(q, 4, nullptr), 0);
	KT_EXPECT(blk_queue_tagged(q));
	struct request *rq[5];
	for (auto &r : rq) {
		r = blk_get_request(q, READ, GFP_KERNEL);
		r->cmd_type = REQ_TYPE_BLOCK_PC;
	}
	{
		SpinIrqSaveGuard g(q->queue_lock);
		for (int i = 0; i < 4; i++) {
			KT_EXPECT_EQ(blk_queue_start_tag(q, rq[i]), 0);
			KT_EXPECT(rq[i]->tag == i && blk_rq_tagged(rq[i]));
			KT_EXPECT(blk_queue_find_tag(q, i) == rq[i]);
		}
		KT_EXPECT_EQ(blk_queue_start_tag(q, rq[4]), 1);
		KT_EXPECT(!blk_rq_tagged(rq[4]) && q->queue_tags->busy == 4);
		blk_queue_end_tag(q, rq[1]);
		KT_EXPECT(blk_queue_find_tag(q, 1) == nullptr && !blk_rq_tagged(rq[1]) && rq[1]->tag == -1);
		KT_EXPECT_EQ(blk_queue_start_tag(q, rq[4]), 0);
		KT_EXPECT_EQ(rq[4]->tag, 1);
		// A lower depth keeps the busy tags and hands out none past it.
		KT_EXPECT_EQ(blk_queue_resize_tags(q, 2), 0);
		KT_EXPECT_EQ(blk_queue_start_tag(q, rq[1]), 1);
		KT_EXPECT(blk_queue_find_tag(q, 3) != nullptr);
		blk_queue_end_tag(q, rq[4]);
		KT_EXPECT_EQ(blk_queue_start_tag(q, rq[1]), 0);
		KT_EXPECT_EQ(rq[1]->tag, 1);
		blk_queue_end_tag(q, rq[1]);
	}
	// Growing past the allocated map needs it unshared; the busy tags
	// move with it.
	KT_EXPECT_EQ(blk_queue_resize_tags(q, 16), 0);
	KT_EXPECT_EQ(q->queue_tags->real_max_depth, 16);
	KT_EXPECT(blk_queue_find_tag(q, rq[0]->tag) == rq[0]);

	// Shared with a second queue: a tag busy on one is busy on both.
	KT_EXPECT_EQ(blk_queue_init_tags(td2->q, 16, q->queue_tags), 0);
	KT_EXPECT(td2->q->queue_tags == q->queue_tags);
	KT_EXPECT_EQ(blk_queue_resize_tags(q, 32), -EBUSY);
	struct request *other = blk_get_request(td2->q, READ, GFP_KERNEL);
	other->cmd_type = REQ_TYPE_BLOCK_PC;
	{
		SpinIrqSaveGuard g(td2->q->queue_lock);
		KT_EXPECT_EQ(blk_queue_start_tag(td2->q, other), 0);
		KT_EXPECT(other->tag != rq[0]->tag && other->tag != rq[2]->tag && other->tag != rq[3]->tag);
		KT_EXPECT(q->queue_tags->busy == 4);
		blk_queue_end_tag(td2->q, other);
	}
	blk_put_request(other);

	// Invalidation gives every busy request back to the queue untagged;
	// the driver then finishes them.
	td->hold = true;
	{
		SpinIrqSaveGuard g(q->queue_lock);
		blk_queue_invalidate_tags(q);
		KT_EXPECT(q->queue_tags->busy == 0 && list_empty(&q->tag_busy_list));
		KT_EXPECT(!blk_rq_tagged(rq[0]) && !blk_rq_tagged(rq[2]) && !blk_rq_tagged(rq[3]));
		td->nr_log = 0;
		td->hold = false;
		q->request_fn(q);
		KT_EXPECT_EQ(td->nr_log, 3);
	}
	blk_put_request(rq[1]);
	blk_put_request(rq[4]);
	testdisk_destroy(td2);
	testdisk_destroy(td);
}

// A map grown while the request count is low is cut to twice that
// count; cut below the tags already handed out it would lose them, and
// the old map's copy would run past the new arrays.
static void tag_growth_under_low_request_count(struct selftest_ctx *__kt)
{
	struct testdisk *td = testdisk_create(2048, "noop");
	KT_EXPECT(td);
	if (!td)
		return;
	struct request_queue *q = td->q;
	KT_EXPECT_EQ(blk_queue_init_tags(q, 16, nullptr), 0);
	struct request *rq[10];
	for (auto &r : rq) {
		r = blk_get_request(q, READ, GFP_KERNEL);
		r->cmd_type = REQ_TYPE_BLOCK_PC;
	}
	const auto nr_requests = q->nr_requests;
	{
		SpinIrqSaveGuard g(q->queue_lock);
		for (auto *r : rq)
			KT_EXPECT_EQ(blk_queue_start_tag(q, r), 0);
		// As a store of 4 to nr_requests leaves it.
		q->nr_requests = 4;
	}
	KT_EXPECT_EQ(blk_queue_resize_tags(q, 32), 0);
	KT_EXPECT_EQ(q->queue_tags->real_max_depth, 16);
	KT_EXPECT_EQ(q->queue_tags->max_depth, 8);
	{
		SpinIrqSaveGuard g(q->queue_lock);
		KT_EXPECT(blk_queue_find_tag(q, 9) == rq[9]);
		for (auto *r : rq)
			blk_queue_end_tag(q, r);
		KT_EXPECT(q->queue_tags->busy == 0 && !blk_rq_tagged(rq[9]));
		q->nr_requests = nr_requests;
	}
	for (auto *r : rq)
		blk_put_request(r);
	testdisk_destroy(td);
}

// A request's vectors as a scatter-gather list under the queue's limits:
// two halves of a page and the page after it, physically contiguous.
static void scatter_gather_map(struct selftest_ctx *__kt)
{
	struct testdisk *td = testdisk_create(1024, "noop");
	struct page *pages = alloc_pages(GFP_KERNEL, 1);
	struct bio *bio = bio_alloc(GFP_KERNEL, 3);
	KT_EXPECT(td && pages && bio);
	if (td && pages && bio) {
		struct request_queue *q = td->q;
		bio->bi_io_vec[0] = {pages, 2048, 0};
		bio->bi_io_vec[1] = {pages, 2048, 2048};
		bio->bi_io_vec[2] = {pages + 1, 4096, 0};
		bio->bi_vcnt = 3;
		bio->bi_idx = 0;
		bio->bi_size = 8192;
		struct request rq = {};
		rq.q = q;
		rq.bio = rq.biotail = bio;
		const struct {
			const char *name;
			bool cluster;
			unsigned max_segment;
			unsigned long boundary;
			int entries;
			unsigned first_len;
		} cases[] = {
			{"clustered", true, 65536, 0xffffffff, 1, 8192},
			{"segments of a page", true, 4096, 0xffffffff, 2, 4096},
			{"a page boundary", true, 65536, 0xfff, 2, 4096},
			{"no clustering", false, 65536, 0xffffffff, 3, 2048},
		};
		for (const auto &c : cases) {
			if (c.cluster)
				set_bit(QUEUE_FLAG_CLUSTER, &q->queue_flags);
			else
				clear_bit(QUEUE_FLAG_CLUSTER, &q->queue_flags);
			q->max_segment_size = c.max_segment;
			q->seg_boundary_mask = c.boundary;
			struct scatterlist sg[4];
			sg_init_table(sg, 4);
			sg_mark_end(&sg[0]); // as an earlier mapping of one entry leaves it
			int n = blk_rq_map_sg(q, &rq, sg);
			unsigned total = 0, entries = 0;
			bool last_marked = false;
			for (struct scatterlist *e = sg; e; e = sg_next(e)) {
				total += e->length;
				entries++;
				last_marked = sg_is_last(e);
			}
			const bool ok = n == c.entries && (int)entries == c.entries && total == 8192 && last_marked &&
					sg[0].length == c.first_len && sg_page(&sg[0]) == pages && sg[0].offset == 0;
			if (!ok)
				printk("blkqueue: map %s: %d entries (%u listed, %u bytes), first %u\n", c.name, n,
				       entries, total, sg[0].length);
			KT_EXPECT(ok);
		}
	}
	if (bio)
		bio_put(bio);
	if (pages)
		__free_pages(pages, 1);
	if (td)
		testdisk_destroy(td);
}

// A flush waits for an empty barrier: done on a disk that flushes, -EIO
// on one that cannot, -ENXIO with no disk at all.
static void issued_flushes(struct selftest_ctx *__kt)
{
	const struct {
		unsigned mode;
		int result;
		int flushes;
	} cases[] = {{QUEUE_ORDERED_DRAIN_FLUSH, 0, 1}, {QUEUE_ORDERED_NONE, -EIO, 0}};
	for (const auto &c : cases) {
		struct testdisk *td = testdisk_create(1024, "noop");
		KT_EXPECT(td != nullptr);
		if (!td)
			continue;
		KT_EXPECT_EQ(testdisk_set_ordered(td, c.mode), 0);
		td->nr_log = 0;
		sector_t sector = 99;
		KT_EXPECT_EQ(blkdev_issue_flush(&td->bdev, &sector), c.result);
		int flushes = 0;
		for (int i = 0; i < td->nr_log; i++)
			flushes += td->log[i].flush;
		KT_EXPECT_EQ(flushes, c.flushes);
		KT_EXPECT_EQ(td->nr_log, c.flushes);
		KT_EXPECT_EQ(sector, (sector_t)0);
		testdisk_destroy(td);
	}
	struct block_device none = {};
	KT_EXPECT_EQ(blkdev_issue_flush(&none, nullptr), -ENXIO);
}

// A disk given an entropy state keeps the one it has, and completes its
// requests through the pool's feed (which a full pool may skip, so what
// it took is not judged here).
static void disk_entropy(struct selftest_ctx *__kt)
{
	struct testdisk *td = testdisk_create(1024, "noop");
	struct page *page = alloc_page(GFP_KERNEL);
	KT_EXPECT(td && page);
	if (td && page) {
		KT_EXPECT(td->disk->random == nullptr);
		rand_initialize_disk(td->disk);
		void *state = td->disk->random;
		KT_EXPECT(state != nullptr);
		rand_initialize_disk(td->disk);
		KT_EXPECT(td->disk->random == state);
		struct testdisk_io io;
		testdisk_submit(td, &io, READ | (1 << BIO_RW_SYNC), 0, &page, 1);
		KT_EXPECT(io.done && io.error == 0);
		testdisk_io_put(&io);
	}
	if (page)
		__free_page(page);
	if (td)
		testdisk_destroy(td); // the state goes with the disk
}

KSELFTEST_THREADS(blkqueue)
{
	tagged_queueing(KT_CTX);
	tag_growth_under_low_request_count(KT_CTX);
	queue_defaults_and_setters(KT_CTX);
	queue_attributes(KT_CTX);
	request_allocation(KT_CTX);
	bio_merging(KT_CTX);
	plugging(KT_CTX);
	bio_add_page_limits(KT_CTX);
	bio_segments_after_adds(KT_CTX);
	partial_completion(KT_CTX);
	deadline_order(KT_CTX);
	ordered_sequences(KT_CTX);
	refused_bios(KT_CTX);
	scatter_gather_map(KT_CTX);
	issued_flushes(KT_CTX);
	disk_entropy(KT_CTX);
}
