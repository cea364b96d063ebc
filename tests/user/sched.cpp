// The scheduler's calls from user mode: the priority ranges, a policy and
// priority set and read back with their errors and limits, the round-robin
// interval, and CPU affinity: the mask read back, short and long masks,
// every online CPU in turn (with getcpu saying where the program runs), and
// masks naming no online CPU refused; another user's tasks out of reach;
// threads moving each other at random while the CPU-bound system threads
// stay put; the SysRq keys that list tasks and make real-time tasks normal.
#include "runtime/ulib.h"

// The policies of the user ABI.
enum { NORMAL = 0, FIFO = 1, RR = 2, BATCH = 3, IDLE = 5 };
static const int CAP_SYS_ADMIN = 21;
static const long NO_SUCH_PID = 30000;

struct timespec_ {
	long sec, nsec;
};

static long setscheduler(long pid, long policy, int prio) { return sc(__NR_sched_setscheduler, pid, policy, (long)&prio); }
static long getparam(long pid)
{
	int prio = -1;
	long err = sc(__NR_sched_getparam, pid, (long)&prio);
	return err ? err : prio;
}

static void test_priority_ranges(void)
{
	group("priority ranges");
	static const struct {
		int policy;
		long max, min;
	} cases[] = {{NORMAL, 0, 0}, {FIFO, 99, 1}, {RR, 99, 1}, {BATCH, 0, 0}, {4, -EINVAL, -EINVAL},
		     {IDLE, 0, 0}, {6, -EINVAL, -EINVAL}, {-1, -EINVAL, -EINVAL}};
	for (auto &c : cases) {
		CHECK_EQ(sc(__NR_sched_get_priority_max, c.policy), c.max);
		CHECK_EQ(sc(__NR_sched_get_priority_min, c.policy), c.min);
	}
}

static void test_policy(void)
{
	group("policy");
	CHECK_EQ(sc(__NR_sched_getscheduler, 0), NORMAL);
	CHECK_EQ(getparam(0), 0);
	CHECK_EQ(sc(__NR_sched_getscheduler, -1), -EINVAL);
	CHECK_EQ(sc(__NR_sched_getscheduler, NO_SUCH_PID), -ESRCH);
	CHECK_EQ(sc(__NR_sched_getparam, 0, 0), -EINVAL);
	CHECK_EQ(sc(__NR_sched_getparam, 0, 0xc0000000), -EFAULT);

	// Priorities that do not fit the policy, unknown policies, bad
	// arguments.
	static const struct {
		long pid, policy;
		int prio;
		long err;
	} bad[] = {{0, FIFO, 0, -EINVAL}, {0, NORMAL, 5, -EINVAL}, {0, RR, 100, -EINVAL}, {0, 4, 0, -EINVAL},
		   {0, -1, 0, -EINVAL}, {-1, NORMAL, 0, -EINVAL}, {NO_SUCH_PID, NORMAL, 0, -ESRCH}};
	for (auto &b : bad)
		CHECK_EQ(setscheduler(b.pid, b.policy, b.prio), b.err);
	CHECK_EQ(sc(__NR_sched_setscheduler, 0, NORMAL, 0), -EINVAL);
	CHECK_EQ(sc(__NR_sched_setscheduler, 0, NORMAL, 0xc0000000), -EFAULT);
	CHECK_EQ(sc(__NR_sched_getscheduler, 0), NORMAL);

	// Round robin at 10 and back; the parameter alone keeps the policy.
	CHECK_EQ(setscheduler(0, RR, 10), 0);
	CHECK_EQ(sc(__NR_sched_getscheduler, 0), RR);
	CHECK_EQ(getparam(0), 10);
	int prio = 20;
	CHECK_EQ(sc(__NR_sched_setparam, 0, (long)&prio), 0);
	CHECK_EQ(sc(__NR_sched_getscheduler, 0), RR);
	CHECK_EQ(getparam(0), 20);
	prio = 0;
	CHECK_EQ(sc(__NR_sched_setparam, 0, (long)&prio), -EINVAL);

	// 100 ticks of the real tick length.
	struct timespec_ t = {-1, -1};
	CHECK_EQ(sc(__NR_sched_rr_get_interval, 0, (long)&t), 0);
	CHECK(t.sec == 0 && t.nsec == 99984800);
	CHECK_EQ(sc(__NR_sched_rr_get_interval, -1, (long)&t), -EINVAL);
	CHECK_EQ(sc(__NR_sched_rr_get_interval, NO_SUCH_PID, (long)&t), -ESRCH);
	CHECK_EQ(sc(__NR_sched_rr_get_interval, 0, 0xc0000000), -EFAULT);

	// Without system administration and with a real-time limit of 0: a
	// lower priority is allowed, a higher one or another real-time policy
	// is not (the nice capability, still held, does not help).
	int status = run_child(
		[](void *) -> int {
			if (drop_capability(CAP_SYS_ADMIN))
				return 10;
			if (setscheduler(0, RR, 15) != 0 || getparam(0) != 15)
				return 11;
			if (setscheduler(0, RR, 16) != -EPERM)
				return 12;
			if (setscheduler(0, FIFO, 5) != -EPERM)
				return 13;
			if (setscheduler(0, NORMAL, 0) != 0)
				return 14;
			if (setscheduler(0, RR, 1) != -EPERM)
				return 15;
			// Once idle, always idle.
			if (setscheduler(0, IDLE, 0) != 0 || setscheduler(0, BATCH, 0) != -EPERM)
				return 16;
			return 0;
		},
		nullptr);
	CHECK_EQ(status, 0);

	// Another user's task is out of reach; its own are not.
	status = run_child(
		[](void *) -> int {
			long parent = sc(__NR_getppid);
			if (sc(__NR_setuid32, 1000) != 0)
				return 20;
			if (setscheduler(parent, NORMAL, 0) != -EPERM || setscheduler(0, BATCH, 0) != 0)
				return 21;
			unsigned long one = 1;
			if (sc(__NR_sched_setaffinity, parent, 4, (long)&one) != -EPERM)
				return 22;
			if (sc(__NR_sched_setaffinity, 0, 4, (long)&one) != 0)
				return 23;
			return 0;
		},
		nullptr);
	CHECK_EQ(status, 0);

	// Back to normal; a fair task's interval is its share of its CPU.
	CHECK_EQ(setscheduler(0, NORMAL, 0), 0);
	CHECK_EQ(sc(__NR_sched_getscheduler, 0), NORMAL);
	CHECK_EQ(sc(__NR_sched_rr_get_interval, 0, (long)&t), 0);
	CHECK(t.sec == 0 && t.nsec > 0);
}

