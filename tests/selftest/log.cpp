// The kernel log as the booted kernel has it: level tokens, return values,
// the kept text and the syslog sizes, through the real ring and locks.
#include <kavix/selftest.h>
#include <kavix/kernel.h>
#include <kavix/string.h>

// The newest `n` characters of the kept log.
static void log_tail(char *out, int n)
{
	int len = log_buf_get_len();
	int got = log_buf_copy(out, len - n, n);
	out[got < 0 ? 0 : got] = '\0';
}

KSELFTEST(log)
{
	char tail[64];

	KT_EXPECT_EQ(printk(KERN_INFO "selftest hello\n"), 18);
	log_tail(tail, 18);
	KT_EXPECT(!strcmp(tail, "<6>selftest hello\n"));

	// Without a token the default level is added and counted.
	KT_EXPECT_EQ(printk("selftest plain\n"), 18);
	log_tail(tail, 18);
	KT_EXPECT(!strcmp(tail, "<4>selftest plain\n"));

	// A line finished by a second call carries no second token.
	printk(KERN_NOTICE "selftest a");
	printk("bc\n");
	log_tail(tail, 16);
	KT_EXPECT(!strcmp(tail, "<5>selftest abc\n"));

	KT_EXPECT_EQ(do_syslog(10, nullptr, 0), 131072);
	KT_EXPECT(do_syslog(9, nullptr, 0) > 0);
	KT_EXPECT_EQ(do_syslog(8, nullptr, 0), -EINVAL);
	KT_EXPECT_EQ(do_syslog(11, nullptr, 0), -EINVAL);
	KT_EXPECT_EQ(log_buf_copy(tail, -1, 4), -1);
	KT_EXPECT_EQ(log_buf_copy(tail, log_buf_get_len(), 4), -1);
}
