// Netlink attributes: policies as rows of (kind, length, payload, result),
// parsing with its table and leftover warning, the search and copy helpers,
// appending with and without room, nests, the older routing attributes,
// and the statistics writer built on them.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "fake_printk.h"
#include "fake_slab.h"
#include "hosted.h"
#include "net_fakes.h"
#include <net/netlink.h>
#include <net/gen_stats.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/sprintf.h>

namespace {

// A stream of attributes built by hand: type, payload.
struct stream {
	std::vector<unsigned char> bytes;
	// Appends one attribute: a 4-byte header holding length then type, the payload, and padding to
	// a multiple of four. A 7-byte payload gives a length field of 11 but takes 12 bytes of the
	// stream. Passing declared changes only the length field, never the bytes stored, which is how
	// a test makes an attribute claim more than is there.
	stream &add(u16 type, const void *data, int len, int declared = -1)
	{
		u16 nla_len = (u16)(declared >= 0 ? declared : 4 + len);
		size_t at = bytes.size();
		// The resize comes before any pointer into the vector is taken, since it may move the
		// storage; it also zero-fills, so the padding is always zeros.
		bytes.resize(at + (size_t)NLA_ALIGN(4 + len));
		memcpy(&bytes[at], &nla_len, 2);
		memcpy(&bytes[at + 2], &type, 2);
		memcpy(&bytes[at + 4], data, (size_t)len);
		return *this;
	}
	stream &add(u16 type, const std::string &s) { return add(type, s.data(), (int)s.size()); }
	// Points into the vector, so a later add may leave it dangling; take it once the stream is
	// complete.
	struct nlattr *head() { return (struct nlattr *)bytes.data(); }
	int len() const { return (int)bytes.size(); }
};

struct policy_row {
	const char *what;
	u16 kind, len;
	std::string payload;
	int result;
};

TEST(NlaPolicy, Validation)
{
	std::string nested(4, '\0');
	nested[0] = 4; // an empty attribute of length 4
	// A 4-byte prefix followed by an attribute of length 8 and type 1. Its header is spelled low
	// byte first, so it reads that way only on a little-endian host, and the explicit 8 keeps the
	// NUL bytes that would otherwise end the literal.
	std::string compat = std::string("abcd") + std::string("\x08\x00\x01\x00xxxx", 8);
	// The torn row at the end cuts the payload to 9 bytes: the prefix takes 4, leaving 5 for an
	// attribute that claims 8.
	const policy_row rows[] = {
		{"u8 of 1", NLA_U8, 0, "a", 0},
		{"u8 of 0", NLA_U8, 0, "", -ERANGE},
		{"u16 of 1", NLA_U16, 0, "a", -ERANGE},
		{"u32 of 4", NLA_U32, 0, "abcd", 0},
		{"u32 of 3", NLA_U32, 0, "abc", -ERANGE},
		{"u64 of 7", NLA_U64, 0, "abcdefg", -ERANGE},
		{"unspecified with a minimum", NLA_UNSPEC, 3, "ab", -ERANGE},
		{"string of 3 under 3", NLA_STRING, 3, "abc", 0},
		{"string of 3 with its NUL under 3", NLA_STRING, 3, std::string("abc\0", 4), 0},
		{"string of 4 under 3", NLA_STRING, 3, "abcd", -ERANGE},
		{"empty string", NLA_STRING, 0, "", -ERANGE},
		{"flag without payload", NLA_FLAG, 0, "", 0},
		{"flag with payload", NLA_FLAG, 0, "x", -ERANGE},
		{"milliseconds without minimum", NLA_MSECS, 0, "", 0},
		{"nested of 4", NLA_NESTED, 0, nested, 0},
		{"nested of 3", NLA_NESTED, 0, "abc", -ERANGE},
		{"NUL string without NUL", NLA_NUL_STRING, 3, "abcd", -EINVAL},
		{"NUL string with NUL", NLA_NUL_STRING, 3, std::string("ab\0", 3), 0},
		{"NUL string empty", NLA_NUL_STRING, 0, "", -EINVAL},
		{"binary within", NLA_BINARY, 4, "abcd", 0},
		{"binary beyond", NLA_BINARY, 4, "abcde", -ERANGE},
		{"nested compat prefix without its padding", NLA_NESTED_COMPAT, 3, "abc", 0},
		{"nested compat prefix without a stream", NLA_NESTED_COMPAT, 4, "abcd", -ERANGE},
		{"nested compat short prefix", NLA_NESTED_COMPAT, 4, "abc", -ERANGE},
		{"nested compat with stream", NLA_NESTED_COMPAT, 4, compat, 0},
		{"nested compat torn stream", NLA_NESTED_COMPAT, 4, compat.substr(0, 9), -ERANGE},
	};
	for (const policy_row &r : rows) {
		// The policy table is indexed by attribute type, so the row under test sits at index 1 and
		// the stream carries type 1.
		struct nla_policy policy[2] = {{}, {r.kind, r.len}};
		stream s;
		s.add(1, r.payload);
		EXPECT_EQ(nla_validate(s.head(), s.len(), 1, policy), r.result) << r.what;
		struct nlattr *tb[2];
		// Parsing has to give the same verdict as validation alone; the table needs a slot for
		// each type from 0 to the maximum, here two.
		EXPECT_EQ(nla_parse(tb, 1, s.head(), s.len(), policy), r.result) << r.what;
	}
}

TEST(NlaParse, TableAndLeftovers)
{
	u32 one = 1, two = 2;
	stream s;
	// With a maximum of 3, types 0 and 9 fall outside the table and are passed over without an
	// error, while type 2 appears twice.
	s.add(2, &one, 4).add(0, "skipped", 7).add(9, "too high", 8).add(2, &two, 4).add(3 | NLA_F_NESTED, "n", 1);
	struct nlattr *tb[4];
	ASSERT_EQ(nla_parse(tb, 3, s.head(), s.len(), nullptr), 0);
	EXPECT_EQ(tb[1], nullptr);
	ASSERT_NE(tb[2], nullptr);
	EXPECT_EQ(*(u32 *)nla_data(tb[2]), 2u); // the later one wins
	ASSERT_NE(tb[3], nullptr);               // the flag bits are not part of the type
	// The search has no maximum type, so it finds the 9 that parsing skipped. It starts at byte
	// 20: 8 for the first attribute, then 7 + 4 padded to 12.
	EXPECT_EQ(nla_find(s.head(), s.len(), 9), (struct nlattr *)&s.bytes[8 + 12]);
	EXPECT_EQ(nla_find(s.head(), s.len(), 7), nullptr);

	// An attribute that runs past the stream ends the walk: a warning, and
	// parsing still succeeds.
	printk_log().clear();
	stream t;
	// The second attribute claims 40 bytes but only its 8 are left in the stream, which is the
	// count the warning reports.
	t.add(1, &one, 4).add(2, &two, 4, 40);
	ASSERT_EQ(nla_parse(tb, 3, t.head(), t.len(), nullptr), 0);
	EXPECT_NE(tb[1], nullptr);
	EXPECT_EQ(tb[2], nullptr);
	EXPECT_EQ(printk_log(), "<4>netlink: 8 bytes leftover after parsing attributes.\n");
}

TEST(NlaHelpers, CopiesAndComparisons)
{
	stream s;
	s.add(1, "twenty characters!!!", 20).add(2, std::string("abc\0", 4)).add(3, "abc", 3);
	struct nlattr *a = s.head(), *b = nla_find(s.head(), s.len(), 2), *c = nla_find(s.head(), s.len(), 3);
	char dst[16];
	memset(dst, 'x', sizeof(dst));
	// The return value is the source length, not the amount copied: 20 means truncation, with 15
	// characters and a NUL in the 16-byte buffer.
	EXPECT_EQ(nla_strlcpy(dst, a, sizeof(dst)), 20u);
	EXPECT_EQ(std::string(dst), "twenty characte");
	EXPECT_EQ(nla_strlcpy(dst, b, sizeof(dst)), 3u);
	EXPECT_EQ(std::string(dst), "abc");
	// The count returned is the smaller of the room given and the payload length.
	EXPECT_EQ(nla_memcpy(dst, c, 2), 2);
	EXPECT_EQ(nla_memcpy(dst, c, 10), 3);
	EXPECT_EQ(nla_memcmp(c, "abc", 3), 0);
	EXPECT_NE(nla_memcmp(c, "abcd", 4), 0);
	EXPECT_EQ(nla_strcmp(b, "abc"), 0); // the NUL is part of the payload
	EXPECT_NE(nla_strcmp(c, "abc"), 0);
}

TEST(NlaBuild, RoomNestsAndCancel)
{
	netfake::skb_caches();
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	// An attribute with a 4-byte payload needs 8 bytes, so this is one short.
	skb_reserve(skb, (int)(skb->end - skb->data) - 7); // 7 bytes of tail room
	u32 v = 5;
	EXPECT_EQ(nla_put(skb, 1, 4, &v), -1);
	EXPECT_EQ(skb->len, 0u);
	EXPECT_EQ(nla_reserve(skb, 1, 4), nullptr);
	kfree_skb(skb);

	skb = alloc_skb(128, GFP_KERNEL);
	struct nlattr *nest = nla_nest_start(skb, 7);
	ASSERT_NE(nest, nullptr);
	ASSERT_EQ(nla_put(skb, 1, 3, "abc"), 0);
	EXPECT_EQ(skb->len, 4u + 8u); // padded to four
	// Byte 7 of the nest's payload is the padding after "abc": 4 bytes of inner header, 3 of text,
	// then the zero.
	EXPECT_EQ(((unsigned char *)nla_data(nest))[7], 0);
	nla_nest_end(skb, nest);
	EXPECT_EQ(nest->nla_len, 12);
	struct nlattr *later = nla_nest_start(skb, 8);
	ASSERT_EQ(nla_put(skb, 2, 1, "z"), 0);
	// Cancelling trims the buffer back to where this nest began, from 24 bytes to 12, and leaves
	// the finished nest before it alone.
	nla_nest_cancel(skb, later);
	EXPECT_EQ(skb->len, 12u);
	EXPECT_EQ(nla_put_nohdr(skb, 3, "xyz"), 0);
	EXPECT_EQ(skb->len, 16u);
	kfree_skb(skb);
}

TEST(RtAttr, LegacyParsing)
{
	u32 one = 1;
	stream s;
	s.add(1, &one, 4).add(3, &one, 4).add(5, &one, 4);
	// The older parser stores type n at index n - 1, so three slots cover types 1 to 3 and type 5
	// is ignored.
	struct rtattr *tb[3];
	EXPECT_EQ(rtattr_parse(tb, 3, (struct rtattr *)s.head(), s.len()), 0);
	EXPECT_NE(tb[0], nullptr); // type 1 at index 0
	EXPECT_EQ(tb[1], nullptr);
	EXPECT_NE(tb[2], nullptr);
	stream outer;
	std::vector<unsigned char> payload(4, 'p');
	payload.insert(payload.end(), s.bytes.begin(), s.bytes.end());
	outer.add(9, payload.data(), (int)payload.size());
	EXPECT_EQ(__rtattr_parse_nested_compat(tb, 3, (struct rtattr *)outer.head(), 4), 0);
	EXPECT_NE(tb[0], nullptr);
	// The payload is 4 + 24 = 28 bytes, too short for a 64-byte prefix.
	EXPECT_EQ(__rtattr_parse_nested_compat(tb, 3, (struct rtattr *)outer.head(), 64), -1);
}

TEST(GenStats, DumpsAndRunsOutOfRoom)
{
	netfake::skb_caches();
	spinlock_t lock = __SPIN_LOCK_UNLOCKED(lock);
	struct gnet_stats_basic basic = {1000, 10};
	struct gnet_stats_rate_est rate = {50, 5};
	struct gnet_stats_queue queue = {1, 2, 3, 4, 5};
	struct stats_dump_state d;
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	// Starting takes the lock and it stays held across the copies until finish, or until a copy
	// fails.
	ASSERT_EQ(gnet_stats_start_copy_compat(skb, 10, 20, 21, &lock, &d), 0);
	EXPECT_TRUE(spin_is_locked(&lock));
	ASSERT_EQ(gnet_stats_copy_basic(&d, &basic), 0);
	ASSERT_EQ(gnet_stats_copy_rate_est(&d, &rate), 0);
	ASSERT_EQ(gnet_stats_copy_queue(&d, &queue), 0);
	ASSERT_EQ(gnet_stats_copy_app(&d, "app!", 4), 0);
	ASSERT_EQ(gnet_stats_finish_copy(&d), 0);
	EXPECT_FALSE(spin_is_locked(&lock));
	// The nest holds the four records; the older record and the
	// application data follow it.
	struct nlattr *nest = (struct nlattr *)skb->data;
	EXPECT_EQ(nest->nla_type, 10);
	// The nest's own header, then the basic, rate, queue and application records in call order,
	// each counted with its header: 64 in all.
	EXPECT_EQ(nest->nla_len, 4 + 16 + 12 + 24 + 8);
	struct nlattr *old = (struct nlattr *)(skb->data + nest->nla_len);
	EXPECT_EQ(old->nla_type, 20);
	ASSERT_EQ(nla_len(old), 36);
	struct tc_stats *tc = (struct tc_stats *)nla_data(old);
	// The older record is gathered from three separate copies: bytes and packets from basic, bps
	// from the rate, drops and backlog from the queue.
	EXPECT_TRUE(tc->bytes == 1000 && tc->packets == 10 && tc->bps == 50 && tc->drops == 3 && tc->backlog == 2);
	struct nlattr *app = (struct nlattr *)((char *)old + NLA_ALIGN(old->nla_len));
	EXPECT_EQ(app->nla_type, 21);
	kfree_skb(skb);

	// Ten bytes of room: the nest fits, the basic counters do not, and the
	// lock is given back.
	skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, (int)(skb->end - skb->data) - 10);
	ASSERT_EQ(gnet_stats_start_copy(skb, 10, &lock, &d), 0);
	// The nest header uses 4 of the 10 bytes, leaving 6 for a 16-byte record. The failing copy
	// itself releases the lock, so a caller must not unlock again.
	EXPECT_EQ(gnet_stats_copy_basic(&d, &basic), -1);
	EXPECT_FALSE(spin_is_locked(&lock));
	kfree_skb(skb);
}

} // namespace
