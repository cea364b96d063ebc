// Block tracing on the test disk: the control ioctls' order and refusals,
// the records of one write read back from the debugfs relay file (the
// timestamp and process notes, then queue, get, insert, issue and
// complete with its sector, size and pid), the category and sector
// filters, a bio a stacked driver sends on to another disk, the '/' of
// a device name, teardown of a running trace, its files kept open across
// the teardown, and on two processors stops against a writer.
#include <kavix/selftest.h>
#include <kavix/blktrace_api.h>
#include <kavix/fs.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/cpumask.h>
#include <kavix/syscalls.h>
#include <kavix/string.h>
#include <kavix/delay.h>
#include <kavix/kthread.h>
#include <kavix/bio.h>
#include <kavix/slab.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>
#include "blk_testdisk.h"
#include "kfile.h"

namespace {

constexpr size_t TRACE_BYTES = 8192;

// Actions of the records in a trace file, in order; process notes only
// where a task first appears, which for the timer's and kblockd's events
// depends on who runs then, so those after the first are left out.
int read_actions(const char *path, u32 *acts, int max, struct blk_io_trace *first_fs)
{
	char *buf = (char *)kmalloc(TRACE_BYTES, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	long n = kt_read_file(path, buf, TRACE_BYTES);
	int nr = 0;
	bool seen_fs = false;
	for (long off = 0; n > 0 && off + (long)sizeof(struct blk_io_trace) <= n && nr < max;) {
		struct blk_io_trace t;
		memcpy(&t, buf + off, sizeof(t));
		if (t.magic != (BLK_IO_TRACE_MAGIC | BLK_IO_TRACE_VERSION)) {
			nr = -EINVAL;
			break;
		}
		if (t.action != BLK_TN_PROCESS || nr == 1)
			acts[nr++] = t.action;
		if (!seen_fs && t.action == (BLK_TA_QUEUE | BLK_TC_ACT(BLK_TC_WRITE)) && first_fs) {
			*first_fs = t;
			seen_fs = true;
		}
		off += (long)sizeof(t) + t.pdu_len;
	}
	kfree(buf);
	return n < 0 ? (int)n : nr;
}

int setup(struct testdisk *td, u16 mask, u64 start, u64 end, u32 size = 4096, u32 nr = 2)
{
	struct blk_user_trace_setup buts = {};
	buts.act_mask = mask;
	buts.buf_size = size;
	buts.buf_nr = nr;
	buts.start_lba = start;
	buts.end_lba = end;
	return blk_trace_ioctl(&td->bdev, BLKTRACESETUP, (char *)&buts);
}

void write_at(struct testdisk *td, sector_t sector, struct page *page)
{
	struct testdisk_io io;
	testdisk_submit(td, &io, WRITE, sector, &page, 1);
	for (int i = 0; i < 2000 && !io.done; i++)
		msleep(1);
	testdisk_io_put(&io);
}

// A stacked driver's queue: every bio goes on to this disk, 50 sectors on.
struct testdisk *stack_lower;

int stack_on(struct request_queue *, struct bio *bio)
{
	bio->bi_bdev = &stack_lower->bdev;
	bio->bi_sector += 50;
	return 1;
}

// The first record of one action among n bytes of a trace file (read
// once: reading consumes it), with its payload; its index, or -1.
int find_record(const char *buf, long n, u32 action, struct blk_io_trace *rec, void *pdu, u32 pdu_len)
{
	for (long off = 0, i = 0; off + (long)sizeof(*rec) <= n; i++) {
		memcpy(rec, buf + off, sizeof(*rec));
		if (rec->action == action && rec->pdu_len == pdu_len && off + (long)sizeof(*rec) + (long)pdu_len <= n) {
			memcpy(pdu, buf + off + sizeof(*rec), pdu_len);
			return (int)i;
		}
		off += (long)sizeof(*rec) + rec->pdu_len;
	}
	return -1;
}

// A writer on processor 1 recording into the queue's trace, as an event
// site in an interrupt there would, until told to stop.
struct writer_arg {
	struct request_queue *q;
	struct bio *bio;
};
int trace_writer(void *data)
{
	auto *a = (struct writer_arg *)data;
	while (!kthread_should_stop()) {
		blk_add_trace_bio(a->q, a->bio, BLK_TA_QUEUE);
		cond_resched();
	}
	return 0;
}

// Whether n bytes of processor 1's file are whole records of it whose
// sequence numbers go on from *next with none missing (notes carry none).
bool cpu1_records_follow(const char *buf, long n, u32 *next)
{
	long off = 0;
	while (off + (long)sizeof(struct blk_io_trace) <= n) {
		struct blk_io_trace t;
		memcpy(&t, buf + off, sizeof(t));
		if (t.magic != (BLK_IO_TRACE_MAGIC | BLK_IO_TRACE_VERSION) || t.cpu != 1)
			return false;
		if (!(t.action & BLK_TC_ACT(BLK_TC_NOTIFY)) && t.sequence != (*next)++)
			return false;
		off += (long)sizeof(t) + t.pdu_len;
	}
	return off == n;
}

} // namespace

KSELFTEST_THREADS(blktrace)
{
	// The records are read from processor 0's file: the writes must come
	// from there.
	set_cpus_allowed(current, cpumask_of_cpu(0));
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_mkdir("/bt_dbg", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"debugfs", (char *)"/bt_dbg", (char *)"debugfs", 0, nullptr), 0);
	struct page *page = alloc_page(GFP_KERNEL);
	struct testdisk *td = testdisk_create(100000, "noop");
	KT_EXPECT(td && page);
	if (!td || !page) {
		set_fs(old_fs);
		set_cpus_allowed(current, CPU_MASK_ALL);
		return;
	}