static void test_affinity(void)
{
	group("affinity");
	unsigned long mask[2] = {0, 0xdeadbeef};
	CHECK_EQ(sc(__NR_sched_getaffinity, 0, 3, (long)mask), -EINVAL);
	CHECK_EQ(sc(__NR_sched_getaffinity, 0, 8, (long)mask), 4);
	CHECK_EQ(mask[1], 0xdeadbeef);
	unsigned long online = mask[0];
	CHECK(online & 1);
	CHECK_EQ(sc(__NR_sched_getaffinity, NO_SUCH_PID, 4, (long)mask), -ESRCH);
	CHECK_EQ(sc(__NR_sched_getaffinity, 0, 4, 0xc0000000), -EFAULT);

	// One CPU at a time: the program moves there and stays.
	for (int cpu = 0; cpu < 32; cpu++) {
		if (!(online & (1UL << cpu)))
			continue;
		unsigned long one = 1UL << cpu;
		CHECK_EQ(sc(__NR_sched_setaffinity, 0, 4, (long)&one), 0);
		CHECK_EQ(sc(__NR_sched_getaffinity, 0, 4, (long)mask), 4);
		CHECK_EQ(mask[0], one);
		for (int i = 0; i < 3; i++) {
			unsigned int where = 99;
			long err = sc(__NR_getcpu, (long)&where, 0, 0);
			if (err != -ENOSYS)
				CHECK(err == 0 && where == (unsigned int)cpu);
			sc(__NR_sched_yield);
		}
	}

	// A 2-byte mask: those bytes, the rest cleared (so CPU 16 and up are
	// never named); a longer one: the first four bytes.
	unsigned long wide[2] = {0xffffffffUL, 0};
	CHECK_EQ(sc(__NR_sched_setaffinity, 0, 2, (long)wide), 0);
	CHECK_EQ(sc(__NR_sched_getaffinity, 0, 4, (long)mask), 4);
	CHECK_EQ(mask[0], online & 0xffff);
	CHECK_EQ(sc(__NR_sched_setaffinity, 0, 8, (long)wide), 0);
	CHECK_EQ(sc(__NR_sched_getaffinity, 0, 4, (long)mask), 4);
	CHECK_EQ(mask[0], online);

	// No online CPU named: refused, the mask stays.
	unsigned long none = ~online, zero = 0;
	if (none) {
		CHECK_EQ(sc(__NR_sched_setaffinity, 0, 4, (long)&none), -EINVAL);
	}
	CHECK_EQ(sc(__NR_sched_setaffinity, 0, 4, (long)&zero), -EINVAL);
	CHECK_EQ(sc(__NR_sched_setaffinity, NO_SUCH_PID, 4, (long)&online), -ESRCH);
	CHECK_EQ(sc(__NR_sched_setaffinity, 0, 4, 0xc0000000), -EFAULT);
	CHECK_EQ(sc(__NR_sched_getaffinity, 0, 4, (long)mask), 4);
	CHECK_EQ(mask[0], online);

	// A child inherits its parent's mask.
	unsigned long last = online & -online;
	for (unsigned long m = online; m; m &= m - 1)
		last = m & -m;
	CHECK_EQ(sc(__NR_sched_setaffinity, 0, 4, (long)&last), 0);
	static unsigned long expect;
	expect = last;
	int status = run_child(
		[](void *) -> int {
			unsigned long m = 0;
			return sc(__NR_sched_getaffinity, 0, 4, (long)&m) == 4 && m == expect ? 0 : 1;
		},
		nullptr);
	CHECK_EQ(status, 0);
	CHECK_EQ(sc(__NR_sched_setaffinity, 0, 4, (long)&online), 0);
}

