// I/O priorities from user mode: values set and read back per process,
// inherited over fork, the best of a process group, the beancounter form,
// and the errors for bad selectors, classes and levels and for callers
// without the privilege a class or another user's task needs.
#include "runtime/ulib.h"

enum { WHO_PROCESS = 1, WHO_PGRP = 2, WHO_USER = 3, WHO_UBC = 1000 };
enum { NONE = 0, RT = 1, BE = 2, IDLE = 3 };
static const int CAP_SYS_ADMIN = 21;
static const long NO_SUCH_PID = 30000;

static long prio(int cls, int level) { return (cls << 13) | level; }
static long set(int which, int who, long ioprio) { return sc(__NR_ioprio_set, which, who, ioprio); }
static long get(int which, int who) { return sc(__NR_ioprio_get, which, who); }

static void test_values(void)
{
	group("values");
	CHECK_EQ(get(WHO_PROCESS, 0), 0);
	static const long values[] = {prio(BE, 0), prio(BE, 7), prio(RT, 0), prio(RT, 7), prio(IDLE, 0),
				      prio(IDLE, 123), prio(NONE, 0)};
	for (long v : values) {
		CHECK_EQ(set(WHO_PROCESS, 0, v), 0);
		CHECK_EQ(get(WHO_PROCESS, 0), v);
	}
	long self = sc(__NR_getpid);
	CHECK_EQ(set(WHO_PROCESS, self, prio(BE, 3)), 0);
	CHECK_EQ(get(WHO_PROCESS, self), prio(BE, 3));

	// A child starts with its parent's value.
	int status = run_child([](void *) -> int { return get(WHO_PROCESS, 0) == prio(BE, 3) ? 0 : 1; }, nullptr);
	CHECK_EQ(status, 0);
	CHECK_EQ(set(WHO_PROCESS, 0, 0), 0);
}

static void test_errors(void)
{
	group("errors");
	static const struct {
		int which, who;
		long ioprio, err;
	} bad[] = {
		{0, 0, prio(BE, 4), -EINVAL},		{4, 0, prio(BE, 4), -EINVAL},
		{999, 0, prio(BE, 4), -EINVAL},		{WHO_PROCESS, 0, prio(4, 0), -EINVAL},
		{WHO_PROCESS, 0, prio(7, 0), -EINVAL},	{WHO_PROCESS, 0, -1, -EINVAL},
		{WHO_PROCESS, 0, prio(NONE, 1), -EINVAL}, {WHO_PROCESS, 0, prio(BE, 8), -EINVAL},
		{WHO_PROCESS, 0, prio(RT, 8), -EINVAL},	{WHO_PROCESS, NO_SUCH_PID, prio(BE, 4), -ESRCH},
		{WHO_PGRP, NO_SUCH_PID, prio(BE, 4), -ESRCH}, {WHO_USER, 4242, prio(BE, 4), -ESRCH},
		{WHO_UBC, 0, prio(RT, 3), -ERANGE},	{WHO_UBC, 0, prio(IDLE, 0), -ERANGE},
		{WHO_UBC, 0, prio(NONE, 0), -ERANGE},	{WHO_UBC, 0, prio(BE, 8), -EINVAL},
		{WHO_UBC, 424242, prio(BE, 3), -ESRCH},
	};
	for (auto &b : bad)
		CHECK_EQ(set(b.which, b.who, b.ioprio), b.err);
	CHECK_EQ(get(WHO_PROCESS, 0), 0);
	static const struct {
		int which, who;
		long err;
	} bad_get[] = {{0, 0, -EINVAL},		     {4, 0, -EINVAL},	       {WHO_UBC, 0, -EINVAL},
		       {WHO_PROCESS, NO_SUCH_PID, -ESRCH}, {WHO_PGRP, NO_SUCH_PID, -ESRCH}, {WHO_USER, 4242, -ESRCH}};
	for (auto &b : bad_get)
		CHECK_EQ(get(b.which, b.who), b.err);

	// The host's beancounter takes a best-effort level.
	CHECK_EQ(set(WHO_UBC, 0, prio(BE, 3)), 0);
	CHECK_EQ(set(WHO_UBC, 0, prio(BE, 4)), 0);
}

