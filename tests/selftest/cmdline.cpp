// The command line the loader handed over: cut to the 2047 characters (and
// terminator) the entry code copies, and kept whole in saved_command_line.
#include <kavix/selftest.h>
#include <kavix/kernel.h>
#include <kavix/init.h>
#include <kavix/string.h>

static unsigned long cmdline_expect_len;

static int __init cmdline_expect_setup(char *str)
{
	cmdline_expect_len = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("cmdline_expect_len=", cmdline_expect_setup);

KSELFTEST(cmdline)
{
	KT_EXPECT(saved_command_line != nullptr);
	if (!saved_command_line)
		return;
	if (!cmdline_expect_len) {
		KT_SKIP("no cmdline_expect_len= given");
		return;
	}
	KT_EXPECT_EQ(strlen(saved_command_line), cmdline_expect_len);
	KT_EXPECT(strlen(saved_command_line) <= COMMAND_LINE_SIZE - 1);
	KT_EXPECT(!strncmp(saved_command_line, "earlyprintk=", 12));
}
