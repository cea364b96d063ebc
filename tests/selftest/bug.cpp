// Consistency checks and their report: a BUG() site is found in the bug table
// with this file's name and line, and report_bug classifies addresses.
#include <kavix/selftest.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <asm/bug.h>

static volatile int never;
static int bug_line;

// Holds a check that never fires; only its table entry is used.
static noinline void function_with_bug(void)
{
	bug_line = __LINE__ + 2;
	if (never)
		BUG();
}

KSELFTEST(bug)
{
	function_with_bug();

	const bug_entry *mine = nullptr;
	for (const bug_entry *b = __start___bug_table; b < __stop___bug_table; b++)
		if (b->line == bug_line && b->file && strstr(b->file, "tests/selftest/bug.cpp"))
			mine = b;
	KT_EXPECT(mine != nullptr);
	if (!mine)
		return;

	// The recorded name is the path in our tree, not the build machine's.
	KT_EXPECT(!strcmp(mine->file, "tests/selftest/bug.cpp"));
	KT_EXPECT(is_valid_bugaddr(mine->bug_addr));
	KT_EXPECT(find_bug(mine->bug_addr) == mine);
	KT_EXPECT_EQ(report_bug(mine->bug_addr, nullptr), BUG_TRAP_TYPE_BUG);

	// An ordinary instruction is no check at all.
	KT_EXPECT_EQ(report_bug((unsigned long)&function_with_bug, nullptr), BUG_TRAP_TYPE_NONE);
	KT_EXPECT(find_bug((unsigned long)&function_with_bug) == nullptr);
}

KSELFTEST(taint)
{
	int saved = tainted;
	tainted = 0;
	KT_EXPECT(!strcmp(print_tainted(), "Not tainted"));
	add_taint(TAINT_DIE);
	KT_EXPECT(!strcmp(print_tainted(), "Tainted:  G      D"));
	add_taint(TAINT_PROPRIETARY_MODULE | TAINT_BAD_PAGE);
	KT_EXPECT(!strcmp(print_tainted(), "Tainted:  P    B D"));
	KT_EXPECT_EQ(debug_locks, 0);
	tainted = saved;
}