// A group with members at best effort 2 and real time 5 reports real time 5.
static void test_group(void)
{
	group("process group");
	long r = sc(__NR_setpgid, 0, 0);
	CHECK(r == 0 || r == -EPERM);
	int p[2];
	CHECK_EQ(sc(__NR_pipe, (long)p), 0);
	long child = ufork();
	if (child == 0) {
		char c;
		sc(__NR_read, p[0], (long)&c, 1);
		uexit(0);
	}
	CHECK(child > 0);
	CHECK_EQ(set(WHO_PROCESS, 0, prio(BE, 2)), 0);
	CHECK_EQ(set(WHO_PROCESS, child, prio(RT, 5)), 0);
	CHECK_EQ(get(WHO_PROCESS, child), prio(RT, 5));
	CHECK_EQ(get(WHO_PGRP, 0), prio(RT, 5));
	CHECK_EQ(set(WHO_PROCESS, child, prio(BE, 6)), 0);
	CHECK_EQ(get(WHO_PGRP, 0), prio(BE, 2));
	// The whole group at once.
	CHECK_EQ(set(WHO_PGRP, 0, prio(IDLE, 0)), 0);
	CHECK_EQ(get(WHO_PROCESS, child), prio(IDLE, 0));
	CHECK_EQ(get(WHO_PROCESS, 0), prio(IDLE, 0));
	CHECK_EQ(sc(__NR_write, p[1], (long)"x", 1), 1);
	int status = -1;
	CHECK_EQ(uwait(child, &status), child);
	sc(__NR_close, p[0]);
	sc(__NR_close, p[1]);
	CHECK_EQ(set(WHO_PROCESS, 0, 0), 0);
}

static void test_privilege(void)
{
	group("privilege");
	// Without the administrator capability: no real-time or idle class,
	// while the level checks of best effort still answer.
	int status = run_child(
		[](void *) -> int {
			if (drop_capability(CAP_SYS_ADMIN) != 0)
				return 1;
			if (set(WHO_PROCESS, 0, prio(RT, 0)) != -EPERM || set(WHO_PROCESS, 0, prio(RT, 8)) != -EPERM)
				return 2;
			if (set(WHO_PROCESS, 0, prio(IDLE, 0)) != -EPERM || set(WHO_UBC, 0, prio(RT, 0)) != -EPERM)
				return 3;
			if (set(WHO_PROCESS, 0, prio(BE, 8)) != -EINVAL || set(WHO_PROCESS, 0, prio(BE, 1)) != 0)
				return 4;
			// A beancounter's level is the administrator's to set.
			if (set(WHO_UBC, 0, prio(BE, 7)) != -EPERM || set(WHO_UBC, 0, prio(NONE, 0)) != -ERANGE)
				return 6;
			return get(WHO_PROCESS, 0) == prio(BE, 1) ? 0 : 5;
		},
		nullptr);
	CHECK_EQ(status, 0);

	// Another user's task is out of reach, though its value can be read.
	CHECK_EQ(set(WHO_PROCESS, 0, prio(BE, 5)), 0);
	status = run_child(
		[](void *) -> int {
			long parent = sc(__NR_getppid);
			if (sc(__NR_setuid32, 1000) != 0)
				return 10;
			if (set(WHO_PROCESS, parent, prio(BE, 7)) != -EPERM)
				return 11;
			if (get(WHO_PROCESS, parent) != prio(BE, 5))
				return 12;
			if (set(WHO_PROCESS, 0, prio(BE, 7)) != 0 || get(WHO_USER, 1000) != prio(BE, 7))
				return 13;
			return 0;
		},
		nullptr);
	CHECK_EQ(status, 0);
	CHECK_EQ(get(WHO_PROCESS, 0), prio(BE, 5));
	CHECK_EQ(set(WHO_PROCESS, 0, 0), 0);
}

int test_main(int, char **)
{
	test_values();
	test_errors();
	test_group();
	test_privilege();
	return 0;
}
