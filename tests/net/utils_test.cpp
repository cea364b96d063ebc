// The address parsers as rows of (text, length, delimiter, result, end),
// and the lenient reader of boot options.
#include <gtest/gtest.h>
#include <string>
#include "hosted.h"
#include <kavix/inet.h>
#include <kavix/net_ratelimit.h>
#include <kavix/string.h>

static int ratelimit_calls, last_cost, last_burst;
extern "C" int __printk_ratelimit(int cost, int burst)
{
	ratelimit_calls++;
	last_cost = cost;
	last_burst = burst;
	return 1;
}

namespace {

struct row {
	const char *text;
	int len;
	int delim;
	int ok;
	int stop; // where the end pointer lands
	unsigned char want[16];
};

TEST(InetParsers, IPv4)
{
	const row rows[] = {
		{"10.0.0.1", -1, -1, 1, 8, {10, 0, 0, 1}},
		{"255.255.255.255", -1, -1, 1, 15, {255, 255, 255, 255}},
		{"256.1.1.1", -1, -1, 0, 2, {}},
		{"1.2.3", -1, -1, 0, 5, {}},
		{"1.2.3.4.5", -1, -1, 0, 7, {}},
		{"1..2.3", -1, -1, 0, 2, {}},
		{"10.1.2.3/24", -1, '/', 1, 8, {10, 1, 2, 3}},
		{"10.1.2.3/24", -1, -1, 1, 8, {10, 1, 2, 3}},
		{"10.1.2.3 rest", -1, -1, 1, 8, {10, 1, 2, 3}},
		{"10.1.2.34", 8, -1, 1, 8, {10, 1, 2, 3}},
		{"1.2.3.a", -1, -1, 0, 6, {}},
		{"1.2.3.4:80", -1, '/', 1, 7, {1, 2, 3, 4}},
	};
	for (const row &r : rows) {
		unsigned char dst[4] = {9, 9, 9, 9};
		const char *end = nullptr;
		EXPECT_EQ(in4_pton(r.text, r.len, dst, r.delim, &end), r.ok) << r.text;
		EXPECT_EQ(end - r.text, r.stop) << r.text;
		if (r.ok)
			EXPECT_EQ(memcmp(dst, r.want, 4), 0) << r.text;
		else
			EXPECT_EQ(dst[0], 9) << r.text; // untouched on failure
	}
}

TEST(InetParsers, IPv6)
{
	const row rows[] = {
		{"::", -1, -1, 1, 2, {}},
		{"::1", -1, -1, 1, 3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
		{"fe80::1", -1, -1, 1, 7, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
		{"::ffff:10.0.0.1", -1, -1, 1, 15, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}},
		{"1:2:3:4:5:6:7:8", -1, -1, 1, 15, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
		{"1:2:3:4:5:6:1.2.3.4", -1, -1, 1, 19, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
		{"ABCD::", -1, -1, 1, 6, {0xab, 0xcd}},
		{"1::2::3", -1, -1, 0, 4, {}},
		{"12345::", -1, -1, 0, 5, {}},
		{"1:2:3:4:5:6:7", -1, -1, 0, 13, {}},
		{"1:2:3:4:5:6:7:8:9", -1, -1, 0, 17, {}},
		{"1:", -1, -1, 0, 2, {}},
		{"::1/64", -1, '/', 1, 3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
	};
	for (const row &r : rows) {
		unsigned char dst[16];
		// The nonzero fill proves that the parser itself writes the zeros "::" stands for.
		memset(dst, 0x99, sizeof(dst));
		const char *end = nullptr;
		EXPECT_EQ(in6_pton(r.text, r.len, dst, r.delim, &end), r.ok) << r.text;
		EXPECT_EQ(end - r.text, r.stop) << r.text;
		if (r.ok)
			EXPECT_EQ(memcmp(dst, r.want, 16), 0) << r.text;
	}
}

TEST(InetParsers, LenientReader)
{
	EXPECT_EQ(in_aton("10.1"), htonl(0x0a010000));
	EXPECT_EQ(in_aton("192.168.1.2"), htonl(0xc0a80102));
	// 300 is 0x12c, whose high bit is ORed onto the 1 already there, giving 1.44.0.0.
	EXPECT_EQ(in_aton("1.300.0.0"), htonl(0x01000000 | (300u << 16))); // spills into the part before
	EXPECT_EQ(in_aton("1.2.3.4\n"), htonl(0x01020304));
	EXPECT_EQ(in_aton(""), 0u);
}

TEST(NetRatelimit, UsesTheNetworkSettings)
{
	EXPECT_EQ(net_ratelimit(), 1);
	EXPECT_EQ(ratelimit_calls, 1);
	EXPECT_EQ(last_cost, 5000);
	EXPECT_EQ(last_burst, 10);
}

} // namespace
