// The command-line words that reach the first program: plain words become its
// arguments, name=value words its environment (a later word replacing an
// earlier one of the same name, one pair of quotes removed), while option
// words and module parameters of modules that are not built in are taken
// out. The boot test gives the words; this checks the lists.
#include <kavix/selftest.h>
#include <kavix/string.h>

extern "C" const char *argv_init[], *envp_init[];

static bool list_has(const char *const *list, const char *s)
{
	for (int i = 0; list[i]; i++)
		if (!strcmp(list[i], s))
			return true;
	return false;
}

static int list_len(const char *const *list)
{
	int n = 0;
	while (list[n])
		n++;
	return n;
}

KSELFTEST(bootwords)
{
	// Command line: ... single foo=bar foo=baz quoted="a b" debugfoo nosuch.debug=1 loglevel=7
	KT_EXPECT(!strcmp(argv_init[0], "init"));
	KT_EXPECT(list_has(argv_init, "single"));
	KT_EXPECT(list_has(argv_init, "debugfoo"));
	KT_EXPECT_EQ(list_len(argv_init), 3);

	KT_EXPECT(!strcmp(envp_init[0], "HOME=/"));
	KT_EXPECT(!strcmp(envp_init[1], "TERM=kavix"));
	KT_EXPECT(list_has(envp_init, "foo=baz"));
	KT_EXPECT(!list_has(envp_init, "foo=bar"));
	KT_EXPECT(list_has(envp_init, "quoted=a b"));
	KT_EXPECT_EQ(list_len(envp_init), 4);

	for (int i = 0; envp_init[i]; i++) {
		KT_EXPECT(strncmp(envp_init[i], "nosuch.", 7) != 0);
		KT_EXPECT(strncmp(envp_init[i], "loglevel", 8) != 0);
		KT_EXPECT(strncmp(envp_init[i], "selftest", 8) != 0);
	}
}
