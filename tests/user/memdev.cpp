// The memory devices from a process: pipe data spliced into /dev/null is
// consumed whole, and /dev/zero maps as private zero pages or as memory
// shared with a child.
#include "runtime/ulib.h"

namespace {

constexpr long O_WRONLY = 1, O_RDWR = 2, O_NONBLOCK = 04000;
constexpr long F_SETFL = 4;
constexpr long S_IFCHR = 020000;
constexpr long PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1, MAP_PRIVATE = 2;
constexpr long PAGE = 4096;

long sclose(long fd) { return sc(__NR_close, fd); }

long node(const char *path, int minor)
{
	long r = sc(__NR_mknod, (long)path, S_IFCHR | 0666, (1 << 8) | minor);
	return r == -EEXIST ? 0 : r;
}

long splice(long in, long out, long len)
{
	return sc(__NR_splice, in, 0, out, 0, len, 0);
}

void test_null_splice(void)
{
	group("null splice");
	CHECK_EQ(node("/dev/null", 3), 0);
	long nul = sc(__NR_open, (long)"/dev/null", O_WRONLY, 0);
	CHECK(nul >= 0);
	long p[2];
	CHECK_EQ(sc(__NR_pipe, (long)p), 0);
	static char data[3 * PAGE + 100];
	umemset(data, 'n', sizeof(data));
	CHECK_EQ(sc(__NR_write, p[1], (long)data, sizeof(data)), (long)sizeof(data));
	// Several pipe buffers in one call, then a part of what is left.
	CHECK_EQ(splice(p[0], nul, 2 * PAGE + 10), 2 * PAGE + 10);
	CHECK_EQ(splice(p[0], nul, 10), 10);
	CHECK_EQ(splice(p[0], nul, sizeof(data)), (long)sizeof(data) - 2 * PAGE - 20);
	// The pipe is empty now: a non-blocking reader finds nothing, and with
	// the writer gone the splice ends at once.
	CHECK_EQ(sc(__NR_fcntl, p[0], F_SETFL, O_NONBLOCK), 0);
	char c;
	CHECK_EQ(sc(__NR_read, p[0], (long)&c, 1), -EAGAIN);
	sclose(p[1]);
	CHECK_EQ(splice(p[0], nul, 100), 0);
	sclose(p[0]);
	sclose(nul);
}

int child_writes(void *arg)
{
	char *m = (char *)arg;
	m[0] = 'c';
	m[PAGE + 7] = 'd';
	return 0;
}

void test_zero_mappings(void)
{
	group("zero mappings");
	CHECK_EQ(node("/dev/zero", 5), 0);
	long z = sc(__NR_open, (long)"/dev/zero", O_RDWR, 0);
	CHECK(z >= 0);
	struct {
		long flags;
		bool shared;
	} const cases[] = {{MAP_SHARED, true}, {MAP_PRIVATE, false}};
	for (const auto &t : cases) {
		long a = sc(__NR_mmap2, 0, 2 * PAGE, PROT_READ | PROT_WRITE, t.flags, z, 0);
		CHECK(is_addr(a));
		if (!is_addr(a))
			continue;
		char *m = (char *)a;
		CHECK(m[0] == 0 && m[2 * PAGE - 1] == 0);
		int status = run_child(child_writes, m);
		CHECK_EQ(status, 0);
		// A shared mapping shows the child's stores, a private one keeps
		// its zeros.
		CHECK_EQ(m[0], t.shared ? 'c' : 0);
		CHECK_EQ(m[PAGE + 7], t.shared ? 'd' : 0);
		m[1] = 'p';
		CHECK_EQ(m[1], 'p');
		CHECK_EQ(sc(__NR_munmap, a, 2 * PAGE), 0);
	}
	// Two shared mappings of the device are not the same memory.
	long a = sc(__NR_mmap2, 0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, z, 0);
	long b = sc(__NR_mmap2, 0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, z, 0);
	CHECK(is_addr(a) && is_addr(b));
	if (is_addr(a) && is_addr(b)) {
		*(char *)a = 'a';
		CHECK_EQ(*(char *)b, 0);
		sc(__NR_munmap, a, PAGE);
		sc(__NR_munmap, b, PAGE);
	}
	sclose(z);
}

// Maps of the memory windows stop at 4 GiB: past it there is no memory,
// and a frame number cut to fit would show the bottom of memory instead.
void test_window_map_bounds(void)
{
	group("window map bounds");
	CHECK_EQ(node("/dev/mem", 1), 0);
	CHECK_EQ(node("/dev/kmem", 2), 0);
	long mem = sc(__NR_open, (long)"/dev/mem", O_RDWR, 0), kmem = sc(__NR_open, (long)"/dev/kmem", O_RDWR, 0);
	CHECK(mem >= 0 && kmem >= 0);
	struct {
		long fd;
		unsigned long pgoff, pages;
		long want; // 0: mapped
	} const cases[] = {
		{mem, 0xFFFFF, 1, 0},		  // the top page, the BIOS's
		{mem, 0xFFFFF, 2, -EINVAL},	  // runs past 4 GiB
		{mem, 0x100000, 1, -EINVAL},	  // 4 GiB, once cut to page 0
		{mem, 0x800000F0, 1, -EINVAL},	  // cut to the low BIOS
		{kmem, 0xC00F0, 1, 0},		  // the low BIOS by its kernel address
		{kmem, 0x1C00F0, 1, -EIO},	  // that address plus 4 GiB
	};
	for (const auto &c : cases) {
		long a = sc(__NR_mmap2, 0, (long)(c.pages * PAGE), PROT_READ, MAP_SHARED, c.fd, (long)c.pgoff);
		CHECK_EQ(is_addr(a) ? 0 : a, c.want);
		if (is_addr(a))
			sc(__NR_munmap, a, (long)(c.pages * PAGE));
	}
	sclose(mem);
	sclose(kmem);
}

} // namespace

int test_main(int, char **)
{
	test_null_splice();
	test_zero_mappings();
	test_window_map_bounds();
	return 0;
}
