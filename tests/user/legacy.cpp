// The i386 calls that keep old layouts or take their arguments in a user
// record: uname in its 325- and 45-byte forms against the current names,
// the old mmap and select records, pipe's descriptors on a copy fault, and
// the System V IPC multiplexer's own checks before any handler runs.
#include "runtime/ulib.h"
#include <kavix/mman.h>

namespace {

constexpr long PAGE = 4096;

struct new_utsname {
	char f[6][65];
};
struct old_utsname {
	char f[5][65];
};
struct oldold_utsname {
	char f[5][9];
};
static_assert(sizeof(old_utsname) == 325 && sizeof(oldold_utsname) == 45);

// The ipc call word: operation | version << 16.
constexpr long SEMCTL = 3, MSGRCV = 12, SHMAT = 21;

long ipc(long call, long first, long second, long third, const void *ptr, long fifth = 0)
{
	return sc(__NR_ipc, call, first, second, third, (long)ptr, fifth);
}

unsigned long ustrnlen(const char *s, unsigned long max)
{
	unsigned long n = 0;
	while (n < max && s[n])
		n++;
	return n;
}

// Every old field equals the new one; every oldest field is its first 8
// characters and a 0.
void check_layouts(const char *what)
{
	group(what);
	new_utsname nu;
	old_utsname ou;
	oldold_utsname oo;
	umemset(&ou, 0x5a, sizeof(ou));
	umemset(&oo, 0x5a, sizeof(oo));
	CHECK_EQ(sc(__NR_uname, (long)&nu), 0);
	CHECK_EQ(sc(__NR_olduname, (long)&ou), 0);
	CHECK_EQ(sc(__NR_oldolduname, (long)&oo), 0);
	for (int i = 0; i < 5; i++) {
		CHECK(umemcmp(ou.f[i], nu.f[i], 65) == 0);
		unsigned long len = ustrnlen(nu.f[i], 8);
		CHECK(umemcmp(oo.f[i], nu.f[i], len) == 0);
		CHECK_EQ(oo.f[i][len], 0);
		CHECK_EQ(oo.f[i][8], 0);
	}
}

void test_uname(void)
{
	check_layouts("uname layouts");

	// The release is longer than 8 characters: cut, then terminated.
	new_utsname nu;
	oldold_utsname oo;
	CHECK_EQ(sc(__NR_uname, (long)&nu), 0);
	CHECK(ustrlen(nu.f[2]) > 8);
	CHECK_EQ(sc(__NR_oldolduname, (long)&oo), 0);
	CHECK(umemcmp(oo.f[2], nu.f[2], 8) == 0 && oo.f[2][8] == 0);

	// The names are read when asked: a new node name shows at once in
	// both old forms.
	char saved[65];
	umemcpy(saved, nu.f[1], 65);
	static const char node[] = "legacy-node-with-a-long-name";
	CHECK_EQ(sc(__NR_sethostname, (long)node, sizeof(node) - 1), 0);
	old_utsname ou;
	CHECK_EQ(sc(__NR_olduname, (long)&ou), 0);
	CHECK(umemcmp(ou.f[1], node, sizeof(node)) == 0);
	CHECK_EQ(sc(__NR_oldolduname, (long)&oo), 0);
	CHECK(umemcmp(oo.f[1], "legacy-n", 9) == 0);
	check_layouts("uname layouts, new node name");
	CHECK_EQ(sc(__NR_sethostname, (long)saved, ustrlen(saved)), 0);

	group("uname faults");
	char *p = page_before_hole();
	CHECK(p != nullptr);
	struct {
		long nr;
		long size;
	} calls[] = {{__NR_olduname, 325}, {__NR_oldolduname, 45}};
	for (auto &c : calls) {
		CHECK_EQ(sc(c.nr, 0), -EFAULT);
		CHECK_EQ(sc(c.nr, (long)0xc0000000UL), -EFAULT);
		CHECK_EQ(sc(c.nr, (long)(p + PAGE - c.size + 1)), -EFAULT); // last byte in the hole
		CHECK_EQ(sc(c.nr, (long)(p + PAGE - c.size)), 0);            // just fits
	}
	sc(__NR_munmap, (long)p, PAGE);
}

struct mmap_arg {
	unsigned long addr, len, prot, flags, fd, offset;
};
static_assert(sizeof(mmap_arg) == 24);

void test_old_mmap(void)
{
	group("old mmap");
	mmap_arg a = {0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, (unsigned long)-1, 0};
	long addr = sc(__NR_mmap, (long)&a);
	CHECK(is_addr(addr));
	if (is_addr(addr)) {
		((volatile char *)addr)[PAGE + 7] = 3;
		CHECK_EQ(sc(__NR_munmap, addr, 2 * PAGE), 0);
	}
	// The offset is in bytes and must be page-aligned.
	struct {
		unsigned long offset;
		long expect;
	} offsets[] = {{0x1001, -EINVAL}, {1, -EINVAL}, {PAGE - 1, -EINVAL}, {PAGE, 0}};
	for (auto &o : offsets) {
		a.offset = o.offset;
		long r = sc(__NR_mmap, (long)&a);
		if (o.expect)
			CHECK_EQ(r, o.expect);
		else
			CHECK(is_addr(r) && sc(__NR_munmap, r, 2 * PAGE) == 0);
	}
	// A file mapping needs a descriptor; the record itself must be readable.
	a = {0, PAGE, PROT_READ, MAP_PRIVATE, 999, 0};
	CHECK_EQ(sc(__NR_mmap, (long)&a), -EBADF);
	CHECK_EQ(sc(__NR_mmap, 0), -EFAULT);
	char *p = page_before_hole();
	umemcpy(p + PAGE - 20, &a, 20);
	CHECK_EQ(sc(__NR_mmap, (long)(p + PAGE - 20)), -EFAULT);
	sc(__NR_munmap, (long)p, PAGE);
}

struct timeval {
	long sec, usec;
};
struct sel_arg {
	unsigned long n;
	unsigned long *inp, *outp, *exp;
	timeval *tvp;
};
static_assert(sizeof(sel_arg) == 20);

void test_old_select(void)
{
	group("old select");
	int fds[2];
	CHECK_EQ(sc(__NR_pipe, (long)fds), 0);
	unsigned long rd = 1UL << fds[0], wr = 1UL << fds[1];
	timeval tv = {0, 0};
	sel_arg a = {(unsigned long)fds[1] + 1, &rd, &wr, nullptr, &tv};
	// An empty pipe: only the write end is ready.
	CHECK_EQ(sc(__NR_select, (long)&a), 1);
	CHECK_EQ(rd, 0);
	CHECK_EQ(wr, 1UL << fds[1]);
	// Data in it: both ends.
	CHECK_EQ(sc(__NR_write, fds[1], (long)"x", 1), 1);
	rd = 1UL << fds[0];
	wr = 1UL << fds[1];
	CHECK_EQ(sc(__NR_select, (long)&a), 2);
	CHECK_EQ(rd, 1UL << fds[0]);
	// A time-out through the record's pointer: an empty read end waits it out.
	char c;
	CHECK_EQ(sc(__NR_read, fds[0], (long)&c, 1), 1);
	rd = 1UL << fds[0];
	tv = {0, 20000};
	a.outp = nullptr;
	CHECK_EQ(sc(__NR_select, (long)&a), 0);
	CHECK_EQ(rd, 0);
	// The record must be readable; what it points at is select's to check.
	CHECK_EQ(sc(__NR_select, 0), -EFAULT);
	CHECK_EQ(sc(__NR_select, (long)0xc0000000UL), -EFAULT);
	a.inp = (unsigned long *)0xc0000000UL;
	CHECK_EQ(sc(__NR_select, (long)&a), -EFAULT);
	sc(__NR_close, fds[0]);
	sc(__NR_close, fds[1]);
}

// A pipe whose descriptors cannot be handed back leaves none open.
void test_pipe_fault(void)
{
	group("pipe fault");
	int a[2], b[2];
	CHECK_EQ(sc(__NR_pipe, (long)a), 0);
	sc(__NR_close, a[0]);
	sc(__NR_close, a[1]);
	char *p = page_before_hole();
	CHECK_EQ(sc(__NR_pipe, (long)(p + PAGE - 4)), -EFAULT); // the second one faults
	CHECK_EQ(sc(__NR_pipe, 0), -EFAULT);
	sc(__NR_munmap, (long)p, PAGE);
	CHECK_EQ(sc(__NR_pipe, (long)b), 0);
	CHECK_EQ(b[0], a[0]);
	CHECK_EQ(b[1], a[1]);
	sc(__NR_close, b[0]);
	sc(__NR_close, b[1]);
}

void test_ipc(void)
{
	group("ipc multiplexer");
	long word = 0;
	char *p = page_before_hole();
	// Operations outside the table, whatever the version.
	static const long unknown[] = {0, 5, 10, 15, 20, 25, 0xffff, (1L << 16) | 5, (2L << 16) | 25};
	for (long call : unknown)
		CHECK_EQ(ipc(call, 0, 0, 0, &word), -ENOSYS);
	// semctl's argument and the old msgrcv record are read from ptr.
	struct {
		long call;
		const void *ptr;
		long expect;
	} records[] = {
		{SEMCTL, nullptr, -EINVAL},
		{SEMCTL, (void *)0xc0000000UL, -EFAULT},
		{SEMCTL, p + PAGE - 2, -EFAULT},
		{(1L << 16) | SEMCTL, nullptr, -EINVAL},
		{MSGRCV, nullptr, -EINVAL},
		{MSGRCV, (void *)0xc0000000UL, -EFAULT},
		{MSGRCV, p + PAGE - 4, -EFAULT}, // msgtyp in the hole
	};
	for (auto &r : records)
		CHECK_EQ(ipc(r.call, 0, 0, 0, r.ptr), r.expect);
	// Version 1 of attach stores through a kernel pointer: never from here.
	CHECK_EQ(ipc((1L << 16) | SHMAT, 0, 0, (long)&word, nullptr), -EINVAL);
	CHECK_EQ(ipc((1L << 16) | SHMAT, 0, 0, 0xc0001000L, nullptr), -EINVAL);
	sc(__NR_munmap, (long)p, PAGE);
}

} // namespace

int test_main(int, char **)
{
	test_uname();
	test_old_mmap();
	test_old_select();
	test_pipe_fault();
	test_ipc();
	return 0;
}