// Threads that move each other and themselves between CPUs at random:
// every change must be served (the caller waits for the move when the
// target runs or waits to run elsewhere), and the mask read back is one
// that some thread set.
static constexpr int RACERS = 8;
static constexpr long KTHREAD_PIDS = 32;
static struct uthread racers[RACERS];
static volatile u32 racers_go;
static unsigned long racers_online;
static int racers_bad[RACERS];

static int affinity_racer(void *arg)
{
	u32 seed = 2654435761u * (u32)(long)arg + 1;
	ufutex_wait_until_set(&racers_go);
	int bad = 0;
	for (int i = 0; i < 3000; i++) {
		seed = seed * 1103515245u + 12345u;
		unsigned long mask = (seed >> 8) & racers_online;
		if (!mask)
			mask = racers_online;
		// Now and then the system's own threads (low pids) too: the ones
		// bound to a CPU refuse with -EINVAL.
		long target = racers[(seed >> 20) % RACERS].tid;
		if (((seed >> 24) & 7) == 0)
			target = 2 + (seed >> 27) % (KTHREAD_PIDS - 2);
		long r = sc(__NR_sched_setaffinity, target, 4, (long)&mask);
		// A racer that has finished is gone: -ESRCH.
		if (r != 0 && r != -ESRCH && !(r == -EINVAL && target < KTHREAD_PIDS))
			bad++;
		unsigned long got = 0;
		r = sc(__NR_sched_getaffinity, target, 4, (long)&got);
		if ((r != 4 && r != -ESRCH) || (r == 4 && (!got || (got & ~racers_online))))
			bad++;
		// Now running, now waiting, now asleep when the others move it.
		if (seed & 0x10000)
			sc(__NR_sched_yield);
		else if (seed & 0x20000)
			uspin(2000);
		else if (seed & 0x40000) {
			long ts[2] = {0, 100000}; // a timespec
			sc(__NR_nanosleep, (long)&ts, 0);
		}
	}
	racers_bad[(long)arg] = bad;
	return 0;
}

static void test_affinity_race(void)
{
	group("affinity race");
	CHECK_EQ(sc(__NR_sched_getaffinity, 0, 4, (long)&racers_online), 4);
	for (int i = 0; i < RACERS; i++)
		CHECK_EQ(uthread_start(&racers[i], affinity_racer, (void *)(long)i), 0);
	racers_go = 1;
	ufutex(&racers_go, 1 /* FUTEX_WAKE */, RACERS);
	for (int i = 0; i < RACERS; i++) {
		uthread_join(&racers[i]);
		CHECK_EQ(racers_bad[i], 0);
	}
	// The system's threads get every CPU back; those bound to one (the
	// migration thread of each CPU at least) refuse.
	int refused = 0;
	for (long pid = 2; pid < KTHREAD_PIDS; pid++)
		refused += sc(__NR_sched_setaffinity, pid, 4, (long)&racers_online) == -EINVAL;
	CHECK(refused > 0);
	CHECK_EQ(sc(__NR_sched_setaffinity, 0, 4, (long)&racers_online), 0);
}

// A real-time task that never sleeps keeps its CPU for as long as it
// runs. A normal task queued behind it there, free to run anywhere, must be
// taken by the idle CPU, not left to wait: here the program itself, back
// before the hog is done.
static long long monotonic_ns(void)
{
	timespec_ t;
	sc(__NR_clock_gettime, 1 /* CLOCK_MONOTONIC */, (long)&t);
	return (long long)t.sec * 1000000000LL + t.nsec;
}

