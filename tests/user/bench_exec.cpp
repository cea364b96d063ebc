// Costs of running programs and moving file data, in guest time: fork,
// exec, exit and wait of this small static program; a chain of execs of it
// alone; a 4 KB read and write of a cached file; a pipe round trip between
// two processes with one byte and with 64 KB, a write and read of one byte
// in one process, and the context switch those two give; and reading a
// 16 MB cached file (also given in bytes per instruction). argv[1] is the
// counter's rate in kHz; the kernel side writes this program to
// /bin/bench_exec first. With ",SUITE" after the rate only the pipe figures
// run, under that suite's name (the same program on more processors).
#include "runtime/ulib.h"

#define SELF "/bin/bench_exec"

namespace {

constexpr long O_RDWR = 2, O_CREAT = 0100, O_TRUNC = 01000;

bool streq(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

unsigned long long to_ull(const char *s)
{
	unsigned long long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (unsigned long long)(*s++ - '0');
	return v;
}

// Decimal text of v into buf.
char *utoa(unsigned long long v, char *buf)
{
	char tmp[24];
	int n = 0;
	do
		tmp[n++] = (char)('0' + v % 10);
	while (v /= 10);
	for (int i = 0; i < n; i++)
		buf[i] = tmp[n - 1 - i];
	buf[n] = 0;
	return buf;
}

long execve(const char *path, const char *const *argv)
{
	const char *envp[] = {nullptr};
	return sc(__NR_execve, (long)path, (long)argv, (long)envp);
}

void fork_exec_wait(void)
{
	const unsigned long n = 200;
	const char *argv[] = {"bench_exec", "exit", nullptr};
	unsigned long long t = urdtsc();
	for (unsigned long i = 0; i < n; i++) {
		long pid = ufork();
		if (pid == 0) {
			execve(SELF, argv);
			uexit(1);
		}
		uwait(pid, nullptr);
	}
	bench_report("fork+exec+exit+wait", n, urdtsc() - t);
}

// The process execs itself n times; the last one reports, and the chain's
// first process waits for it through a child.
void exec_chain(const char *rate)
{
	const unsigned long n = 200;
	long pid = ufork();
	if (pid == 0) {
		char left[24], start[24];
		utoa(n, left);
		utoa(urdtsc(), start);
		const char *argv[] = {"bench_exec", "chain", left, start, rate, nullptr};
		execve(SELF, argv);
		uexit(1);
	}
	uwait(pid, nullptr);
}

void chain_step(char **argv)
{
	unsigned long long left = to_ull(argv[2]);
	if (left <= 1) {
		unsigned long long cycles = urdtsc() - to_ull(argv[3]);
		char *args[] = {argv[0], argv[4], nullptr};
		bench_start("exec", 2, args);
		bench_report("exec alone", 200, cycles);
		uexit(0);
	}
	char next[24];
	utoa(left - 1, next);
	const char *args[] = {argv[0], "chain", next, argv[3], argv[4], nullptr};
	execve(SELF, args);
	uexit(1);
}

void file_io(void)
{
	static char buf[65536];
	long fd = sc(__NR_open, (long)"/bench_file", O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return;
	umemset(buf, 'r', sizeof(buf));
	sc(__NR_pwrite64, fd, (long)buf, 4096, 0, 0);
	const unsigned long n = 20000;
	unsigned long long t = urdtsc();
	for (unsigned long i = 0; i < n; i++)
		sc(__NR_pread64, fd, (long)buf, 4096, 0, 0);
	bench_report("read 4KB cached", n, urdtsc() - t);
	t = urdtsc();
	for (unsigned long i = 0; i < n; i++)
		sc(__NR_pwrite64, fd, (long)buf, 4096, 0, 0);
	bench_report("write 4KB cached", n, urdtsc() - t);

	// 16 MB read back in 64 KB pieces; the figure is per 4 KB.
	const long size = 16L << 20;
	for (long off = 0; off < size; off += (long)sizeof(buf))
		sc(__NR_pwrite64, fd, (long)buf, sizeof(buf), off, 0);
	const int rounds = 4;
	t = urdtsc();
	for (int r = 0; r < rounds; r++)
		for (long off = 0; off < size; off += (long)sizeof(buf))
			sc(__NR_pread64, fd, (long)buf, sizeof(buf), off, 0);
	unsigned long long cycles = urdtsc() - t;
	unsigned long pages = (unsigned long)(rounds * (size / 4096));
	bench_report("read 16MB cached per 4KB", pages, cycles);
	bench_bandwidth("read 16MB cached bandwidth", (unsigned long long)rounds * (unsigned long long)size, cycles);
	sc(__NR_close, fd);
	sc(__NR_unlink, (long)"/bench_file");
}

// The child echoes every message it reads back to the parent. Returns the
// cycles of the n round trips, 0 if one failed.
unsigned long long pipe_round_trips(const char *what, long len, unsigned long n)
{
	static char msg[65536];
	int to_child[2], to_parent[2];
	if (sc(__NR_pipe, (long)to_child) || sc(__NR_pipe, (long)to_parent))
		return 0;
	long pid = ufork();
	if (pid == 0) {
		sc(__NR_close, to_child[1]);
		sc(__NR_close, to_parent[0]);
		for (unsigned long i = 0; i < n; i++)
			if (!ufull(__NR_read, to_child[0], msg, len) || !ufull(__NR_write, to_parent[1], msg, len))
				uexit(1);
		uexit(0);
	}
	sc(__NR_close, to_child[0]);
	sc(__NR_close, to_parent[1]);
	bench_settle_pair();
	unsigned long long t = urdtsc(), cycles = 0;
	unsigned long i = 0;
	while (i < n && ufull(__NR_write, to_child[1], msg, len) && ufull(__NR_read, to_parent[0], msg, len))
		i++;
	if (i == n) {
		cycles = urdtsc() - t;
		bench_report(what, n, cycles);
	} else {
		uprintf("bench %s: pipe figure lost at round trip %lu\n", what, i);
	}
	sc(__NR_close, to_child[1]);
	sc(__NR_close, to_parent[0]);
	uwait(pid, nullptr);
	return cycles;
}

// One process writes a byte into a pipe and reads it back: the pipe's own
// paths, with nobody to wake. Returns the cycles of the n pairs, 0 if one
// failed.
unsigned long long pipe_write_reads(unsigned long n)
{
	int p[2];
	char c = 'x';
	if (sc(__NR_pipe, (long)p))
		return 0;
	unsigned long long t = urdtsc(), cycles = 0;
	unsigned long i = 0;
	while (i < n && sc(__NR_write, p[1], (long)&c, 1) == 1 && sc(__NR_read, p[0], (long)&c, 1) == 1)
		i++;
	if (i == n) {
		cycles = urdtsc() - t;
		bench_report("pipe write+read 1 byte, one process", n, cycles);
	} else {
		uprintf("bench pipe write+read: pipe figure lost at pair %lu\n", i);
	}
	sc(__NR_close, p[0]);
	sc(__NR_close, p[1]);
	return cycles;
}

// A 1-byte round trip is two switches and two of one process's write+read
// pairs: what is left of it, halved, is one switch with its wake-up. Both
// runs take n rounds.
void pipe_figures(void)
{
	const unsigned long n = 20000;
	unsigned long long trip = pipe_round_trips("pipe round trip 1 byte", 1, n);
	unsigned long long pair = pipe_write_reads(n);
	if (trip && pair) {
		unsigned long long rest = trip > 2 * pair ? trip - 2 * pair : 0;
		bench_report("context switch, from the pipe figures", n, rest / 2);
	}
}

} // namespace

int test_main(int argc, char **argv)
{
	if (argc > 1 && streq(argv[1], "exit"))
		uexit(0);
	if (argc > 4 && streq(argv[1], "chain"))
		chain_step(argv);
	bench_start("exec", argc, argv);
	bool suite = false;
	for (const char *s = argc > 1 ? argv[1] : ""; *s; s++)
		suite |= *s == ',';
	if (suite) {
		pipe_figures();
		return 0;
	}
	fork_exec_wait();
	exec_chain(argc > 1 ? argv[1] : "1000000");
	file_io();
	pipe_figures();
	pipe_round_trips("pipe round trip 64KB", 65536, 200);
	return 0;
}
