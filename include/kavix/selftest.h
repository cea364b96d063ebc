// In-kernel self-tests: suites compiled into the image, chosen on the command
// line with "selftest=name,name" (or "selftest=all") and run at a fixed point
// of start-up: just before the first threads start, or, for suites declared
// with KSELFTEST_THREADS, as a late initialisation call in the init thread,
// where they can start threads and sleep. Each suite ends with the line
// "N passed, N failed" (followed by ", 1 skipped" for a suite that cannot
// apply to the machine).
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

struct selftest_ctx {
	const char *suite;
	unsigned passed;
	unsigned failed;
	bool skipped; // the suite cannot apply to this machine
};

struct selftest_suite {
	const char *name;
	void (*run)(struct selftest_ctx *t);
	bool needs_threads; // run from the init thread, not before rest_init
};

KAPI void selftest_check(struct selftest_ctx *t, bool ok, const char *expr, const char *file, int line);
// A suite that cannot apply here (no high memory, no TSC ...) says why on a
// line of its own and is counted as skipped.
KAPI void selftest_skip(struct selftest_ctx *t, const char *why);
KAPI bool selftest_selected(const char *name);
KAPI bool selftest_list_has(const char *list, const char *name);
// The registered suites, bounds set by the linker script.
KAPI const struct selftest_suite __start_kselftest[], __stop_kselftest[];

KAPI void run_selftests(void);

// KSELFTEST(name) { ... KT_EXPECT(cond); ... } defines and registers a suite.
#define __KSELFTEST(sname, threads)                                                        \
	static void __kselftest_fn_##sname(struct selftest_ctx *__kt);                      \
	static const struct selftest_suite __kselftest_##sname __table_entry __section(".kselftest") \
		__aligned(4) = { #sname, __kselftest_fn_##sname, threads };                 \
	static void __kselftest_fn_##sname(struct selftest_ctx *__kt)
#define KSELFTEST(sname) __KSELFTEST(sname, false)
#define KSELFTEST_THREADS(sname) __KSELFTEST(sname, true)

#define KT_EXPECT(cond) selftest_check(__kt, (cond), #cond, __FILE__, __LINE__)
#define KT_EXPECT_EQ(a, b) selftest_check(__kt, (a) == (b), #a " == " #b, __FILE__, __LINE__)
#define KT_SKIP(why) selftest_skip(__kt, (why))
#define KT_CTX __kt
