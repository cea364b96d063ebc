// Runs the self-test suites named by "selftest=" and reports each one with its
// own "N passed, N failed" line, which the boot-test runner reads.
#include <kavix/selftest.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/string.h>

static char selftest_choice[256] __initdata;

static int __init selftest_setup(char *str)
{
	strlcpy(selftest_choice, str, sizeof(selftest_choice));
	return 1;
}
__setup("selftest=", selftest_setup);

// True when `name` is one of the comma-separated words of `list`, or the
// list says "all". Shared by the self-test and benchmark choices.
KAPI bool selftest_list_has(const char *list, const char *name)
{
	size_t len = strlen(name);
	for (const char *p = list; *p;) {
		const char *end = strchr(p, ',');
		size_t n = end ? (size_t)(end - p) : strlen(p);
		if ((n == 3 && !strncmp(p, "all", 3)) || (n == len && !strncmp(p, name, n)))
			return true;
		if (!end)
			break;
		p = end + 1;
	}
	return false;
}

KAPI bool selftest_selected(const char *name) { return selftest_list_has(selftest_choice, name); }

KAPI void selftest_skip(struct selftest_ctx *t, const char *why)
{
	t->skipped = true;
	printk(KERN_INFO "selftest %s: skipped: %s\n", t->suite, why);
}

KAPI void selftest_check(struct selftest_ctx *t, bool ok, const char *expr, const char *file, int line)
{
	if (ok) {
		t->passed++;
		return;
	}
	t->failed++;
	printk(KERN_ERR "selftest %s: FAILED %s at %s:%d\n", t->suite, expr, file, line);
}

static void run_suites(bool threads)
{
	if (!selftest_choice[0])
		return;
	for (const selftest_suite *s = __start_kselftest; s < __stop_kselftest; s++) {
		if (s->needs_threads != threads || !selftest_selected(s->name))
			continue;
		selftest_ctx t = {s->name, 0, 0, false};
		printk(KERN_INFO "selftest %s: start\n", s->name);
		s->run(&t);
		// One message, so that nothing printed from an interrupt meanwhile
		// comes between the two lines the runner reads together.
		printk(KERN_INFO "selftest %s: done\n" KERN_INFO "%u passed, %u failed%s\n", s->name, t.passed, t.failed,
		       t.skipped ? ", 1 skipped" : "");
	}
}

KAPI void run_selftests(void) { run_suites(false); }

// Suites that start threads run in the init thread, after the other
// initialisation calls.
static int __init run_thread_selftests(void)
{
	run_suites(true);
	return 0;
}
late_initcall_sync(run_thread_selftests);