	// Refusals: empty or oversized buffers, control without a trace.
	KT_EXPECT_EQ(setup(td, 0, 0, 0, 0, 4), -EINVAL);
	KT_EXPECT_EQ(setup(td, 0, 0, 0, 4096, 0), -EINVAL);
	KT_EXPECT_EQ(setup(td, 0, 0, 0, 1u << 20, 65), -EINVAL);
	KT_EXPECT_EQ(blk_trace_ioctl(&td->bdev, BLKTRACESTART, nullptr), -EINVAL);
	KT_EXPECT_EQ(blk_trace_ioctl(&td->bdev, BLKTRACETEARDOWN, nullptr), -EINVAL);
	KT_EXPECT_EQ(blk_trace_ioctl(&td->bdev, 0x1277, nullptr), -ENOTTY);

	// Without the administrator capability even a good set-up is refused,
	// and nothing is left behind for a later start.
	const kernel_cap_t saved = current->cap_effective;
	current->cap_effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
	KT_EXPECT_EQ(setup(td, 0, 0, 0), -EPERM);
	KT_EXPECT_EQ(blk_trace_ioctl(&td->bdev, BLKTRACESTART, nullptr), -EPERM);
	current->cap_effective = saved;
	KT_EXPECT_EQ(blk_trace_ioctl(&td->bdev, BLKTRACESTART, nullptr), -EINVAL);

