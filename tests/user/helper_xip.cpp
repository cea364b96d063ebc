// Execute-in-place files on the tbfs image the boot script put on the test
// disk (memory reserved at boot) and mounted "xip" at /mnt: reads, writes
// and mappings reach the disk's memory itself, which the raw device read
// and written with O_DIRECT (past any cache) shows at once, both ways.
// /mnt/data holds three pages of a pattern, /mnt/holes a page, a hole and
// a page, /mnt/room is empty with two blocks to grow into.
#include "runtime/ulib.h"
#include <kavix/mman.h>
#include <asm/siginfo.h>

namespace {

constexpr long O_RDONLY = 0, O_RDWR = 2, O_DIRECT = 040000, FIBMAP = 1;
constexpr long PAGE = 4096;
constexpr const char *DEV = "/dev/tda";

unsigned char pattern(long i) { return (unsigned char)(i * 7 + i / PAGE + 1); }

long pread(long fd, void *p, long n, long long off)
{
	return sc(__NR_pread64, fd, (long)p, n, (long)(off & 0xffffffff), (long)(off >> 32));
}
long pwrite(long fd, const void *p, long n, long long off)
{
	return sc(__NR_pwrite64, fd, (long)p, n, (long)(off & 0xffffffff), (long)(off >> 32));
}
long open_file(const char *path, long flags = O_RDWR) { return sc(__NR_open, (long)path, flags, 0); }

// The device block of a file's block.
long device_block(long fd, long block)
{
	int b = (int)block;
	return sc(__NR_ioctl, fd, FIBMAP, (long)&b) ? -1 : b;
}

alignas(4096) unsigned char raw[PAGE];

// One block of the raw device, past every cache.
bool raw_io(long block, bool write)
{
	const long d = open_file(DEV, O_RDWR | O_DIRECT);
	if (d < 0)
		return false;
	const long n = write ? pwrite(d, raw, PAGE, (long long)block * PAGE) : pread(d, raw, PAGE, (long long)block * PAGE);
	sc(__NR_close, d);
	return n == PAGE;
}

void reads()
{
	group("reads");
	static unsigned char buf[3 * PAGE + 64];
	const long fd = open_file("/mnt/data", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(sc(__NR_read, fd, (long)buf, sizeof(buf)), 3 * PAGE); // up to the end only
	long bad = 0;
	for (long i = 0; i < 3 * PAGE; i++)
		bad += buf[i] != pattern(i);
	CHECK_EQ(bad, 0);
	CHECK_EQ(sc(__NR_read, fd, (long)buf, sizeof(buf)), 0);
	// Across a page boundary from an odd offset, and the last byte.
	struct {
		long off, len, want;
	} const cases[] = {{PAGE - 3, 10, 10}, {2 * PAGE + 17, PAGE, PAGE - 17}, {3 * PAGE - 1, 5, 1}, {3 * PAGE, 5, 0}};
	for (const auto &c : cases) {
		umemset(buf, 0, sizeof(buf));
		CHECK_EQ(pread(fd, buf, c.len, c.off), c.want);
		if (c.want) {
			CHECK_EQ(buf[0], pattern(c.off));
			CHECK_EQ(buf[c.want - 1], pattern(c.off + c.want - 1));
		}
	}
	sc(__NR_close, fd);
	// The hole reads as zeros between its two pages.
	const long h = open_file("/mnt/holes", O_RDONLY);
	CHECK_EQ(sc(__NR_read, h, (long)buf, 3 * PAGE), 3 * PAGE);
	long wrong = 0;
	for (long i = 0; i < 3 * PAGE; i++)
		wrong += buf[i] != (i < PAGE ? 'A' : i < 2 * PAGE ? 0 : 'B');
	CHECK_EQ(wrong, 0);
	sc(__NR_close, h);
}

void writes()
{
	group("writes reach the disk's memory");
	const long fd = open_file("/mnt/data");
	CHECK(fd >= 0);
	const long b0 = device_block(fd, 0), b1 = device_block(fd, 1), b2 = device_block(fd, 2);
	CHECK(b0 > 0 && b1 > 0 && b2 > 0);
	// Written across the first two pages: on the device at once, with no
	// write-back between.
	static unsigned char text[200];
	for (long i = 0; i < 200; i++)
		text[i] = (unsigned char)('a' + i % 26);
	CHECK_EQ(pwrite(fd, text, 200, PAGE - 100), 200);
	CHECK(raw_io(b0, false));
	CHECK_EQ(umemcmp(raw + PAGE - 100, text, 100), 0);
	CHECK_EQ(raw[PAGE - 101], pattern(PAGE - 101));
	CHECK(raw_io(b1, false));
	CHECK_EQ(umemcmp(raw, text + 100, 100), 0);
	CHECK_EQ(raw[100], pattern(PAGE + 100));
	// The other way: read once, written on the device underneath, read
	// again; a cached copy would still hold the pattern.
	unsigned char c = 0;
	CHECK_EQ(pread(fd, &c, 1, 2 * PAGE + 5), 1);
	CHECK_EQ(c, pattern(2 * PAGE + 5));
	CHECK(raw_io(b2, false));
	raw[5] = (unsigned char)~raw[5];
	CHECK(raw_io(b2, true));
	CHECK_EQ(pread(fd, &c, 1, 2 * PAGE + 5), 1);
	CHECK_EQ(c, (unsigned char)~pattern(2 * PAGE + 5));

	// A source that faults part way: the bytes before the fault count.
	long a = sc(__NR_mmap2, 0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK((unsigned long)a < -4096UL);
	umemset((void *)a, 'z', PAGE);
	CHECK_EQ(sc(__NR_munmap, a + PAGE, PAGE), 0);
	// (The copy goes in blocks: some of the last readable bytes may be
	// left.)
	const long part = pwrite(fd, (void *)(a + PAGE - 300), 400, 10);
	CHECK(part > 0 && part <= 300);
	CHECK_EQ(pwrite(fd, (void *)(a + PAGE), 100, 10), -EFAULT);
	sc(__NR_munmap, a, PAGE);
	CHECK(raw_io(b0, false));
	CHECK_EQ(raw[10 + part - 1], 'z');
	CHECK_EQ(raw[10 + part], pattern(10 + part));
	unsigned char after = 0;
	CHECK_EQ(pread(fd, &after, 1, 10 + part), 1);
	CHECK_EQ(after, pattern(10 + part));
	sc(__NR_close, fd);

	// No storage can be given to a hole; a file grows into its blocks.
	const long h = open_file("/mnt/holes");
	CHECK_EQ(pwrite(h, text, 10, PAGE + 8), -ENOSPC);
	sc(__NR_close, h);
	const long r = open_file("/mnt/room");
	static unsigned char big[PAGE + 904];
	for (unsigned long i = 0; i < sizeof(big); i++)
		big[i] = pattern((long)i);
	CHECK_EQ(sc(__NR_write, r, (long)big, sizeof(big)), (long)sizeof(big));
	static unsigned char back[sizeof(big)];
	CHECK_EQ(pread(r, back, sizeof(back) + 10, 0), (long)sizeof(big));
	CHECK_EQ(umemcmp(back, big, sizeof(big)), 0);
	CHECK_EQ(pwrite(r, text, 10, 2 * PAGE), -ENOSPC); // past its blocks
	sc(__NR_close, r);
}

volatile long bus_errors;
long bus_page;
void on_bus_error(int)
{
	bus_errors = bus_errors + 1;
	sc(__NR_mmap2, bus_page, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
}

void mappings()
{
	group("mappings");
	const long fd = open_file("/mnt/data");
	const long b1 = device_block(fd, 1);
	// Shared: a store through the mapping is the disk's byte.
	long m = sc(__NR_mmap2, 0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK((unsigned long)m < -4096UL);
	auto *p = (volatile unsigned char *)m;
	CHECK_EQ(p[PAGE + 300], pattern(PAGE + 300));
	p[PAGE + 301] = 0x5a;
	CHECK(raw_io(b1, false));
	CHECK_EQ(raw[301], 0x5a);
	unsigned char c = 0;
	CHECK_EQ(pread(fd, &c, 1, PAGE + 301), 1);
	CHECK_EQ(c, 0x5a);
	// A write through the file shows in the mapping.
	c = 0xa5;
	CHECK_EQ(pwrite(fd, &c, 1, PAGE + 302), 1);
	CHECK_EQ(p[PAGE + 302], 0xa5);
	CHECK_EQ(sc(__NR_munmap, m, 3 * PAGE), 0);
	// Private: the hole maps zeros, and stores stay the process's own.
	const long h = open_file("/mnt/holes", O_RDONLY);
	m = sc(__NR_mmap2, 0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, h, 0);
	CHECK((unsigned long)m < -4096UL);
	p = (volatile unsigned char *)m;
	CHECK_EQ(p[0], 'A');
	CHECK_EQ(p[PAGE + 9], 0);
	CHECK_EQ(p[2 * PAGE + 9], 'B');
	p[PAGE + 9] = 1;
	p[9] = 'x';
	CHECK_EQ(p[PAGE + 9], 1);
	c = 0xff;
	CHECK_EQ(pread(h, &c, 1, PAGE + 9), 1);
	CHECK_EQ(c, 0);
	CHECK_EQ(pread(h, &c, 1, 9), 1);
	CHECK_EQ(c, 'A');
	CHECK_EQ(sc(__NR_munmap, m, 3 * PAGE), 0);
	sc(__NR_close, h);
	// Shared and writable, a hole must be given storage, which it cannot:
	// the touch is a bus error. The handler puts anonymous memory there,
	// so the touch goes on.
	const long hw = open_file("/mnt/holes");
	m = sc(__NR_mmap2, 0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, hw, 0);
	CHECK((unsigned long)m < -4096UL);
	bus_page = m + PAGE;
	struct uaction act = {(unsigned long)on_bus_error, 0, 0, {0, 0}}, dfl = {0, 0, 0, {0, 0}};
	CHECK_EQ(sc(__NR_rt_sigaction, SIGBUS, (long)&act, 0, 8), 0);
	((volatile unsigned char *)m)[9] = 'y'; // a page with storage
	CHECK_EQ(bus_errors, 0);
	((volatile unsigned char *)m)[PAGE + 9] = 'y';
	CHECK_EQ(bus_errors, 1);
	sc(__NR_rt_sigaction, SIGBUS, (long)&dfl, 0, 8);
	c = 0xff;
	CHECK_EQ(pread(hw, &c, 1, PAGE + 9), 1);
	CHECK_EQ(c, 0);
	CHECK_EQ(pread(hw, &c, 1, 9), 1);
	CHECK_EQ(c, 'y');
	sc(__NR_munmap, m, 3 * PAGE);
	sc(__NR_close, hw);
	sc(__NR_close, fd);
	// Direct I/O is allowed on a file used in place.
	const long d = open_file("/mnt/data", O_RDONLY | O_DIRECT);
	CHECK(d >= 0);
	sc(__NR_close, d);
}

} // namespace

int test_main(int, char **)
{
	reads();
	writes();
	mappings();
	return 0;
}
