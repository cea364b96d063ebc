// tmpfs pages on swap, with the swap area argv[1] switched on and a tmpfs
// mounted at argv[2]: a file half as large again as memory is written,
// which only fits if its pages go out to swap, and is read back through
// read() and through a shared mapping; truncating it and punching a hole
// give the slots back; swapoff brings every page that is still out home,
// and the file compares after each step. A System V segment locked with
// SHM_LOCK stays in memory through it all, while an unlocked one goes out.
#include "runtime/ulib.h"
#include <kavix/ipc.h>
#include <kavix/shm.h>
#include <kavix/mman.h>

namespace {

constexpr unsigned long PAGE = 4096;
constexpr long O_RDWR = 2, O_CREAT = 0100;
constexpr u32 SEED = 0x7e5f0001;

long meminfo_kb(const char *key)
{
	static char buf[4096];
	return uslurp("/proc/meminfo", buf, sizeof(buf)) < 0 ? -1 : unumber_after(buf, key);
}

// Swap in use over all areas, once reclaim has stopped moving it.
long swap_used_kb(void)
{
	long used = -1;
	for (int tries = 0; tries < 50; tries++) {
		const long now = meminfo_kb("SwapTotal:") - meminfo_kb("SwapFree:");
		if (now == used)
			break;
		used = now;
		usleep_ms(20);
	}
	return used;
}

// The area's line in /proc/swaps exists.
bool area_listed(const char *dev)
{
	static char buf[2048];
	if (uslurp("/proc/swaps", buf, sizeof(buf)) < 0)
		return false;
	return ucontains(buf, dev);
}

inline u32 pattern(unsigned long page, unsigned long word)
{
	return (u32)(page * 2654435761u) ^ (u32)(word * 40503u) ^ SEED;
}

void fill_page(u32 *buf, unsigned long page)
{
	for (unsigned long w = 0; w < PAGE / 4; w++)
		buf[w] = pattern(page, w);
}

// How many of the page's words differ from its pattern (or from zero for
// a page in a hole).
unsigned long page_errors(const u32 *buf, unsigned long page, bool hole)
{
	unsigned long bad = 0;
	for (unsigned long w = 0; w < PAGE / 4; w++)
		bad += buf[w] != (hole ? 0 : pattern(page, w));
	return bad;
}

long pwrite(long fd, const void *buf, long n, unsigned long long off)
{
	return sc(__NR_pwrite64, fd, (long)buf, n, (long)(u32)off, (long)(u32)(off >> 32));
}
long pread(long fd, void *buf, long n, unsigned long long off)
{
	return sc(__NR_pread64, fd, (long)buf, n, (long)(u32)off, (long)(u32)(off >> 32));
}
long ftruncate(long fd, unsigned long long len)
{
	return sc(__NR_ftruncate64, fd, (long)(u32)len, (long)(u32)(len >> 32));
}

// Pages of [0, pages) read through read() that do not compare; pages in
// [hole_from, hole_to) must read as zeros.
long bad_by_read(long fd, unsigned long pages, unsigned long hole_from = 0, unsigned long hole_to = 0)
{
	static u32 buf[PAGE / 4];
	long bad = 0;
	for (unsigned long i = 0; i < pages; i++) {
		const bool hole = i >= hole_from && i < hole_to;
		if (pread(fd, buf, PAGE, (unsigned long long)i * PAGE) != (long)PAGE || page_errors(buf, i, hole)) {
			if (bad < 3)
				uprintf("  page %lu differs (read)\n", i);
			bad++;
		}
	}
	return bad;
}

long ipc(long call, long first, long second = 0, long third = 0, const void *ptr = nullptr)
{
	return sc(__NR_ipc, call, first, second, third, (long)ptr);
}
long shmat(long id)
{
	unsigned long raddr = 0;
	const long err = ipc(SHMAT, id, 0, (long)&raddr, nullptr);
	return err ? err : (long)raddr;
}

// A filled segment of `pages`, detached so that reclaim may take its pages.
long make_segment(unsigned long pages, bool locked)
{
	const long id = ipc(SHMGET, IPC_PRIVATE, (long)(pages * PAGE), 0600);
	CHECK(id >= 0);
	if (locked)
		CHECK_EQ(ipc(SHMCTL, id, SHM_LOCK), 0);
	const long a = shmat(id);
	CHECK(is_addr(a));
	if (is_addr(a)) {
		for (unsigned long i = 0; i < pages; i++)
			fill_page((u32 *)(a + (long)(i * PAGE)), i);
		CHECK_EQ(ipc(SHMDT, 0, 0, 0, (const void *)a), 0);
	}
	return id;
}

// Pages of the segment in memory, after comparing them all (-1 for a
// page that differs).
long segment_resident(long id, unsigned long pages)
{
	static unsigned char vec[1024];
	const long a = shmat(id);
	if (!is_addr(a) || pages > sizeof(vec))
		return -1;
	long resident = 0;
	CHECK_EQ(sc(__NR_mincore, a, (long)(pages * PAGE), (long)vec), 0);
	for (unsigned long i = 0; i < pages; i++)
		resident += vec[i] & 1;
	for (unsigned long i = 0; i < pages; i++)
		if (page_errors((const u32 *)(a + (long)(i * PAGE)), i, false))
			resident = -1;
	CHECK_EQ(ipc(SHMDT, 0, 0, 0, (const void *)a), 0);
	return resident;
}

} // namespace