	const struct {
		const char *what;
		u16 mask;
		u64 start, end;
		sector_t sector;
		u32 want[10]; // actions after the timestamp note, ended by 0
	} cases[] = {
		{"all",
		 0,
		 0,
		 0,
		 8,
		 {BLK_TN_PROCESS, BLK_TA_QUEUE | BLK_TC_ACT(BLK_TC_WRITE), BLK_TA_GETRQ | BLK_TC_ACT(BLK_TC_WRITE),
		  BLK_TA_PLUG | BLK_TC_ACT(BLK_TC_READ),
		  BLK_TA_INSERT | BLK_TC_ACT(BLK_TC_WRITE | BLK_TC_FS),
		  BLK_TA_UNPLUG_TIMER | BLK_TC_ACT(BLK_TC_READ), BLK_TA_ISSUE | BLK_TC_ACT(BLK_TC_WRITE | BLK_TC_FS),
		  BLK_TA_COMPLETE | BLK_TC_ACT(BLK_TC_WRITE | BLK_TC_FS), 0}},
		{"issue and complete",
		 BLK_TC_ISSUE | BLK_TC_COMPLETE,
		 0,
		 0,
		 8,
		 {BLK_TN_PROCESS, BLK_TA_ISSUE | BLK_TC_ACT(BLK_TC_WRITE | BLK_TC_FS),
		  BLK_TA_COMPLETE | BLK_TC_ACT(BLK_TC_WRITE | BLK_TC_FS), 0}},
		{"outside the sectors", 0, 1000, 2000, 5000, {0}},
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(setup(td, c.mask, c.start, c.end), 0);
		KT_EXPECT_EQ(setup(td, c.mask, c.start, c.end), -EBUSY);
		KT_EXPECT_EQ(blk_trace_ioctl(&td->bdev, BLKTRACESTOP, nullptr), -EINVAL);
		KT_EXPECT_EQ(blk_trace_ioctl(&td->bdev, BLKTRACESTART, nullptr), 0);
		KT_EXPECT_EQ(blk_trace_ioctl(&td->bdev, BLKTRACESTART, nullptr), -EINVAL);
		write_at(td, c.sector, page);
		KT_EXPECT_EQ(blk_trace_ioctl(&td->bdev, BLKTRACESTOP, nullptr), 0);
		u32 acts[32];
		struct blk_io_trace q = {};
		const int nr = read_actions("/bt_dbg/block/testdisk/trace0", acts, 32, &q);
		int want_nr = 0;
		while (c.want[want_nr])
			want_nr++;
		// The trace opens with the wall-clock note.
		bool ok = nr == 1 + want_nr && acts[0] == BLK_TN_TIMESTAMP;
		for (int i = 0; ok && i < want_nr; i++)
			ok = acts[1 + i] == c.want[i];
		if (!ok)
			for (int i = 0; i < nr; i++)
				printk("blktrace: %s: record %d of %d: %x\n", c.what, i, nr, acts[i]);
		KT_EXPECT(ok);
		if (!c.mask && c.want[0]) {
			KT_EXPECT_EQ(q.sector, (u64)c.sector);
			KT_EXPECT_EQ(q.bytes, 4096u);
			KT_EXPECT_EQ(q.pid, (u32)current->pid);
		}
		char dropped[16];
		KT_EXPECT(kt_read_file("/bt_dbg/block/testdisk/dropped", dropped, sizeof(dropped)) > 0 &&
			  !strcmp(dropped, "0\n"));
		KT_EXPECT_EQ(blk_trace_ioctl(&td->bdev, BLKTRACETEARDOWN, nullptr), 0);
		KT_EXPECT(!kt_exists("/bt_dbg/block/testdisk"));
	}

