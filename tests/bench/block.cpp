// The block layer's paths in guest instructions: a bio from its pool and
// back, a 4 KB read through a queue, noop and the test disk, a 4 KB bio
// that merges into a queued request against one that makes a request,
// 4 KB reads of a RAM disk through the page cache and with O_DIRECT, and
// 16 MB of it read in 64 KB calls.
#include <kavix/bench.h>
#include <kavix/bio.h>
#include <kavix/blkdev.h>
#include <kavix/elevator.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/completion.h>
#include <kavix/fs.h>
#include <kavix/mman.h>
#include <kavix/mm.h>
#include <kavix/sched.h>
#include <kavix/syscalls.h>
#include <kavix/vmalloc.h>
#include <kavix/printk.h>
#include <kavix/err.h>
#include <asm/uaccess.h>
#include "../selftest/blk_testdisk.h"
#include "../selftest/user_env.h"

namespace {

constexpr const char *RAM = "/dev/bench-ram15";
constexpr unsigned READS = 4000;

void bio_pool(void)
{
	constexpr unsigned N = 4096;
	u64 t0 = bench_cycles();
	for (unsigned i = 0; i < N; i++)
		bio_put(bio_alloc(GFP_KERNEL, 1));
	const u64 cycles = bench_cycles() - t0;
	bench_report("block", "bio_alloc+bio_put", N, cycles);
	bench_target("block", "bio_alloc+bio_put, instructions", bench_milli_instructions(cycles, N), 300 * 1000,
		     true);
}

void test_disk(void)
{
	struct testdisk *td = testdisk_create(8192, "noop");
	struct page *page = alloc_page(GFP_KERNEL);
	if (!td || !page) {
		printk("bench block: no test disk\n");
		return;
	}
	struct testdisk_io io;
	constexpr unsigned N = 2000;
	// The same reads through each scheduler, switched live.
	static const char *const scheds[] = {"noop", "deadline", "anticipatory", "cfq"};
	for (const char *sched : scheds) {
		if (elv_iosched_store(td->q, sched, strlen(sched)) < 0) {
			printk("bench block: no %s\n", sched);
			continue;
		}
		u64 t0 = bench_cycles();
		// Synchronous reads leave no plug behind: each bio has ended
		// before it is put.
		for (unsigned i = 0; i < N; i++) {
			testdisk_submit(td, &io, READ | (1 << BIO_RW_SYNC), (i % 512) * 8, &page, 1);
			if (!io.done)
				printk("bench block: no completion under %s\n", sched);
			testdisk_io_put(&io);
		}
		char what[64];
		snprintf(what, sizeof(what), "read 4KB through %s and the test disk", sched);
		bench_report("block", what, N, bench_cycles() - t0);
	}
	elv_iosched_store(td->q, "noop", 4);

	// Queued and held: bios 16 pages apart each make a request, adjacent
	// ones merge into the request before them. A request takes at most 255
	// sectors, so of 31 adjacent bios the first makes the request and the
	// other 30 merge: only those are timed.
	constexpr unsigned ROUND = 32, MERGES = 30, ROUNDS = 40;
	struct testdisk_io ios[ROUND];
	u64 fresh = 0, merged = 0;
	for (unsigned r = 0; r < ROUNDS; r++) {
		td->hold = true;
		u64 t0 = bench_cycles();
		for (unsigned i = 0; i < ROUND; i++)
			testdisk_submit(td, &ios[i], WRITE, (sector_t)(i * 128), &page, 1);
		fresh += bench_cycles() - t0;
		testdisk_release(td);
		for (auto &x : ios)
			testdisk_io_put(&x);

		td->hold = true;
		testdisk_submit(td, &ios[0], WRITE, 0, &page, 1);
		t0 = bench_cycles();
		for (unsigned i = 1; i <= MERGES; i++)
			testdisk_submit(td, &ios[i], WRITE, (sector_t)(i * 8), &page, 1);
		merged += bench_cycles() - t0;
		testdisk_release(td);
		for (unsigned i = 0; i <= MERGES; i++)
			testdisk_io_put(&ios[i]);
	}
	bench_report("block", "4KB bio making a request", ROUND * ROUNDS, fresh);
	bench_report("block", "4KB bio merging into one", MERGES * ROUNDS, merged);
	bench_target("block", "merged bio over a new request",
		     // Rounded up, so that a ratio a hair above the bound misses.
		     fresh ? (merged * ROUND * 1000 + fresh * MERGES - 1) / (fresh * MERGES) : 0, 500, true);
	__free_page(page);
	testdisk_destroy(td);
}

void cached_reads(void)
{
	char *buf = (char *)vmalloc(64 << 10);
	const long fd = sys_open(RAM, O_RDONLY, 0);
	if (fd < 0 || !buf) {
		printk("bench block: no RAM disk (%ld)\n", fd);
		vfree(buf);
		return;
	}
	(void)sys_pread64(fd, buf, 4096, 0);
	u64 t0 = bench_cycles();
	for (unsigned i = 0; i < READS; i++)
		(void)sys_pread64(fd, buf, 4096, 0);
	const u64 cycles = bench_cycles() - t0;
	bench_report("block", "read 4KB of /dev/ram cached", READS, cycles);
	bench_target("block", "read 4KB of /dev/ram cached, instructions", bench_milli_instructions(cycles, READS),
		     2056 * 1000, true);
	(void)sys_lseek(fd, 0, 0);
	t0 = bench_cycles();
	unsigned long total = 0;
	for (long n; total < (16UL << 20) && (n = sys_read(fd, buf, 64 << 10)) > 0;)
		total += (unsigned long)n;
	(void)bench_report_rate("block", "dd 16 MB of /dev/ram", total, bench_cycles() - t0);
	sys_close(fd);
	vfree(buf);
}

struct direct_run {
	struct completion done;
};

// O_DIRECT needs user pages to pin: a thread with an address space.
int direct_reads(void *arg)
{
	auto *run = (direct_run *)arg;
	const long fd = sys_open(RAM, O_RDONLY | O_DIRECT, 0);
	unsigned long a = 0;
	if (ut_enter_new_mm()) {
		down_write(&current->mm->mmap_sem);
		a = do_mmap_pgoff(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
		up_write(&current->mm->mmap_sem);
	}
	if (fd >= 0 && a && !IS_ERR((void *)a)) {
		set_fs(USER_DS);
		char *ubuf = (char *)a;
		(void)sys_pread64(fd, ubuf, 4096, 0);
		const u64 t0 = bench_cycles();
		for (unsigned i = 0; i < READS; i++)
			(void)sys_pread64(fd, ubuf, 4096, 0);
		const u64 cycles = bench_cycles() - t0;
		bench_report("block", "read 4KB of /dev/ram with O_DIRECT", READS, cycles);
		bench_target("block", "read 4KB of /dev/ram with O_DIRECT, instructions",
			     bench_milli_instructions(cycles, READS), 6000 * 1000, true);
		set_fs(KERNEL_DS);
	} else {
		printk("bench block: no O_DIRECT run (%ld)\n", fd);
	}
	if (fd >= 0)
		sys_close(fd);
	complete(&run->done);
	return 0;
}

} // namespace

KBENCH_THREADS(block)
{
	bio_pool();
	test_disk();
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	(void)sys_mknod(RAM, S_IFBLK | 0600, new_encode_dev(MKDEV(1, 15)));
	cached_reads();
	direct_run run;
	init_completion(&run.done);
	if (kernel_thread(direct_reads, &run, SIGCHLD) > 0)
		wait_for_completion(&run.done);
	(void)sys_unlink(RAM);
	set_fs(old_fs);
}
