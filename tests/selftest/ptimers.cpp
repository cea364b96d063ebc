// POSIX timers seen from inside a pid namespace: a thread-directed timer
// names its thread by the number the caller sees there; a host number,
// even the caller's own global one, names nothing.
#include "user_env.h"
#include <kavix/posix-timers.h>
#include <kavix/syscalls.h>
#include <kavix/pid.h>
#include <kavix/errno.h>

namespace {

// Runs in the nested namespace: one bit per wrong answer.
int nested_child(void *arg)
{
	pid_t host = (pid_t)(long)arg;
	pid_t local = task_pid_vnr(current), global = current->pid;
	if (local == global)
		return 1;
	struct sigevent ev;
	memset(&ev, 0, sizeof(ev));
	ev.sigev_notify = SIGEV_THREAD_ID;
	ev.sigev_signo = SIGUSR1;
	const struct {
		pid_t tid;
		long want;
	} cases[] = {{local, 0}, {global, -EINVAL}, {host, -EINVAL}};
	int bad = 0;
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		timer_t id = -1;
		ev.sigev_notify_thread_id = cases[i].tid;
		long r = sys_timer_create(CLOCK_MONOTONIC, &ev, &id);
		if (r != cases[i].want)
			bad |= 2 << i;
		if (!r && sys_timer_delete(id))
			bad |= 16;
	}
	return bad;
}

pid_t host_tid;

// The parent looks out of a nested namespace for one fork, so its child
// gets a number there (and a global one).
void test_thread_id_namespace(struct selftest_ctx *__kt)
{
	struct ut_nested_pid_ns n;
	KT_EXPECT(ut_enter_nested_pid_ns(&n));
	if (!n.nested)
		return;
	long pid = ut_spawn(nested_child, (void *)(long)host_tid, CLONE_VM | SIGCHLD);
	ut_leave_nested_pid_ns(&n);
	KT_EXPECT(pid > 0);
	int status = -1;
	KT_EXPECT(sys_wait4(-1, &status, 0, nullptr) > 0);
	KT_EXPECT_EQ(status, 0);
}

} // namespace

KSELFTEST_THREADS(ptimers)
{
	host_tid = current->pid;
	ut_run_in_thread(__kt, test_thread_id_namespace);
}
