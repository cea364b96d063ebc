// The formatting and string routines as the image compiles them (builtins
// on, freestanding): a few cases that would show a miscompile or a missing
// 64-bit helper, beyond what the unit tests check.
#include <kavix/selftest.h>
#include <kavix/kernel.h>
#include <kavix/string.h>

KSELFTEST(format)
{
	char buf[64];
	KT_EXPECT_EQ(snprintf(buf, sizeof(buf), "%llu", 18446744073709551615ULL), 20);
	KT_EXPECT(!strcmp(buf, "18446744073709551615"));
	KT_EXPECT_EQ(snprintf(buf, sizeof(buf), "%016llx", 0x123456789abcdefULL), 16);
	KT_EXPECT(!strcmp(buf, "0123456789abcdef"));
	KT_EXPECT_EQ(snprintf(buf, sizeof(buf), "%p", (void *)0xc0400000), 8);
	KT_EXPECT(!strcmp(buf, "c0400000"));
	KT_EXPECT_EQ(snprintf(buf, 4, "%s", "truncated"), 9);
	KT_EXPECT(!strcmp(buf, "tru"));
	KT_EXPECT_EQ(scnprintf(buf, 4, "%s", "truncated"), 3);
	KT_EXPECT_EQ(simple_strtoul("0x1f", nullptr, 0), 31UL);
	KT_EXPECT_EQ(strncasecmp("abc", "xyz", 0), 0);

	char big[300];
	memset(big, 'x', sizeof(big));
	big[299] = '\0';
	KT_EXPECT_EQ(strlen(big), 299U);
	memmove(big + 1, big, 100);
	KT_EXPECT_EQ(strlen(big), 299U);
}