	// A file of the trace held open across the teardown, or across the
	// removal of a disk of the same name: the directory goes all the
	// same, so the next set-up finds its name free; the held relay file
	// keeps its buffer and records, the held "dropped" finds no trace
	// (not the freed one).
	const struct {
		const char *path;
		bool records; // a late read gives the trace's records, else -ENODEV
		bool remove_disk; // the traced disk goes instead of the trace
	} held[] = {{"/bt_dbg/block/testdisk/dropped", false, false},
		    {"/bt_dbg/block/testdisk/trace0", true, false},
		    {"/bt_dbg/block/testdisk/trace0", true, true}};
	for (const auto &h : held) {
		struct testdisk *traced = h.remove_disk ? testdisk_create(100000, "noop") : td;
		KT_EXPECT(traced);
		if (!traced)
			continue;
		KT_EXPECT_EQ(setup(traced, 0, 0, 0), 0);
		KT_EXPECT_EQ(blk_trace_ioctl(&traced->bdev, BLKTRACESTART, nullptr), 0);
		write_at(traced, 8, page);
		KT_EXPECT_EQ(blk_trace_ioctl(&traced->bdev, BLKTRACESTOP, nullptr), 0);
		const long fd = sys_open(h.path, O_RDONLY, 0);
		KT_EXPECT(fd >= 0);
		char count[16] = {};
		if (!h.records) {
			KT_EXPECT_EQ(sys_pread64((unsigned)fd, count, sizeof(count), 0), 2);
			KT_EXPECT(!strcmp(count, "0\n"));
		}
		if (h.remove_disk)
			testdisk_destroy(traced);
		else
			KT_EXPECT_EQ(blk_trace_ioctl(&td->bdev, BLKTRACETEARDOWN, nullptr), 0);
		KT_EXPECT(!kt_exists("/bt_dbg/block/testdisk"));
		KT_EXPECT_EQ(setup(td, 0, 0, 0), 0);
		KT_EXPECT(kt_exists("/bt_dbg/block/testdisk/trace0"));
		if (fd >= 0 && h.records) {
			struct blk_io_trace first = {};
			char *rd = (char *)kmalloc(TRACE_BYTES, GFP_KERNEL);
			const long n = rd ? sys_read((unsigned)fd, rd, TRACE_BYTES) : -ENOMEM;
			if (n >= (long)sizeof(first))
				memcpy(&first, rd, sizeof(first));
			kfree(rd);
			KT_EXPECT(n >= (long)sizeof(first));
			KT_EXPECT_EQ(first.magic, (u32)(BLK_IO_TRACE_MAGIC | BLK_IO_TRACE_VERSION));
			KT_EXPECT_EQ(first.action, (u32)BLK_TN_TIMESTAMP);
		} else if (fd >= 0) {
			const long late = sys_pread64((unsigned)fd, count, sizeof(count), 0);
			if (late != -ENODEV)
				printk("blktrace: dropped read after teardown: %ld \"%s\"\n", late, count);
			KT_EXPECT_EQ(late, -ENODEV);
		}
		KT_EXPECT_EQ(blk_trace_ioctl(&td->bdev, BLKTRACETEARDOWN, nullptr), 0);
		if (fd >= 0)
			sys_close((unsigned)fd);
		KT_EXPECT(!kt_exists("/bt_dbg/block"));
	}

	// A bio a stacked driver sends on: the lower disk's trace logs where it
	// came from (device and sector there) before it queues it.
	stack_lower = testdisk_create(100000, "noop");
	KT_EXPECT(stack_lower);
	if (stack_lower) {
		td->bdev.bd_dev = MKDEV(240, 0);
		stack_lower->bdev.bd_dev = MKDEV(241, 0);
		make_request_fn_t *const own = td->q->make_request_fn;
		td->q->make_request_fn = stack_on;
		KT_EXPECT_EQ(setup(stack_lower, 0, 0, 0), 0);
		KT_EXPECT_EQ(blk_trace_ioctl(&stack_lower->bdev, BLKTRACESTART, nullptr), 0);
		write_at(td, 8, page);
		KT_EXPECT_EQ(blk_trace_ioctl(&stack_lower->bdev, BLKTRACESTOP, nullptr), 0);
		td->q->make_request_fn = own;
		struct blk_io_trace rec = {}, queued = {};
		struct blk_io_trace_remap r = {};
		u8 none[1];
		char *buf = (char *)kmalloc(TRACE_BYTES, GFP_KERNEL);
		const long n = buf ? kt_read_file("/bt_dbg/block/testdisk/trace0", buf, TRACE_BYTES) : -ENOMEM;
		const int at = find_record(buf, n, BLK_TA_REMAP | BLK_TC_ACT(BLK_TC_WRITE), &rec, &r, sizeof(r));
		const int queued_at = find_record(buf, n, BLK_TA_QUEUE | BLK_TC_ACT(BLK_TC_WRITE), &queued, none, 0);
		kfree(buf);
		KT_EXPECT(at >= 0 && queued_at > at);
		KT_EXPECT_EQ(rec.sector, 58ull);
		KT_EXPECT_EQ(rec.bytes, 4096u);
		KT_EXPECT_EQ(__builtin_bswap32(r.device_from), (u32)MKDEV(240, 0));
		KT_EXPECT_EQ(__builtin_bswap32(r.device_to), (u32)MKDEV(241, 0));
		KT_EXPECT_EQ(__builtin_bswap64(r.sector_from), 8ull);
		KT_EXPECT_EQ(blk_trace_ioctl(&stack_lower->bdev, BLKTRACETEARDOWN, nullptr), 0);
		td->bdev.bd_dev = 0;
		testdisk_destroy(stack_lower);
		stack_lower = nullptr;
	}

