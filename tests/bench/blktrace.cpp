// Block tracing in guest instructions, on the test disk under noop: one
// event recorded into a running trace, a 4 KB read with and without a
// trace, and what the trace hooks a read passes cost with no trace on the
// queue (each a test of the queue's trace pointer) as a share of that read.
#include <kavix/bench.h>
#include <kavix/blktrace_api.h>
#include <kavix/bio.h>
#include <kavix/blkdev.h>
#include <kavix/fs.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/sched.h>
#include <kavix/cpumask.h>
#include <kavix/syscalls.h>
#include <kavix/printk.h>
#include <asm/uaccess.h>
#include "../selftest/blk_testdisk.h"

namespace {

u64 reads(struct testdisk *td, struct page *page, unsigned n)
{
	struct testdisk_io io;
	const u64 t0 = bench_cycles();
	for (unsigned i = 0; i < n; i++) {
		testdisk_submit(td, &io, READ | (1 << BIO_RW_SYNC), (i % 512) * 8, &page, 1);
		if (!io.done)
			printk("bench blktrace: no completion\n");
		testdisk_io_put(&io);
	}
	return bench_cycles() - t0;
}

unsigned long events(const struct blk_trace *bt)
{
	unsigned long n = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		n += bt->sequence[cpu];
	return n;
}

void measure(struct testdisk *td, struct page *page, struct bio *bio)
{
	constexpr unsigned READS = 2000, TRACED_READS = 1000, CALLS = 100000, EVENTS = 20000;
	const u64 plain = reads(td, page, READS);

	// The same loop without the hook is taken off: what is left is the
	// hook's own test.
	u64 t0 = bench_cycles();
	for (unsigned i = 0; i < CALLS; i++)
		barrier();
	const u64 loop = bench_cycles() - t0;
	t0 = bench_cycles();
	for (unsigned i = 0; i < CALLS; i++) {
		blk_add_trace_bio(td->q, bio, BLK_TA_QUEUE);
		barrier(); // the pointer is read again each time, as on the paths
	}
	const u64 with_hook = bench_cycles() - t0;
	const u64 idle = with_hook > loop ? with_hook - loop : 0;

	// Room for every record (48 bytes each): nothing is dropped.
	struct blk_user_trace_setup buts = {};
	buts.buf_size = 512 << 10;
	buts.buf_nr = 4;
	if (blk_trace_ioctl(&td->bdev, BLKTRACESETUP, (char *)&buts) ||
	    blk_trace_ioctl(&td->bdev, BLKTRACESTART, nullptr)) {
		printk("bench blktrace: no trace\n");
		return;
	}
	auto *bt = (struct blk_trace *)td->q->blk_trace;
	const unsigned long before = events(bt);
	const u64 traced = reads(td, page, TRACED_READS);
	const unsigned long per_read_milli = (events(bt) - before) * 1000 / TRACED_READS;
	t0 = bench_cycles();
	for (unsigned i = 0; i < EVENTS; i++)
		blk_add_trace_bio(td->q, bio, BLK_TA_QUEUE);
	const u64 recorded = bench_cycles() - t0;
	const int dropped = atomic_read(&bt->dropped);
	(void)blk_trace_ioctl(&td->bdev, BLKTRACESTOP, nullptr);
	(void)blk_trace_ioctl(&td->bdev, BLKTRACETEARDOWN, nullptr);
	if (dropped)
		printk("bench blktrace: no room, %d records dropped\n", dropped);

	bench_report("blktrace", "read 4KB through noop, no trace", READS, plain);
	bench_report("blktrace", "read 4KB through noop, traced", TRACED_READS, traced);
	printk(KERN_INFO "bench blktrace: %lu.%03lu events a read\n", per_read_milli / 1000, per_read_milli % 1000);
	bench_report("blktrace", "trace event recorded", EVENTS, recorded);
	bench_target("blktrace", "trace event recorded, instructions", bench_milli_instructions(recorded, EVENTS),
		     250 * 1000, true);
	bench_report("blktrace", "trace hook with no trace", CALLS, idle);
	// The hooks a read passes, over the read, in thousandths of a percent.
	const u64 hook_milli = bench_milli_instructions(idle, CALLS);
	const u64 read_milli = bench_milli_instructions(plain, READS);
	const u64 share = read_milli ? div64_64(hook_milli * per_read_milli * 100, read_milli) : 0;
	bench_target("blktrace", "hooks with no trace over a 4KB read, percent", share, 1000, true);
}

} // namespace

KBENCH_THREADS(blktrace)
{
	// Records go to the processor that makes them: keep to one.
	set_cpus_allowed(current, cpumask_of_cpu(0));
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	(void)sys_mkdir("/bt_bench", 0755);
	const bool debugfs = !sys_mount((char *)"debugfs", (char *)"/bt_bench", (char *)"debugfs", 0, nullptr);
	struct testdisk *td = testdisk_create(8192, "noop");
	struct page *page = alloc_page(GFP_KERNEL);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	if (!debugfs || !td || !page || !bio) {
		printk("bench blktrace: no test disk\n");
	} else {
		bio->bi_sector = 8;
		bio->bi_size = 4096;
		bio->bi_rw = READ;
		measure(td, page, bio);
	}
	if (bio)
		bio_put(bio);
	if (page)
		__free_page(page);
	if (td)
		testdisk_destroy(td);
	if (debugfs)
		(void)sys_umount((char *)"/bt_bench", 0);
	(void)sys_rmdir("/bt_bench");
	set_fs(old_fs);
	set_cpus_allowed(current, CPU_MASK_ALL);
}
