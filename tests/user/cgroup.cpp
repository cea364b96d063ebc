// Control groups from user mode: mount options and their refusals, shared
// and conflicting hierarchies, groups made and removed, tasks moved through
// "tasks" with the bad writes refused, the CPU-accounting "usage" of fair
// and real-time tasks, the control-file rules, /proc/cgroups and
// /proc/PID/cgroup, and hierarchies mounted and unmounted many times with
// tasks that exit inside their groups.
#include "runtime/ulib.h"
#include <kavix/posix-timers.h>

namespace {

struct utimespec {
	long tv_sec, tv_nsec;
};

constexpr long O_RDONLY = 0, O_WRONLY = 1;
constexpr long MS_REMOUNT = 32;
constexpr long SCHED_FIFO = 1;
constexpr const char *MNT = "/cg";
constexpr const char *MNT2 = "/cg2";
constexpr const char *PROC = "/cgproc"; // a proc mount of this program's own

long mount_cg(const char *where, const char *opts, long flags = 0)
{
	return sc(__NR_mount, (long)"cgroup", (long)where, (long)"cgroup", flags, (long)opts);
}
long umount(const char *where) { return sc(__NR_umount2, (long)where, 0); }
long smkdir(const char *p) { return sc(__NR_mkdir, (long)p, 0755); }
long srmdir(const char *p) { return sc(__NR_rmdir, (long)p); }
long sclose(long fd) { return sc(__NR_close, fd); }

void msleep(long ms)
{
	utimespec ts = {ms / 1000, (ms % 1000) * 1000000};
	sc(__NR_nanosleep, (long)&ts, 0);
}

unsigned long long clock_ns(long clock)
{
	utimespec ts = {0, 0};
	sc(__NR_clock_gettime, clock, (long)&ts);
	return (unsigned long long)ts.tv_sec * 1000000000ULL + (unsigned long long)ts.tv_nsec;
}

unsigned long long monotonic_ns(void) { return clock_ns(CLOCK_MONOTONIC); }

// The processor time another process has run, by the scheduler's clock.
unsigned long long cpu_clock_ns(long pid) { return clock_ns(MAKE_PROCESS_CPUCLOCK(pid, CPUCLOCK_SCHED)); }

// Writes the text in one call; the call's result (count or error).
long put(const char *path, const char *text)
{
	long fd = sc(__NR_open, (long)path, O_WRONLY);
	if (fd < 0)
		return fd;
	long r = sc(__NR_write, fd, (long)text, (long)ustrlen(text));
	sclose(fd);
	return r;
}

long put_pid(const char *path, long pid)
{
	char buf[16];
	int n = 0;
	char rev[16];
	do {
		rev[n++] = (char)('0' + pid % 10);
		pid /= 10;
	} while (pid);
	for (int i = 0; i < n; i++)
		buf[i] = rev[n - 1 - i];
	buf[n] = 0;
	return put(path, buf);
}

// The file's text, or "" when it cannot be read.
const char *text(const char *path)
{
	static char buf[2048];
	if (uslurp(path, buf, sizeof(buf)) < 0)
		buf[0] = 0;
	return buf;
}

bool same(const char *a, const char *b) { return ustrlen(a) == ustrlen(b) && !umemcmp(a, b, ustrlen(a)); }
#define CHECK_TEXT(path, want)                                                                        \
	do {                                                                                          \
		const char *__t = text(path);                                                         \
		if (!same(__t, want))                                                                 \
			uprintf("  %s reads \"%s\"\n", path, __t);                                    \
		check(same(__t, want), #path " reads " #want, __FILE__, __LINE__);                     \
	} while (0)

unsigned long long number(const char *path)
{
	const char *t = text(path);
	unsigned long long v = 0;
	for (; *t >= '0' && *t <= '9'; t++)
		v = v * 10 + (unsigned long long)(*t - '0');
	return v;
}

// "/cgproc/<pid>/cgroup" for the pid.
const char *proc_cgroup(long pid)
{
	static char path[32];
	const char *head = "/cgproc/";
	int n = 0;
	for (; head[n]; n++)
		path[n] = head[n];
	char rev[12];
	int m = 0;
	do {
		rev[m++] = (char)('0' + pid % 10);
		pid /= 10;
	} while (pid);
	while (m)
		path[n++] = rev[--m];
	const char *tail = "/cgroup";
	for (int i = 0; tail[i]; i++)
		path[n++] = tail[i];
	path[n] = 0;
	return path;
}

long spinner(void)
{
	long pid = ufork();
	if (pid == 0) {
		for (;;)
			uspin(100000);
	}
	return pid;
}

void reap(long pid)
{
	sc(__NR_kill, pid, 9);
	int status;
	uwait(pid, &status);
}

// With nothing mounted every subsystem sits in the dummy hierarchy.
void test_unmounted(void)
{
	group("unmounted");
	CHECK_TEXT("/cgproc/cgroups", "#subsys_name\thierarchy\tnum_cgroups\ncpuset\t0\t1\nns\t0\t1\ncpuacct\t0\t1\n");
	CHECK_TEXT("/cgproc/self/cgroup", "");
}

void test_options(void)
{
	group("options");
	struct row {
		const char *opts;
		long result;
	} rows[] = {
		{"cpuacct,", -EINVAL},                                   // an empty option
		{",cpuacct", -EINVAL},
		{"cpuacct,colour", -ENOENT},                             // an unknown word
		{"noprefix", -EINVAL},                                   // no subsystem
		{"release_agent=/sbin/a", -EINVAL},
		{"release_agent=/a,release_agent=/b,cpuacct", -EINVAL}, // the agent twice
	};
	for (const row &r : rows) {
		long got = mount_cg(MNT, r.opts);
		if (got != r.result)
			uprintf("  options \"%s\"\n", r.opts);
		CHECK_EQ(got, r.result);
		if (got == 0)
			umount(MNT);
	}
	// Nothing stays behind from the refusals.
	CHECK_TEXT("/cgproc/cgroups", "#subsys_name\thierarchy\tnum_cgroups\ncpuset\t0\t1\nns\t0\t1\ncpuacct\t0\t1\n");
}

void test_hierarchy(void)
{
	group("hierarchy");
	CHECK_EQ(mount_cg(MNT, "cpuacct,release_agent=/sbin/agent"), 0);
	CHECK_TEXT("/cgproc/cgroups", "#subsys_name\thierarchy\tnum_cgroups\ncpuset\t0\t1\nns\t0\t1\ncpuacct\t4\t1\n");
	CHECK_TEXT("/cgproc/self/cgroup", "cpuacct:/\n");
	CHECK_TEXT("/cg/release_agent", "/sbin/agent\n");
	CHECK_TEXT("/cg/notify_on_release", "0\n");
	CHECK_TEXT("/cg/releasable", "0\n");
	// Without a time-stamp counter the clock moves by whole ticks: run
	// until one has passed while this task was on the processor.
	unsigned long long usage = 0;
	for (int i = 0; i < 200 && (usage = number("/cg/cpuacct.usage")) == 0; i++)
		uspin(100000);
	CHECK(usage > 0);
	// The same options share the hierarchy (and keep its agent path);
	// the same subsystem with other flags is busy elsewhere.
	CHECK_EQ(smkdir(MNT2), 0);
	CHECK_EQ(mount_cg(MNT2, "cpuacct,release_agent=/other"), 0);
	CHECK_EQ(smkdir("/cg/shared"), 0);
	long fd = sc(__NR_open, (long)"/cg2/shared/tasks", O_RDONLY);
	CHECK(fd >= 0);
	sclose(fd);
	CHECK_TEXT("/cg2/release_agent", "/sbin/agent\n");
	CHECK_EQ(umount(MNT2), 0);
	CHECK_EQ(mount_cg(MNT2, "cpuacct,noprefix"), -EBUSY);

	// A new group: the generic files without the agent, a usage of 0.
	CHECK_TEXT("/cg/shared/cpuacct.usage", "0\n");
	CHECK_TEXT("/cg/shared/tasks", "");
	CHECK_EQ(sc(__NR_open, (long)"/cg/shared/release_agent", O_RDONLY), -ENOENT);
	CHECK_TEXT("/cgproc/cgroups", "#subsys_name\thierarchy\tnum_cgroups\ncpuset\t0\t1\nns\t0\t1\ncpuacct\t4\t2\n");

	// Nested groups: a parent with a child stays; renames stay in the parent.
	CHECK_EQ(smkdir("/cg/shared/inner"), 0);
	CHECK_EQ(smkdir("/cg/shared/inner"), -EEXIST);
	CHECK_EQ(srmdir("/cg/shared"), -EBUSY);
	CHECK_EQ(sc(__NR_rename, (long)"/cg/shared/inner", (long)"/cg/moved"), -EIO);
	CHECK_EQ(sc(__NR_rename, (long)"/cg/shared/inner", (long)"/cg/shared/renamed"), 0);
	CHECK_EQ(sc(__NR_rename, (long)"/cg/shared/tasks", (long)"/cg/shared/t2"), -ENOTDIR);
	CHECK_EQ(put("/cg/shared/renamed/tasks", "0"), 1);
	CHECK_TEXT("/cgproc/self/cgroup", "cpuacct:/shared/renamed\n");
	CHECK_EQ(put("/cg/tasks", "0\n"), 2);
	CHECK_TEXT("/cgproc/self/cgroup", "cpuacct:/\n");
	// Leaving marks the group releasable.
	CHECK_TEXT("/cg/shared/renamed/releasable", "1\n");
	CHECK_EQ(srmdir("/cg/shared/renamed"), 0);
	CHECK_EQ(srmdir("/cg/shared"), 0);
	CHECK_EQ(srmdir("/cg/shared"), -ENOENT);
	CHECK_TEXT("/cgproc/cgroups", "#subsys_name\thierarchy\tnum_cgroups\ncpuset\t0\t1\nns\t0\t1\ncpuacct\t4\t1\n");
}

// As user 1000: another user's task is refused, the task itself is not.
int move_as_user(void *arg)
{
	long victim = *(long *)arg;
	if (sc(__NR_setresuid32, 1000, 1000, 1000))
		return 2;
	if (put_pid("/cg/w/tasks", victim) != -EACCES)
		return 3;
	if (put("/cg/w/tasks", "0") != 1)
		return 4;
	return same(text("/cgproc/self/cgroup"), "cpuacct:/w\n") ? 0 : 5;
}

// Control-file writes that must be refused, each changing nothing.
void test_writes(void)
{
	group("writes");
	CHECK_EQ(smkdir("/cg/w"), 0);
	struct row {
		const char *file, *text;
		long result;
	} rows[] = {
		{"/cg/w/tasks", "abc", -EIO},
		{"/cg/w/tasks", "999999", -ESRCH},
		{"/cg/w/cpuacct.usage", "5", -EINVAL}, // no write operation
		{"/cg/w/notify_on_release", "1\n", 2},
		{"/cg/w/notify_on_release", "0", 1},
		{"/cg/w/releasable", "1", -EINVAL},
	};
	for (const row &r : rows) {
		long got = put(r.file, r.text);
		if (got != r.result)
			uprintf("  \"%s\" to %s\n", r.text, r.file);
		CHECK_EQ(got, r.result);
	}
	CHECK_TEXT("/cg/w/tasks", "");
	// Without privilege a task may move only tasks of its own user.
	long victim = spinner();
	CHECK_EQ(sc(__NR_chmod, (long)"/cg/w/tasks", 0666), 0);
	int status = run_child(move_as_user, &victim);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_TEXT("/cg/w/tasks", ""); // the child moved itself and exited
	CHECK_TEXT(proc_cgroup(victim), "cpuacct:/\n");
	reap(victim);
	CHECK_TEXT("/cg/w/notify_on_release", "0\n");
	CHECK_EQ(put("/cg/w/notify_on_release", "7"), 1);
	CHECK_TEXT("/cg/w/notify_on_release", "1\n");
	// The agent path loses one trailing newline.
	CHECK_EQ(put("/cg/release_agent", "/bin/true\n"), 10);
	CHECK_TEXT("/cg/release_agent", "/bin/true\n");
	CHECK_EQ(srmdir("/cg/w"), 0);
}

// Remounting: flags must stay; subsystems can change only without children;
// an agent path is stored all the same.
void test_remount(void)
{
	group("remount");
	CHECK_EQ(mount_cg(MNT, "cpuacct,noprefix", MS_REMOUNT), -EINVAL);
	CHECK_EQ(mount_cg(MNT, "cpuacct,colour", MS_REMOUNT), -ENOENT);
	CHECK_EQ(smkdir("/cg/child"), 0);
	CHECK_EQ(mount_cg(MNT, "cpuacct,release_agent=/sbin/later", MS_REMOUNT), -EBUSY);
	CHECK_TEXT("/cg/release_agent", "/sbin/later\n");
	CHECK_EQ(srmdir("/cg/child"), 0);
	CHECK_EQ(mount_cg(MNT, "cpuacct", MS_REMOUNT), 0);
	CHECK_TEXT("/cg/release_agent", "/sbin/later\n");
}

// A spinning child moved into a group: the group's usage grows with it,
// while the top group's counts only the tasks left in the top group; a
// group with a task cannot go.
void test_usage(void)
{
	group("usage");
	CHECK_EQ(smkdir("/cg/busy"), 0);
	long pid = spinner();
	CHECK(pid > 0);
	CHECK(put_pid("/cg/busy/tasks", pid) > 0);
	msleep(50);
	unsigned long long start = monotonic_ns();
	unsigned long long first = number("/cg/busy/cpuacct.usage");
	unsigned long long ran_before = cpu_clock_ns(pid);
	msleep(100);
	unsigned long long ran_after = cpu_clock_ns(pid);
	unsigned long long second = number("/cg/busy/cpuacct.usage");
	unsigned long long elapsed = monotonic_ns() - start;
	CHECK(first > 0);
	CHECK(second > first);
	// All the spinner ran while the parent slept is the group's. Its own
	// clock is the measure, not the sleep: the run queue's clock gains at
	// most a tick per tick, so a host that stalls the machine leaves it far
	// behind the wall clock. The slack is what the task clock may count
	// ahead of the last charge (under one tick).
	CHECK(ran_after > ran_before);
	if (second - first + 2000000ULL < ran_after - ran_before)
		uprintf("  usage grew %lu us while the task ran %lu us\n", (unsigned long)((second - first) / 1000),
			(unsigned long)((ran_after - ran_before) / 1000));
	CHECK(second - first + 2000000ULL >= ran_after - ran_before);
	// One task cannot run longer than the time that passed. The bound is
	// the measured time, not the 100 ms asked for: a sleep may last much
	// longer on a loaded or emulated machine. The slack covers the
	// runtime not yet charged at the first reading (under one tick) and
	// the clocks' rounding.
	if (second - first > elapsed + elapsed / 16 + 2000000ULL)
		uprintf("  usage grew %lu us in %lu us\n", (unsigned long)((second - first) / 1000),
			(unsigned long)(elapsed / 1000));
	CHECK(second - first <= elapsed + elapsed / 16 + 2000000ULL);
	const char *tasks = text("/cg/busy/tasks");
	CHECK(tasks[0] >= '1' && tasks[0] <= '9' && tasks[ustrlen(tasks) - 1] == '\n');
	CHECK_TEXT(proc_cgroup(pid), "cpuacct:/busy\n");
	CHECK_EQ(srmdir("/cg/busy"), -EBUSY);
	// The task that exits leaves the group empty, and its time stays.
	reap(pid);
	CHECK_TEXT("/cg/busy/tasks", "");
	CHECK(number("/cg/busy/cpuacct.usage") >= second);
	CHECK_EQ(srmdir("/cg/busy"), 0);
}

// A real-time task is charged as well: nearly all of the child's processor
// time is its FIFO spin, so the group's usage must cover most of what the
// child used, not just the moments it ran as a fair task.
void test_realtime_usage(void)
{
	group("realtime usage");
	CHECK_EQ(smkdir("/cg/rt"), 0);
	long fds[2];
	int p[2];
	CHECK_EQ(sc(__NR_pipe, (long)p), 0);
	fds[0] = p[0];
	fds[1] = p[1];
	long pid = ufork();
	if (pid == 0) {
		char c;
		sc(__NR_read, fds[0], (long)&c, 1);
		int prio = 1;
		if (sc(__NR_sched_setscheduler, 0, SCHED_FIFO, (long)&prio))
			uexit(2);
		// Spin by the child's own CPU clock, so the FIFO part is long
		// however fast the machine.
		struct {
			long sec, nsec;
		} ts = {0, 0};
		while (ts.sec == 0 && ts.nsec < 30000000)
			if (sc(__NR_clock_gettime, 2 /* CLOCK_PROCESS_CPUTIME_ID */, (long)&ts))
				uexit(3);
		uexit(0);
	}
	CHECK(pid > 0);
	CHECK(put_pid("/cg/rt/tasks", pid) > 0);
	CHECK_EQ(sc(__NR_write, fds[1], (long)"g", 1), 1);
	int status = -1;
	struct {
		long utime[2], stime[2], rest[14];
	} ru;
	CHECK_EQ(sc(__NR_wait4, pid, (long)&status, 0, (long)&ru), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	unsigned long long used_ns = ((unsigned long long)(ru.utime[0] + ru.stime[0]) * 1000000ULL +
				      (unsigned long long)(ru.utime[1] + ru.stime[1])) * 1000ULL;
	CHECK(used_ns >= 10000000ULL); // long enough to tell the classes apart
	CHECK(number("/cg/rt/cpuacct.usage") >= used_ns / 2);
	sclose(fds[0]);
	sclose(fds[1]);
	CHECK_EQ(srmdir("/cg/rt"), 0);
}

// Many rounds of mount, groups, tasks that exit inside them, and unmount:
// each round must start from the same state.
void test_cycles(void)
{
	group("cycles");
	CHECK_EQ(umount(MNT), 0);
	bool ok = true;
	for (int round = 0; round < 20 && ok; round++) {
		ok &= mount_cg(MNT, "cpuacct") == 0;
		ok &= smkdir("/cg/a") == 0 && smkdir("/cg/a/b") == 0;
		long pid = ufork();
		if (pid == 0) {
			put("/cg/a/b/tasks", "0");
			uexit(same(text("/cgproc/self/cgroup"), "cpuacct:/a/b\n") ? 0 : 1);
		}
		int status = -1;
		uwait(pid, &status);
		ok &= WIFEXITED(status) && WEXITSTATUS(status) == 0;
		ok &= same(text("/cg/a/b/tasks"), "");
		ok &= srmdir("/cg/a/b") == 0 && srmdir("/cg/a") == 0;
		ok &= umount(MNT) == 0;
		ok &= same(text("/cgproc/cgroups"), "#subsys_name\thierarchy\tnum_cgroups\ncpuset\t0\t1\nns\t0\t1\ncpuacct\t0\t1\n");
		if (!ok)
			uprintf("  round %d failed\n", round);
	}
	CHECK(ok);
	CHECK_TEXT("/cgproc/self/cgroup", "");
	// A hierarchy unmounted with a group left stays whole and comes back
	// with the next mount of the same options.
	CHECK_EQ(mount_cg(MNT, "cpuacct"), 0);
	CHECK_EQ(smkdir("/cg/kept"), 0);
	CHECK_EQ(umount(MNT), 0);
	CHECK_EQ(mount_cg(MNT, "cpuacct"), 0);
	CHECK_TEXT("/cg/kept/cpuacct.usage", "0\n");
	CHECK_EQ(srmdir("/cg/kept"), 0);
	CHECK_EQ(umount(MNT), 0);
}

} // namespace

int test_main(int, char **)
{
	CHECK_EQ(smkdir(MNT), 0);
	CHECK_EQ(smkdir(PROC), 0);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)PROC, (long)"proc", 0, 0), 0);
	test_unmounted();
	test_options();
	test_hierarchy();
	test_writes();
	test_remount();
	test_usage();
	test_realtime_usage();
	test_cycles();
	CHECK_EQ(umount(PROC), 0);
	CHECK_EQ(srmdir(PROC), 0);
	CHECK_EQ(srmdir(MNT2), 0);
	CHECK_EQ(srmdir(MNT), 0);
	return 0;
}
