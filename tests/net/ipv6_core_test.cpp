// IPv6 address classification and the walk over extension headers.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "fake_slab.h"
#include "hosted.h"
#include "net_fakes.h"
#include "skb_fixture.h"
#include <kavix/skbuff.h>
#include <kavix/string.h>
#include <net/ipv6.h>

namespace {

// Groups left out become zero, so addr({}) is the all-zero address. Each group is stored high byte
// first: 0xfe80 in front fills bytes 0 and 1 with fe and 80.
struct in6_addr addr(std::vector<u16> groups)
{
	struct in6_addr a;
	for (int i = 0; i < 8; i++) {
		u16 g = i < (int)groups.size() ? groups[(size_t)i] : 0;
		a.s6_addr[2 * i] = (u8)(g >> 8);
		a.s6_addr[2 * i + 1] = (u8)g;
	}
	return a;
}

TEST(Ipv6AddrType, ClassifiesByPrefix)
{
	// Some rows sit on a prefix's edge: febf is the last first group inside fe80::/10 and fec0 the
	// next one after it, so a mask of the wrong width would show here.
	struct Row {
		const char *what;
		struct in6_addr a;
		unsigned type;
		unsigned scope;
	} rows[] = {
		{"::", addr({}), IPV6_ADDR_ANY, 0},
		{"::1", addr({0, 0, 0, 0, 0, 0, 0, 1}), IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_LINKLOCAL},
		{"::10.0.0.1", addr({0, 0, 0, 0, 0, 0, 0x0a00, 1}), IPV6_ADDR_COMPATv4 | IPV6_ADDR_UNICAST,
		 IPV6_ADDR_SCOPE_GLOBAL},
		{"::ffff:10.0.0.1", addr({0, 0, 0, 0, 0, 0xffff, 0x0a00, 1}), IPV6_ADDR_MAPPED, IPV6_ADDR_SCOPE_GLOBAL},
		{"2001::1", addr({0x2001, 0, 0, 0, 0, 0, 0, 1}), IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_GLOBAL},
		{"fe80::1", addr({0xfe80, 0, 0, 0, 0, 0, 0, 1}), IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST,
		 IPV6_ADDR_SCOPE_LINKLOCAL},
		{"febf::1", addr({0xfebf, 0, 0, 0, 0, 0, 0, 1}), IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST,
		 IPV6_ADDR_SCOPE_LINKLOCAL},
		{"fec0::1", addr({0xfec0, 0, 0, 0, 0, 0, 0, 1}), IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST,
		 IPV6_ADDR_SCOPE_SITELOCAL},
		{"fd00::1", addr({0xfd00, 0, 0, 0, 0, 0, 0, 1}), IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_GLOBAL},
		{"ff01::1", addr({0xff01, 0, 0, 0, 0, 0, 0, 1}), IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK,
		 IPV6_ADDR_SCOPE_NODELOCAL},
		{"ff02::1", addr({0xff02, 0, 0, 0, 0, 0, 0, 1}), IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL,
		 IPV6_ADDR_SCOPE_LINKLOCAL},
		{"ff05::2", addr({0xff05, 0, 0, 0, 0, 0, 0, 2}), IPV6_ADDR_MULTICAST | IPV6_ADDR_SITELOCAL,
		 IPV6_ADDR_SCOPE_SITELOCAL},
		{"ff0e::1", addr({0xff0e, 0, 0, 0, 0, 0, 0, 1}), IPV6_ADDR_MULTICAST, IPV6_ADDR_SCOPE_GLOBAL},
		{"ff08::1", addr({0xff08, 0, 0, 0, 0, 0, 0, 1}), IPV6_ADDR_MULTICAST, IPV6_ADDR_SCOPE_ORGLOCAL},
		{"::2:0:1 (no known kind)", addr({0, 0, 0, 0, 0, 2, 0, 1}), IPV6_ADDR_RESERVED, IPV6_ADDR_SCOPE_GLOBAL},
		{"100::1 (first bits 000)", addr({0x0100, 0, 0, 0, 0, 0, 0, 1}), IPV6_ADDR_RESERVED,
		 IPV6_ADDR_SCOPE_GLOBAL},
	};
	for (const Row &r : rows) {
		int t = __ipv6_addr_type(&r.a);
		// The low 16 bits hold the kind and the bits above them the scope. Both are compared
		// whole, so a stray flag fails a row as surely as a missing one.
		EXPECT_EQ((unsigned)t & 0xffff, r.type) << r.what;
		EXPECT_EQ((unsigned)t >> 16, r.scope) << r.what;
	}
}

using ExtHdr = SkbLeakTest;

// A packet of the given bytes, linear up to `linear` and the rest in a
// chained buffer (so headers straddle the two).
struct sk_buff *packet(const std::vector<u8> &bytes, size_t linear)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	memcpy(skb_put(skb, (unsigned)linear), bytes.data(), linear);
	if (bytes.size() > linear) {
		struct sk_buff *c = alloc_skb(256, GFP_KERNEL);
		unsigned rest = (unsigned)(bytes.size() - linear);
		memcpy(skb_put(c, rest), bytes.data() + linear, rest);
		skb_shinfo(skb)->frag_list = c;
		// skb_put on the chained buffer raises only that buffer's length, so the head's totals are
		// raised by hand. For 64 bytes split at 25, len becomes 64 and paged_len 39.
		skb->len += rest;
		skb->paged_len += rest;
	}
	return skb;
}

