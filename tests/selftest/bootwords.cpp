// The command-line words that reach the first program: plain words become its
// arguments, name=value words its environment (a later word replacing an
// earlier one of the same name, one pair of quotes removed), while option
// words and module parameters of modules that are not built in are taken
// out; init= drops the arguments given before it, and the spine's own
// options set what they name. The boot tests give the words; this checks
// the lists and the settings.
#include <kavix/selftest.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/smp.h>
#include <kavix/init.h>
#include <kavix/start_kernel.h>
#include <asm/traps.h>

// An option that is still listed but no longer does anything.
__setup_param("bootwords_obsolete", bootwords_obsolete, nullptr, 0);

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
	if (!strstr(saved_command_line, " bootwords_obsolete ")) {
		KT_SKIP("needs the words of its boot test on the command line");
		return;
	}
	// Command line: ... single foo=bar foo=baz quoted="a b" debugfoo nosuch.debug=1
	//   debug loglevel=7 mem bootwords_obsolete maxcpus quiet=1 reset_devices
	//   silencelevel=3 silencelevel=x
	KT_EXPECT(!strcmp(argv_init[0], "init"));
	KT_EXPECT(list_has(argv_init, "single"));
	KT_EXPECT(list_has(argv_init, "debugfoo"));
	KT_EXPECT_EQ(list_len(argv_init), 3);

	KT_EXPECT(!strcmp(envp_init[0], "HOME=/"));
	KT_EXPECT(!strcmp(envp_init[1], "TERM=kavix"));
	KT_EXPECT(list_has(envp_init, "foo=baz"));
	KT_EXPECT(!list_has(envp_init, "foo=bar"));
	KT_EXPECT(list_has(envp_init, "quoted=a b"));
	// "quiet" takes no value: with one the word is nobody's option.
	KT_EXPECT(list_has(envp_init, "quiet=1"));
	// So does a "silencelevel=" without a number.
	KT_EXPECT(list_has(envp_init, "silencelevel=x"));
	KT_EXPECT_EQ(list_len(envp_init), 6);

	for (int i = 0; envp_init[i]; i++) {
		KT_EXPECT(strncmp(envp_init[i], "nosuch.", 7) != 0);
		KT_EXPECT(strncmp(envp_init[i], "loglevel", 8) != 0);
		KT_EXPECT(strncmp(envp_init[i], "selftest", 8) != 0);
	}

	// "debug" set 10, the later "loglevel=7" wins.
	KT_EXPECT_EQ(console_loglevel, 7);
	// A bare "maxcpus" reads no number and leaves the limit alone.
	KT_EXPECT_EQ(max_cpus, (unsigned)NR_CPUS);
	KT_EXPECT_EQ(reset_devices, 1u);
	KT_EXPECT_EQ(console_silence_loglevel, 3);
}

// Command line: ... p1 p2 p3 init=/bin/sh w1 ... w32 quiet
KSELFTEST(bootwords_init)
{
	if (!strstr(saved_command_line, " init=/bin/sh w1 ")) {
		KT_SKIP("needs the words of its boot test on the command line");
		return;
	}
	bool quiet = console_loglevel == 4;
	// Back to the default so that this suite's report reaches the console.
	console_loglevel = 7;
	KT_EXPECT(quiet);

	KT_EXPECT(!strcmp(argv_init[0], "init"));
	KT_EXPECT(!list_has(argv_init, "p1"));
	KT_EXPECT(!list_has(argv_init, "p3"));
	KT_EXPECT_EQ(list_len(argv_init), 33);
	KT_EXPECT(!strcmp(argv_init[1], "w1"));
	KT_EXPECT(!strcmp(argv_init[32], "w32"));
	KT_EXPECT(!list_has(argv_init, "init=/bin/sh"));
	KT_EXPECT(!list_has(envp_init, "init=/bin/sh"));
}