int test_main(int argc, char **argv)
{
	CHECK_EQ(argc, 3);
	if (argc != 3)
		return 1;
	const char *dev = argv[1];
	static char path[128];
	umemcpy(path, argv[2], ustrlen(argv[2]));
	umemcpy(path + ustrlen(argv[2]), "/big", 5);

	const long mem_kb = meminfo_kb("MemTotal:"), swap_total = meminfo_kb("SwapTotal:");
	const unsigned long pages = (unsigned long)mem_kb * 3 / 2 / 4;
	uprintf("shmem swap: %ld kB memory, %ld kB swap, a file of %lu pages\n", mem_kb, swap_total, pages);
	CHECK(swap_total > mem_kb);
	CHECK_EQ(swap_used_kb(), 0);

	// Both segments are older than every page of the file.
	constexpr unsigned long SEG = 1024;
	const long locked = make_segment(SEG, true), unlocked = make_segment(SEG, false);

	group("larger than memory");
	const long fd = sc(__NR_open, (long)path, O_RDWR | O_CREAT, 0600);
	CHECK(fd >= 0);
	if (fd < 0)
		return 1;
	static u32 buf[PAGE / 4];
	long written = 0;
	for (unsigned long i = 0; i < pages; i++) {
		fill_page(buf, i);
		written += pwrite(fd, buf, PAGE, (unsigned long long)i * PAGE) == (long)PAGE;
	}
	CHECK_EQ(written, (long)pages);
	// More than memory holds went out.
	const long used_full = swap_used_kb();
	uprintf("shmem swap: written, swap used %ld kB\n", used_full);
	CHECK(used_full >= (long)(pages * 4) - mem_kb);
	CHECK(used_full <= (long)(pages * 4));
	CHECK_EQ(bad_by_read(fd, pages), 0);

	// Faults of a shared mapping bring pages in as well.
	const long a = sc(__NR_mmap2, 0, (long)(pages * PAGE), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(is_addr(a));
	if (!is_addr(a))
		return 1;
	long bad_mapped = 0;
	for (unsigned long i = 0; i < pages; i++)
		bad_mapped += page_errors((const u32 *)(a + (long)(i * PAGE)), i, false) != 0;
	CHECK_EQ(bad_mapped, 0);

	group("locked segment");
	const long locked_in = segment_resident(locked, SEG), unlocked_in = segment_resident(unlocked, SEG);
	uprintf("shmem swap: locked segment %ld of %lu pages resident, unlocked %ld\n", locked_in, SEG, unlocked_in);
	CHECK_EQ(locked_in, (long)SEG);
	CHECK(unlocked_in >= 0 && unlocked_in < (long)SEG / 2);
	CHECK_EQ(ipc(SHMCTL, unlocked, IPC_RMID), 0);

	group("truncate and punch");
	// The oldest pages are on swap: keep 16 MB of them.
	const unsigned long keep = 4096, hole_from = 1024, hole_to = 2048;
	CHECK(keep < pages / 3);
	CHECK_EQ(sc(__NR_munmap, a + (long)(keep * PAGE), (long)((pages - keep) * PAGE)), 0);
	const long used_untruncated = swap_used_kb();
	CHECK(used_untruncated > (long)(keep * 4) + 1024);
	CHECK_EQ(ftruncate(fd, (unsigned long long)keep * PAGE), 0);
	const long used_kept = swap_used_kb();
	uprintf("shmem swap: truncated to %lu pages, swap used %ld kB\n", keep, used_kept);
	CHECK(used_kept > 0);
	// Pages still being written keep their slot until reclaim frees them.
	CHECK(used_kept <= (long)(keep * 4) + 1024);
	CHECK_EQ(sc(__NR_madvise, a + (long)(hole_from * PAGE), (long)((hole_to - hole_from) * PAGE), MADV_REMOVE), 0);
	const long used_punched = swap_used_kb();
	uprintf("shmem swap: hole punched, swap used %ld kB\n", used_punched);
	CHECK(used_punched < used_kept);
	CHECK(used_punched <= (long)((keep - (hole_to - hole_from)) * 4) + 1024);
	CHECK_EQ(sc(__NR_munmap, a, (long)(keep * PAGE)), 0);
	CHECK_EQ(bad_by_read(fd, keep, hole_from, hole_to), 0);

	group("swapoff");
	// Push the kept pages out again with an anonymous mapping as large as
	// memory, then let it go.
	const unsigned long push = (unsigned long)mem_kb / 4;
	const long b = sc(__NR_mmap2, 0, (long)(push * PAGE), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(is_addr(b));
	if (is_addr(b)) {
		for (unsigned long i = 0; i < push; i++)
			*(volatile u32 *)(b + (long)(i * PAGE)) = (u32)i;
		CHECK_EQ(sc(__NR_munmap, b, (long)(push * PAGE)), 0);
	}
	const long used_before_off = swap_used_kb();
	uprintf("shmem swap: before swapoff, swap used %ld kB\n", used_before_off);
	CHECK(used_before_off > (long)(keep - (hole_to - hole_from)) * 4 / 2);
	CHECK_EQ(sc(__NR_swapoff, (long)dev), 0);
	CHECK(!area_listed(dev));
	CHECK_EQ(meminfo_kb("SwapTotal:"), 0);
	CHECK_EQ(meminfo_kb("SwapCached:"), 0);
	CHECK_EQ(bad_by_read(fd, keep, hole_from, hole_to), 0);
	stat64_rec st;
	CHECK_EQ(sc(__NR_fstat64, fd, (long)&st), 0);
	CHECK_EQ(st.st_size, (long long)(keep * PAGE));
	CHECK_EQ(sc(__NR_close, fd), 0);
	CHECK_EQ(sc(__NR_unlink, (long)path), 0);
	CHECK_EQ(ipc(SHMCTL, locked, IPC_RMID), 0);
	return 0;
}
