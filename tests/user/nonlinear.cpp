// Nonlinear file mappings from user mode: remap_file_pages over shared
// tmpfs and ramfs mappings, reads and writes through remapped
// pages checked against the file, the refusals, and the remapped layout
// kept by discarding, fork, mprotect, mremap, mincore and truncation. The
// kernel runs the program three times and compares its free pages and
// charges around the last run.
#include "runtime/ulib.h"
#include <kavix/mman.h>

namespace {

constexpr long PAGE = 4096;
constexpr long O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0100;
constexpr long RW = PROT_READ | PROT_WRITE;
constexpr const char *MNT = "/nl";

long mmap_(long addr, long len, long prot, long flags, long fd = -1, long pgoff = 0)
{
	return sc(__NR_mmap2, addr, len, prot, flags, fd, pgoff);
}
long remap(long start, long size, long pgoff, long flags = 0, long prot = 0)
{
	return sc(__NR_remap_file_pages, start, size, prot, pgoff, flags);
}
long ftruncate(long fd, long len) { return sc(__NR_ftruncate64, fd, len, 0); }
char file_byte(long fd, long off)
{
	char c = 0;
	CHECK_EQ(sc(__NR_pread64, fd, (long)&c, 1, off, 0), 1);
	return c;
}
bool killed_by(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

// Page i of the file is filled with 'A' + i.
char fill(long i) { return (char)('A' + i); }

volatile char sink;
int touch_read(void *addr)
{
	sink = *(volatile char *)addr;
	return 0;
}
int touch_write(void *addr)
{
	*(volatile char *)addr = 1;
	return 0;
}

// The first byte of each page from m, in a child: the layout the parent
// expects is passed as a string, its mismatches are the exit code.
struct layout_arg {
	long m;
	const char *want;
};
int child_sees(void *arg)
{
	const layout_arg *l = (const layout_arg *)arg;
	int bad = 0;
	for (int i = 0; l->want[i]; i++)
		bad += *(volatile char *)(l->m + i * PAGE) != l->want[i];
	return bad;
}
bool sees(long m, const char *want)
{
	bool ok = true;
	for (int i = 0; want[i]; i++) {
		char c = *(volatile char *)(m + i * PAGE);
		if (c != want[i]) {
			uprintf("  page %d reads %c, wants %c\n", i, c, want[i]);
			ok = false;
		}
	}
	return ok;
}

long make_file(const char *path, long pages, long written)
{
	long fd = sc(__NR_open, (long)path, O_RDWR | O_CREAT, 0644);
	CHECK(fd >= 0);
	CHECK_EQ(ftruncate(fd, pages * PAGE), 0);
	static char page[PAGE];
	for (long i = 0; i < written; i++) {
		umemset(page, fill(i), sizeof(page));
		CHECK_EQ(sc(__NR_pwrite64, fd, (long)page, PAGE, i * PAGE, 0), PAGE);
	}
	return fd;
}

// The refusals, each on a fresh state: the area stays as it was.
void test_refusals(long fd, long m)
{
	group("refusals");
	long priv = mmap_(0, 4 * PAGE, RW, MAP_PRIVATE, fd);
	long anon = mmap_(0, 4 * PAGE, RW, MAP_PRIVATE | MAP_ANONYMOUS);
	long ro = sc(__NR_open, (long)"/nl/f", O_RDONLY);
	long rshared = mmap_(0, 4 * PAGE, PROT_READ, MAP_SHARED, ro); // the file cannot be written: not shared
	long sanon = mmap_(0, 4 * PAGE, RW, MAP_SHARED | MAP_ANONYMOUS);
	CHECK(is_addr(priv) && is_addr(anon) && is_addr(rshared) && is_addr(sanon));
	struct row {
		const char *what;
		long start, size, pgoff, prot;
	} rows[] = {
		{"a protection", m, PAGE, 3, PROT_READ},
		{"a private mapping", priv, PAGE, 3, 0},
		{"private anonymous memory", anon, PAGE, 3, 0},
		{"shared anonymous memory", sanon, PAGE, 3, 0},
		{"a read-only file's shared mapping", rshared, PAGE, 3, 0},
		{"past the area's end", m + 7 * PAGE, 2 * PAGE, 3, 0},
		{"in no area", 0x30000000L, PAGE, 3, 0},
		{"an empty range", m, 100, 3, 0},
		{"a range that wraps", m, -PAGE, 3, 0},
		{"an end at the 29 bits of a file entry", m, PAGE, (1L << 29) - 1, 0},
		{"an offset past them", m, PAGE, 1L << 29, 0},
	};
	for (auto &r : rows) {
		long res = remap(r.start, r.size, r.pgoff, 0, r.prot);
		if (res != -EINVAL)
			uprintf("  %s\n", r.what);
		CHECK_EQ(res, -EINVAL);
	}
	sc(__NR_munmap, priv, 4 * PAGE);
	sc(__NR_munmap, anon, 4 * PAGE);
	sc(__NR_munmap, rshared, 4 * PAGE);
	sc(__NR_munmap, sanon, 4 * PAGE);
	sc(__NR_close, ro);
}

void test_nonlinear(void)
{
	CHECK_EQ(sc(__NR_mount, (long)"none", (long)MNT, (long)"tmpfs", 0, (long)"size=1m"), 0);
	// Sixteen pages long, the first eight written: 8 to 15 are holes.
	long fd = make_file("/nl/f", 16, 8);
	long m = mmap_(0, 8 * PAGE, RW, MAP_SHARED, fd);
	CHECK(is_addr(m));
	if (!is_addr(m))
		return;
	volatile char *p = (volatile char *)m;

	group("linear");
	// The offset the page has anyway: nothing to do, and the area stays
	// linear (a hole can still be punched, which no nonlinear area allows).
	CHECK_EQ(remap(m + 3 * PAGE, 2 * PAGE, 3), 0);
	CHECK(sees(m, "ABCDEFGH"));
	// A private copy of a page in the hole is its process's own: it stays.
	long priv = mmap_(0, 8 * PAGE, RW, MAP_PRIVATE, fd);
	CHECK(is_addr(priv));
	volatile char *q = (volatile char *)priv;
	if (is_addr(priv))
		q[7 * PAGE + 1] = 'q';
	CHECK_EQ(sc(__NR_madvise, m + 7 * PAGE, PAGE, MADV_REMOVE), 0);
	CHECK_EQ(file_byte(fd, 7 * PAGE), 0);
	if (is_addr(priv)) {
		CHECK_EQ(q[7 * PAGE + 1], 'q');
		CHECK_EQ(q[7 * PAGE], 'H');
		sc(__NR_munmap, priv, 8 * PAGE);
	}
	p[7 * PAGE] = 'H';

	test_refusals(fd, m);

	group("remap");
	CHECK_EQ(remap(m, PAGE, 5), 0);
	CHECK_EQ(remap(m + PAGE + 123, PAGE, 2), 0); // start rounds down
	CHECK_EQ(remap(m + 2 * PAGE, 2 * PAGE, 6), 0);
	CHECK(sees(m, "FCGHEFGH"));
	// Two pages of the area are the same file page now.
	p[10] = 'x';
	CHECK_EQ(p[5 * PAGE + 10], 'x');
	CHECK_EQ(file_byte(fd, 5 * PAGE + 10), 'x');
	p[PAGE + 20] = 'y';
	CHECK_EQ(file_byte(fd, 2 * PAGE + 20), 'y');
	CHECK_EQ(file_byte(fd, PAGE + 20), 'B');
	// The file's writes show through the remapped page.
	CHECK_EQ(sc(__NR_pwrite64, fd, (long)"z", 1, 6 * PAGE + 30, 0), 1);
	CHECK_EQ(p[2 * PAGE + 30], 'z');
	CHECK_EQ(sc(__NR_madvise, m, PAGE, MADV_REMOVE), -EINVAL);
	CHECK_EQ(sc(__NR_msync, m, 8 * PAGE, MS_SYNC), 0);
	// A nonlinear area takes more remaps, linear offsets included.
	CHECK_EQ(remap(m + 4 * PAGE, PAGE, 4), 0);
	CHECK_EQ(remap(m + 7 * PAGE, PAGE, 0), 0);
	CHECK(sees(m, "FCGHEFGA"));
	// The largest offset a file entry holds, far past the end of the file.
	CHECK_EQ(remap(m + 7 * PAGE, PAGE, (1L << 29) - 2), 0);
	CHECK(killed_by(run_child(touch_read, (void *)(m + 7 * PAGE)), 7));
	CHECK_EQ(remap(m + 7 * PAGE, PAGE, 0), 0);
	CHECK_EQ(p[7 * PAGE], 'A');

	group("futex");
	// A futex is named by the file page: a wake through one alias of the
	// page reaches a waiter on the other.
	volatile u32 *word = (volatile u32 *)(m + 64), *alias = (volatile u32 *)(m + 5 * PAGE + 64);
	*word = 0;
	long pid = ufork();
	if (pid == 0)
		uexit(ufutex_wait_until_set(word));
	CHECK_EQ(ufutex_wake_waiter(alias), 1);
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(p[64], 1);
	p[64] = 'F';
	for (int i = 65; i < 68; i++)
		p[i] = 'F';

	group("discard");
	// Discarded pages come back from the offsets they were remapped to:
	// the file entries stay.
	CHECK_EQ(sc(__NR_madvise, m, 8 * PAGE, MADV_DONTNEED), 0);
	unsigned char vec[8];
	// Without populating, a page remapped to a hole is not resident even
	// though its linear offset is; one remapped into the cache is.
	CHECK_EQ(remap(m + 6 * PAGE, PAGE, 12, MAP_NONBLOCK), 0);
	CHECK_EQ(remap(m + 3 * PAGE, PAGE, 1, MAP_NONBLOCK), 0);
	CHECK_EQ(sc(__NR_mincore, m, 8 * PAGE, (long)vec), 0);
	CHECK(vec[3] == 1 && vec[6] == 0);
	CHECK(sees(m, "FCGBEF"));
	CHECK_EQ(p[10], 'x');
	CHECK_EQ(p[6 * PAGE], 0);
	p[6 * PAGE + 1] = 'h';
	CHECK_EQ(file_byte(fd, 12 * PAGE + 1), 'h');
	CHECK_EQ(sc(__NR_mincore, m, 8 * PAGE, (long)vec), 0);
	CHECK_EQ(vec[6], 1);

	group("fork");
	// The child gets the entries: present ones and file entries alike.
	CHECK_EQ(sc(__NR_madvise, m, 4 * PAGE, MADV_DONTNEED), 0);
	layout_arg l = {m, "FCGBEF"};
	status = run_child(child_sees, &l);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	group("mprotect");
	CHECK_EQ(sc(__NR_madvise, m, 8 * PAGE, MADV_DONTNEED), 0);
	CHECK_EQ(sc(__NR_mprotect, m, 8 * PAGE, PROT_READ), 0);
	CHECK(sees(m, "FCGBEF"));
	CHECK(killed_by(run_child(touch_write, (void *)(m + PAGE)), 11));
	CHECK_EQ(sc(__NR_mprotect, m, 8 * PAGE, RW), 0);
	p[PAGE + 21] = 'w';
	CHECK_EQ(file_byte(fd, 2 * PAGE + 21), 'w');

	group("mremap");
	// Half the pages present, half file entries: all move.
	CHECK_EQ(sc(__NR_madvise, m, 3 * PAGE, MADV_DONTNEED), 0);
	long n = sc(__NR_mremap, m, 8 * PAGE, 8 * PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, 0x48000000L);
	CHECK_EQ(n, 0x48000000L);
	if (n == 0x48000000L)
		m = n;
	p = (volatile char *)m;
	CHECK(sees(m, "FCGBEF"));

	group("truncate");
	// Pages past the new end leave the area, remapped or not; a later
	// touch is a SIGBUS, while offsets below the end still read.
	CHECK_EQ(ftruncate(fd, 4 * PAGE), 0);
	const long gone[] = {0, 2, 4, 5, 6}; // offsets 5, 6, 4 and 5 (linear), 12
	for (long i : gone)
		CHECK(killed_by(run_child(touch_read, (void *)(m + i * PAGE)), 7));
	CHECK_EQ(p[PAGE], 'C');
	CHECK_EQ(p[3 * PAGE], 'B');
	CHECK_EQ(p[7 * PAGE], 'A');
	CHECK_EQ(p[PAGE + 20], 'y');
	CHECK_EQ(ftruncate(fd, 16 * PAGE), 0);
	CHECK_EQ(p[0], 0); // a hole again, at the remapped offset
	CHECK_EQ(sc(__NR_munmap, m, 8 * PAGE), 0);

	sc(__NR_close, fd);
	CHECK_EQ(sc(__NR_unlink, (long)"/nl/f"), 0);
	CHECK_EQ(sc(__NR_umount2, (long)MNT, 0), 0);
}

// The root file system keeps files in the page cache alone (ramfs): its
// shared mappings can be nonlinear too.
void test_ramfs(void)
{
	group("ramfs");
	long fd = make_file("/nlr", 4, 4);
	long m = mmap_(0, 4 * PAGE, RW, MAP_SHARED, fd);
	CHECK(is_addr(m));
	if (!is_addr(m))
		return;
	CHECK_EQ(remap(m, 2 * PAGE, 2), 0);
	CHECK(sees(m, "CDCD"));
	*(volatile char *)(m + 1) = 'r';
	CHECK_EQ(file_byte(fd, 2 * PAGE + 1), 'r');
	CHECK_EQ(ftruncate(fd, 2 * PAGE), 0);
	CHECK(killed_by(run_child(touch_read, (void *)m), 7));
	CHECK_EQ(sc(__NR_munmap, m, 4 * PAGE), 0);
	sc(__NR_close, fd);
	CHECK_EQ(sc(__NR_unlink, (long)"/nlr"), 0);
}

} // namespace

int test_main(int, char **)
{
	CHECK_EQ(sc(__NR_mkdir, (long)MNT, 0755), 0);
	test_nonlinear();
	test_ramfs();
	CHECK_EQ(sc(__NR_rmdir, (long)MNT), 0);
	return 0;
}
