// User-mode helpers and module requests from the init thread: who may start
// a helper and when, that every request is freed on every path (the helper
// thread frees one nobody waits for), that a program that cannot be run
// reports its error without blocking the caller, and the module request's
// name bound, loop limit and power-transition lock-out; many requests at
// once, and a waiter that takes a signal, leave nothing behind.
#include <kavix/selftest.h>
#include <kavix/kmod.h>
#include <kavix/module.h>
#include <kavix/completion.h>
#include <kavix/notifier.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/jiffies.h>
#include <kavix/errno.h>
#include <kavix/kthread.h>
#include <kavix/err.h>
#include <kavix/fs.h>
#include <kavix/fs_struct.h>
#include <kavix/dcache.h>
#include <kavix/signal.h>
#include "ktask.h"

namespace {

#define T __kt

struct ve_struct other_env;

// Counts the requests freed; the one freed by the helper thread completes.
int freed;
DECLARE_COMPLETION(freed_async);
void count_free(char **, char **)
{
	freed++;
	complete(&freed_async);
}

char missing[] = "/no/such/helper";
char empty[] = "";
char *helper_argv[] = {missing, nullptr};
char *helper_envp[] = {nullptr};

enum expect { IS_ZERO, IS_NEGATIVE, IS_EPERM, IS_EBUSY };

struct helper_case {
	const char *what;
	char *path;
	bool in_container;
	bool disabled;
	int wait;
	enum expect result;
};

const struct helper_case helper_cases[] = {
	{"from a container", missing, true, false, UMH_WAIT_PROC, IS_EPERM},
	{"while helpers are held back", missing, false, true, UMH_WAIT_PROC, IS_EBUSY},
	{"with an empty path", empty, false, false, UMH_WAIT_PROC, IS_ZERO},
	{"a missing program, waiting for its exec", missing, false, false, UMH_WAIT_EXEC, IS_NEGATIVE},
	{"a missing program, waiting for its exit", missing, false, false, UMH_WAIT_PROC, IS_NEGATIVE},
	{"a missing program, not waiting", missing, false, false, UMH_NO_WAIT, IS_ZERO},
};

bool matches(int r, enum expect e)
{
	switch (e) {
	case IS_ZERO:
		return r == 0;
	case IS_NEGATIVE:
		return r < 0 && r != -EPERM && r != -EBUSY;
	case IS_EPERM:
		return r == -EPERM;
	case IS_EBUSY:
		return r == -EBUSY;
	}
	return false;
}

void test_helper_requests(struct selftest_ctx *__kt)
{
	for (const struct helper_case &c : helper_cases) {
		struct subprocess_info *info = call_usermodehelper_setup(c.path, helper_argv, helper_envp);
		KT_EXPECT(info != nullptr);
		if (!info)
			return;
		call_usermodehelper_setcleanup(info, count_free);
		freed = 0;
		INIT_COMPLETION(freed_async);
		struct ve_struct *old = get_exec_env();
		if (c.in_container)
			set_exec_env(&other_env);
		usermodehelper_disabled = c.disabled;
		int r = call_usermodehelper_exec(info, c.wait);
		usermodehelper_disabled = 0;
		set_exec_env(old);
		if (!matches(r, c.result))
			printk(KERN_ERR "kmod: %s gave %d\n", c.what, r);
		KT_EXPECT(matches(r, c.result));
		// Whoever owns the request at the end frees it, once.
		if (c.wait == UMH_NO_WAIT)
			KT_EXPECT(wait_for_completion_timeout(&freed_async, 2 * HZ) != 0);
		KT_EXPECT_EQ(freed, 1);
	}
}

// The loader is started for names up to 59 characters; it does not exist
// here, so its start fails with an error of its own.
void test_module_names(struct selftest_ctx *__kt)
{
	char saved[sizeof(modprobe_path)];
	memcpy(saved, modprobe_path, sizeof(saved));
	strcpy(modprobe_path, "/no/such/modprobe");
	static const char name59[] = "m2345678901234567890123456789012345678901234567890123456789";
	static_assert(sizeof(name59) == 60);
	int r = request_module("%s", name59);
	KT_EXPECT(r < 0 && r != -ENAMETOOLONG);
	KT_EXPECT_EQ(request_module("%sx", name59), -ENAMETOOLONG);
	KT_EXPECT_EQ(atomic_read(&kmod_concurrent), 0);

	struct ve_struct *old = get_exec_env();
	set_exec_env(&other_env);
	KT_EXPECT_EQ(request_module("net-pf-%d", 1), -EPERM);
	set_exec_env(old);

	// No loader configured: nothing to run, nothing failed.
	modprobe_path[0] = 0;
	KT_EXPECT_EQ(request_module("fs-%s", "nothing"), 0);
	memcpy(modprobe_path, saved, sizeof(saved));
}

// With max_threads 40 at most 20 requests are in flight; the refusals are
// told only five times since boot.
void test_module_loop_limit(struct selftest_ctx *__kt)
{
	int saved_max = max_threads, saved_msgs = kmod_loop_msg;
	char saved_path[sizeof(modprobe_path)];
	memcpy(saved_path, modprobe_path, sizeof(saved_path));
	modprobe_path[0] = 0;
	max_threads = 40;
	kmod_loop_msg = 0;
	atomic_set(&kmod_concurrent, 19);
	KT_EXPECT_EQ(request_module("twentieth"), 0);
	KT_EXPECT_EQ(atomic_read(&kmod_concurrent), 19);
	atomic_set(&kmod_concurrent, 20);
	for (int i = 0; i < 7; i++)
		KT_EXPECT_EQ(request_module("looping"), -ENOMEM);
	KT_EXPECT_EQ(atomic_read(&kmod_concurrent), 20);
	KT_EXPECT_EQ(kmod_loop_msg, 5);
	atomic_set(&kmod_concurrent, 0);
	kmod_loop_msg = saved_msgs;
	max_threads = saved_max;
	memcpy(modprobe_path, saved_path, sizeof(saved_path));
}

// A suspend being prepared holds new helpers back until it is over; other
// events are not the helpers' business.
void test_power_transitions(struct selftest_ctx *__kt)
{
	const struct {
		unsigned long event;
		int answer;
		int disabled_after;
	} steps[] = {
		{3, NOTIFY_OK, 1}, // suspend prepare
		{4, NOTIFY_OK, 0}, // after suspend
		{1, NOTIFY_OK, 1}, // hibernation prepare
		{2, NOTIFY_OK, 0}, // after hibernation
		{7, NOTIFY_DONE, 0},
	};
	for (const auto &s : steps) {
		KT_EXPECT_EQ(usermodehelper_pm_callback(nullptr, s.event, nullptr), s.answer);
		KT_EXPECT_EQ(usermodehelper_disabled, s.disabled_after);
		if (s.disabled_after)
			KT_EXPECT_EQ(call_usermodehelper(missing, helper_argv, helper_envp, UMH_WAIT_PROC), -EBUSY);
	}
	usermodehelper_disabled = 0;
}

// A helper's waiter that takes a SIGCHLD while its program still runs (as
// when the program's own SIGCHLD lands between the waiter's look at it and
// its check for signals) goes on waiting: the request does not return
// before its program is reaped, and leaves no thread behind. The program
// is held in its exec's look-up by the root directory's mutex.
char held_path[] = "/kmod-held-in-lookup";
char *held_argv[] = {held_path, nullptr};
struct held_request {
	volatile int done;
	int result;
	struct completion finished;
};

int run_held_request(void *arg)
{
	auto *h = (struct held_request *)arg;
	h->result = call_usermodehelper(held_path, held_argv, helper_envp, UMH_WAIT_PROC);
	h->done = 1;
	complete(&h->finished);
	return 0;
}

bool named(struct task_struct *p, const char *comm) { return p && !strcmp(p->comm, comm); }

// The waiter is khelper's child; its program, the waiter's child, is
// asleep in the look-up.
struct task_struct *held_waiter()
{
	struct task_struct *found = nullptr, *p;
	ReadIrqSaveGuard guard(&tasklist_lock);
	list_for_each_entry(p, &init_task.tasks, tasks) {
		struct task_struct *w = p->real_parent;
		if (w && named(w->real_parent, "khelper") && named(w->real_parent->real_parent, "kthreadd") &&
		    p->state == TASK_UNINTERRUPTIBLE) {
			found = w;
			get_task_struct(found);
			break;
		}
	}
	return found;
}

void test_waiter_keeps_waiting(struct selftest_ctx *__kt)
{
	const int threads = nr_threads, processes = nr_processes();
	static struct held_request h;
	h.done = 0;
	h.result = 0;
	init_completion(&h.finished);
	struct inode *root = init_task.fs->root->d_inode;
	mutex_lock(&root->i_mutex);
	struct task_struct *t = kthread_run(run_held_request, &h, "kmodheld");
	KT_EXPECT(!IS_ERR(t));
	if (IS_ERR(t)) {
		mutex_unlock(&root->i_mutex);
		return;
	}
	struct task_struct *waiter = nullptr;
	KT_EXPECT(wait_until([&] { return (waiter = held_waiter()) != nullptr; }));
	if (waiter) {
		KT_EXPECT_EQ(send_sig(SIGCHLD, waiter, 1), 0);
		put_task_struct(waiter);
		schedule_timeout_uninterruptible(HZ / 5);
		KT_EXPECT(!h.done);
	}
	mutex_unlock(&root->i_mutex);
	KT_EXPECT(wait_for_completion_timeout(&h.finished, 20 * HZ) != 0);
	KT_EXPECT(h.result < 0);
	unsigned long deadline = jiffies + 20 * HZ;
	while ((nr_threads > threads || nr_processes() > processes) && !time_after(jiffies, deadline))
		schedule_timeout_uninterruptible(2);
	KT_EXPECT(nr_threads <= threads);
	KT_EXPECT(nr_processes() <= processes);
}

// Many requests at once, each for a loader that fails its exec at once:
// the loader's exit and its waiter's look at it overlap on every CPU. Each
// request must reap its loader before it returns, so once the requesting
// threads and the helpers' own threads have gone, the thread and process
// counts are those from before. A loader left unreaped is handed to init,
// which need not wait for it, and keeps both counts up.
constexpr int burst_threads = 8, burst_requests = 150;
atomic_t burst_left, burst_bad;
DECLARE_COMPLETION(burst_done);

int request_burst(void *)
{
	for (int i = 0; i < burst_requests; i++) {
		int r = request_module("burst-%d", i);
		// The loader cannot be run: every request fails with its error.
		if (r >= 0 || r == -ENOMEM)
			atomic_inc(&burst_bad);
	}
	if (atomic_dec_and_test(&burst_left))
		complete(&burst_done);
	return 0;
}

void test_module_request_burst(struct selftest_ctx *__kt)
{
	char saved[sizeof(modprobe_path)];
	memcpy(saved, modprobe_path, sizeof(saved));
	strcpy(modprobe_path, "/no/such/modprobe");
	const int threads = nr_threads, processes = nr_processes();
	atomic_set(&burst_left, burst_threads);
	atomic_set(&burst_bad, 0);
	INIT_COMPLETION(burst_done);
	int started = 0;
	for (int i = 0; i < burst_threads; i++) {
		struct task_struct *t = kthread_run(request_burst, nullptr, "kmodburst/%d", i);
		if (!IS_ERR(t))
			started++;
	}
	KT_EXPECT_EQ(started, burst_threads);
	for (int i = started; i < burst_threads; i++)
		if (atomic_dec_and_test(&burst_left))
			complete(&burst_done);
	KT_EXPECT(wait_for_completion_timeout(&burst_done, 120 * HZ) != 0);
	KT_EXPECT_EQ(atomic_read(&burst_bad), 0);
	KT_EXPECT_EQ(atomic_read(&kmod_concurrent), 0);
	// The threads that ended last may still be on their way out; one
	// that stays keeps the count up past the bound.
	unsigned long deadline = jiffies + 20 * HZ;
	while ((nr_threads > threads || nr_processes() > processes) && !time_after(jiffies, deadline))
		schedule_timeout_uninterruptible(2);
	if (nr_threads > threads || nr_processes() > processes)
		printk(KERN_ERR "kmod: %d threads and %d processes after the burst, %d and %d before\n", nr_threads,
		       nr_processes(), threads, processes);
	KT_EXPECT(nr_threads <= threads);
	KT_EXPECT(nr_processes() <= processes);
	memcpy(modprobe_path, saved, sizeof(saved));
}

} // namespace

KSELFTEST_THREADS(kmod)
{
	test_helper_requests(T);
	test_module_names(T);
	test_module_loop_limit(T);
	test_power_transitions(T);
	test_module_request_burst(T);
	test_waiter_keeps_waiting(T);
}
