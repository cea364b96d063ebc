// Paging to the swap areas the boot script switched on, the first to fill
// being argv[1]: a mapping half as large again as memory is filled and read
// back page by page, which only works if pages go out to swap and come back
// intact; the slots show in /proc/swaps, /proc/meminfo and the owner's
// beancounter; a fork shares the swapped pages and its writes stay its own;
// then swapoff of argv[1], stopped once by a signal, pulls its pages back.
#include "runtime/ulib.h"
#include <kavix/mman.h>

namespace {

constexpr unsigned long PAGE = 4096;

// The kB figure of a /proc/meminfo line ("Name:"), -1 when absent.
long meminfo_kb(const char *key)
{
	static char buf[4096];
	return uslurp("/proc/meminfo", buf, sizeof(buf)) < 0 ? -1 : unumber_after(buf, key);
}

// A column (kB: 2 size, 3 used) of the area's line in /proc/swaps, -1
// when the area is not listed; with no area named, the sum over all.
long swaps_kb(const char *dev, int column)
{
	static char buf[2048];
	if (uslurp("/proc/swaps", buf, sizeof(buf)) < 0)
		return -1;
	const unsigned long n = dev ? ustrlen(dev) : 0;
	long sum = dev ? -1 : 0;
	char *p = buf;
	while (*p && *p != '\n') // the heading
		p++;
	while (*p == '\n')
		p++;
	while (*p) {
		if (!dev || (!umemcmp(p, dev, n) && p[n] == ' ')) {
			char *q = p;
			// Name, type, size, used.
			for (int field = 0; field < column; field++) {
				while (*q && *q != ' ' && *q != '\t')
					q++;
				while (*q == ' ' || *q == '\t')
					q++;
			}
			long v = 0;
			while (*q >= '0' && *q <= '9')
				v = v * 10 + (*q++ - '0');
			if (dev)
				return v;
			sum += v;
		}
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	return sum;
}
long swaps_used_kb(const char *dev) { return swaps_kb(dev, 3); }

// The held column of the first row of a resource (" name ") in
// /proc/user_beancounters.
long bc_held(const char *key)
{
	static char buf[16384];
	return uslurp("/proc/user_beancounters", buf, sizeof(buf)) < 0 ? -1 : unumber_after(buf, key);
}

inline u32 pattern(unsigned long page, unsigned long word, u32 seed)
{
	return (u32)(page * 2654435761u) ^ (u32)(word * 40503u) ^ seed;
}

void fill(u32 *base, unsigned long first, unsigned long pages, u32 seed)
{
	for (unsigned long i = first; i < first + pages; i++)
		for (unsigned long w = 0; w < PAGE / 4; w++)
			base[i * (PAGE / 4) + w] = pattern(i, w, seed);
}

// Pages from first on whose contents differ from the seed's pattern.
long bad_pages(const u32 *base, unsigned long first, unsigned long pages, u32 seed, unsigned long stride = 1)
{
	long bad = 0;
	for (unsigned long i = first; i < first + pages; i += stride)
		for (unsigned long w = 0; w < PAGE / 4; w++)
			if (base[i * (PAGE / 4) + w] != pattern(i, w, seed)) {
				if (bad < 3)
					uprintf("  page %lu word %lu: %x\n", i, w, base[i * (PAGE / 4) + w]);
				bad++;
				break;
			}
	return bad;
}

volatile int alarms;
void on_alarm(int) { alarms = alarms + 1; }

void interval_timer(long usec)
{
	struct {
		long isec, iusec, sec, usec;
	} it = {0, usec, 0, usec};
	sc(__NR_setitimer, 0 /* ITIMER_REAL */, (long)&it, 0);
}

constexpr u32 SEED = 0x5eed0001, CHILD_SEED = 0xc41d0002;

} // namespace

int test_main(int argc, char **argv)
{
	CHECK_EQ(argc, 2);
	if (argc != 2)
		return 1;
	const char *dev = argv[1];
	bench_start("swap", 1, argv);
	const long mem_kb = meminfo_kb("MemTotal:"), swap_total = meminfo_kb("SwapTotal:");
	const unsigned long pages = (unsigned long)mem_kb * 3 / 2 / 4;
	uprintf("swap: %ld kB memory, %ld kB swap, %lu pages to touch\n", mem_kb, swap_total, pages);
	const long dev_kb = swaps_kb(dev, 2);
	CHECK(swap_total > mem_kb / 2);
	CHECK_EQ(meminfo_kb("SwapFree:"), swap_total);
	CHECK_EQ(swaps_used_kb(nullptr), 0);

	group("larger than memory");
	long a = sc(__NR_mmap2, 0, (long)(pages * PAGE), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(is_addr(a));
	if (!is_addr(a))
		return 1;
	u32 *base = (u32 *)a;
	fill(base, 0, pages, SEED);
	// Reclaim may still be at work: the two files agree once SwapFree
	// stays put across the reading of /proc/swaps.
	long free_after_fill, used_all;
	for (int tries = 0;; tries++) {
		free_after_fill = meminfo_kb("SwapFree:");
		used_all = swaps_used_kb(nullptr);
		if (meminfo_kb("SwapFree:") == free_after_fill || tries == 100)
			break;
	}
	const long used = swaps_used_kb(dev);
	uprintf("swap: after filling, SwapFree %ld kB, area used %ld kB\n", free_after_fill, used);
	CHECK(free_after_fill < swap_total);
	CHECK(used > 0);
	CHECK_EQ(swap_total - free_after_fill, used_all);
	// oomguarpages holds physpages plus the owner's swapped pages.
	const long charged = bc_held(" oomguarpages ") - bc_held(" physpages ");
	uprintf("swap: beancounter swap pages %ld\n", charged);
	CHECK(charged > 0 && charged <= swaps_used_kb(nullptr) / 4);
	CHECK_EQ(bad_pages(base, 0, pages, SEED), 0);
	// mincore: the pages out on swap are not resident, and no more can be
	// resident than memory holds.
	static unsigned char vec[64 * 1024];
	if (pages <= sizeof(vec)) {
		CHECK_EQ(sc(__NR_mincore, a, (long)(pages * PAGE), (long)vec), 0);
		unsigned long resident = 0;
		for (unsigned long i = 0; i < pages; i++)
			resident += vec[i] & 1;
		uprintf("swap: %lu of %lu pages resident\n", resident, pages);
		CHECK(resident < (unsigned long)mem_kb / 4);
	}

	group("fork");
	// The child reads every page, some of them through the swap entries
	// it shares with its parent, and rewrites every eighth page.
	long pid = ufork();
	if (!pid) {
		long bad = bad_pages(base, 0, pages, SEED);
		for (unsigned long i = 0; i < pages; i += 8)
			fill(base, i, 1, CHILD_SEED);
		bad += bad_pages(base, 0, pages, CHILD_SEED, 8);
		uexit(bad ? 1 : 0);
	}
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(bad_pages(base, 0, pages, SEED), 0);

	group("swapoff");
	// Keep 16 MB, which fits, with as much of it out on swap as the run
	// left: which pages reclaim took depends on its timing, and a kept
	// range mostly resident is pulled back before any signal comes.
	const unsigned long keep = 4096;
	CHECK(keep < pages / 3);
	unsigned long first = 0;
	if (pages <= sizeof(vec)) {
		CHECK_EQ(sc(__NR_mincore, a, (long)(pages * PAGE), (long)vec), 0);
		unsigned long fewest = ~0UL;
		for (unsigned long start = 0; start + keep <= pages; start += 256) {
			unsigned long resident = 0;
			for (unsigned long i = start; i < start + keep; i++)
				resident += vec[i] & 1;
			if (resident < fewest) {
				fewest = resident;
				first = start;
			}
		}
	}
	const long used_before_unmap = swaps_used_kb(nullptr);
	if (first)
		CHECK_EQ(sc(__NR_munmap, a, (long)(first * PAGE)), 0);
	CHECK_EQ(sc(__NR_munmap, a + (long)((first + keep) * PAGE), (long)((pages - first - keep) * PAGE)), 0);
	const long used_kept = swaps_used_kb(dev);
	uprintf("swap: %lu pages kept from page %lu, area used %ld kB\n", keep, first, used_kept);
	CHECK(used_kept > 0);
	// Unmapping gave the slots of the pages it took back.
	CHECK(swaps_used_kb(nullptr) < used_before_unmap);
	CHECK(swaps_used_kb(nullptr) <= (long)keep * 4);

	// A signal ends the pull-back and leaves the area on, pages intact.
	struct uaction act = {(unsigned long)on_alarm, 0, 0, {0, 0}}, dfl = {0, 0, 0, {0, 0}};
	CHECK_EQ(sc(__NR_rt_sigaction, 14, (long)&act, 0, 8), 0);
	interval_timer(1000);
	CHECK_EQ(sc(__NR_swapoff, (long)dev), -EINTR);
	interval_timer(0);
	sc(__NR_rt_sigaction, 14, (long)&dfl, 0, 8);
	CHECK(alarms > 0);
	const long used_interrupted = swaps_used_kb(dev);
	CHECK(used_interrupted > 0);
	CHECK_EQ(meminfo_kb("SwapTotal:"), swap_total);

	// The pull-back's cost per page, for make bench (in guest
	// instructions under its instruction counting).
	const unsigned long long t0 = urdtsc();
	CHECK_EQ(sc(__NR_swapoff, (long)dev), 0);
	const unsigned long long t1 = urdtsc();
	if (used_interrupted > 0)
		bench_report("swapoff of 16 MB, per page", (unsigned long)used_interrupted / 4, t1 - t0);
	CHECK_EQ(swaps_used_kb(dev), -1);
	CHECK_EQ(meminfo_kb("SwapTotal:"), swap_total - dev_kb);
	if (swap_total == dev_kb) {
		// The last area: nothing is left in the swap cache or charged.
		CHECK_EQ(meminfo_kb("SwapCached:"), 0);
		CHECK_EQ(bc_held(" oomguarpages "), bc_held(" physpages "));
	}
	CHECK_EQ(bad_pages(base, first, keep, SEED), 0);
	CHECK_EQ(sc(__NR_munmap, a + (long)(first * PAGE), (long)(keep * PAGE)), 0);
	return 0;
}
