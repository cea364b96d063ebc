// Running out of memory from user mode: /proc/PID/oom_adj and oom_score,
// then a process that touches memory without limit is killed by the
// out-of-memory killer while a small watchdog keeps working beside it, and
// the free memory comes back once the victim is reaped.
// Needs a boot of its own with little memory.
#include "runtime/ulib.h"
#include <kavix/mman.h>

namespace {

constexpr long O_RDONLY = 0, O_WRONLY = 1, O_NONBLOCK = 04000;
constexpr long F_GETFL = 3, F_SETFL = 4;
constexpr long PAGE = 4096;
constexpr int CAP_SYS_RESOURCE = 24;

long parse_long(const char *p)
{
	long sign = 1, v = 0;
	if (*p == '-') {
		sign = -1;
		p++;
	}
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	return sign * v;
}

long read_number(const char *path)
{
	char buf[32];
	if (uslurp(path, buf, sizeof(buf)) <= 0)
		return -99999;
	return parse_long(buf);
}

const char ADJ[] = "/proc/self/oom_adj", SCORE[] = "/proc/self/oom_score";

// In a child without the resource capability: raising works, lowering not.
int lower_without_capability(void *)
{
	if (drop_capability(CAP_SYS_RESOURCE))
		return 10;
	if (uwrite_file(ADJ, "3", 1) != 1)
		return 11;
	if (uwrite_file(ADJ, "2", 1) != -EACCES)
		return 12;
	return read_number(ADJ) == 3 ? 0 : 13;
}

void test_proc_files(void)
{
	group("oom_adj");
	long r = sc(__NR_mkdir, (long)"/proc", 0555);
	CHECK(r == 0 || r == -EEXIST);
	sc(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
	CHECK_EQ(read_number(ADJ), 0);
	long score0 = read_number(SCORE);
	CHECK(score0 > 0);

	// Accepted values, with one trailing newline; the reply is the length.
	struct {
		const char *text;
		long want;   // write result
		long value;  // oom_adj afterwards
	} const rows[] = {
		{"5\n", 2, 5},	   {"0x2", 3, 2},     {"-16", 3, -16}, {"15", 2, 15},
		{"16", -EINVAL, 15}, {"-18", -EINVAL, 15}, {"x", -EIO, 15},
		// Out of range, not wrapped to -1 and -17 in 32 bits.
		{"4294967295", -EINVAL, 15}, {"4294967279", -EINVAL, 15}, {"-17", 3, -17},
		{"0", 1, 0},
	};
	for (const auto &row : rows) {
		CHECK_EQ(uwrite_file(ADJ, row.text, (long)ustrlen(row.text)), row.want);
		CHECK_EQ(read_number(ADJ), row.value);
	}
	// Only the first 12 bytes count.
	CHECK_EQ(uwrite_file(ADJ, "0000000000019", 13), 12);
	CHECK_EQ(read_number(ADJ), 1);
	CHECK_EQ(run_child(lower_without_capability, nullptr), 0);

	group("oom_score");
	// Each step of oom_adj doubles or halves the score.
	CHECK_EQ(uwrite_file(ADJ, "2", 1), 1);
	CHECK_EQ(read_number(SCORE), score0 * 4);
	CHECK_EQ(uwrite_file(ADJ, "-1", 2), 2);
	CHECK_EQ(read_number(SCORE), score0 / 2);
	CHECK_EQ(uwrite_file(ADJ, "0", 1), 1);
	CHECK_EQ(read_number(SCORE), score0);
	// A child with its own memory adds half its size to its parent's (a
	// sixteenth of that shows: root with raw I/O is quartered twice).
	long ready[2], go[2];
	CHECK_EQ(sc(__NR_pipe, (long)ready), 0);
	CHECK_EQ(sc(__NR_pipe, (long)go), 0);
	long child = ufork();
	if (child == 0) {
		long a = sc(__NR_mmap2, 0, 1024 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		char c;
		sc(__NR_write, ready[1], (long)"r", 1);
		sc(__NR_read, go[0], (long)&c, 1); // until the parent has looked
		uexit(is_addr(a) ? 0 : 1);
	}
	char c;
	CHECK_EQ(sc(__NR_read, ready[0], (long)&c, 1), 1);
	long with_child = read_number(SCORE);
	CHECK(with_child >= score0 + 1024 / 2 / 16);
	sc(__NR_write, go[1], (long)"g", 1);
	int status;
	CHECK_EQ(uwait(child, &status), child);
	CHECK_EQ(status, 0);
	CHECK_EQ(read_number(SCORE), score0);
	const long fds[] = {ready[0], ready[1], go[0], go[1]};
	for (long fd : fds)
		sc(__NR_close, fd);
}

// MemFree of /proc/meminfo, in kB; -1 when it cannot be read.
long mem_free_kb(void)
{
	static char buf[2048];
	if (uslurp("/proc/meminfo", buf, sizeof(buf)) <= 0)
		return -1;
	const char key[] = "MemFree:";
	for (const char *p = buf; *p; p++) {
		if (umemcmp(p, key, sizeof(key) - 1))
			continue;
		p += sizeof(key) - 1;
		while (*p == ' ')
			p++;
		return parse_long(p);
	}
	return -1;
}

long stop_pipe[2];

int watchdog(void *)
{
	sc(__NR_fcntl, stop_pipe[0], F_SETFL, sc(__NR_fcntl, stop_pipe[0], F_GETFL) | O_NONBLOCK);
	long rounds = 0;
	for (;;) {
		char c;
		if (sc(__NR_read, stop_pipe[0], (long)&c, 1) == 1)
			break;
		// A little memory of its own each round, given back at once.
		long a = sc(__NR_mmap2, 0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (!is_addr(a))
			return 2;
		for (long off = 0; off < 4 * PAGE; off += PAGE)
			*(volatile long *)(a + off) = rounds;
		sc(__NR_munmap, a, 4 * PAGE);
		struct {
			long sec, nsec;
		} ts = {0, 2000000};
		sc(__NR_nanosleep, (long)&ts, 0);
		rounds++;
	}
	uprintf("oom: watchdog alive after %ld rounds\n", rounds);
	return rounds > 0 ? 0 : 3;
}

int hog(void *)
{
	for (;;) {
		long a = sc(__NR_mmap2, 0, 256 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (!is_addr(a))
			return 4;
		for (long off = 0; off < 256 * PAGE; off += PAGE)
			*(volatile long *)(a + off) = off;
	}
}

long spawn(int (*fn)(void *))
{
	long pid = ufork();
	if (pid == 0)
		uexit(fn(nullptr));
	return pid;
}

void test_hog(void)
{
	group("hog");
	// Address space is promised freely, so the hog meets the end of real
	// memory rather than a refused mmap.
	char old[8];
	CHECK(uslurp("/proc/sys/vm/overcommit_memory", old, sizeof(old)) > 0);
	CHECK_EQ(uwrite_file("/proc/sys/vm/overcommit_memory", "1", 1), 1);
	CHECK_EQ(sc(__NR_pipe, (long)stop_pipe), 0);

	long free_before = mem_free_kb();
	CHECK(free_before > 0);
	long wd = spawn(watchdog);
	long h = spawn(hog);
	CHECK(wd > 0 && h > 0);
	int status = -1;
	CHECK_EQ(uwait(h, &status), h);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == 9);
	// Reaped, the victim has given everything back: what is free again
	// is what was free before, less a little the kernel's own caches
	// may have kept (the hog took tens of megabytes).
	long free_after = mem_free_kb();
	if (free_after + 1024 < free_before)
		uprintf("  free before %ld kB, after %ld kB\n", free_before, free_after);
	CHECK(free_after + 1024 >= free_before);

	CHECK_EQ(sc(__NR_write, stop_pipe[1], (long)"s", 1), 1);
	status = -1;
	CHECK_EQ(uwait(wd, &status), wd);
	CHECK_EQ(status, 0);
	sc(__NR_close, stop_pipe[0]);
	sc(__NR_close, stop_pipe[1]);
	CHECK_EQ(uwrite_file("/proc/sys/vm/overcommit_memory", old, (long)ustrlen(old)), (long)ustrlen(old));
}

// The hog shares its address space with an exempt process, so killing it
// would free nothing: the killer passes it over and takes the next best,
// a process of its own memory. The hog stops once that one is gone.
long victim_gone[2];
char *hog_chunks[64];

int shared_hog(void *)
{
	if (uwrite_file(ADJ, "0", 1) != 1)
		return 5;
	sc(__NR_fcntl, victim_gone[0], F_SETFL, O_NONBLOCK);
	int n = 0;
	bool gone = false;
	while (!gone && n < 64) {
		long a = sc(__NR_mmap2, 0, 256 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (!is_addr(a))
			return 6;
		hog_chunks[n++] = (char *)a;
		for (long off = 0; off < 256 * PAGE && !gone; off += PAGE) {
			*(volatile long *)(a + off) = off;
			char c;
			gone = sc(__NR_read, victim_gone[0], (long)&c, 1) == 0;
		}
	}
	// The exempt process keeps the space: give the memory back here.
	for (int i = 0; i < n; i++)
		sc(__NR_munmap, (long)hog_chunks[i], 256 * PAGE);
	return gone ? 0 : 7;
}

// Exempt itself, it lends its address space to the hog.
int exempt_guard(void *)
{
	sc(__NR_close, victim_gone[1]);
	if (uwrite_file(ADJ, "-17", 3) != 3)
		return 8;
	long stack = sc(__NR_mmap2, 0, 16 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (!is_addr(stack))
		return 9;
	long h = uclone(0x100 /* CLONE_VM */ | 17 /* SIGCHLD */, (void *)(stack + 16 * PAGE), shared_hog, nullptr);
	int status = -1;
	if (h <= 0 || uwait(h, &status) != h)
		return 10;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 11;
}

// Holds the write end of victim_gone, and some memory, until it is killed.
int next_victim(void *)
{
	long a = sc(__NR_mmap2, 0, 1024 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (!is_addr(a))
		return 12;
	for (long off = 0; off < 1024 * PAGE; off += PAGE)
		*(volatile long *)(a + off) = off;
	long never[2];
	sc(__NR_pipe, (long)never);
	char c;
	sc(__NR_read, never[0], (long)&c, 1);
	return 13;
}

// The killer's "kill process" lines in the kernel's log ring since it was
// last cleared.
long kill_lines(void)
{
	static char log[1 << 17];
	long n = sc(__NR_syslog, 3 /* read all */, (long)log, sizeof(log));
	const char key[] = "kill process";
	long count = 0;
	for (long i = 0; i + (long)sizeof(key) - 1 <= n; i++)
		count += !umemcmp(log + i, key, sizeof(key) - 1);
	return count;
}

void test_exempt_sharer(void)
{
	group("exempt sharer");
	CHECK_EQ(sc(__NR_syslog, 5 /* clear */, 0, 0), 0);
	char old[8];
	CHECK(uslurp("/proc/sys/vm/overcommit_memory", old, sizeof(old)) > 0);
	CHECK_EQ(uwrite_file("/proc/sys/vm/overcommit_memory", "1", 1), 1);
	CHECK_EQ(sc(__NR_pipe, (long)victim_gone), 0);
	long v = spawn(next_victim);
	long g = spawn(exempt_guard);
	CHECK(v > 0 && g > 0);
	sc(__NR_close, victim_gone[0]);
	sc(__NR_close, victim_gone[1]);
	int status = -1;
	CHECK_EQ(uwait(v, &status), v);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == 9);
	status = -1;
	CHECK_EQ(uwait(g, &status), g);
	CHECK_EQ(status, 0);
	// Each search passed the hog over once: a few choices, not the same
	// refused one again and again until its score decays.
	long lines = kill_lines();
	if (lines > 8)
		uprintf("  %ld kill lines\n", lines);
	CHECK(lines > 0 && lines <= 8);
	CHECK_EQ(uwrite_file("/proc/sys/vm/overcommit_memory", old, (long)ustrlen(old)), (long)ustrlen(old));
}

} // namespace

int test_main(int, char **)
{
	test_proc_files();
	test_hog();
	test_exempt_sharer();
	return 0;
}
