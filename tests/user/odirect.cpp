// Direct I/O on a RAM disk from a process: data written with O_DIRECT
// reads back directly and through the page cache (both ways), transfers
// longer than one batch of pinned pages, several segments, the device's
// alignment, the end of the device, and a buffer that is not mapped. The
// smallest machine leaves about 1000 pages to a program, and each page of
// a transfer is held three times (two buffers and the disk's own copy):
// the transfers stay a fraction of that, and the disk is emptied at the
// end so the programs after this one get its pages back.
#include "runtime/ulib.h"

namespace {

constexpr long O_RDONLY = 0, O_RDWR = 2, O_DIRECT = 040000;
constexpr long S_IFBLK = 060000;
constexpr unsigned long BLKFLSBUF = 0x1261;
constexpr long PROT_READ = 1, PROT_WRITE = 2, MAP_PRIVATE = 2, MAP_ANONYMOUS = 0x20;
constexpr long PAGE = 4096;
constexpr long DISK = 16L << 20; // the default RAM-disk size
// More than one batch of 64 pinned pages, and several bios of at most
// 32 pages each, with partial last ones.
constexpr long BIG = 100 * PAGE;
constexpr const char *DEV = "/dev/odram5";

struct iovec_u {
	void *base;
	unsigned long len;
};

long pread(long fd, void *p, long n, long long off)
{
	return sc(__NR_pread64, fd, (long)p, n, (long)(off & 0xffffffff), (long)(off >> 32));
}
long pwrite(long fd, const void *p, long n, long long off)
{
	return sc(__NR_pwrite64, fd, (long)p, n, (long)(off & 0xffffffff), (long)(off >> 32));
}

char *map(long len)
{
	long a = sc(__NR_mmap2, 0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	return is_addr(a) ? (char *)a : nullptr;
}

void fill(char *p, long n, unsigned seed)
{
	for (long i = 0; i < n; i++) {
		seed = seed * 1103515245 + 12345;
		p[i] = (char)(seed >> 16);
	}
}

void test_round_trips(char *a, char *b)
{
	group("round trips");
	long d = sc(__NR_open, (long)DEV, O_RDWR | O_DIRECT, 0);
	long c = sc(__NR_open, (long)DEV, O_RDWR, 0);
	CHECK(d >= 0);
	CHECK(c >= 0);
	if (d < 0 || c < 0)
		uprintf("  opens: %ld %ld\n", d, c);
	// Direct write, then read back directly and through the cache, which
	// must not keep what it held before the write.
	fill(a, BIG, 1);
	CHECK_EQ(pread(c, b, PAGE, 8 * PAGE), PAGE);
	CHECK_EQ(pwrite(d, a, BIG, 8 * PAGE), BIG);
	umemset(b, 0, BIG);
	CHECK_EQ(pread(d, b, BIG, 8 * PAGE), BIG);
	CHECK_EQ(umemcmp(a, b, BIG), 0);
	umemset(b, 0, BIG);
	CHECK_EQ(pread(c, b, BIG, 8 * PAGE), BIG);
	CHECK_EQ(umemcmp(a, b, BIG), 0);
	// A buffered write not yet synced is what a direct read sees.
	fill(a, 2 * PAGE, 2);
	CHECK_EQ(pwrite(c, a, 2 * PAGE, 3 * PAGE), 2 * PAGE);
	umemset(b, 0, 2 * PAGE);
	CHECK_EQ(pread(d, b, 2 * PAGE, 3 * PAGE), 2 * PAGE);
	CHECK_EQ(umemcmp(a, b, 2 * PAGE), 0);
	// Several segments, one landing in the middle of a page of the other
	// buffer's.
	fill(a, 3 * PAGE, 3);
	CHECK_EQ(pwrite(d, a, 3 * PAGE, 100 * PAGE), 3 * PAGE);
	umemset(b, 0, 4 * PAGE);
	iovec_u v[2] = {{b + 2 * PAGE, PAGE}, {b, 2 * PAGE}};
	CHECK_EQ(sc(__NR_lseek, d, 100 * PAGE, 0), 100 * PAGE);
	CHECK_EQ(sc(__NR_readv, d, (long)v, 2), 3 * PAGE);
	CHECK_EQ(umemcmp(a, b + 2 * PAGE, PAGE), 0);
	CHECK_EQ(umemcmp(a + PAGE, b, 2 * PAGE), 0);
	CHECK_EQ(sc(__NR_lseek, d, 0, 1), 103 * PAGE);
	sc(__NR_close, d);
	sc(__NR_close, c);
}

void test_limits(char *a)
{
	group("alignment and ends");
	long d = sc(__NR_open, (long)DEV, O_RDWR | O_DIRECT, 0);
	CHECK(d >= 0);
	// The RAM disk's sectors are 4096 bytes: nothing finer goes direct.
	CHECK_EQ(pread(d, a, PAGE, 512), -EINVAL);
	CHECK_EQ(pread(d, a + 512, PAGE, 0), -EINVAL);
	CHECK_EQ(pread(d, a, 512, 0), -EINVAL);
	CHECK_EQ(pwrite(d, a, PAGE, 256), -EINVAL);
	// A read over the end stops there; at the end there is nothing.
	CHECK_EQ(pread(d, a, 4 * PAGE, DISK - 2 * PAGE), 2 * PAGE);
	CHECK_EQ(pread(d, a, PAGE, DISK), 0);
	// A write past the end is refused, the part before it is done.
	CHECK_EQ(pwrite(d, a, 2 * PAGE, DISK - PAGE), PAGE);
	// A buffer that is not mapped.
	char *gone = map(2 * PAGE);
	CHECK(gone != nullptr);
	sc(__NR_munmap, (long)gone, 2 * PAGE);
	CHECK_EQ(pread(d, gone, 2 * PAGE, 0), -EFAULT);
	CHECK_EQ(pwrite(d, gone, 2 * PAGE, 0), -EFAULT);
	sc(__NR_close, d);
}

} // namespace

int test_main(int, char **)
{
	long r = sc(__NR_mknod, (long)DEV, S_IFBLK | 0600, (1 << 8) | 5);
	CHECK(r == 0 || r == -EEXIST);
	char *a = map(BIG), *b = map(BIG);
	CHECK(a && b);
	if (a && b) {
		test_round_trips(a, b);
		test_limits(a);
	}
	long ro = sc(__NR_open, (long)DEV, O_RDONLY | O_DIRECT, 0);
	CHECK(ro >= 0);
	CHECK_EQ(sc(__NR_ioctl, ro, (long)BLKFLSBUF, 0), 0);
	sc(__NR_close, ro);
	return 0;
}
