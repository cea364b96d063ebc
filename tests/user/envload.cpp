// envload: loads for programs in test environments (see envtest).
//
//   envload bomb SECONDS  forks without end for SECONDS: every process
//                         forks again and again, then waits for its children;
//                         prints "bomb: EAGAIN" when a fork was refused with
//                         EAGAIN and "bomb: no refusal" otherwise
//   envload alloc KB      creates /tmp/base and waits for /tmp/go1; maps KB
//                         of private memory and touches one byte of every
//                         4 MB (a page table each), creates /tmp/mapped
//                         and waits for /tmp/go2; then maps 64 KB more:
//                         prints "alloc: more 0" or "alloc: more -ERR"
//   envload spin SECONDS [GATE]
//                         a busy loop for SECONDS of the monotonic clock
//                         (once the file GATE exists, when given); prints
//                         "spin: N U" for N rounds of 1000 iterations in
//                         U microseconds of its own run time
//   envload memhog SECONDS maps and touches 1 MB after 1 MB until refused,
//                         then unmaps them all and starts again, for SECONDS
//   envload socks N       makes up to N local socket pairs and writes 1000
//                         bytes into the first; prints "socks: K made,
//                         then ERR" (ERR 0 when all were made), makes
//                         /tmp/socks and waits for /tmp/go3, closes them,
//                         makes /tmp/closed and waits for /tmp/go4
//   envload inet N        makes up to N TCP sockets and one UDP socket:
//                         prints "inet: K made, then ERR, udp ERR" (ERR 0
//                         when made), makes /tmp/inet and waits for
//                         /tmp/go5, then closes them
//   envload open PATH ACC opens PATH with access mode ACC (0-3): prints
//                         "open PATH: FD-or-ERROR"
//   envload shared KB     maps KB of shared anonymous memory, has a child
//                         write every page of it and checks the writes:
//                         prints "shared: N of M pages seen" or
//                         "shared: mmap -ERR"
//   envload ioprio        sets its own I/O priority (best effort 4), its
//                         beancounter's (best effort 3) and reads its own:
//                         prints "ioprio: SET UBC GET", errors negated
//   envload bench WHERE   fork+exit+wait and open+close of /dev/null, timed
//                         by the monotonic clock: prints the benchmark lines
//   envload sysinfo       prints "sysinfo: up U procs P loads A B C" from the
//                         sysinfo call, the loads rounded to hundredths as
//                         /proc/loadavg shows them
//   envload texec         one of its three threads execs /bin/sh, which
//                         prints "texec: pid P of Q, T threads" for its own
//                         pid P, the old process's Q and the threads of P
//                         in /proc
//                         "bench ve WHERE fork+exit+wait: ..." and
//                         "bench ve WHERE open+close /dev/null: ..."
#include "runtime/ulib.h"
#include <kavix/mman.h>
#include <kavix/time.h>
#include <kavix/posix-timers.h>
#include <kavix/socket.h>
#include <kavix/sysinfo.h>

#define O_CREAT 0100
#define PAGE 4096L

static unsigned long to_number(const char *s)
{
	unsigned long n = 0;
	for (; *s >= '0' && *s <= '9'; s++)
		n = n * 10 + (unsigned long)(*s - '0');
	return n;
}

