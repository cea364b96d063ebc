// Memory calls from user mode: mmap and munmap, mprotect, mremap, madvise,
// mincore, mlock and brk, their refusals of bad ranges, flags and
// protections, and stack growth with its gap check.
#include "runtime/ulib.h"
#include <kavix/mman.h>

#define PAGE 4096L
static const long RW = PROT_READ | PROT_WRITE, ANON = MAP_PRIVATE | MAP_ANONYMOUS;

static long mmap_(long addr, long len, long prot, long flags) { return sc(__NR_mmap2, addr, len, prot, flags, -1, 0); }
static long munmap_(long addr, long len) { return sc(__NR_munmap, addr, len); }

static volatile int sink;

// A read or write at addr in a child; the child's wait status.
static int touch_read(void *addr)
{
	sink = *(volatile int *)addr;
	return 0;
}
static int touch_write(void *addr)
{
	*(volatile int *)addr = 1;
	return 0;
}
static bool killed_by(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

static void test_mmap(void)
{
	group("mmap");
	long a = mmap_(0, 3 * PAGE, RW, ANON);
	CHECK(is_addr(a));
	CHECK_EQ(*(int *)(a + PAGE), 0);
	*(int *)(a + 2 * PAGE) = 9;
	CHECK_EQ(*(int *)(a + 2 * PAGE), 9);

	// Refusals.
	CHECK_EQ(mmap_(0, 0, RW, ANON), -EINVAL);
	CHECK_EQ(mmap_(0, 0xc0000001L, RW, ANON), -ENOMEM);
	CHECK_EQ(mmap_(0, -PAGE, RW, ANON), -ENOMEM); // rounds past 3 GiB
	CHECK_EQ(mmap_(0, PAGE, RW, MAP_ANONYMOUS), -EINVAL);
	CHECK_EQ(mmap_(0xbffff000L, 2 * PAGE, RW, ANON | MAP_FIXED), -ENOMEM);
	CHECK_EQ(mmap_(0x10000001L, PAGE, RW, ANON | MAP_FIXED), -EINVAL);
	CHECK_EQ(sc(__NR_mmap2, 0, PAGE, RW, MAP_PRIVATE, 3, 0), -EBADF); // no files yet

	// A fixed mapping replaces what was there.
	CHECK_EQ(mmap_(a + PAGE, PAGE, RW, ANON | MAP_FIXED), a + PAGE);
	CHECK_EQ(*(int *)(a + 2 * PAGE), 9);

	// munmap: ranges, refusals, an empty range.
	CHECK_EQ(munmap_(a + PAGE, PAGE), 0);
	CHECK(killed_by(run_child(touch_read, (void *)(a + PAGE)), 11));
	CHECK_EQ(*(int *)(a + 2 * PAGE), 9);
	CHECK_EQ(munmap_(a + 1, PAGE), -EINVAL);
	CHECK_EQ(munmap_(a, 0), -EINVAL);
	CHECK_EQ(munmap_(0xc0000000L, PAGE), -EINVAL);
	CHECK_EQ(munmap_(0xbffff000L, 2 * PAGE), -EINVAL);
	CHECK_EQ(munmap_(0x30000000L, PAGE), 0);
	CHECK_EQ(munmap_(a, 3 * PAGE), 0);

	// The old mmap takes its arguments in a record.
	struct {
		long addr, len, prot, flags, fd, offset;
	} rec = {0, PAGE, RW, ANON, -1, 0};
	long b = sc(__NR_mmap, (long)&rec);
	CHECK(is_addr(b));
	rec.offset = 0x1001;
	CHECK_EQ(sc(__NR_mmap, (long)&rec), -EINVAL);
	CHECK_EQ(sc(__NR_mmap, 0xc0000000L), -EFAULT);
	munmap_(b, PAGE);
}

static void test_mprotect(void)
{
	group("mprotect");
	long a = mmap_(0, 4 * PAGE, RW, ANON);
	*(int *)a = 4;
	CHECK_EQ(sc(__NR_mprotect, a, PAGE, PROT_READ), 0);
	CHECK_EQ(*(int *)a, 4);
	int status = run_child(touch_write, (void *)a);
	CHECK(killed_by(status, 11));
	CHECK_EQ(sc(__NR_mprotect, a, PAGE, PROT_NONE), 0);
	CHECK(killed_by(run_child(touch_read, (void *)a), 11));
	CHECK_EQ(sc(__NR_mprotect, a, PAGE, RW), 0);
	CHECK_EQ(*(int *)a, 4);

	CHECK_EQ(sc(__NR_mprotect, a + 1, PAGE, PROT_READ), -EINVAL);
	CHECK_EQ(sc(__NR_mprotect, a, PAGE, 0x10), -EINVAL);
	CHECK_EQ(sc(__NR_mprotect, a, PAGE, PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP), -EINVAL);
	CHECK_EQ(sc(__NR_mprotect, a, PAGE, PROT_READ | PROT_GROWSDOWN), -EINVAL); // not a stack
	CHECK_EQ(sc(__NR_mprotect, a, 0, PROT_READ), 0);
	CHECK_EQ(sc(__NR_mprotect, a, -PAGE, PROT_READ), -ENOMEM); // wraps
	CHECK_EQ(sc(__NR_mprotect, 0x30000000L, PAGE, PROT_READ), -ENOMEM);
	// Across a hole: the part before it changes, then -ENOMEM.
	munmap_(a + 2 * PAGE, PAGE);
	CHECK_EQ(sc(__NR_mprotect, a, 4 * PAGE, PROT_READ), -ENOMEM);
	CHECK(killed_by(run_child(touch_write, (void *)(a + PAGE)), 11));
	munmap_(a, 4 * PAGE);
}

static void test_mremap(void)
{
	group("mremap");
	long a = mmap_(0x40000000L, 2 * PAGE, RW, ANON | MAP_FIXED);
	*(int *)(a + PAGE) = 6;
	// Shrinking works in place; growing in place while the room is there.
	CHECK_EQ(sc(__NR_mremap, a, 2 * PAGE, PAGE, 0, 0), a);
	CHECK_EQ(sc(__NR_mremap, a, PAGE, 3 * PAGE, 0, 0), a);
	CHECK_EQ(*(int *)(a + 2 * PAGE), 0);
	// No room: fails without MAYMOVE, moves with it.
	mmap_(a + 3 * PAGE, PAGE, PROT_READ, ANON | MAP_FIXED);
	*(int *)a = 7;
	CHECK_EQ(sc(__NR_mremap, a, 3 * PAGE, 4 * PAGE, 0, 0), -ENOMEM);
	long b = sc(__NR_mremap, a, 3 * PAGE, 4 * PAGE, MREMAP_MAYMOVE, 0);
	CHECK(is_addr(b) && b != a);
	CHECK_EQ(*(int *)b, 7);
	CHECK(killed_by(run_child(touch_read, (void *)a), 11));
	// Refusals.
	CHECK_EQ(sc(__NR_mremap, b, PAGE, PAGE, 4, 0), -EINVAL);
	CHECK_EQ(sc(__NR_mremap, b + 1, PAGE, PAGE, 0, 0), -EINVAL);
	CHECK_EQ(sc(__NR_mremap, b, PAGE, 0, 0, 0), -EINVAL);
	CHECK_EQ(sc(__NR_mremap, b, PAGE, 2 * PAGE, MREMAP_FIXED, b + 8 * PAGE), -EINVAL);
	CHECK_EQ(sc(__NR_mremap, b, 2 * PAGE, 2 * PAGE, MREMAP_FIXED | MREMAP_MAYMOVE, b + PAGE), -EINVAL);
	CHECK_EQ(sc(__NR_mremap, 0x30000000L, PAGE, 2 * PAGE, MREMAP_MAYMOVE, 0), -EFAULT);
	CHECK_EQ(sc(__NR_mremap, b, 5 * PAGE, 6 * PAGE, MREMAP_MAYMOVE, 0), -EFAULT);
	munmap_(b, 4 * PAGE);
	munmap_(a + 3 * PAGE, PAGE);
}

// Every page of a block carries its own mark at both ends; a moved or grown
// block must hold all of them, and its new part only zeros.
static unsigned long mark(long pages, long page) { return (unsigned long)(pages << 16 | page) ^ 0x5a5a0000UL; }
static void fill_marks(long a, long pages)
{
	for (long p = 0; p < pages; p++) {
		*(unsigned long *)(a + p * PAGE) = mark(pages, p);
		*(unsigned long *)(a + p * PAGE + PAGE - 4) = mark(pages, p);
	}
}
static long pages_marked(long a, long pages, long grown)
{
	long good = 0;
	for (long p = 0; p < pages; p++)
		good += *(unsigned long *)(a + p * PAGE) == mark(pages, p) &&
			*(unsigned long *)(a + p * PAGE + PAGE - 4) == mark(pages, p);
	// Reading the grown part brings in a page for each page read; each
	// run read goes again at once (and reads as zeros if read again), so
	// the largest case fits a 16 MB machine.
	for (long from = pages; from < grown; from += 64) {
		long to = from + 64 < grown ? from + 64 : grown;
		for (long p = from; p < to; p++)
			good += *(unsigned long *)(a + p * PAGE) == 0 && *(unsigned long *)(a + p * PAGE + PAGE - 4) == 0;
		CHECK_EQ(sc(__NR_madvise, a + from * PAGE, (to - from) * PAGE, MADV_DONTNEED), 0);
	}
	return good;
}

// Blocks of more pages than one step of the entry move takes, grown in
// place, moved where the kernel likes and moved to a place whose 4 MB
// boundaries fall elsewhere: glibc's realloc of large blocks does this.
static void test_mremap_sizes(void)
{
	group("mremap sizes");
	// The largest, grown to 4 MB, still spans a 4 MB boundary where the
	// fixed move puts it; more would not fit beside the self-tests' image
	// on a 16 MB machine.
	static const long sizes[] = {65, 128, 256, 512}; // pages: 260 KB to 2 MB
	for (long pages : sizes) {
		long len = pages * PAGE, grown = 2 * pages;
		// In place: the room after the block is free.
		long a = mmap_(0, 2 * len, RW, ANON);
		CHECK(is_addr(a));
		CHECK_EQ(munmap_(a + len, len), 0);
		fill_marks(a, pages);
		CHECK_EQ(sc(__NR_mremap, a, len, 2 * len, 0, 0), a);
		CHECK_EQ(pages_marked(a, pages, grown), grown);
		CHECK_EQ(munmap_(a, 2 * len), 0);

		// Moved: the block does not reach its area's end.
		a = mmap_(0, len + PAGE, RW, ANON);
		fill_marks(a, pages);
		long b = sc(__NR_mremap, a, len, 2 * len, MREMAP_MAYMOVE, 0);
		CHECK(is_addr(b) && b != a);
		CHECK_EQ(pages_marked(b, pages, grown), grown);
		CHECK(killed_by(run_child(touch_read, (void *)a), 11));
		CHECK_EQ(munmap_(a + len, PAGE), 0);

		// Moved back to a fixed place 1 MB and 3 pages past a 4 MB boundary.
		long room = mmap_(0, 2 * len + (8L << 20), PROT_NONE, ANON);
		CHECK_EQ(munmap_(room, 2 * len + (8L << 20)), 0);
		long c = ((room + (4L << 20) - 1) & ~((4L << 20) - 1)) + (1L << 20) + 3 * PAGE;
		CHECK_EQ(sc(__NR_mremap, b, 2 * len, 2 * len, MREMAP_MAYMOVE | MREMAP_FIXED, c), c);
		CHECK_EQ(pages_marked(c, pages, grown), grown);
		CHECK_EQ(munmap_(c, 2 * len), 0);
	}
}

static void test_madvise_mincore(void)
{
	group("madvise");
	long a = mmap_(0, 4 * PAGE, RW, ANON);
	*(int *)a = 1;
	*(int *)(a + 2 * PAGE) = 2;
	unsigned char vec[4] = {9, 9, 9, 9};
	CHECK_EQ(sc(__NR_mincore, a, 4 * PAGE, (long)vec), 0);
	CHECK(vec[0] == 1 && vec[1] == 0 && vec[2] == 1 && vec[3] == 0);
	// Discarded pages come back zero-filled.
	CHECK_EQ(sc(__NR_madvise, a, PAGE, MADV_DONTNEED), 0);
	CHECK_EQ(sc(__NR_mincore, a, 4 * PAGE, (long)vec), 0);
	CHECK_EQ(vec[0], 0);
	CHECK_EQ(*(int *)a, 0);
	CHECK_EQ(*(int *)(a + 2 * PAGE), 2);
	CHECK_EQ(sc(__NR_madvise, a, 4 * PAGE, MADV_SEQUENTIAL), 0);
	CHECK_EQ(sc(__NR_madvise, a, 4 * PAGE, MADV_NORMAL), 0);
	CHECK_EQ(sc(__NR_madvise, a, PAGE, MADV_WILLNEED), -EBADF);
	CHECK_EQ(sc(__NR_madvise, a, PAGE, 5), -EINVAL);
	CHECK_EQ(sc(__NR_madvise, a, PAGE, 12), -EINVAL);
	CHECK_EQ(sc(__NR_madvise, a + 1, PAGE, MADV_NORMAL), -EINVAL);
	// A hole: advice applied to the mapped parts, -ENOMEM at the end.
	munmap_(a + PAGE, PAGE);
	CHECK_EQ(sc(__NR_madvise, a, 4 * PAGE, MADV_DONTNEED), -ENOMEM);
	CHECK_EQ(*(int *)(a + 2 * PAGE), 0);

	group("mincore");
	CHECK_EQ(sc(__NR_mincore, a + 1, PAGE, (long)vec), -EINVAL);
	CHECK_EQ(sc(__NR_mincore, a, 4 * PAGE, (long)vec), -ENOMEM);
	CHECK_EQ(sc(__NR_mincore, 0xbffff000L, 2 * PAGE, (long)vec), -ENOMEM);
	CHECK_EQ(sc(__NR_mincore, a, PAGE, 0), -EFAULT);
	munmap_(a, 4 * PAGE);

	group("msync");
	long m = mmap_(0, 2 * PAGE, RW, ANON);
	CHECK_EQ(sc(__NR_msync, m, 2 * PAGE, MS_ASYNC), 0);
	CHECK_EQ(sc(__NR_msync, m, 2 * PAGE, MS_ASYNC | MS_SYNC), -EINVAL);
	CHECK_EQ(sc(__NR_msync, m + 1, PAGE, MS_SYNC), -EINVAL);
	CHECK_EQ(sc(__NR_msync, 0x30000000L, PAGE, MS_SYNC), -ENOMEM);
	munmap_(m, 2 * PAGE);
}

// Without CAP_IPC_LOCK the 32 KB limit of locked memory holds.
static int mlock_limits(void *)
{
	if (drop_capability(14))
		return 10;
	long big = mmap_(0, 16 * PAGE, RW, ANON);
	if (sc(__NR_mlock, big, 4 * PAGE) != 0)
		return 1;
	if (sc(__NR_mlock, big, 16 * PAGE) != -ENOMEM)
		return 2;
	if (sc(__NR_mlockall, MCL_FUTURE) != 0)
		return 3;
	// Later mappings are locked, and held to the limit too.
	if (mmap_(0, 16 * PAGE, RW, ANON) != -EAGAIN)
		return 4;
	if (sc(__NR_munlockall) != 0 || !is_addr(mmap_(0, 16 * PAGE, RW, ANON)))
		return 5;
	return 0;
}

static void test_mlock(void)
{
	group("mlock");
	long a = mmap_(0, 4 * PAGE, RW, ANON);
	unsigned char vec[4];
	// Locked pages are brought in at once.
	CHECK_EQ(sc(__NR_mlock, a + 10, 2 * PAGE), 0);
	CHECK_EQ(sc(__NR_mincore, a, 4 * PAGE, (long)vec), 0);
	CHECK(vec[0] == 1 && vec[1] == 1 && vec[2] == 1 && vec[3] == 0);
	CHECK_EQ(sc(__NR_madvise, a, PAGE, MADV_DONTNEED), -EINVAL);
	CHECK_EQ(sc(__NR_munlock, a, 4 * PAGE), 0);
	CHECK_EQ(sc(__NR_mlock, 0x30000000L, PAGE), -ENOMEM);
	CHECK_EQ(sc(__NR_mlockall, 0), -EINVAL);
	CHECK_EQ(sc(__NR_mlockall, 4), -EINVAL);
	CHECK_EQ(run_child(mlock_limits, nullptr), 0);
	munmap_(a, 4 * PAGE);
}

static void test_brk(void)
{
	group("brk");
	long start = sc(__NR_brk, 0);
	CHECK(start > 0);
	CHECK_EQ(sc(__NR_brk, start + 3 * PAGE + 5), start + 3 * PAGE + 5);
	*(int *)(start + 3 * PAGE) = 3;
	CHECK_EQ(sc(__NR_brk, start + PAGE), start + PAGE);
	CHECK(killed_by(run_child(touch_read, (void *)(start + 2 * PAGE + 16)), 11));
	CHECK_EQ(sc(__NR_brk, 0x1000), start + PAGE); // below the code: unchanged
	// Growing into the page just below another mapping is refused.
	long block = mmap_(((start + 16 * PAGE) & ~(PAGE - 1)), PAGE, RW, ANON | MAP_FIXED);
	CHECK_EQ(sc(__NR_brk, block - 1), start + PAGE);
	CHECK_EQ(sc(__NR_brk, block - PAGE), block - PAGE);
	CHECK_EQ(sc(__NR_brk, start), start);
	munmap_(block, PAGE);
}

// Moves the stack pointer down by distance and writes there, the way a
// large local array would, without touching the pages in between; then
// writes delta below that new stack pointer.
static int store_below(unsigned long distance, unsigned long delta)
{
	__asm__ __volatile__("movl %%esp, %%ecx\n\t"
			     "subl %0, %%esp\n\t"
			     "movl %%esp, %%edx\n\t"
			     "subl %1, %%edx\n\t"
			     "movl $1, (%%edx)\n\t"
			     "movl %%ecx, %%esp"
			     :
			     : "r"(distance), "r"(delta)
			     : "ecx", "edx", "memory");
	return 0;
}

static int grow_by(void *distance) { return store_below((unsigned long)distance, 0); }
// Well below the area exec set up (which reaches some pages below the
// first stack pointer), so that only growth can make the store land.
static int store_under_sp(void *delta) { return store_below(1024 * 1024, (unsigned long)delta); }

static int grow_stack(void *depth)
{
	// Touch each page down to depth bytes below: the stack follows.
	volatile char buf[4096];
	long left = (long)depth;
	buf[0] = 1;
	if (left > 4096)
		return grow_stack((void *)(left - 4096)) + buf[0] - 1;
	return buf[0] - 1;
}

static void test_stack(void)
{
	group("stack");
	CHECK_EQ(run_child(grow_stack, (void *)(200 * 1024L)), 0);
	CHECK_EQ(run_child(grow_by, (void *)(6 * 1024 * 1024L)), 0);
	// 64 KB and 128 bytes below the stack pointer is as far as a push can
	// reach: the stack grows there, and not further.
	CHECK_EQ(run_child(store_under_sp, (void *)(65536L + 128 - 4)), 0);
	CHECK(killed_by(run_child(store_under_sp, (void *)(65536L + 128 + 4096)), 11));
	// Beyond the 8 MB stack limit.
	CHECK(killed_by(run_child(grow_by, (void *)(9 * 1024 * 1024L)), 11));
}

// Counters in a shared anonymous area kept by forked children that unmap
// the area's other pages around them, as a load generator's workers do,
// two workers at once. A child's unmapping is its own: what it stored
// before unmapping stays in the shared pages, the parent keeps every page,
// and the counters add up. A child that unmaps its counter's page and then
// counts dies at the store there, so the flag on the next page stays as
// the child left it: that is the worker's own doing, not a lost update.
constexpr long SHARED_PAGES = 12, COUNTER_PAGE = 5, UPDATES = 2000;
struct straddle {
	volatile unsigned long long *counter; // the last 8 bytes of COUNTER_PAGE
	volatile unsigned char *ready;	      // the first byte of the next page
};
static straddle straddle_at(long a)
{
	return {(volatile unsigned long long *)(a + (COUNTER_PAGE + 1) * PAGE - 8),
		(volatile unsigned char *)(a + (COUNTER_PAGE + 1) * PAGE)};
}
static void count_once(straddle s)
{
	*s.ready = 0;
	*s.counter = *s.counter + 1;
	*s.ready = 1;
}
static bool keeps_counter(long page) { return page == COUNTER_PAGE || page == COUNTER_PAGE + 1; }
static bool mapped(long addr)
{
	unsigned char vec;
	return sc(__NR_mincore, addr, PAGE, (long)&vec) == 0;
}

// The child: marks and unmaps each page but the counter's two, counting
// once per unmapping, then counts on; 1 when a page stays in its view.
static int unmap_around(void *area)
{
	long a = (long)area;
	straddle s = straddle_at(a);
	for (long p = 0; p < SHARED_PAGES; p++) {
		if (keeps_counter(p))
			continue;
		*(volatile long *)(a + p * PAGE + 64) = 0x1000 + p;
		if (munmap_(a + p * PAGE, PAGE) != 0 || mapped(a + p * PAGE))
			return 1;
		count_once(s);
	}
	for (long i = SHARED_PAGES - 2; i < UPDATES; i++)
		count_once(s);
	return 0;
}
// Unmaps the counter's page, then counts: the store to the counter faults.
static int unmap_own_counter(void *area)
{
	long a = (long)area;
	munmap_(a + COUNTER_PAGE * PAGE, PAGE);
	count_once(straddle_at(a));
	return 0;
}

// A worker: its child does the unmapping; 0 when the parent's view of the
// area holds what the child stored and counted.
static int shared_worker(void *area)
{
	long a = (long)area;
	straddle s = straddle_at(a);
	*s.ready = 1;
	int bad = 0;
	if (run_child(unmap_around, area) != 0)
		bad |= 1;
	for (long p = 0; p < SHARED_PAGES; p++)
		if (!keeps_counter(p) && *(volatile long *)(a + p * PAGE + 64) != 0x1000 + p)
			bad |= 2;
	if (*s.counter != UPDATES || *s.ready != 1)
		bad |= 4;
	return bad;
}

static void test_shared_counters(void)
{
	group("shared counters under unmapping children");
	const long SHARED = MAP_SHARED | MAP_ANONYMOUS;
	long area[2];
	for (long &a : area) {
		a = mmap_(0, SHARED_PAGES * PAGE, RW, SHARED);
		CHECK(is_addr(a));
	}
	long pid[2];
	for (int w = 0; w < 2; w++)
		pid[w] = spawn_child(shared_worker, (void *)area[w]);
	for (int w = 0; w < 2; w++) {
		CHECK_EQ(child_exit_code(pid[w]), 0);
		CHECK_EQ(*straddle_at(area[w]).counter, (unsigned long long)UPDATES);
		CHECK(mapped(area[w]) && mapped(area[w] + (SHARED_PAGES - 1) * PAGE));
	}

	// The child that unmaps its own counter dies at the counter's store,
	// after clearing the flag, and the counter is untouched.
	straddle s = straddle_at(area[0]);
	CHECK(killed_by(run_child(unmap_own_counter, (void *)area[0]), 11));
	CHECK_EQ(*s.ready, 0);
	CHECK_EQ(*s.counter, (unsigned long long)UPDATES);
	for (long a : area)
		munmap_(a, SHARED_PAGES * PAGE);
}

int test_main(int argc, char **argv)
{
	test_mmap();
	test_mprotect();
	test_mremap();
	test_mremap_sizes();
	test_madvise_mincore();
	test_mlock();
	test_brk();
	test_stack();
	test_shared_counters();
	return 0;
}
