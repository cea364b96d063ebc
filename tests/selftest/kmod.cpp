// User-mode helpers and module requests from the init thread: who may start
// a helper and when, that every request is freed on every path (the helper
// thread frees one nobody waits for), that a program that cannot be run
// reports its error without blocking the caller, and the module request's
// name bound, loop limit and power-transition lock-out.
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

} // namespace

KSELFTEST_THREADS(kmod)
{
	test_helper_requests(T);
	test_module_names(T);
	test_module_loop_limit(T);
	test_power_transitions(T);
}