static long long clock_ns(int clock)
{
	struct timespec ts;
	sc(__NR_clock_gettime, clock, (long)&ts);
	return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static long long now_ns(void) { return clock_ns(CLOCK_MONOTONIC); }

static void nap_ms(long ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	sc(__NR_nanosleep, (long)&ts, 0);
}

// Exit status: bit 0 a fork refused with EAGAIN, bit 1 another refusal, in
// this process or below it.
static int bomb(long long deadline)
{
	int seen = 0;
	bool first = true;
	while (now_ns() < deadline) {
		long pid = ufork();
		if (pid == 0) {
			first = false;
			seen = 0;
			continue;
		}
		if (pid == -EAGAIN)
			seen |= 1;
		else if (pid < 0)
			seen |= 2;
	}
	int status;
	long child;
	while ((child = sc(__NR_wait4, -1, (long)&status, 0, 0)) > 0)
		seen |= (status >> 8) & 3;
	if (!first)
		uexit(seen);
	return seen;
}

// Tells the host a step is done and waits (up to a minute) for its go.
static void handshake(const char *done, const char *go)
{
	sc(__NR_close, sc(__NR_open, (long)done, O_CREAT | 1, 0644));
	for (int i = 0; i < 6000 && sc(__NR_access, (long)go, 0) != 0; i++)
		nap_ms(10);
}

static void alloc(unsigned long kb)
{
	handshake("/tmp/base", "/tmp/go1");
	long len = (long)kb * 1024;
	long a = sc(__NR_mmap2, 0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (a < 0 && a > -4096) {
		uprintf("alloc: %ld\n", a);
		uexit(1);
	}
	for (long off = 0; off < len; off += 4L << 20)
		*(volatile char *)(a + off) = 1;
	handshake("/tmp/mapped", "/tmp/go2");
	long more = sc(__NR_mmap2, 0, 64 * 1024, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	uprintf("alloc: more %ld\n", more < 0 && more > -4096 ? more : 0L);
}

// Loops of different weights start together only if none starts before
// the host has started them all: a loop of weight 1 leaves the host's
// shell a five-hundredth of the processor.
static void spin(unsigned long seconds, const char *gate)
{
	while (gate && sc(__NR_access, (long)gate, 0) != 0)
		nap_ms(10);
	long long deadline = now_ns() + (long long)seconds * 1000000000LL;
	unsigned long rounds = 0;
	do {
		for (int i = 0; i < 1000; i++)
			__asm__ __volatile__("" : : "r"(i));
		rounds++;
	} while ((rounds & 63) || now_ns() < deadline);
	uprintf("spin: %lu %lld\n", rounds, clock_ns(CLOCK_PROCESS_CPUTIME_ID) / 1000);
}

static void memhog(unsigned long seconds)
{
	long long deadline = now_ns() + (long long)seconds * 1000000000LL;
	static long maps[4096];
	int n = 0;
	while (now_ns() < deadline) {
		long a = sc(__NR_mmap2, 0, 1L << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if ((a < 0 && a > -4096) || n == 4096) {
			while (n)
				sc(__NR_munmap, maps[--n], 1L << 20);
			continue;
		}
		for (long off = 0; off < 1L << 20; off += PAGE)
			*(volatile char *)(a + off) = 1;
		maps[n++] = a;
	}
}

static void socks(unsigned long n)
{
	int sv[2], first = -1;
	unsigned long made = 0;
	long err = 0;
	while (made < n && !(err = usock(SYS_SOCKETPAIR, AF_UNIX, SOCK_STREAM, 0, (long)sv))) {
		if (first < 0)
			first = sv[0];
		made++;
	}
	static char msg[1000];
	if (first >= 0 && sc(__NR_write, first, (long)msg, sizeof(msg)) != (long)sizeof(msg))
		uprintf("socks: write failed\n");
	uprintf("socks: %lu made, then %ld\n", made, err);
	handshake("/tmp/socks", "/tmp/go3");
	for (long fd = 3; fd < 3 + 2 * (long)made; fd++)
		sc(__NR_close, fd);
	handshake("/tmp/closed", "/tmp/go4");
}

static void inet(unsigned long n)
{
	unsigned long made = 0;
	long err = 0, fd = 0;
	while (made < n && (fd = usock(SYS_SOCKET, AF_INET, SOCK_STREAM, 0)) >= 0)
		made++;
	if (made < n)
		err = fd;
	long udp = usock(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
	uprintf("inet: %lu made, then %ld, udp %ld\n", made, err, udp < 0 ? udp : 0);
	handshake("/tmp/inet", "/tmp/go5");
}

static int write_pages(void *arg)
{
	auto *pages = (unsigned char *)arg;
	for (unsigned long i = 0; pages[i * 4096] == 0xaa; i++)
		pages[i * 4096] = (unsigned char)i;
	return 0;
}

static void shared(unsigned long kb)
{
	unsigned long n = kb / 4, len = n * 4096;
	long a = sc(__NR_mmap2, 0, len + 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (a < 0 && a > -4096) {
		uprintf("shared: mmap %ld\n", a);
		return;
	}
	// The child stops at the page past the end, which stays 0.
	auto *pages = (unsigned char *)a;
	for (unsigned long i = 0; i < n; i++)
		pages[i * 4096] = 0xaa;
	run_child(write_pages, pages);
	unsigned long seen = 0;
	for (unsigned long i = 0; i < n; i++)
		seen += pages[i * 4096] == (unsigned char)i;
	uprintf("shared: %lu of %lu pages seen\n", seen, n);
}

static void report(const char *where, const char *what, unsigned long ops, long long ns)
{
	unsigned long x10 = (unsigned long)((unsigned long long)ns * 10 / ops);
	uprintf("bench ve %s %s: %lu ops, %lu.%lu ns/op, %lu ops/s\n", where, what, ops, x10 / 10, x10 % 10,
		(unsigned long)(10000000000ULL / x10));
}

static int nothing(void *) { return 0; }

static void bench(const char *suite)
{
	const unsigned long forks = 5000, opens = 20000;
	long long t = now_ns();
	for (unsigned long i = 0; i < forks; i++)
		run_child(nothing, nullptr);
	report(suite, "fork+exit+wait", forks, now_ns() - t);
	t = now_ns();
	for (unsigned long i = 0; i < opens; i++)
		sc(__NR_close, sc(__NR_open, (long)"/dev/null", 2));
	report(suite, "open+close /dev/null", opens, now_ns() - t);
}

struct uthread texec_threads[2];

static int texec_sleeper(void *)
{
	usleep_ms(5000);
	return 0;
}

static int texec_run(void *pid)
{
	const char *argv[] = {"sh", "-c",
			      "mount -t proc proc /proc 2>/dev/null; "
			      "echo \"texec: pid $$ of $1, $(ls /proc/$$/task | wc -l) threads\"",
			      "sh", (const char *)pid, nullptr};
	const char *envp[] = {"PATH=/bin", nullptr};
	uprintf("texec: exec %ld\n", sc(__NR_execve, (long)"/bin/sh", (long)argv, (long)envp));
	uexit(1);
}

static void texec(void)
{
	static char pid[16];
	char digits[16];
	int n = 0;
	for (unsigned long v = (unsigned long)sc(__NR_getpid); n == 0 || v; v /= 10)
		digits[n++] = (char)('0' + v % 10);
	for (int i = 0; i < n; i++)
		pid[i] = digits[n - 1 - i];
	if (uthread_start(&texec_threads[0], texec_sleeper, nullptr) ||
	    uthread_start(&texec_threads[1], texec_run, pid))
		uprintf("texec: no threads\n");
	usleep_ms(5000);
	uprintf("texec: no exec\n");
}

static void print_sysinfo(void)
{
	struct sysinfo si;
	long err = sc(__NR_sysinfo, (long)&si);
	if (err) {
		uprintf("sysinfo: %ld\n", err);
		return;
	}
	uprintf("sysinfo: up %ld procs %u loads", si.uptime, si.procs);
	for (unsigned long load : si.loads) {
		load += (1UL << SI_LOAD_SHIFT) / 200;
		unsigned long frac = (load & ((1UL << SI_LOAD_SHIFT) - 1)) * 100;
		uprintf(" %lu.%02lu", load >> SI_LOAD_SHIFT, frac >> SI_LOAD_SHIFT);
	}
	uprintf("\n");
}

int test_main(int argc, char **argv)
{
	if (argc == 3 && !umemcmp(argv[1], "bomb", 5)) {
		int seen = bomb(now_ns() + (long long)to_number(argv[2]) * 1000000000LL);
		uprintf("bomb: %s\n", (seen & 1) ? "EAGAIN" : (seen & 2) ? "other refusal" : "no refusal");
	} else if (argc == 3 && !umemcmp(argv[1], "alloc", 6)) {
		alloc(to_number(argv[2]));
	} else if ((argc == 3 || argc == 4) && !umemcmp(argv[1], "spin", 5)) {
		spin(to_number(argv[2]), argc == 4 ? argv[3] : nullptr);
	} else if (argc == 3 && !umemcmp(argv[1], "memhog", 7)) {
		memhog(to_number(argv[2]));
	} else if (argc == 3 && !umemcmp(argv[1], "bench", 6)) {
		bench_on_settled_stack(bench, argv[2]);
	} else if (argc == 3 && !umemcmp(argv[1], "socks", 6)) {
		socks(to_number(argv[2]));
	} else if (argc == 3 && !umemcmp(argv[1], "inet", 5)) {
		inet(to_number(argv[2]));
	} else if (argc == 4 && !umemcmp(argv[1], "open", 5)) {
		long fd = sc(__NR_open, (long)argv[2], (long)to_number(argv[3]));
		uprintf("open %s: %ld\n", argv[2], fd);
	} else if (argc == 2 && !umemcmp(argv[1], "sysinfo", 8)) {
		print_sysinfo();
	} else if (argc == 2 && !umemcmp(argv[1], "texec", 6)) {
		texec();
	} else if (argc == 3 && !umemcmp(argv[1], "shared", 7)) {
		shared(to_number(argv[2]));
	} else if (argc == 2 && !umemcmp(argv[1], "ioprio", 7)) {
		const long be = 2 << 13;
		long set = sc(__NR_ioprio_set, 1, 0, be | 4), ubc = sc(__NR_ioprio_set, 1000, 101, be | 3);
		uprintf("ioprio: %ld %ld %ld\n", set, ubc, sc(__NR_ioprio_get, 1, 0));
	} else {
		uprintf("usage: envload bomb SECONDS | alloc KB | spin SECONDS [GATE] | memhog SECONDS | socks N | inet N | open PATH ACC | "
			"shared KB | ioprio | bench NAME | sysinfo | texec\n");
		uexit(2);
	}
	uexit(0);
}