static void test_rt_hog(void)
{
	group("real-time hog");
	unsigned long online = 0;
	CHECK_EQ(sc(__NR_sched_getaffinity, 0, 4, (long)&online), 4);
	unsigned long others = online & (online - 1);
	if (!others) {
		uprintf("  one CPU: skipped\n");
		return;
	}
	unsigned long hog_cpu = others & -others;
	CHECK_EQ(sc(__NR_sched_setaffinity, 0, 4, (long)&hog_cpu), 0);
	int go[2];
	CHECK_EQ(sc(__NR_pipe, (long)go), 0);
	long pid = ufork();
	if (pid == 0) {
		char c;
		if (setscheduler(0, FIFO, 1) || sc(__NR_read, go[0], (long)&c, 1) != 1)
			uexit(1);
		long long end = monotonic_ns() + 2000000000LL;
		while (monotonic_ns() < end)
			;
		uexit(0);
	}
	// The hog wakes on its CPU, where this task still is, and preempts it.
	CHECK_EQ(sc(__NR_sched_setaffinity, 0, 4, (long)&online), 0);
	CHECK_EQ(sc(__NR_write, go[1], (long)"x", 1), 1);
	int status = -1;
	long early = sc(__NR_wait4, pid, (long)&status, 1 /* WNOHANG */, 0);
	CHECK_EQ(early, 0);
	if (!early)
		CHECK_EQ(uwait(pid, &status), pid);
	CHECK_EQ(status, 0);
	sc(__NR_close, go[0]);
	sc(__NR_close, go[1]);
}

// The scheduler's SysRq keys through the trigger file: 'n' turns a
// real-time task normal and a negative nice back to 0 (a positive one
// stays); 't' lists every task, this one running.
static char klog[131072];

static void test_sysrq(void)
{
	group("sysrq");
	constexpr long O_WRONLY_ = 1, O_NONBLOCK_ = 04000, PRIO_PROCESS = 0;
	// A mount of its own: the proc program may have /proc or not.
	CHECK_EQ(sc(__NR_mkdir, (long)"/schedproc", 0555), 0);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/schedproc", (long)"proc", 0, 0), 0);
	long t = sc(__NR_open, (long)"/schedproc/sysrq-trigger", O_WRONLY_, 0);
	CHECK(t >= 0);
	if (t < 0)
		return;
	CHECK_EQ(setscheduler(0, FIFO, 30), 0);
	CHECK_EQ(sc(__NR_write, t, (long)"n", 1), 1);
	CHECK_EQ(sc(__NR_sched_getscheduler, 0), NORMAL);
	CHECK_EQ(getparam(0), 0);
	// getpriority answers 20 - nice.
	static const struct {
		long nice, after;
	} nices[] = {{-5, 20}, {5, 15}, {0, 20}};
	for (auto &n : nices) {
		CHECK_EQ(sc(__NR_setpriority, PRIO_PROCESS, 0, n.nice), 0);
		CHECK_EQ(sc(__NR_write, t, (long)"n", 1), 1);
		CHECK_EQ(sc(__NR_getpriority, PRIO_PROCESS, 0), n.after);
	}
	CHECK_EQ(sc(__NR_setpriority, PRIO_PROCESS, 0, 0), 0);

	long k = sc(__NR_open, (long)"/schedproc/kmsg", O_NONBLOCK_, 0);
	CHECK(k >= 0);
	long r;
	while ((r = sc(__NR_read, k, (long)klog, sizeof(klog))) > 0)
		;
	CHECK_EQ(sc(__NR_write, t, (long)"t", 1), 1);
	long len = 0;
	while (len < (long)sizeof(klog) - 1 && (r = sc(__NR_read, k, (long)klog + len, sizeof(klog) - 1 - len)) > 0)
		len += r;
	klog[len] = 0;
	sc(__NR_close, k);
	sc(__NR_close, t);
	CHECK_EQ(sc(__NR_umount2, (long)"/schedproc", 0), 0);
	CHECK_EQ(sc(__NR_rmdir, (long)"/schedproc"), 0);
	static const char header[] = "  task          taskaddr stack   pid father\n";
	static const char mine[] = "sched         R ";
	bool seen_header = false, seen_mine = false;
	for (long i = 0; i < len; i++) {
		seen_header |= !umemcmp(klog + i, header, sizeof(header) - 1);
		seen_mine |= !umemcmp(klog + i, mine, sizeof(mine) - 1);
	}
	CHECK(seen_header);
	CHECK(seen_mine);
}

int test_main(int argc, char **argv)
{
	test_priority_ranges();
	test_policy();
	test_affinity();
	test_affinity_race();
	test_rt_hog();
	test_sysrq();
	return 0;
}