	// Stops against a writer on another processor: once a stop returns no
	// record is still on its way (the writer's count holds still), and
	// what its flush made readable is whole records, none lost.
	if (num_online_cpus() >= 2) {
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		constexpr size_t RING = 8 * 8192;
		kt_scratch rd(RING + 1);
		KT_EXPECT(bio && rd.p);
		KT_EXPECT_EQ(setup(td, 0, 0, 0, 8192, 8), 0);
		auto *bt = (struct blk_trace *)td->q->blk_trace;
		struct task_struct *w = (struct task_struct *)ERR_PTR(-ENOMEM);
		struct writer_arg arg = {td->q, bio};
		if (bio && rd.p && bt) {
			bio->bi_sector = 8;
			bio->bi_size = 4096;
			bio->bi_rw = READ;
			w = kthread_create(trace_writer, &arg, "btwriter");
		}
		KT_EXPECT(!IS_ERR(w));
		if (!IS_ERR(w)) {
			kthread_bind(w, 1);
			wake_up_process(w);
			int refused = 0, late = 0, broken = 0;
			u32 next = 1;
			for (int round = 0; round < 300; round++) {
				if (blk_trace_ioctl(&td->bdev, BLKTRACESTART, nullptr))
					refused++;
				const unsigned long at = ACCESS_ONCE(bt->sequence[1]);
				for (int spin = 0; spin < 1000000 && ACCESS_ONCE(bt->sequence[1]) == at; spin++)
					cpu_relax();
				if (blk_trace_ioctl(&td->bdev, BLKTRACESTOP, nullptr))
					refused++;
				const unsigned long stopped = ACCESS_ONCE(bt->sequence[1]);
				udelay(50);
				if (ACCESS_ONCE(bt->sequence[1]) != stopped)
					late++;
				const long n = kt_read_file("/bt_dbg/block/testdisk/trace1", rd.p, RING + 1);
				if (!cpu1_records_follow(rd.p, n, &next))
					broken++;
			}
			kthread_stop(w);
			if (late || broken)
				printk("blktrace: stops against a writer: %d with a late record, %d with a broken file\n",
				       late, broken);
			KT_EXPECT_EQ(refused, 0);
			KT_EXPECT_EQ(late, 0);
			KT_EXPECT_EQ(broken, 0);
			KT_EXPECT(next > 300); // the writer wrote in every round
		}
		if (bt)
			KT_EXPECT_EQ(blk_trace_ioctl(&td->bdev, BLKTRACETEARDOWN, nullptr), 0);
		if (bio)
			bio_put(bio);
	}

	// A '/' in the name becomes '_'; a running trace tears down whole.
	strcpy(td->disk->disk_name, "cc/d0");
	struct blk_user_trace_setup buts = {};
	buts.buf_size = 4096;
	buts.buf_nr = 2;
	KT_EXPECT_EQ(blk_trace_ioctl(&td->bdev, BLKTRACESETUP, (char *)&buts), 0);
	KT_EXPECT(!strcmp(buts.name, "cc_d0"));
	KT_EXPECT(kt_exists("/bt_dbg/block/cc_d0/trace0"));
	KT_EXPECT_EQ(blk_trace_ioctl(&td->bdev, BLKTRACESTART, nullptr), 0);
	write_at(td, 8, page);
	KT_EXPECT_EQ(blk_trace_ioctl(&td->bdev, BLKTRACETEARDOWN, nullptr), 0);
	KT_EXPECT(td->q->blk_trace == nullptr);
	KT_EXPECT(!kt_exists("/bt_dbg/block"));
	write_at(td, 16, page); // no trace to write into

	testdisk_destroy(td);
	__free_page(page);
	set_fs(old_fs);
	set_cpus_allowed(current, CPU_MASK_ALL);
}
