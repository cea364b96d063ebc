// The accounting record's encodings and the free-space verdict.
#include <gtest/gtest.h>
#include "hosted.h"
#include <kavix/acct.h>

namespace {

struct comp_case {
	unsigned long value;
	u16 encoded;
};
const comp_case comp_cases[] = {
	{0, 0},
	{8191, 8191},
	{8192, 0x2400},            // exponent 1, mantissa 1024
	{8196, 0x2401},            // bit 2 set when shifted: rounds up
	{8195, 0x2400},            // bit 2 clear: rounds down
	{65535, (2 << 13) | 1024}, // 65535 >> 3 = 8191, rounded up past 8191: shifted again
	{0xffffffffUL, (7 << 13) | 2048}, // rounded past 8191 at exponent 6: 2048 at 7
};

TEST(AcctEncoding, CompT)
{
	for (const comp_case &c : comp_cases)
		EXPECT_EQ(encode_comp_t(c.value), c.encoded) << c.value;
	// A value is mantissa times 8 to the exponent, within rounding.
	for (unsigned long v : {100000UL, 1234567UL, 99999999UL}) {
		u16 e = encode_comp_t(v);
		unsigned long back = (unsigned long)(e & 0x1fff) << (3 * (e >> 13));
		EXPECT_LE(back > v ? back - v : v - back, v / 1000) << v;
	}
}

struct comp2_case {
	u64 value;
	u32 encoded;
};
const comp2_case comp2_cases[] = {
	{0, 0},
	{0x7ffff, 0x7ffff},
	{0x80000, 1 << 19},         // the top mantissa bit is implied from here on
	{0xfffff, (1 << 19) | 0x7ffff},
	{0x100000, (2 << 19)},      // shifted once: 0x80000, exponent 2
	{0x100001, (2 << 19) | 1},  // the dropped bit rounds up
	{1ULL << 50, 0xffffff},     // beyond 50 bits
};

TEST(AcctEncoding, Comp2T)
{
	for (const comp2_case &c : comp2_cases)
		EXPECT_EQ(encode_comp2_t(c.value), c.encoded) << c.value;
}

struct space_case {
	u64 blocks, avail;
	int verdict;
};
const space_case space_cases[] = {
	{100, 2, -1}, {100, 3, 0}, {100, 4, 1}, {100, 100, 1},
	{1000, 20, -1}, {1000, 21, 0}, {1000, 39, 0}, {1000, 40, 1},
	{0, 0, -1}, // a file system without blocks (ramfs) is always short
	{1ULL << 40, (1ULL << 40) / 50, -1},
};

TEST(AcctSpace, SuspendAtTwoResumeAtFourPercent)
{
	for (const space_case &c : space_cases)
		EXPECT_EQ(acct_space_verdict(c.blocks, c.avail, 4, 2), c.verdict) << c.blocks << " " << c.avail;
}

} // namespace
