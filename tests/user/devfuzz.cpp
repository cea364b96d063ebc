// A seeded fuzzer of the character devices: the memory windows and sinks,
// the random-number devices and their controls, the virtual consoles and
// their TIOCKAVIX requests, the serial lines other than the boot console's,
// the misc major, /dev/tty and /dev/console, and the SysRq trigger. Each part
// checks what must hold whatever the input: a window moves exactly the bytes
// it reports and no others, a control refuses a caller without the right and
// an argument it cannot take, and a request the device does not know leaves
// the caller's memory alone. Blocking calls run in children under an alarm,
// ttyS0 is only read, and the run must give back its descriptors and memory.
#include "runtime/ulib.h"
#include "runtime/fuzz.h"
#include <asm/siginfo.h>
#include <asm/termbits.h>

namespace {

constexpr long O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_NOCTTY = 0400, O_NONBLOCK = 04000;
constexpr int F_GETFD = 1;
constexpr long S_IFCHR = 020000;
constexpr long PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1, MAP_PRIVATE = 2, MAP_ANONYMOUS = 0x20;
constexpr short POLLIN = 1, POLLOUT = 4;
constexpr int CAP_DAC_OVERRIDE_ = 1, CAP_DAC_READ_SEARCH_ = 2, CAP_SYS_RAWIO_ = 17, CAP_SYS_ADMIN_ = 21,
	      CAP_SYS_TTY_CONFIG_ = 26;
constexpr int NOBODY = 65534;
constexpr unsigned long PAGE = 4096, PAGE_OFFSET = 0xC0000000UL;

struct pollfd {
	int fd;
	short events, revents;
};

// The random controls' requests.
constexpr unsigned long RND_GETENTCNT = 0x80045200, RND_ADDTOENTCNT = 0x40045201, RND_GETPOOL = 0x80085202,
			RND_ADDENTROPY = 0x40085203, RND_ZAPENTCNT = 0x5204, RND_CLEARPOOL = 0x5206;
constexpr int POOL_BITS = 4096;

// The serial lines' record of their settings and their counters.
struct serial_rec {
	int type, line;
	unsigned int port;
	int irq, flags, xmit_fifo_size, custom_divisor, baud_base;
	unsigned short close_delay;
	char io_type, reserved_char[1];
	int hub6;
	unsigned short closing_wait, closing_wait2;
	unsigned char *iomem_base;
	unsigned short iomem_reg_shift;
	unsigned int port_high;
	unsigned long iomap_base;
};
static_assert(sizeof(serial_rec) == 60);
struct serial_icount {
	int cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
	int reserved[9];
};
static_assert(sizeof(serial_icount) == 80);
constexpr int SPD_HI = 0x10, SPD_CUST = 0x30, LOW_LATENCY = 0x2000, SKIP_TEST = 0x40;
constexpr int PORT_16550A = 4;

// What the run did, for the line that shows it ran.
struct {
	unsigned long ops, ioctls, bytes_checked, refusals;
} st;

urng rng{0x6465766bu};

long ioctl(long fd, unsigned long cmd, long arg = 0)
{
	st.ioctls++;
	return sc(__NR_ioctl, fd, (long)cmd, arg);
}
long sopen(const char *path, long flags) { return sc(__NR_open, (long)path, flags, 0); }
long sclose(long fd) { return sc(__NR_close, fd); }
long rd(long fd, void *b, long n)
{
	st.ops++;
	return sc(__NR_read, fd, (long)b, n);
}
long wr(long fd, const void *b, long n)
{
	st.ops++;
	return sc(__NR_write, fd, (long)b, n);
}
long wrs(long fd, const char *s) { return wr(fd, s, (long)ustrlen(s)); }
// The 64-bit seek: the new position, or a negated error.
long long seek(long fd, long long off, int whence)
{
	long long res = -1;
	long r = sc(__NR__llseek, fd, (long)(off >> 32), (long)(unsigned long)off, (long)&res, whence);
	return r < 0 ? r : res;
}
long pread_at(long fd, long long off, void *b, long n)
{
	long long p = seek(fd, off, 0);
	if (p != off)
		return p < 0 ? (long)p : -1000;
	return rd(fd, b, n);
}
long pwrite_at(long fd, long long off, const void *b, long n)
{
	long long p = seek(fd, off, 0);
	if (p != off)
		return p < 0 ? (long)p : -1000;
	return wr(fd, b, n);
}
long mmap(long len, long prot, long flags, long fd, unsigned long pgoff)
{
	st.ops++;
	return sc(__NR_mmap2, 0, len, prot, flags, fd, (long)pgoff);
}
short poll1(long fd, short events)
{
	struct pollfd p = {(int)fd, events, 0};
	long r = sc(__NR_poll, (long)&p, 1, 0);
	return r > 0 ? p.revents : (short)r;
}

long node(const char *path, int major, int minor)
{
	long r = sc(__NR_mknod, (long)path, S_IFCHR | 0666, (major << 8) | minor);
	if (r == 0 || r == -EEXIST)
		r = sc(__NR_chmod, (long)path, 0666);
	return r;
}

void vt_path(char *path, unsigned n)
{
	umemcpy(path, "/dev/tty", 8);
	uput_dec(path + 8, n);
}

long slab_bytes_now(void) { return uslab_bytes("/proc/slabinfo"); }

int open_fds(void)
{
	int n = 0;
	for (int fd = 0; fd < 1024; fd++)
		if (sc(__NR_fcntl, fd, F_GETFD, 0) >= 0)
			n++;
	return n;
}

long meminfo(const char *key)
{
	static char text[4096];
	if (uslurp("/proc/meminfo", text, sizeof(text)) <= 0)
		return -1;
	return unumber_after(text, key);
}

// The caller without the rights this part checks: no administrator,
// raw-I/O, terminal or file-override capability, and uid nobody.
bool become_nobody(void)
{
	static const int caps[] = {CAP_DAC_OVERRIDE_, CAP_DAC_READ_SEARCH_, CAP_SYS_RAWIO_, CAP_SYS_ADMIN_,
				   CAP_SYS_TTY_CONFIG_};
	for (int cap : caps)
		drop_capability(cap);
	return sc(__NR_setresuid32, NOBODY, NOBODY, NOBODY) == 0;
}

// Runs fn in a child under an alarm of secs seconds; the child's exit code,
// -SIG when a signal ended it, or -100 when it did not end even after
// SIGKILL (a sleep that ignores signals).
int guarded(int (*fn)(void *), void *arg, int secs, const char *what)
{
	long pid = ufork();
	if (pid == 0) {
		sc(__NR_alarm, secs);
		uexit(fn(arg));
	}
	if (pid < 0)
		return -100;
	int status = 0;
	for (long waited = 0; waited < (secs + 3) * 1000L; waited += 10) {
		if (sc(__NR_wait4, pid, (long)&status, 1 /* WNOHANG */, 0) == pid) {
			if (WIFEXITED(status)) {
				if (WEXITSTATUS(status))
					uprintf("devfuzz: %s: step %d failed\n", what, WEXITSTATUS(status));
				return WEXITSTATUS(status);
			}
			return -WTERMSIG(status);
		}
		usleep_ms(10);
	}
	uprintf("devfuzz: %s: stuck past its alarm\n", what);
	sc(__NR_kill, pid, 9);
	for (int i = 0; i < 300; i++) {
		if (sc(__NR_wait4, pid, (long)&status, 1, 0) == pid)
			break;
		usleep_ms(10);
	}
	return -100;
}

bool all_bytes(const char *p, long n, char c)
{
	for (long i = 0; i < n; i++)
		if (p[i] != c)
			return false;
	st.bytes_checked += (unsigned long)n;
	return true;
}

char big[1 << 20], other[1 << 16];

// ---- null, zero, full -------------------------------------------------------------------

void test_sinks(void)
{
	group("null, zero and full");
	long nul = sopen("/dev/null", O_RDWR), zero = sopen("/dev/zero", O_RDWR), full = sopen("/dev/full", O_RDWR);
	CHECK(nul >= 0 && zero >= 0 && full >= 0);
	static const long lengths[] = {0, 1, 4095, 4096, 4097, 3 * 4096 + 5, 1 << 20};
	for (long n : lengths) {
		umemset(big, 0x5a, (unsigned long)n);
		CHECK_EQ(rd(nul, big, n), 0);
		CHECK_EQ(wr(nul, big, n), n);
		CHECK_EQ(rd(zero, big, n), n);
		CHECK(all_bytes(big, n, 0));
		umemset(big, 0x5a, (unsigned long)n);
		CHECK_EQ(rd(full, big, n), n);
		CHECK(all_bytes(big, n, 0));
		CHECK_EQ(wr(zero, big, n), n);
		CHECK_EQ(wr(full, big, n), -ENOSPC);
	}
	// Every seek puts the sinks back at 0.
	const long sinks[] = {nul, zero, full};
	for (long fd : sinks) {
		CHECK_EQ(seek(fd, 12345, 0), 0);
		CHECK_EQ(seek(fd, -5, 1), 0);
		CHECK_EQ(seek(fd, 1LL << 40, 2), 0);
	}
	// A read into memory that ends in a hole clears up to the hole and
	// says so; one that starts in it fails.
	char *page = page_before_hole();
	CHECK(page);
	if (page) {
		// The clearing goes by words: up to three bytes before the
		// hole may be left, and are not counted.
		static const long tails[] = {1, 3, 4, 10, 4095, 4096};
		for (long t : tails) {
			umemset(page, 0x77, PAGE);
			long r = rd(zero, page + PAGE - t, t + 100);
			if (r < 0)
				CHECK(r == -EFAULT && t < 4);
			else
				CHECK(r <= t && t - r < 4 && all_bytes(page + PAGE - t, r, 0));
			CHECK(PAGE == (unsigned long)t || page[PAGE - t - 1] == 0x77);
		}
		CHECK_EQ(rd(zero, page + PAGE, 10), -EFAULT);
		CHECK_EQ(rd(zero, (void *)PAGE_OFFSET, 10), -EFAULT);
		// A sink takes what it is given without looking at it.
		CHECK_EQ(wr(nul, page + PAGE, 10), 10);
		sc(__NR_munmap, (long)page, PAGE);
	}
	sclose(nul);
	sclose(zero);
	sclose(full);
}

// ---- the random devices ----------------------------------------------------------------

int entropy(long fd)
{
	int v = -1;
	return ioctl(fd, RND_GETENTCNT, (long)&v) == 0 ? v : -1;
}

long write_text(const char *path, const char *text)
{
	long fd = sopen(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long r = wrs(fd, text);
	sclose(fd);
	return r;
}

long sysctl_read(const char *path)
{
	char buf[32];
	if (uslurp(path, buf, sizeof(buf)) <= 0)
		return -1;
	long v = 0;
	for (char *p = buf; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (*p - '0');
	return v;
}

// Entropy drifts only by what the kernel's own users take or the few
// interrupts give; SLACK bounds that between two looks.
constexpr int SLACK = 128;

int blocked_random_read(void *)
{
	long fd = sopen("/dev/random", O_RDONLY);
	char b[8];
	return fd >= 0 && rd(fd, b, sizeof(b)) > 0 ? 0 : 1;
}

void test_random(void)
{
	group("random devices");
	long r = sopen("/dev/random", O_RDWR | O_NONBLOCK), u = sopen("/dev/urandom", O_RDWR);
	CHECK(r >= 0 && u >= 0);
	// urandom gives as much as asked, never the same twice.
	char a[64], b[64];
	CHECK_EQ(rd(u, a, sizeof(a)), (long)sizeof(a));
	CHECK_EQ(rd(u, b, sizeof(b)), (long)sizeof(b));
	CHECK(umemcmp(a, b, sizeof(a)) != 0);
	CHECK_EQ(rd(u, big, sizeof(big)), (long)sizeof(big));
	CHECK_EQ(rd(u, big, 0), 0);
	CHECK_EQ(rd(u, nullptr, 16), -EFAULT);
	CHECK_EQ(rd(u, (void *)PAGE_OFFSET, 16), -EFAULT);
	// Writes mix, they do not credit.
	int before = entropy(r);
	CHECK(before >= 0 && before <= POOL_BITS);
	CHECK_EQ(wr(u, big, 4096), 4096);
	CHECK_EQ(wr(r, big, 0), 0);
	CHECK_EQ(wr(r, nullptr, 16), -EFAULT);

	// The credit saturates at both ends, whatever the size of the step.
	struct {
		int add;
		int lo, hi; // the count after, -1: from the count before
	} const credits[] = {
		{POOL_BITS, POOL_BITS - SLACK, POOL_BITS},
		{0x7fffffff, POOL_BITS - SLACK, POOL_BITS},
		{100, POOL_BITS - SLACK, POOL_BITS},
		{-1000, POOL_BITS - 1000 - SLACK, POOL_BITS - 1000 + SLACK},
		{-0x7fffffff, 0, SLACK},
		{(int)0x80000000, 0, SLACK},
		{2000, 2000 - SLACK, 2000 + SLACK},
		{0x7ffffff0, POOL_BITS - SLACK, POOL_BITS},
		{-5000, 0, SLACK},
	};
	for (const auto &c : credits) {
		int v = c.add;
		CHECK_EQ(ioctl(r, RND_ADDTOENTCNT, (long)&v), 0);
		int now = entropy(r);
		if (now < c.lo || now > c.hi)
			uprintf("  credit %d: count %d, want %d..%d\n", c.add, now, c.lo, c.hi);
		CHECK(now >= c.lo && now <= c.hi);
	}
	CHECK_EQ(sysctl_read("/proc/sys/kernel/random/entropy_avail"), entropy(r));

	// Adding entropy: the record is a credit, a length and the bytes.
	struct {
		int count, size;
		u32 words[8];
	} rec = {64, 32, {1, 2, 3, 4, 5, 6, 7, 8}};
	CHECK_EQ(ioctl(r, RND_ZAPENTCNT), 0);
	CHECK(entropy(r) <= SLACK);
	CHECK_EQ(ioctl(r, RND_ADDENTROPY, (long)&rec), 0);
	int got = entropy(r);
	CHECK(got >= 64 && got <= 64 + SLACK);
	rec.count = -1;
	CHECK_EQ(ioctl(r, RND_ADDENTROPY, (long)&rec), -EINVAL);
	rec.count = 0x7fffffff;
	CHECK_EQ(ioctl(r, RND_ADDENTROPY, (long)&rec), 0);
	CHECK(entropy(r) >= POOL_BITS - SLACK);
	// A length past the bytes that are there fails at the hole and
	// credits nothing, as does a negative one.
	char *page = page_before_hole();
	CHECK(page);
	if (page) {
		auto *tail = (int *)(page + PAGE - 16);
		CHECK_EQ(ioctl(r, RND_ZAPENTCNT), 0);
		int sizes[] = {9, 100, 4096, -1, -100, (int)0x80000000};
		for (int s : sizes) {
			tail[0] = 1000;
			tail[1] = s;
			CHECK_EQ(ioctl(r, RND_ADDENTROPY, (long)tail), -EFAULT);
			CHECK(entropy(r) <= SLACK);
		}
		tail[0] = 8;
		tail[1] = 8;
		CHECK_EQ(ioctl(r, RND_ADDENTROPY, (long)tail), 0);
		// The record itself running into the hole.
		CHECK_EQ(ioctl(r, RND_ADDENTROPY, (long)(page + PAGE - 4)), -EFAULT);
		CHECK_EQ(ioctl(r, RND_ADDTOENTCNT, (long)(page + PAGE - 2)), -EFAULT);
		CHECK_EQ(ioctl(r, RND_GETENTCNT, (long)(page + PAGE - 2)), -EFAULT);
		sc(__NR_munmap, (long)page, PAGE);
	}
	CHECK_EQ(ioctl(r, RND_GETPOOL, (long)big), -EINVAL);
	CHECK_EQ(ioctl(r, 0x5207, (long)big), -EINVAL);

	// poll and reads follow the count against the wake-up thresholds.
	CHECK_EQ(ioctl(r, RND_CLEARPOOL), 0);
	CHECK(entropy(r) <= SLACK);
	int e = entropy(r);
	CHECK_EQ(poll1(r, POLLIN | POLLOUT), (e >= 64 ? POLLIN : 0) | (e < 128 ? POLLOUT : 0));
	if (e < 64)
		CHECK_EQ(rd(r, a, 8), -EAGAIN);
	// A blocked reader is woken by a credit.
	long pid = ufork();
	if (pid == 0) {
		sc(__NR_alarm, 10);
		uexit(blocked_random_read(nullptr));
	}
	CHECK(pid > 0 && wait_sleeping("/proc", pid));
	int v = 1024;
	CHECK_EQ(ioctl(r, RND_ADDTOENTCNT, (long)&v), 0);
	CHECK_EQ(child_exit_code(pid), 0);
	v = POOL_BITS;
	CHECK_EQ(ioctl(r, RND_ADDTOENTCNT, (long)&v), 0);
	CHECK_EQ(poll1(r, POLLIN | POLLOUT), POLLIN);
	CHECK_EQ(rd(r, a, 8), 8);
	CHECK_EQ(rd(r, nullptr, 8), -EFAULT);

	// The thresholds take their range and nothing else.
	const char *rt = "/proc/sys/kernel/random/read_wakeup_threshold";
	const char *wt = "/proc/sys/kernel/random/write_wakeup_threshold";
	long rt0 = sysctl_read(rt), wt0 = sysctl_read(wt);
	CHECK(rt0 >= 8 && wt0 >= 0);
	struct {
		const char *path, *text;
		long value; // read back after, -1: refused
	} const writes[] = {
		{rt, "7\n", -1},    {rt, "4097\n", -1}, {rt, "-1\n", -1},   {rt, "8\n", 8},
		{rt, "4096\n", 4096}, {wt, "-1\n", -1},   {wt, "4097\n", -1}, {wt, "0\n", 0},
		{wt, "99999999999999999999\n", -1},	    {rt, "-2147483648\n", -1},
	};
	for (const auto &w : writes) {
		long before_v = sysctl_read(w.path);
		long res = write_text(w.path, w.text);
		if (w.value >= 0) {
			CHECK_EQ(res, (long)ustrlen(w.text));
			CHECK_EQ(sysctl_read(w.path), w.value);
		} else {
			CHECK(res < 0);
			CHECK_EQ(sysctl_read(w.path), before_v);
		}
	}
	CHECK_EQ(write_text(rt, "8\n"), 2);
	CHECK_EQ(sysctl_read(rt), 8);
	char text[24];
	uput_dec(text, (unsigned long)rt0);
	CHECK(write_text(rt, text) > 0);
	uput_dec(text, (unsigned long)wt0);
	CHECK(write_text(wt, text) > 0);
	CHECK_EQ(sysctl_read(rt), rt0);
	CHECK_EQ(sysctl_read(wt), wt0);
	CHECK(write_text("/proc/sys/kernel/random/poolsize", "8\n") < 0);
	CHECK(write_text("/proc/sys/kernel/random/entropy_avail", "8\n") < 0);
	CHECK_EQ(sysctl_read("/proc/sys/kernel/random/poolsize"), POOL_BITS);
	// boot_id stays, uuid is new each time.
	char id1[64], id2[64];
	CHECK_EQ(uslurp("/proc/sys/kernel/random/boot_id", id1, sizeof(id1)), 37);
	CHECK_EQ(uslurp("/proc/sys/kernel/random/boot_id", id2, sizeof(id2)), 37);
	CHECK(umemcmp(id1, id2, 37) == 0);
	CHECK_EQ(uslurp("/proc/sys/kernel/random/uuid", id1, sizeof(id1)), 37);
	CHECK_EQ(uslurp("/proc/sys/kernel/random/uuid", id2, sizeof(id2)), 37);
	CHECK(umemcmp(id1, id2, 36) != 0);
	CHECK(id1[8] == '-' && id1[14] == '4' && id1[36] == '\n');
	sclose(r);
	sclose(u);
}

int random_as_nobody(void *)
{
	if (!become_nobody())
		return 1;
	long r = sopen("/dev/random", O_RDWR | O_NONBLOCK);
	if (r < 0)
		return 2;
	int v = 100;
	if (entropy(r) < 0)
		return 3;
	if (ioctl(r, RND_ADDTOENTCNT, (long)&v) != -EPERM)
		return 4;
	int rec[4] = {8, 8, 0, 0};
	if (ioctl(r, RND_ADDENTROPY, (long)rec) != -EPERM)
		return 5;
	if (ioctl(r, RND_ZAPENTCNT) != -EPERM || ioctl(r, RND_CLEARPOOL) != -EPERM)
		return 6;
	// Writing mixes for anyone; it credits nothing.
	if (wr(r, rec, sizeof(rec)) != (long)sizeof(rec))
		return 7;
	if (write_text("/proc/sys/kernel/random/read_wakeup_threshold", "64\n") >= 0)
		return 8;
	return 0;
}

// ---- the memory windows -------------------------------------------------------------------

long long phys_end; // the first byte /dev/mem does not reach

// The physical address of the page at p, found by its contents: the page
// is filled with the generator's bytes and the window searched for them.
long long phys_of(long mem, char *p)
{
	for (unsigned long i = 0; i < PAGE; i++)
		p[i] = (char)rng.next();
	for (long long off = 0; off < phys_end; off += (long long)sizeof(other)) {
		long n = pread_at(mem, off, other, sizeof(other));
		if (n <= 0)
			break;
		for (long k = 0; k + (long)PAGE <= n; k += (long)PAGE)
			if (!umemcmp(other + k, p, PAGE))
				return off + k;
	}
	return -1;
}

// What a write through a window did to a page of ours: the bytes it
// reported moved, and not one byte more.
struct window_write {
	long offset; // in the target page
	long len;
	long src; // 0: from a good buffer; 1: running into a hole after 8 bytes; 2: kernel address
	long want; // the result
};

void check_window_writes(long fd, long long base, char *target, const char *what)
{
	static const window_write cases[] = {
		{100, 32, 0, 32},    {100, 32, 1, 8},	 {200, 16, 2, -EFAULT}, {0, 4096, 0, 4096},
		{4000, 200, 0, 200}, {4090, 100, 1, 8}, {50, 8, 1, 8},	      {300, 1, 2, -EFAULT},
		{1000, 0, 0, 0},     {64, 3000, 1, 8},	 {2048, 2048, 1, 8},	{7, 1, 1, 1},
	};
	char *hole = page_before_hole();
	if (!hole) {
		CHECK(hole);
		return;
	}
	static char copy[2 * PAGE];
	for (const auto &c : cases) {
		// The target page and its successor's start, as they were.
		umemcpy(copy, target, PAGE);
		char src_buf[4096];
		for (long i = 0; i < (long)sizeof(src_buf); i++)
			src_buf[i] = (char)rng.next();
		const char *src = src_buf;
		if (c.src == 1) {
			umemcpy(hole + PAGE - 8, src_buf, 8);
			src = hole + PAGE - 8;
		} else if (c.src == 2) {
			src = (const char *)(PAGE_OFFSET + 0x100000);
		}
		long len = c.len;
		if (c.offset + len > (long)PAGE)
			len = (long)PAGE - c.offset; // stay inside our page
		long want = c.want > len ? len : c.want;
		long res = pwrite_at(fd, base + c.offset, src, len);
		if (res != want)
			uprintf("  %s: write of %ld at %ld (source %ld) gave %ld, want %ld\n", what, len, c.offset, c.src,
				res, want);
		CHECK_EQ(res, want);
		long moved = res > 0 ? res : 0;
		bool same_before = !umemcmp(target, copy, (unsigned long)c.offset);
		bool moved_ok = !umemcmp(target + c.offset, src_buf, (unsigned long)moved);
		long rest = c.offset + moved;
		bool same_after = !umemcmp(target + rest, copy + rest, PAGE - (unsigned long)rest);
		if (!same_after)
			uprintf("  %s: bytes past the %ld reported at %ld changed\n", what, moved, c.offset);
		CHECK(same_before && moved_ok && same_after);
		st.bytes_checked += PAGE;
	}
	sc(__NR_munmap, (long)hole, PAGE);
}

void test_mem_windows(void)
{
	group("memory windows");
	long mem = sopen("/dev/mem", O_RDWR), kmem = sopen("/dev/kmem", O_RDWR);
	CHECK(mem >= 0 && kmem >= 0);
	if (mem < 0 || kmem < 0)
		return;
	// The end of the window by bisection: a byte reads below it, not at it.
	char c;
	long long lo = 0, hi = 1LL << 32;
	CHECK_EQ(pread_at(mem, 0, &c, 1), 1);
	CHECK_EQ(pread_at(mem, hi, &c, 1), -EFAULT);
	while (hi - lo > 1) {
		long long mid = (lo + hi) / 2;
		if (pread_at(mem, mid, &c, 1) == 1)
			lo = mid;
		else
			hi = mid;
	}
	phys_end = hi;
	long total_kb = meminfo("MemTotal:");
	uprintf("devfuzz: /dev/mem ends at %lx, %ld kB of memory\n", (unsigned long)phys_end, total_kb);
	CHECK(phys_end % PAGE == 0);
	CHECK(phys_end >= total_kb * 1024LL && phys_end <= 1LL << 30);
	// Around the end: a read that crosses it fails whole; one that ends
	// at it is whole; the seek itself never fails.
	struct {
		long long off;
		long len, want;
	} const reads[] = {
		{phys_end - (long long)PAGE, (long)PAGE, (long)PAGE},
		{phys_end - 1, 2, -EFAULT},
		{phys_end - 1, 1, 1},
		{phys_end, 0, 0},
		{phys_end, 1, -EFAULT},
		{0xFFFFF000LL, 4096, -EFAULT},
		{0xFFFFFFFFLL, 1, -EFAULT},
		{1LL << 40, 1, -EFAULT},
		{0x9F000, 3 * 4096, 3 * 4096}, // across the low hole's edge
		{0xFFF, 2, 2},
	};
	for (const auto &t : reads)
		CHECK_EQ(pread_at(mem, t.off, big, t.len), t.want);
	CHECK_EQ(seek(mem, -4096, 0), -4096);
	CHECK_EQ(rd(mem, &c, 1), -EINVAL);
	CHECK_EQ(seek(mem, 0, 2), -EINVAL);
	CHECK_EQ(seek(mem, 100, 0), 100);
	CHECK_EQ(seek(mem, 28, 1), 128);
	CHECK_EQ(rd(mem, big, 16), 16);
	CHECK_EQ(seek(mem, 0, 1), 144);
	// The BIOS's copy in the first megabyte is the same through both
	// windows and does not change.
	static char rom[PAGE], rom2[PAGE];
	CHECK_EQ(pread_at(mem, 0xF0000, rom, PAGE), (long)PAGE);
	CHECK_EQ(pread_at(kmem, (long long)(PAGE_OFFSET + 0xF0000), rom2, PAGE), (long)PAGE);
	CHECK(!umemcmp(rom, rom2, PAGE));
	// kmem across the end of the direct mapping: the gap past it reads
	// as zeros; the top of the address space reads nothing.
	long long top = (long long)PAGE_OFFSET + phys_end;
	umemset(big, 0x33, 64);
	CHECK_EQ(pread_at(kmem, top - 16, big, 32), 32);
	CHECK(all_bytes(big + 16, 16, 0));
	CHECK_EQ(pread_at(kmem, 0xFFFFF000LL, big, 8192), 0);
	CHECK_EQ(pread_at(kmem, 0xFFFFFFFFLL, big, 2), 0);
	CHECK_EQ(pread_at(kmem, (long long)PAGE_OFFSET, (void *)PAGE_OFFSET, 16), -EFAULT);
	CHECK_EQ(pread_at(mem, 0xF0000, nullptr, 16), -EFAULT);
	CHECK_EQ(pread_at(mem, 0xF0000, (void *)PAGE_OFFSET, 16), -EFAULT);

	// Writes to a page of our own, found by its contents: exactly the bytes
	// reported change, through either window.
	long a = mmap(PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(is_addr(a));
	if (is_addr(a)) {
		char *target = (char *)a;
		long long phys = phys_of(mem, target);
		CHECK(phys > 0);
		if (phys > 0) {
			check_window_writes(mem, phys, target, "mem");
			check_window_writes(kmem, phys + (long long)PAGE_OFFSET, target, "kmem");
			// Beyond the end nothing is written at all.
			CHECK_EQ(pwrite_at(mem, phys_end - 4, big, 8), -EFAULT);
			CHECK_EQ(pwrite_at(mem, -8, big, 8), -EINVAL);
		}
		sc(__NR_munmap, a, PAGE);
	}

	// The ports: a read stops at the last port, a write of a harmless one.
	long port = sopen("/dev/port", O_RDWR);
	CHECK(port >= 0);
	CHECK_EQ(pread_at(port, 65530, big, 100), 6);
	CHECK_EQ(seek(port, 0, 1), 65536);
	CHECK_EQ(rd(port, big, 10), 0);
	CHECK_EQ(pread_at(port, 1LL << 33, big, 10), 0);
	CHECK_EQ(pread_at(port, 0x80, nullptr, 1), -EFAULT);
	CHECK_EQ(pread_at(port, 0x80, big, 0), 0);
	c = 0x42;
	CHECK_EQ(pwrite_at(port, 0x80, &c, 1), 1);
	CHECK_EQ(pwrite_at(port, 0x80, nullptr, 1), -EFAULT);
	CHECK_EQ(seek(port, 0, 2), -EINVAL);
	sclose(port);

	// The crashed kernel's memory is this one's here: no crash, no refusal.
	long old = sopen("/dev/oldmem", O_RDONLY);
	CHECK(old >= 0);
	if (old >= 0) {
		long n = rd(old, big, 100);
		CHECK(n == 100 || n == 0 || n == -EFAULT);
		long far = pread_at(old, 1LL << 40, big, 100);
		CHECK(far == 0 || far == -ESPIPE || far == -EINVAL);
		CHECK_EQ(rd(old, nullptr, 100) <= 0, 1);
		sclose(old);
	}

	// The log's write side: lines in, no read side.
	long kmsg = sopen("/dev/kmsg", O_RDWR);
	CHECK(kmsg >= 0);
	const char *line = "<7>devfuzz: a debug line\n";
	CHECK_EQ(wrs(kmsg, line), (long)ustrlen(line));
	CHECK_EQ(wr(kmsg, line, 0), 0);
	CHECK_EQ(wr(kmsg, nullptr, 10), -EFAULT);
	CHECK_EQ(wr(kmsg, (void *)PAGE_OFFSET, 10), -EFAULT);
	CHECK(rd(kmsg, big, 10) < 0);
	umemset(big, 'k', 8192);
	umemcpy(big, "<7>", 3);
	long n = wr(kmsg, big, 8192);
	CHECK(n > 0 && n <= 8192);
	CHECK(wr(kmsg, big, 0x7fffffff) < 0);
	// Lines of random length and level, below the console's level.
	for (int i = 0; i < 200; i++) {
		long len = 3 + rng.below(1500);
		umemcpy(big, "<7>", 3);
		for (long k = 3; k < len; k++)
			big[k] = (char)('a' + rng.below(26));
		big[len] = '\n';
		long w = wr(kmsg, big, len + 1);
		CHECK(w > 0 && w <= len + 1);
	}
	sclose(kmsg);
	// Random spans of the BIOS's copy read the same through both windows;
	// random spans around the end fail whole or succeed whole.
	for (int i = 0; i < 300; i++) {
		long long off = 0xF0000 + rng.below(0x10000);
		long len = (long)rng.below((u32)(0x100000 - off) + 1);
		CHECK_EQ(pread_at(mem, off, big, len), len);
		CHECK_EQ(pread_at(kmem, off + (long long)PAGE_OFFSET, other, len > (long)sizeof(other) ? (long)sizeof(other) : len),
			 len > (long)sizeof(other) ? (long)sizeof(other) : len);
		CHECK(!umemcmp(big, other, (unsigned long)(len > (long)sizeof(other) ? (long)sizeof(other) : len)));
		st.bytes_checked += (unsigned long)len;
		long long e = phys_end - (long long)rng.below(3 * PAGE);
		long elen = (long)rng.below(4 * PAGE);
		CHECK_EQ(pread_at(mem, e, big, elen), e + elen <= phys_end ? elen : -EFAULT);
	}
	sclose(mem);
	sclose(kmem);
}

void test_mem_maps(void)
{
	group("memory maps");
	long mem = sopen("/dev/mem", O_RDWR), kmem = sopen("/dev/kmem", O_RDWR), memr = sopen("/dev/mem", O_RDONLY);
	CHECK(mem >= 0 && kmem >= 0 && memr >= 0);
	static char rom[PAGE];
	CHECK_EQ(pread_at(mem, 0xF0000, rom, PAGE), (long)PAGE);
	// The BIOS at its low copy, through /dev/mem and through kmem.
	long m = mmap(PAGE, PROT_READ, MAP_SHARED, mem, 0xF0);
	CHECK(is_addr(m));
	if (is_addr(m)) {
		CHECK(!umemcmp((void *)m, rom, PAGE));
		sc(__NR_munmap, m, PAGE);
	}
	m = mmap(PAGE, PROT_READ, MAP_SHARED, kmem, (PAGE_OFFSET >> 12) + 0xF0);
	CHECK(is_addr(m));
	if (is_addr(m)) {
		CHECK(!umemcmp((void *)m, rom, PAGE));
		sc(__NR_munmap, m, PAGE);
	}
	// Outside memory: the top of the address space holds the same BIOS.
	m = mmap(PAGE, PROT_READ, MAP_SHARED, mem, 0xFFFF0);
	CHECK(is_addr(m));
	if (is_addr(m)) {
		CHECK(!umemcmp((void *)m, rom, PAGE));
		sc(__NR_munmap, m, PAGE);
	}
	// Past 4 GiB there is no memory: a map there, or running into there,
	// is refused rather than wrapped round to the bottom.
	static char low[PAGE];
	CHECK_EQ(pread_at(mem, 0, low, PAGE), (long)PAGE);
	struct {
		unsigned long pgoff, pages;
	} const wraps[] = {{0x100000, 1}, {0xFFFFF, 2}, {0x100000 + 0xF0, 1}, {0xFFFFFFFF, 1}, {0x80000000, 1}};
	for (const auto &w : wraps) {
		m = mmap((long)(w.pages * PAGE), PROT_READ, MAP_SHARED, mem, w.pgoff);
		if (is_addr(m)) {
			uprintf("  /dev/mem map at page %lx: last page is physical page 0: %d\n", w.pgoff,
				!umemcmp((char *)m + (w.pages - 1) * PAGE, low, PAGE));
			sc(__NR_munmap, m, (long)(w.pages * PAGE));
		}
		CHECK(!is_addr(m));
		// kmem's offsets are addresses: one past 4 GiB is no address.
		m = mmap(PAGE, PROT_READ, MAP_SHARED, kmem, (PAGE_OFFSET >> 12) + w.pgoff * (w.pages == 1));
		if (is_addr(m))
			sc(__NR_munmap, m, PAGE);
		CHECK(!is_addr(m) || w.pages != 1);
	}
	// kmem refuses what is not the direct mapping.
	CHECK_EQ(mmap(PAGE, PROT_READ, MAP_SHARED, kmem, 0), -EIO);
	CHECK_EQ(mmap(PAGE, PROT_READ, MAP_SHARED, kmem, 0xFFFFF), -EIO);
	CHECK_EQ(mmap(PAGE, PROT_READ, MAP_SHARED, kmem, (unsigned long)((PAGE_OFFSET + phys_end) >> 12)), -EIO);
	// A read-only descriptor maps read-only only.
	CHECK_EQ(mmap(PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, memr, 0xF0), -EACCES);
	m = mmap(PAGE, PROT_READ, MAP_SHARED, memr, 0xF0);
	CHECK(is_addr(m));
	if (is_addr(m))
		sc(__NR_munmap, m, PAGE);
	// A private writable map of a page of ours: our stores stay in the
	// copy, the page keeps its bytes.
	long a = mmap(PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(is_addr(a));
	if (is_addr(a)) {
		char *target = (char *)a;
		long long phys = phys_of(mem, target);
		CHECK(phys > 0);
		if (phys > 0) {
			long s = mmap(PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, mem, (unsigned long)(phys >> 12));
			CHECK(is_addr(s));
			if (is_addr(s)) {
				CHECK(!umemcmp((void *)s, target, PAGE));
				((char *)s)[10] = 'S';
				CHECK_EQ(target[10], 'S');
				sc(__NR_munmap, s, PAGE);
			}
			long p = mmap(PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, mem, (unsigned long)(phys >> 12));
					if (is_addr(p)) {
				CHECK(!umemcmp((void *)p, target, PAGE));
				char before = target[20];
				((char *)p)[20] = (char)(before ^ 0x5a);
				CHECK_EQ(target[20], before);
				sc(__NR_munmap, p, PAGE);
			} else {
				CHECK(p < 0);
			}
		}
		sc(__NR_munmap, a, PAGE);
	}
	// Zeros: private and shared.
	long z = sopen("/dev/zero", O_RDWR);
	static const long zero_flags[] = {MAP_PRIVATE, MAP_SHARED};
	for (long flags : zero_flags) {
		// A shared one is a new memory file of the map's size, whose
		// pages start at 0.
		long zm = mmap(3 * PAGE, PROT_READ | PROT_WRITE, flags, z, flags == MAP_SHARED ? 0 : 5);
		CHECK(is_addr(zm));
		if (is_addr(zm)) {
			CHECK(all_bytes((char *)zm, 3 * PAGE, 0));
			umemset((void *)zm, 1, 3 * PAGE);
			sc(__NR_munmap, zm, 3 * PAGE);
		}
	}
	// null and the random devices do not map; full maps nothing either.
	long nul = sopen("/dev/null", O_RDWR), ur = sopen("/dev/urandom", O_RDONLY);
	CHECK_EQ(mmap(PAGE, PROT_READ, MAP_SHARED, nul, 0), -ENODEV);
	CHECK_EQ(mmap(PAGE, PROT_READ, MAP_PRIVATE, ur, 0), -ENODEV);
	sclose(nul);
	sclose(ur);
	sclose(z);
	sclose(mem);
	sclose(kmem);
	sclose(memr);
}

int mem_as_nobody(void *)
{
	if (!become_nobody())
		return 1;
	const char *const windows[] = {"/dev/mem", "/dev/kmem", "/dev/port", "/dev/oldmem"};
	for (const char *w : windows)
		if (sopen(w, O_RDONLY) != -EPERM || sopen(w, O_RDWR) != -EPERM)
			return 2;
	// The sinks and sources are anyone's.
	const char *const open_ones[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/urandom", "/dev/kmsg"};
	for (const char *p : open_ones) {
		long fd = sopen(p, O_RDWR);
		if (fd < 0)
			return 3;
		sclose(fd);
	}
	return 0;
}

// ---- virtual consoles --------------------------------------------------------------------

constexpr int NR_VTS = 63;

// A byte stream with what a terminal parser chokes on: escape sequences
// with many and huge parameters, cursor moves and resizes off the screen,
// control characters, tabs and long lines.
long escape_stream(char *out, long room)
{
	long n = 0;
	auto put = [&](const char *s) {
		while (*s && n < room)
			out[n++] = *s++;
	};
	while (n < room - 64) {
		switch (rng.below(10)) {
		case 0: {
			put("\033[");
			int params = (int)rng.below(120);
			for (int i = 0; i < params; i++) {
				char num[12];
				uput_dec(num, rng.one_in(3) ? rng.next() : rng.below(100));
				put(num);
				put(";");
			}
			char final[2] = {"HJKmrtABCDfsuhl@PXLM"[rng.below(20)], 0};
			put(final);
			break;
		}
		case 1:
			put(rng.pick({"\033[8;9999;9999t", "\033[99999;99999H", "\033[0;0r", "\033[?25l", "\033]0;title\007",
				      "\033c", "\033[4294967296;1H", "\033(0", "\033%G", "\033[?1049h"}));
			break;
		case 2:
			for (int i = (int)rng.below(300); i > 0; i--) {
				char b[2] = {"\t\b\r\n\v\f\a\033"[rng.below(8)], 0};
				put(b);
			}
			break;
		case 3:
			for (int i = (int)rng.below(400); i > 0; i--) {
				char b[2] = {(char)(32 + rng.below(95)), 0};
				put(b);
			}
			break;
		default: {
			char b[2] = {(char)(rng.next() | 1), 0};
			put(b);
		}
		}
	}
	return n;
}

int vt_as_nobody(void *arg)
{
	long own = (long)arg; // a VT the parent opened: not ours as a terminal
	if (!become_nobody())
		return 1;
	char t[2] = {4 /* unblank */, 0};
	if (ioctl(own, TIOCKAVIX, (long)t) != -EPERM)
		return 2;
	char ch = 'x';
	if (ioctl(own, TIOCI_STI, (long)&ch) != -EPERM)
		return 3;
	// Its own console, as its controlling terminal, it may use.
	if (sc(__NR_setsid) < 0)
		return 4;
	long mine = sopen("/dev/tty9", O_RDWR | O_NONBLOCK);
	if (mine < 0)
		return 5;
	if (ioctl(mine, TIOCKAVIX, (long)t) != 0)
		return 6;
	t[0] = 12;
	if (ioctl(mine, TIOCKAVIX, (long)t) != 0) // the foreground console's number
		return 7;
	t[0] = 11;
	if (ioctl(mine, TIOCKAVIX, (long)t) != -EPERM) // the message redirection is the administrator's
		return 8;
	char nl = '\n';
	if (ioctl(mine, TIOCI_STI, (long)&ch) != 0 || ioctl(mine, TIOCI_STI, (long)&nl) != 0)
		return 9;
	char back[4];
	if (rd(mine, back, sizeof(back)) != 2 || back[0] != 'x')
		return 10;
	long tty = sopen("/dev/tty", O_RDWR);
	if (tty < 0)
		return 11;
	if (wrs(tty, "hello\n") != 6)
		return 12;
	sclose(tty);
	sclose(mine);
	return 0;
}

void test_vts(void)
{
	group("virtual consoles");
	static long vt[NR_VTS + 1];
	char path[16];
	for (int i = 1; i <= NR_VTS; i++) {
		vt_path(path, (unsigned)i);
		vt[i] = sopen(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
		CHECK(vt[i] >= 0);
	}
	CHECK_EQ(sopen("/dev/tty64x", O_RDWR), -ENOENT);
	long tty0 = sopen("/dev/tty0", O_RDWR | O_NOCTTY | O_NONBLOCK);
	CHECK(tty0 >= 0);
	// Every console is a screen of 80 by 25 and takes any output whole.
	for (int i = 1; i <= NR_VTS; i++) {
		struct winsize ws = {};
		CHECK_EQ(ioctl(vt[i], TIOCI_GWINSZ, (long)&ws), 0);
		CHECK(ws.ws_row == 25 && ws.ws_col == 80);
		long n = escape_stream(big, i < 8 ? 65536 : 2048);
		long done = 0;
		for (int tries = 0; done < n && tries < 1000; tries++) {
			long w = wr(vt[i], big + done, n - done);
			if (w < 0 && w != -EAGAIN)
				break;
			if (w > 0)
				done += w;
		}
		CHECK_EQ(done, n);
	}
	CHECK_EQ(wr(tty0, "\033[1;1H0\n", 8), 8);
	CHECK_EQ(wr(vt[3], nullptr, 10), -EFAULT);
	// Window sizes are kept as given, 0 and huge ones too.
	struct winsize sizes[] = {{0, 0, 0, 0}, {65535, 65535, 1, 1}, {1, 1, 0, 0}, {25, 80, 0, 0}};
	for (auto &ws : sizes) {
		struct winsize back = {};
		CHECK_EQ(ioctl(vt[5], TIOCI_SWINSZ, (long)&ws), 0);
		CHECK_EQ(ioctl(vt[5], TIOCI_GWINSZ, (long)&back), 0);
		CHECK(back.ws_row == ws.ws_row && back.ws_col == ws.ws_col);
		CHECK_EQ(wr(vt[5], "\033[999;999Hxyz\n", 14), 14);
	}
	CHECK_EQ(ioctl(vt[5], TIOCI_SWINSZ, 0), -EFAULT);

	// The TIOCKAVIX requests, by their first byte.
	struct {
		char type;
		char arg;
		long want;
	} const kv[] = {
		{2, 0, -EINVAL},  {3, 0, -EINVAL}, {5, 0, -EINVAL},  {4, 0, 0},   {6, 0, 0},	 {7, 0, 0},
		{10, 9, 0},	  {10, 2, 0},	   {12, 0, 0},	     {13, 0, 0},  {15, 0, 0},	 {17, 0, 0},
		{0, 0, -EINVAL},  {1, 0, -EINVAL}, {16, 0, -EINVAL}, {18, 0, -EINVAL}, {(char)255, 0, -EINVAL},
		{11, 0, 0},
	};
	for (const auto &k : kv) {
		char buf[8] = {k.type, k.arg, 0, 0, 0, 0, 0, 0};
		CHECK_EQ(ioctl(vt[2], TIOCKAVIX, (long)buf), k.want);
	}
	// Blanking shows in the blanked query until an unblank.
	char t[8] = {14};
	CHECK_EQ(ioctl(vt[2], TIOCKAVIX, (long)t), 0);
	t[0] = 15;
	CHECK_EQ(ioctl(vt[2], TIOCKAVIX, (long)t), 1);
	t[0] = 4;
	CHECK_EQ(ioctl(vt[2], TIOCKAVIX, (long)t), 0);
	t[0] = 15;
	CHECK_EQ(ioctl(vt[2], TIOCKAVIX, (long)t), 0);
	// The message redirection reads back, and goes back to none.
	char redir[2] = {11, (char)200};
	CHECK_EQ(ioctl(vt[2], TIOCKAVIX, (long)redir), 0);
	t[0] = 17;
	CHECK_EQ(ioctl(vt[2], TIOCKAVIX, (long)t), 0);
	CHECK_EQ((unsigned char)t[0], 200);
	redir[1] = 0;
	CHECK_EQ(ioctl(vt[2], TIOCKAVIX, (long)redir), 0);
	// Scrolling by huge amounts either way.
	struct {
		char type, pad[3];
		int lines;
	} scroll = {13, {}, 0x7fffffff};
	CHECK_EQ(ioctl(vt[2], TIOCKAVIX, (long)&scroll), 0);
	scroll.lines = (int)0x80000001;
	CHECK_EQ(ioctl(vt[2], TIOCKAVIX, (long)&scroll), 0);
	CHECK_EQ(ioctl(vt[2], TIOCKAVIX, 0), -EFAULT);
	char *hole = page_before_hole();
	if (hole) {
		hole[PAGE - 1] = 13; // the line count lies in the hole
		CHECK_EQ(ioctl(vt[2], TIOCKAVIX, (long)(hole + PAGE - 1)), -EFAULT);
		hole[PAGE - 1] = 10;
		CHECK_EQ(ioctl(vt[2], TIOCKAVIX, (long)(hole + PAGE - 1)), -EFAULT);
		sc(__NR_munmap, (long)hole, PAGE);
	}
	// Not a console: the same request is refused.
	long nul = sopen("/dev/null", O_RDWR);
	t[0] = 12;
	CHECK_EQ(ioctl(nul, TIOCKAVIX, (long)t), -ENOTTY);
	sclose(nul);

	// The console requests of other systems: not known here, so refused,
	// and the argument is left as it was.
	static const unsigned long unknown[] = {
		0x5600, 0x5601, 0x5602, 0x5603, 0x5604, 0x5605, 0x5606, 0x5607, 0x5608, 0x5609, 0x560A, 0x560B,
		0x560C, 0x560D, 0x4B2F, 0x4B30, 0x4B31, 0x4B32, 0x4B33, 0x4B34, 0x4B35, 0x4B36, 0x4B37, 0x4B3A,
		0x4B3B, 0x4B3C, 0x4B3D, 0x4B40, 0x4B41, 0x4B44, 0x4B45, 0x4B46, 0x4B47, 0x4B48, 0x4B49, 0x4B4A,
		0x4B4B, 0x4B4C, 0x4B4D, 0x4B4E, 0x4B52, 0x4B60, 0x4B61, 0x4B62, 0x4B63, 0x4B64, 0x4B65, 0x4B66,
		0x4B67, 0x4B68, 0x4B69, 0x4B6A, 0x4B6B, 0x4B6C, 0x4B6D, 0x4B70, 0x4B71, 0x4B72, 0x4BFA, 0x4BFB,
	};
	static const long args[] = {0, 1, 63, 64, 0x7fffffff, -1};
	for (unsigned long cmd : unknown) {
		for (long arg : args)
			CHECK_EQ(ioctl(vt[4], cmd, arg), -EINVAL);
		umemset(other, 0x6b, 4096);
		CHECK_EQ(ioctl(vt[4], cmd, (long)other), -EINVAL);
		CHECK(all_bytes(other, 4096, 0x6b));
	}
	// Input pushed into a console comes back out of it.
	CHECK_EQ(ioctl(vt[6], TCI_FLSH, TCIOFLUSH), 0);
	const char *keys = "ab\n";
	for (const char *k = keys; *k; k++)
		CHECK_EQ(ioctl(vt[6], TIOCI_STI, (long)k), 0);
	char in[8] = {};
	CHECK_EQ(rd(vt[6], in, sizeof(in)), 3);
	CHECK(!umemcmp(in, keys, 3));
	CHECK_EQ(rd(vt[6], in, sizeof(in)), -EAGAIN);

	// As nobody: others' consoles refuse the TIOCKAVIX requests and
	// pushed input; its own controlling console takes them.
	CHECK_EQ(guarded(vt_as_nobody, (void *)vt[7], 10, "consoles as nobody"), 0);

	// The display drivers' class: the boot driver stays bound.
	char text[64];
	CHECK(uslurp("/sys/class/vtconsole/vtcon0/name", text, sizeof(text)) > 0);
	CHECK(ucontains(text, "dummy device"));
	CHECK(uslurp("/sys/class/vtconsole/vtcon0/bind", text, sizeof(text)) > 0);
	CHECK(text[0] == '1');
	static const char *const binds[] = {"0\n", "1\n", "junk", "0x0\n"};
	for (const char *w : binds)
		CHECK_EQ(write_text("/sys/class/vtconsole/vtcon0/bind", w), (long)ustrlen(w));
	CHECK(uslurp("/sys/class/vtconsole/vtcon0/bind", text, sizeof(text)) > 0);
	CHECK(text[0] == '1');
	CHECK_EQ(wr(vt[1], "still\n", 6), 6);

	for (int i = 1; i <= NR_VTS; i++)
		sclose(vt[i]);
	sclose(tty0);
}

// ---- serial lines -----------------------------------------------------------------------

struct termios raw_termios(tcflag_t speed)
{
	struct termios t;
	umemset(&t, 0, sizeof(t));
	t.c_cflag = CS8 | CREAD | CLOCAL | speed;
	t.c_cc[VMIN] = 0;
	t.c_cc[VTIME] = 0;
	return t;
}

const int LOOP_ONLY = TIOCI_M_LOOP, LOOP_UP = TIOCI_M_LOOP | TIOCI_M_DTR | TIOCI_M_RTS | TIOCI_M_OUT2,
	  LINES_UP = TIOCI_M_DTR | TIOCI_M_RTS;

bool get_serial(long fd, serial_rec *s)
{
	umemset(s, 0, sizeof(*s));
	return ioctl(fd, TIOCI_GSERIAL, (long)s) == 0;
}

int mget(long fd)
{
	int v = -1;
	return ioctl(fd, TIOCI_MGET, (long)&v) == 0 ? v : -1;
}

// In loopback each modem output shows on its input: RTS on CTS, DTR on
// DSR, OUT1 on RI and OUT2 on CD.
bool loop_lines_agree(int m)
{
	return !!(m & TIOCI_M_RTS) == !!(m & TIOCI_M_CTS) && !!(m & TIOCI_M_DTR) == !!(m & TIOCI_M_DSR) &&
	       !!(m & TIOCI_M_OUT1) == !!(m & TIOCI_M_RNG) && !!(m & TIOCI_M_OUT2) == !!(m & TIOCI_M_CAR);
}

// Sends n bytes through the line in loopback and reads them back, once
// what earlier settings left on the line has gone round: the transmitter
// empty, then the input dropped.
bool loop_echo(long fd, long n)
{
	unsigned lsr = 0;
	for (int tries = 0; tries < 200 && !(ioctl(fd, TIOCI_SERGETLSR, (long)&lsr) == 0 && lsr); tries++)
		usleep_ms(10);
	usleep_ms(2);
	ioctl(fd, TCI_FLSH, TCIFLUSH);
	while (rd(fd, big, sizeof(other)) > 0)
		;
	for (long i = 0; i < n; i++)
		other[i] = (char)rng.next();
	if (wr(fd, other, n) != n)
		return false;
	long got = 0;
	for (int tries = 0; got < n && tries < 300; tries++) {
		long r = rd(fd, big + got, n - got);
		if (r > 0)
			got += r;
		else
			usleep_ms(5);
	}
	st.bytes_checked += (unsigned long)got;
	bool same = got == n && !umemcmp(big, other, (unsigned long)n);
	if (!same) {
		long k = 0;
		while (k < got && big[k] == other[k])
			k++;
		struct termios t;
		ioctl(fd, TCI_GETS, (long)&t);
		uprintf("  looped back %ld of %ld bytes, the first %ld as sent (%x %x, %x %x; cflag %x iflag %x)\n", got, n, k,
			(unsigned char)big[0], (unsigned char)big[1], (unsigned char)other[0], (unsigned char)other[1],
			t.c_cflag, t.c_iflag);
	}
	return same;
}

int modem_waiter(void *)
{
	long fd = sopen("/dev/ttyS1", O_RDWR | O_NOCTTY | O_NONBLOCK);
	if (fd < 0)
		return 1;
	// Nothing changes on a line in loopback: this sleeps until the alarm.
	ioctl(fd, TIOCI_MIWAIT, TIOCI_M_CTS | TIOCI_M_DSR | TIOCI_M_CD | TIOCI_M_RNG);
	return 2;
}

// A modem waiter whose line is hung up under it (vhangup by the session
// that has the line as its terminal) wakes with an I/O error instead of
// sleeping until its alarm, and its file stays hung up.
int hung_up_modem_waiter(void *)
{
	if (sc(__NR_setsid) < 0)
		return 10;
	const u64 hup = 1ULL << (SIGHUP - 1);
	sc(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, (long)&hup, 0, 8);
	long fd = sopen("/dev/ttyS1", O_RDWR | O_NONBLOCK); // becomes the terminal
	if (fd < 0)
		return 11;
	long pid = ufork();
	if (pid == 0) {
		sc(__NR_alarm, 3);
		long r = ioctl(fd, TIOCI_MIWAIT, TIOCI_M_CTS | TIOCI_M_DSR | TIOCI_M_CD | TIOCI_M_RNG);
		uexit(r == -EIO ? 0 : 20);
	}
	if (pid < 0 || !wait_sleeping("/proc", pid))
		return 12;
	if (sc(__NR_vhangup) != 0)
		return 13;
	int status = -1;
	if (uwait(pid, &status) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		uprintf("  modem waiter after the hang-up: wait status %x\n", status);
		return 14;
	}
	if (ioctl(fd, TIOCI_MIWAIT, TIOCI_M_CTS) != -EIO)
		return 15;
	sclose(fd);
	return 0;
}

int serial_as_nobody(void *arg)
{
	long fd = (long)arg;
	if (!become_nobody())
		return 1;
	serial_rec s, s0;
	if (!get_serial(fd, &s0))
		return 2;
	struct {
		int what;
	} const refused[] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}};
	for (const auto &r : refused) {
		s = s0;
		switch (r.what) {
		case 0: s.irq = 5; break;
		case 1: s.baud_base = 9600; break;
		case 2: s.close_delay = (unsigned short)(s.close_delay + 1); break;
		case 3: s.closing_wait = 0xffff; break;
		case 4: s.flags ^= SKIP_TEST; break;
		case 5: s.port = 0x3e8; break;
		case 6: s.type = 0; break;
		case 7: s.xmit_fifo_size = 1; break;
		}
		if (ioctl(fd, TIOCI_SSERIAL, (long)&s) != -EPERM)
			return 10 + r.what;
	}
	// A user may pick a speed alias and a divisor of its own.
	s = s0;
	s.flags = (s0.flags & ~SPD_CUST) | SPD_HI | LOW_LATENCY;
	s.custom_divisor = 7;
	if (ioctl(fd, TIOCI_SSERIAL, (long)&s) != 0)
		return 20;
	serial_rec back;
	if (!get_serial(fd, &back) || (back.flags & (SPD_CUST | LOW_LATENCY)) != (SPD_HI | LOW_LATENCY) ||
	    back.custom_divisor != 7)
		return 21;
	if (ioctl(fd, TIOCI_SSERIAL, (long)&s0) != 0)
		return 22;
	if (ioctl(fd, TIOCI_SERCONFIG) != -EPERM)
		return 23;
	if (mget(fd) < 0)
		return 24;
	return 0;
}

void test_serial(void)
{
	group("serial lines");
	long s1 = sopen("/dev/ttyS1", O_RDWR | O_NOCTTY | O_NONBLOCK);
	CHECK(s1 >= 0);
	if (s1 < 0)
		return;
	serial_rec s0, s;
	CHECK(get_serial(s1, &s0));
	uprintf("devfuzz: ttyS1 type %d port %x irq %d baud_base %d flags %x\n", s0.type, s0.port, s0.irq,
		s0.baud_base, s0.flags);
	CHECK_EQ(s0.type, PORT_16550A);
	CHECK_EQ(s0.line, 1);
	CHECK_EQ(s0.port, 0x2f8);
	struct termios t0;
	CHECK_EQ(ioctl(s1, TCI_GETS, (long)&t0), 0);
	struct termios raw = raw_termios(B115200);
	CHECK_EQ(ioctl(s1, TCI_SETS, (long)&raw), 0);

	// The modem lines in loopback, set, added and taken away.
	CHECK_EQ(ioctl(s1, TIOCI_MBIS, (long)&LOOP_ONLY), 0);
	static const int lines[] = {0, TIOCI_M_DTR, TIOCI_M_RTS, TIOCI_M_OUT1, TIOCI_M_OUT2,
				    TIOCI_M_DTR | TIOCI_M_RTS | TIOCI_M_OUT1 | TIOCI_M_OUT2};
	for (int l : lines) {
		int v = l | TIOCI_M_LOOP;
		CHECK_EQ(ioctl(s1, TIOCI_MSET, (long)&v), 0);
		int m = mget(s1);
		CHECK(m >= 0 && (m & TIOCI_M_LOOP) && loop_lines_agree(m));
		CHECK_EQ(m & l, l);
		static const int bits[] = {TIOCI_M_DTR, TIOCI_M_RTS, TIOCI_M_OUT1};
		for (int bit : bits) {
			CHECK_EQ(ioctl(s1, (m & bit) ? TIOCI_MBIC : TIOCI_MBIS, (long)&bit), 0);
			int m2 = mget(s1);
			CHECK((m2 & bit) != (m & bit) && loop_lines_agree(m2));
			CHECK_EQ(ioctl(s1, (m & bit) ? TIOCI_MBIS : TIOCI_MBIC, (long)&bit), 0);
		}
	}
	int all = -1; // bits the line does not have are dropped
	CHECK_EQ(ioctl(s1, TIOCI_MSET, (long)&all), 0);
	CHECK(loop_lines_agree(mget(s1)));
	CHECK_EQ(ioctl(s1, TIOCI_MSET, 0), -EFAULT);
	CHECK_EQ(ioctl(s1, TIOCI_MGET, 0), -EFAULT);
	// Bytes sent come back, at speeds the line can make.
	CHECK(loop_echo(s1, 64));
	static const tcflag_t speeds[] = {B50, B300, B9600, B38400, B57600, B115200, B0, B230400, B460800, B921600};
	for (tcflag_t sp : speeds) {
		struct termios t = raw_termios(sp), back;
		CHECK_EQ(ioctl(s1, TCI_SETS, (long)&t), 0);
		CHECK_EQ(ioctl(s1, TCI_GETS, (long)&back), 0);
		st.ops++;
		if (sp == B0) {
			CHECK_EQ(mget(s1) & (TIOCI_M_DTR | TIOCI_M_RTS), 0);
		}
	}
	CHECK_EQ(ioctl(s1, TCI_SETS, (long)&raw), 0);
	CHECK_EQ(ioctl(s1, TIOCI_MSET, (long)&LOOP_UP),
		 0);
	CHECK(loop_echo(s1, 200));
	// Unknown speed bits fall back to one the line can make.
	static const tcflag_t junks[] = {0x100f, 0x1000, CBAUD, 0x1007};
	for (tcflag_t junk : junks) {
		struct termios t = raw_termios(0);
		t.c_cflag |= junk;
		CHECK_EQ(ioctl(s1, TCI_SETS, (long)&t), 0);
	}
	CHECK_EQ(ioctl(s1, TCI_SETS, (long)&raw), 0);
	CHECK(loop_echo(s1, 32));

	// The divisor the user picks, at 38400 with the custom alias.
	CHECK(get_serial(s1, &s));
	static const int divisors[] = {1, 3, 12, 65535, 0};
	for (int div : divisors) {
		s.flags = (s0.flags & ~SPD_CUST) | SPD_CUST;
		s.custom_divisor = div;
		CHECK_EQ(ioctl(s1, TIOCI_SSERIAL, (long)&s), 0);
		struct termios t = raw_termios(B38400);
		CHECK_EQ(ioctl(s1, TCI_SETS, (long)&t), 0);
		// A byte at the slowest divisors would still be on the line
		// when the next check loops bytes back.
		if (div >= 1 && div <= 12)
			CHECK(loop_echo(s1, 4));
	}
	s = s0;
	CHECK_EQ(ioctl(s1, TIOCI_SSERIAL, (long)&s), 0);
	CHECK_EQ(ioctl(s1, TCI_SETS, (long)&raw), 0);
	CHECK(loop_echo(s1, 32));

	// The administrator's settings: out of range refused, and the line
	// works after each one.
	struct {
		int what;
		long want;
	} const admin[] = {
		{0, -EINVAL}, {1, -EINVAL}, {2, -EINVAL}, {3, -EINVAL}, {4, -EINVAL}, {5, -EINVAL},
		{6, -EINVAL}, {7, 0},	    {8, 0},	  {9, 0},	{10, -EINVAL}, {11, -EINVAL},
	};
	for (const auto &a : admin) {
		s = s0;
		switch (a.what) {
		case 0: s.baud_base = 9599; break;
		case 1: s.irq = 224; break;
		case 2: s.irq = -1; break;
		case 3: s.type = 99; break;
		case 4: s.type = -1; break;
		case 5: s.baud_base = -1; break;
		case 6: s.baud_base = 0x10000000; break;
		case 7: s.closing_wait = 0xffff; break;
		case 8: s.baud_base = 9600; break;
		case 9: s.xmit_fifo_size = 1; break;
		case 10: s.baud_base = 0x7fffffff; break;
		case 11: s.baud_base = 0x10000001; break;
		}
		long r = ioctl(s1, TIOCI_SSERIAL, (long)&s);
		if (r != a.want)
			uprintf("  setting %d gave %ld\n", a.what, r);
		CHECK_EQ(r, a.want);
		// A new speed makes the line work out its divisor again.
		static const tcflag_t two[] = {B9600, B115200};
		for (tcflag_t sp : two) {
			struct termios t = raw_termios(sp);
			CHECK_EQ(ioctl(s1, TCI_SETS, (long)&t), 0);
		}
		CHECK_EQ(ioctl(s1, TCI_FLSH, TCIOFLUSH), 0);
		s = s0;
		CHECK_EQ(ioctl(s1, TIOCI_SSERIAL, (long)&s), 0);
	}
	CHECK_EQ(ioctl(s1, TCI_SETS, (long)&raw), 0);
	CHECK(loop_echo(s1, 16));
	CHECK_EQ(ioctl(s1, TIOCI_SSERIAL, 0), -EFAULT);
	CHECK_EQ(ioctl(s1, TIOCI_GSERIAL, 0), -EFAULT);

	// Line status and counters.
	unsigned lsr = 7;
	usleep_ms(20);
	CHECK_EQ(ioctl(s1, TIOCI_SERGETLSR, (long)&lsr), 0);
	CHECK_EQ(lsr, 1);
	serial_icount ic = {}, ic2 = {};
	CHECK_EQ(ioctl(s1, TIOCI_GICOUNT, (long)&ic), 0);
	CHECK(loop_echo(s1, 100));
	CHECK_EQ(ioctl(s1, TIOCI_GICOUNT, (long)&ic2), 0);
	CHECK(ic2.tx - ic.tx >= 100 && ic2.rx - ic.rx >= 100);
	CHECK_EQ(ioctl(s1, TIOCI_GICOUNT, 0), -EFAULT);

	// Breaks, timed and held.
	CHECK_EQ(ioctl(s1, TCI_SBRK, 0), 0);
	CHECK_EQ(ioctl(s1, TCI_SBRK, 1), 0);
	CHECK_EQ(ioctl(s1, TCI_SBRKP, 1), 0);
	CHECK_EQ(ioctl(s1, TIOCI_SBRK), 0);
	CHECK_EQ(ioctl(s1, TIOCI_CBRK), 0);
	CHECK_EQ(ioctl(s1, TCI_FLSH, TCIOFLUSH), 0);

	// A waiter for a modem change that never comes sleeps until its
	// alarm, with the line open twice; the administrator cannot move the
	// line's interrupt from under it.
	long pid = ufork();
	if (pid == 0) {
		sc(__NR_alarm, 2);
		uexit(modem_waiter(nullptr));
	}
	CHECK(pid > 0 && wait_sleeping("/proc", pid));
	s = s0;
	s.irq = 5;
	CHECK_EQ(ioctl(s1, TIOCI_SSERIAL, (long)&s), -EBUSY);
	int status = 0;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == 14);

	// Output held by flow control: the ring fills and then refuses; a
	// flush empties it.
	{
		int v = TIOCI_M_LOOP; // RTS down, so CTS down
		CHECK_EQ(ioctl(s1, TIOCI_MSET, (long)&v), 0);
		struct termios t = raw_termios(B115200);
		t.c_cflag |= CRTSCTS;
		CHECK_EQ(ioctl(s1, TCI_SETS, (long)&t), 0);
		long sent = 0, r;
		while ((r = wr(s1, big, 1024)) > 0)
			sent += r;
		CHECK_EQ(r, -EAGAIN);
		st.refusals++;
		CHECK(sent >= 4000 && sent <= 8192);
		int q = -1;
		CHECK_EQ(ioctl(s1, TIOCI_OUTQ, (long)&q), 0);
		CHECK(q > 0);
		CHECK_EQ(ioctl(s1, TCI_FLSH, TCOFLUSH), 0);
		CHECK_EQ(ioctl(s1, TIOCI_OUTQ, (long)&q), 0);
		CHECK_EQ(q, 0);
		CHECK_EQ(ioctl(s1, TCI_SETS, (long)&raw), 0);
		v = TIOCI_M_LOOP | TIOCI_M_DTR | TIOCI_M_RTS | TIOCI_M_OUT2;
		CHECK_EQ(ioctl(s1, TIOCI_MSET, (long)&v), 0);
		CHECK(loop_echo(s1, 64));
	}

	// Random settings and bytes, then the line must still loop bytes back.
	for (int round = 0; round < 300; round++) {
		if (rng.one_in(4)) {
			// The settings the administrator may change on an open line
			// without moving it: clock, speed alias, divisor, delays.
			s = s0;
			s.baud_base = (int)(9600 + rng.below(rng.one_in(4) ? 0x0FFFFFFF - 9600 : 1000000));
			s.flags = (s0.flags & ~(SPD_CUST | LOW_LATENCY)) | (int)(rng.next() & (SPD_CUST | LOW_LATENCY));
			s.custom_divisor = (int)rng.below(64);
			s.close_delay = (unsigned short)rng.below(10);
			s.closing_wait = rng.one_in(2) ? 0xffff : (unsigned short)rng.below(10);
			// A FIFO claimed larger than the UART's loses bytes, as it would.
			s.xmit_fifo_size = (int)rng.below(17);
			CHECK_EQ(ioctl(s1, TIOCI_SSERIAL, (long)&s), 0);
		}
		struct termios t = raw_termios(rng.pick(speeds));
		t.c_cflag |= rng.pick({(tcflag_t)CS5, (tcflag_t)CS6, (tcflag_t)CS7, (tcflag_t)CS8}) |
			     (rng.one_in(2) ? CSTOPB : 0) | (rng.one_in(3) ? PARENB : 0) | (rng.one_in(3) ? PARODD : 0);
		t.c_iflag = rng.next() & (IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP);
		CHECK_EQ(ioctl(s1, TCI_SETS, (long)&t), 0);
		int v = (int)(rng.next() & (TIOCI_M_DTR | TIOCI_M_RTS | TIOCI_M_OUT1 | TIOCI_M_OUT2)) | TIOCI_M_LOOP;
		CHECK_EQ(ioctl(s1, TIOCI_MSET, (long)&v), 0);
		long n = rng.below(64);
		for (long i = 0; i < n; i++)
			other[i] = (char)rng.next();
		long w = wr(s1, other, n);
		CHECK(w == n || w == -EAGAIN);
		if (rng.one_in(4))
			CHECK_EQ(ioctl(s1, TCI_SBRKP, 1), 0);
		CHECK_EQ(ioctl(s1, TCI_FLSH, rng.below(3)), 0);
	}
	s = s0;
	CHECK_EQ(ioctl(s1, TIOCI_SSERIAL, (long)&s), 0);
	CHECK_EQ(ioctl(s1, TCI_FLSH, TCIOFLUSH), 0);
	CHECK_EQ(ioctl(s1, TCI_SETS, (long)&raw), 0);
	CHECK_EQ(ioctl(s1, TIOCI_MSET, (long)&LOOP_UP),
		 0);
	// Bytes under the receiver's trigger level wait for its time-out, four
	// characters at the speed they came at: at 50 bits a second, 800 ms.
	usleep_ms(1200);
	CHECK_EQ(ioctl(s1, TCI_FLSH, TCIOFLUSH), 0);
	CHECK(loop_echo(s1, 128));

	CHECK_EQ(guarded(serial_as_nobody, (void *)s1, 10, "serial as nobody"), 0);

	// Back as it was.
	CHECK_EQ(ioctl(s1, TIOCI_MSET, (long)&LINES_UP), 0);
	CHECK_EQ(ioctl(s1, TCI_SETS, (long)&t0), 0);
	CHECK(get_serial(s1, &s));
	CHECK(s.irq == s0.irq && s.baud_base == s0.baud_base && s.flags == s0.flags && s.type == s0.type);
	sclose(s1);
	CHECK_EQ(guarded(hung_up_modem_waiter, nullptr, 8, "modem waiter hung up"), 0);

	// A line whose UART is absent: it opens, and every transfer is an
	// I/O error.
	long s3 = sopen("/dev/ttyS3", O_RDWR | O_NOCTTY | O_NONBLOCK);
	CHECK(s3 >= 0);
	if (s3 >= 0) {
		CHECK(get_serial(s3, &s));
		CHECK_EQ(s.type, 0);
		CHECK_EQ(wr(s3, "x", 1), -EIO);
		CHECK_EQ(rd(s3, big, 1), -EIO);
		CHECK_EQ(mget(s3), -1);
		CHECK_EQ(ioctl(s3, TIOCI_MIWAIT, TIOCI_M_CTS), -EIO);
		CHECK_EQ(ioctl(s3, TIOCI_GICOUNT, (long)&ic), -EIO);
		sclose(s3);
	}
	// The second line opened and closed around a write, as a program would.
	long s2 = sopen("/dev/ttyS2", O_RDWR | O_NOCTTY | O_NONBLOCK);
	CHECK(s2 >= 0);
	if (s2 >= 0) {
		CHECK_EQ(ioctl(s2, TCI_SETS, (long)&raw), 0);
		CHECK_EQ(ioctl(s2, TIOCI_MBIS, (long)&LOOP_ONLY), 0);
		CHECK(loop_echo(s2, 16));
		CHECK_EQ(ioctl(s2, TIOCI_MBIC, (long)&LOOP_ONLY), 0);
		CHECK_EQ(ioctl(s2, TCI_FLSH, TCIOFLUSH), 0);
		sclose(s2);
	}
}

// ---- misc, /dev/tty, /dev/console, SysRq ------------------------------------------------------

void test_misc(void)
{
	group("misc, tty, console and sysrq");
	// No misc device is registered: every minor is refused at open.
	char text[4096];
	CHECK(uslurp("/proc/misc", text, sizeof(text)) >= 0);
	static const int minors[] = {0, 1, 63, 64, 130, 200, 255};
	for (int minor : minors) {
		char path[24] = "/dev/misc";
		uput_dec(path + 9, (unsigned long)minor);
		CHECK_EQ(node(path, 10, minor), 0);
		CHECK_EQ(sopen(path, O_RDWR), -ENODEV);
	}
	// init has no controlling terminal.
	CHECK_EQ(sopen("/dev/tty", O_RDWR), -ENXIO);
	// The console is only looked at: its settings are the report's.
	long con = sopen("/dev/console", O_RDWR | O_NOCTTY);
	CHECK(con >= 0);
	struct termios t;
	CHECK_EQ(ioctl(con, TCI_GETS, (long)&t), 0);
	struct winsize ws;
	CHECK_EQ(ioctl(con, TIOCI_GWINSZ, (long)&ws), 0);
	serial_rec s;
	CHECK(get_serial(con, &s));
	CHECK_EQ(s.line, 0);
	CHECK(mget(con) >= 0);
	char kv[8] = {12};
	CHECK_EQ(ioctl(con, TIOCKAVIX, (long)kv), -EINVAL); // a serial line is no virtual console
	int q = -1;
	CHECK_EQ(ioctl(con, TIOCI_OUTQ, (long)&q), 0);
	CHECK(q >= 0);
	unsigned lsr;
	CHECK_EQ(ioctl(con, TIOCI_SERGETLSR, (long)&lsr), 0);
	CHECK_EQ(ioctl(con, TIOCI_GWINSZ, 0), -EFAULT);
	sclose(con);

	// SysRq with the keys that only show or set a level; the console level
	// goes back to what it was.
	long lvl0 = sysctl_read("/proc/sys/kernel/printk");
	CHECK(lvl0 >= 1 && lvl0 <= 9);
	long trig = sopen("/proc/sysrq-trigger", O_WRONLY);
	CHECK(trig >= 0);
	static const char *const keys[] = {"h", "m", "q", "w", "r", "n", "p", "g", "9", "7", "\r", "-", "x", "z",
					   "\xff", "0mq\n", "?", "y"};
	for (const char *k : keys)
		CHECK_EQ(wrs(trig, k), (long)ustrlen(k));
	char lvl[2] = {(char)('0' + lvl0), 0};
	CHECK_EQ(wrs(trig, lvl), 1);
	CHECK_EQ(sysctl_read("/proc/sys/kernel/printk"), lvl0);
	CHECK_EQ(wr(trig, nullptr, 1), -EFAULT);
	CHECK_EQ(wr(trig, "", 0), 0);
	sclose(trig);
}

int misc_as_nobody(void *)
{
	if (!become_nobody())
		return 1;
	if (sopen("/proc/sysrq-trigger", O_WRONLY) != -EACCES)
		return 2;
	if (write_text("/sys/class/vtconsole/vtcon0/bind", "0\n") != -EACCES)
		return 3;
	return 0;
}

// ---- random requests on every device ----------------------------------------------------------

// Requests that would take the report's line or this process's terminal
// state away are left out: the console redirection, hang-up, controlling
// terminal and line discipline changes.
bool harmless_request(unsigned long cmd)
{
	switch (cmd) {
	case TIOCI_CONS:
	case TIOCI_SCTTY:
	case TIOCI_NOTTY:
	case TIOCI_SPGRP:
	case TIOCI_SETD:
	case TIOCI_EXCL:
	case 0x5437: // hang-up
	case TCI_XONC:
		return false;
	}
	return true;
}

// On a serial line also what moves the line or sleeps until the line has
// done something: its settings, breaks, modem waits and drains, and
// pushed input (a stop character would hold its echo for ever).
bool harmless_serial_request(unsigned long cmd)
{
	switch (cmd) {
	case TIOCI_SSERIAL:
	case TIOCI_SERCONFIG:
	case TCI_SBRK:
	case TCI_SBRKP:
	case TIOCI_MIWAIT:
	case TCI_SETSW:
	case TCI_SETSF:
	case TCI_SETAW:
	case TCI_SETAF:
	case TIOCI_STI:
		return false;
	}
	return harmless_request(cmd);
}

void test_random_requests(void)
{
	group("random requests");
	char path[16];
	long fds[16];
	int n = 0;
	static const char *const devices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random",
					      "/dev/urandom", "/dev/kmsg", "/dev/mem", "/dev/port"};
	for (const char *p : devices)
		fds[n++] = sopen(p, O_RDWR | O_NONBLOCK);
	for (unsigned i = 10; i < 14; i++) {
		vt_path(path, i);
		fds[n++] = sopen(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
	}
	const int first_serial = n;
	fds[n++] = sopen("/dev/ttyS2", O_RDWR | O_NOCTTY | O_NONBLOCK);
	fds[n++] = sopen("/dev/ttyS3", O_RDWR | O_NOCTTY | O_NONBLOCK);
	for (int i = 0; i < n; i++)
		CHECK(fds[i] >= 0);
	char *hole = page_before_hole();
	CHECK(hole);
	static const unsigned long bases[] = {0x5200, 0x5400, 0x5600, 0x4B00, 0x4600, 0x8000, 0x40045200,
					      0x80045200, 0x40085200, 0xC0045200};
	unsigned long requests = 0;
	for (int round = 0; round < 20000; round++) {
		int k = (int)rng.below((u32)n);
		long fd = fds[k];
		unsigned long cmd = rng.one_in(8) ? rng.next() : rng.pick(bases) + rng.below(0x80);
		if (!(k >= first_serial ? harmless_serial_request(cmd) : harmless_request(cmd)))
			continue;
		long arg;
		switch (rng.below(6)) {
		case 0: arg = 0; break;
		case 1: arg = (long)rng.next(); break;
		case 2: arg = (long)(hole + PAGE - rng.below(8)); break;
		case 3: arg = (long)PAGE_OFFSET + (long)rng.below(1 << 20); break;
		default: {
			for (int i = 0; i < 64; i++)
				((u32 *)other)[i] = rng.one_in(2) ? rng.below(300) : rng.next();
			arg = (long)other;
		}
		}
		// The random controls would zap the pool: a sleeper elsewhere
		// is not waiting on it here.
		long r = ioctl(fd, cmd, arg);
		requests++;
		CHECK(r >= -4095);
	}
	uprintf("devfuzz: %lu random requests\n", requests);
	// The consoles still take output and the sinks still sink.
	for (int i = 0; i < n; i++) {
		if (i >= 8 && i < first_serial) {
			ioctl(fds[i], TCI_XONC, TCOON);
			ioctl(fds[i], TCI_FLSH, TCIOFLUSH);
			long w = wr(fds[i], "ok\n", 3);
			CHECK(w == 3);
		}
		sclose(fds[i]);
	}
	if (hole)
		sc(__NR_munmap, (long)hole, PAGE);
	// The message redirection a random request may have set.
	char redir[2] = {11, 0};
	vt_path(path, 10);
	long vt = sopen(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
	CHECK_EQ(ioctl(vt, TIOCKAVIX, (long)redir), 0);
	sclose(vt);
	long nul = sopen("/dev/null", O_RDWR);
	CHECK_EQ(wr(nul, "x", 1), 1);
	sclose(nul);
}

void setup(void)
{
	long r = sc(__NR_mkdir, (long)"/dev", 0755);
	CHECK(r == 0 || r == -EEXIST);
	struct {
		const char *path;
		int major, minor;
	} const nodes[] = {
		{"/dev/mem", 1, 1},	 {"/dev/kmem", 1, 2},	 {"/dev/null", 1, 3},	{"/dev/port", 1, 4},
		{"/dev/zero", 1, 5},	 {"/dev/full", 1, 7},	 {"/dev/random", 1, 8}, {"/dev/urandom", 1, 9},
		{"/dev/kmsg", 1, 11},	 {"/dev/oldmem", 1, 12}, {"/dev/tty0", 4, 0},	{"/dev/ttyS1", 4, 65},
		{"/dev/ttyS2", 4, 66},	 {"/dev/ttyS3", 4, 67},	 {"/dev/tty", 5, 0},	{"/dev/mem6", 1, 6},
		{"/dev/mem13", 1, 13},
	};
	for (const auto &nd : nodes)
		CHECK_EQ(node(nd.path, nd.major, nd.minor), 0);
	char path[16];
	for (int i = 1; i <= NR_VTS; i++) {
		vt_path(path, (unsigned)i);
		CHECK_EQ(node(path, 4, i), 0);
	}
	r = sc(__NR_mkdir, (long)"/proc", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0), 0);
	r = sc(__NR_mkdir, (long)"/sys", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0), 0);
	// The major's unused minors.
	CHECK_EQ(sopen("/dev/mem6", O_RDWR), -ENXIO);
	CHECK_EQ(sopen("/dev/mem13", O_RDWR), -ENXIO);
}

} // namespace

int test_main(int, char **)
{
	setup();
	// Every console opened and closed once first: they stay allocated, and
	// their memory is not what the run must give back.
	char path[16];
	for (int i = 1; i <= NR_VTS; i++) {
		vt_path(path, (unsigned)i);
		long fd = sopen(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
		CHECK(fd >= 0);
		sclose(fd);
	}
	long s1 = sopen("/dev/ttyS1", O_RDWR | O_NOCTTY | O_NONBLOCK);
	sclose(s1);
	// The program's own buffers are in memory before the count.
	umemset(big, 0, sizeof(big));
	umemset(other, 0, sizeof(other));
	usleep_ms(200);
	long slab_before = slab_bytes_now();
	long free_before = meminfo("MemFree:");
	int fds_before = open_fds();
	CHECK(slab_before > 0 && free_before > 0);

	uprintf("devfuzz: part test_sinks\n");
	test_sinks();
	uprintf("devfuzz: part test_random\n");
	test_random();
	CHECK_EQ(guarded(random_as_nobody, nullptr, 10, "random as nobody"), 0);
	uprintf("devfuzz: part test_mem_windows\n");
	test_mem_windows();
	uprintf("devfuzz: part test_mem_maps\n");
	test_mem_maps();
	CHECK_EQ(guarded(mem_as_nobody, nullptr, 10, "memory as nobody"), 0);
	uprintf("devfuzz: part test_misc\n");
	test_misc();
	CHECK_EQ(guarded(misc_as_nobody, nullptr, 10, "misc as nobody"), 0);
	uprintf("devfuzz: part test_vts\n");
	test_vts();
	uprintf("devfuzz: part test_serial\n");
	test_serial();
	uprintf("devfuzz: part test_random_requests\n");
	test_random_requests();

	group("nothing left behind");
	CHECK_EQ(open_fds(), fds_before);
	usleep_ms(500);
	long slab_after = slab_bytes_now();
	long free_after = meminfo("MemFree:");
	uprintf("devfuzz: %lu operations, %lu requests, %lu bytes checked, %lu refusals\n", st.ops, st.ioctls,
		st.bytes_checked, st.refusals);
	uprintf("devfuzz: slab bytes %ld then %ld, free kB %ld then %ld\n", slab_before, slab_after, free_before,
		free_after);
	CHECK(slab_after - slab_before <= 64 * 1024);
	CHECK(free_before - free_after <= 1024);
	return 0;
}