TEST_F(ExtHdr, SkipsToTheFirstOtherHeader)
{
	// hop-by-hop (8 bytes) -> destination options (16) -> AH (length 4:
	// 24 bytes) -> fragment (8) -> UDP.
	std::vector<u8> chain(8 + 16 + 24 + 8 + 8, 0);
	// A header's first byte names the type of the next, its second gives its own length: (1 + 1) *
	// 8 = 16 for the options, but (4 + 2) * 4 = 24 for AH. The headers start at 0, 8, 24 and 48,
	// and UDP at 56.
	chain[0] = NEXTHDR_DEST;
	chain[1] = 0;
	chain[8] = NEXTHDR_AUTH;
	chain[9] = 1;
	chain[24] = NEXTHDR_FRAGMENT;
	chain[25] = 4;
	chain[48] = 17;
	struct Row {
		const char *what;
		// A split at 25 parts AH's first byte, at 24, from its length byte, so one header must be
		// gathered from both buffers.
		size_t linear;
		u16 frag_off;
		u8 first;
		int want;
		u8 want_type;
	} rows[] = {
		{"all linear", chain.size(), 0, NEXTHDR_HOP, 56, 17},
		{"headers straddle the chain", 25, 0, NEXTHDR_HOP, 56, 17},
		{"a later fragment stops at its header", chain.size(), 0x0100, NEXTHDR_HOP, 48, NEXTHDR_FRAGMENT},
		{"more-fragments bit alone is a first fragment", chain.size(), 0x0001, NEXTHDR_HOP, 56, 17},
		{"not an extension header", chain.size(), 0, 6, 0, 6},
		{"no next header", chain.size(), 0, NEXTHDR_NONE, -1, NEXTHDR_NONE},
	};
	for (const Row &r : rows) {
		std::vector<u8> b = chain;
		// The fragment header's offset field, whose low bit means more fragments. 0x0100 is a
		// non-zero offset, so the walk ends at 48; 0x0001 has offset zero and goes on to 56.
		b[50] = (u8)(r.frag_off >> 8);
		b[51] = (u8)r.frag_off;
		struct sk_buff *skb = packet(b, r.linear);
		// Goes in as the type of the header at the start offset and comes back as the type at the
		// returned one, so it is set afresh before each call.
		u8 type = r.first;
		EXPECT_EQ(ipv6_skip_exthdr(skb, 0, &type), r.want) << r.what;
		if (r.want >= 0)
			EXPECT_EQ(type, r.want_type) << r.what;
		kfree_skb(skb);
	}
}

TEST_F(ExtHdr, ShortPacketsEndTheWalk)
{
	// A routing header whose length runs past the packet, and a packet
	// cut inside a header's first two bytes.
	std::vector<u8> b(8, 0);
	b[0] = NEXTHDR_ROUTING;
	b[1] = 0;
	struct sk_buff *skb = packet(b, b.size());
	u8 type = NEXTHDR_HOP;
	EXPECT_EQ(ipv6_skip_exthdr(skb, 0, &type), -1) << "the routing header is past the end";
	type = NEXTHDR_HOP;
	EXPECT_EQ(ipv6_skip_exthdr(skb, 7, &type), -1) << "one byte of a header";
	type = NEXTHDR_FRAGMENT;
	// Bytes 6 and 7 supply the header's first two bytes, but its offset field would start at 8,
	// the packet's end.
	EXPECT_EQ(ipv6_skip_exthdr(skb, 6, &type), -1) << "a fragment header's offset missing";
	kfree_skb(skb);
	EXPECT_TRUE(ipv6_ext_hdr(NEXTHDR_NONE));
	EXPECT_FALSE(ipv6_ext_hdr(17));
}

} // namespace
