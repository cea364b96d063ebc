// IPv4 header options against a fake route and clock: received options
// checked (with the parameter problem's pointer), filled in and padded;
// user options checked and their source route's first hop moved out;
// replies' options turned around from a completed source route and
// written by build; later fragments lose route and time records; a user's
// record undone.
#include <gtest/gtest.h>
#include <map>
#include <vector>
#include "fake_slab.h"
#include "hosted.h"
#include "net_fakes.h"
#include <kavix/capability.h>
#include <kavix/errno.h>
#include <kavix/rtmsg.h>
#include <kavix/slab.h>
#include <kavix/skbuff.h>
#include <kavix/string.h>
#include <kavix/time.h>
#include <net/ip.h>
#include <net/route.h>

namespace {

using bytes = std::vector<u8>;

__be32 ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }
// Takes the value apart from its low byte up, which on a little-endian machine gives wire order:
// ip(10, 0, 0, 1) becomes {10, 0, 0, 1}.
bytes addr_bytes(__be32 a) { return {(u8)(a), (u8)(a >> 8), (u8)(a >> 16), (u8)(a >> 24)}; }

const __be32 ME = ip(10, 0, 0, 1), SENDER = ip(10, 0, 0, 9), H1 = ip(10, 1, 0, 1), H2 = ip(10, 2, 0, 1);
// What inet_addr_type() answers below; an address with no entry counts as RTN_UNICAST, so SENDER
// needs none.
std::map<__be32, unsigned> addr_types;
bool raw_capable;
// One icmp_send() call as the fake saw it; the code argument is dropped.
struct icmp_sent {
	int type;
	__be32 info;
};
std::vector<icmp_sent> icmps;
struct net fake_net;
struct net_device fake_dev;

// A received packet: a header with the options, on a route to this host.
struct packet {
	// skb points into this same object, at buf and at rt.dst, so a copied packet would still refer
	// to the one it was copied from.
	struct sk_buff skb;
	struct rtable rt;
	// The longest IPv4 header: 20 fixed bytes and 40 of options. The constructor copies without a
	// bound, so opts must not exceed 40 bytes.
	u8 buf[60];

	explicit packet(const bytes &opts)
	{
		memset(&skb, 0, sizeof(skb));
		memset(&rt, 0, sizeof(rt));
		memset(buf, 0, sizeof(buf));
		auto *iph = (struct iphdr *)buf;
		iph->version = 4;
		// Rounds the options up to whole words: 5 bytes give 5 + 2 = 7. The bytes added by
		// rounding are zero from the memset, which reads as end of list.
		iph->ihl = (u8)(5 + (opts.size() + 3) / 4);
		iph->saddr = SENDER;
		iph->daddr = ME;
		memcpy(buf + 20, opts.data(), opts.size());
		skb.network_header = buf;
		skb.dev = &fake_dev;
		rt.rt_spec_dst = ME;
		rt.rt_src = ME;
		rt.rt_type = RTN_LOCAL;
		rt.dst.dev = &fake_dev;
		skb.dst = &rt.dst;
	}
	// Reads from byte 20 whatever ihl says, so it also shows options that ip_options_build() wrote
	// into a packet made with none.
	bytes opts(size_t n) const { return bytes(buf + 20, buf + 20 + n); }
	struct ipv4_options &opt() { return IPCB(&skb)->opt; }
};

// A user's record from option bytes, owned by the test.
struct user_opts {
	struct ipv4_options *opt = nullptr;
	// After a refused call opt is still null and kfree() does nothing. A copy of this struct would
	// free the record twice.
	~user_opts() { kfree(opt); }
	// opt_len includes the padding, so 11 option bytes come back as 12.
	bytes data() const { return bytes(opt->__data, opt->__data + opt->opt_len); }
};

class IpOptions : public ::testing::Test {
protected:
	void SetUp() override
	{
		// These are globals that outlive a test, so each test starts by resetting them.
		addr_types.clear();
		addr_types[ME] = RTN_LOCAL;
		addr_types[H1] = RTN_UNICAST;
		addr_types[H2] = RTN_UNICAST;
		raw_capable = false;
		icmps.clear();
		fake_dev.nd_net = &fake_net;
	}
};

} // namespace

extern "C" {
unsigned inet_addr_type(struct net *, __be32 addr)
{
	auto it = addr_types.find(addr);
	return it == addr_types.end() ? RTN_UNICAST : it->second;
}
// 01:02:03.456 UTC.
void do_gettimeofday(struct timeval *tv)
{
	// Seven whole days plus 1 h 2 min 3 s. The days must drop out of a time stamp, which counts
	// from midnight.
	tv->tv_sec = 7 * 86400 + 3723;
	tv->tv_usec = 456789;
}
int capable(int cap) { return cap == CAP_NET_RAW && raw_capable; }
void icmp_send(struct sk_buff *, int type, int, __be32 info) { icmps.push_back({type, info}); }
struct net *current_net(void) { return &fake_net; }
void ip_rt_get_source(u8 *addr, struct rtable *rt) { memcpy(addr, &rt->rt_src, 4); }
void ip_send_check(struct iphdr *iph) { iph->check = 0x1234; }
int ip_route_input(struct sk_buff *, __be32, __be32, u8, struct net_device *) { return -EINVAL; }
int net_ratelimit(void) { return 1; }
}

namespace {

// Milliseconds since midnight in network order: 3723456, with the last 789 microseconds cut off.
const __be32 MIDTIME = htonl(3723 * 1000 + 456);

TEST_F(IpOptions, ReceivedOptionsAreCheckedWithTheBadBytesOffset)
{
	struct Row {
		const char *what;
		bytes opts;
		// Counted from the start of the IP header, so 20 is the first option byte. In "record
		// route pointer below 4" the bad byte is the option's third, 20 + 2 = 22.
		int pointer; // of the parameter problem; 0 = accepted
	} rows[] = {
		{"length 0", {7, 0, 4, 0}, 20},
		{"length 1", {7, 1, 4, 0}, 20},
		{"past the header", {1, 1, 7, 9, 4, 0, 0, 0}, 22},
		{"a lone type byte at the end", {1, 1, 1, 7}, 23},
		{"record route pointer below 4", {7, 7, 3, 0, 0, 0, 0, 0}, 22},
		{"record route, no whole slot left", {7, 6, 4, 0, 0, 0, 0, 0}, 22},
		{"two record routes", {7, 3, 4, 7, 3, 4, 0, 0}, 23},
		{"source route length 2", {131, 2, 0, 0}, 21},
		{"time stamp pointer 4", {68, 8, 4, 0, 0, 0, 0, 0}, 22},
		{"address and time, half a pair left", {68, 8, 5, 1, 0, 0, 0, 0}, 22},
		{"time stamp full, overflow 15", {68, 8, 9, 0xF0, 0, 0, 0, 0}, 23},
		{"router alert too short", {148, 3, 0, 0}, 21},
		{"a label", {134, 4, 0, 0}, 20},
		{"security, from the wire", {130, 4, 0, 0}, 0},
		{"record route, full", {7, 7, 8, 1, 2, 3, 4, 0}, 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		icmps.clear();
		packet p(r.opts);
		// Accepted rows have no slot to fill, so the compile must leave their bytes as they came.
		// The full record route has pointer 8 past its length 7.
		bytes before = p.opts(r.opts.size());
		int err = ip_options_compile(nullptr, &p.skb);
		if (r.pointer) {
			EXPECT_EQ(err, -EINVAL);
			ASSERT_EQ(icmps.size(), 1u);
			EXPECT_EQ(icmps[0].type, ICMP_PARAMETERPROB);
			// The offset travels in the top byte of the info word, hence the shift by 24.
			EXPECT_EQ(ntohl(icmps[0].info), (u32)r.pointer << 24);
		} else {
			EXPECT_EQ(err, 0);
			EXPECT_TRUE(icmps.empty());
			EXPECT_EQ(p.opts(r.opts.size()), before);
			EXPECT_FALSE(p.opt().rr_need_addr);
		}
	}
}

TEST_F(IpOptions, ReceivedOptionsGetThisHostsAddressAndTime)
{
	bytes me = addr_bytes(ME), t = addr_bytes(MIDTIME);
	packet rr({7, 7, 4, 0, 0, 0, 0, 1}); // record route, one slot, then a NOP
	ASSERT_EQ(ip_options_compile(nullptr, &rr.skb), 0);
	// The one slot is bytes 3 to 6. Filling it moves the pointer from 4 to 8, past the length, and
	// the NOP behind it must survive.
	EXPECT_EQ(rr.opts(8), (bytes{7, 7, 8, me[0], me[1], me[2], me[3], 1}));
	EXPECT_TRUE(rr.opt().rr_need_addr && rr.opt().changed);
	EXPECT_EQ(rr.opt().rr_off, 20);

	packet ts({68, 12, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0}); // address and time
	ASSERT_EQ(ip_options_compile(nullptr, &ts.skb), 0);
	// Flag 1 takes an address and a time together, so the pointer moves by 8, from 5 to 13.
	EXPECT_EQ(ts.opts(12), (bytes{68, 12, 13, 1, me[0], me[1], me[2], me[3], t[0], t[1], t[2], t[3]}));
	EXPECT_TRUE(ts.opt().ts_need_addr && ts.opt().ts_need_time);

	// Prespecified: another host's slot is left alone, this host's filled.
	bytes h1 = addr_bytes(H1);
	packet other({68, 12, 5, 3, h1[0], h1[1], h1[2], h1[3], 0, 0, 0, 0});
	ASSERT_EQ(ip_options_compile(nullptr, &other.skb), 0);
	// The listed address H1 is unicast in addr_types, not local, so the pointer stays at 5 and no
	// time is written.
	EXPECT_EQ(other.opts(12)[2], 5);
	EXPECT_FALSE(other.opt().ts_need_time);
	packet mine({68, 12, 5, 3, me[0], me[1], me[2], me[3], 0, 0, 0, 0});
	ASSERT_EQ(ip_options_compile(nullptr, &mine.skb), 0);
	EXPECT_EQ(mine.opts(12), (bytes{68, 12, 13, 3, me[0], me[1], me[2], me[3], t[0], t[1], t[2], t[3]}));

	// A full time stamp counts this host in its overflow nibble.
	packet full({68, 8, 9, 0x31, 0, 0, 0, 0});
	ASSERT_EQ(ip_options_compile(nullptr, &full.skb), 0);
	// The high nibble goes from 3 to 4 while the low one keeps flag 1. At 15 it has no room to
	// count, which is the refused row in the test above.
	EXPECT_EQ(full.opts(8)[3], 0x41);
	EXPECT_TRUE(full.opt().changed);

	// Bytes after the end of the list are cleared.
	packet pad({1, 0, 5, 6});
	ASSERT_EQ(ip_options_compile(nullptr, &pad.skb), 0);
	EXPECT_EQ(pad.opts(4), (bytes{1, 0, 0, 0}));
	EXPECT_TRUE(pad.opt().changed);
}

TEST_F(IpOptions, UserOptions)
{
	bytes a = addr_bytes(H1), b = addr_bytes(H2);
	user_opts u;
	// A loose route to A then B: A is the first hop, the option holds B.
	bytes lsrr = {131, 11, 4, a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]};
	ASSERT_EQ(ip_options_get(&u.opt, lsrr.data(), (int)lsrr.size()), 0);
	// For a user's route final_dst holds the first hop taken out of the option, not the end of the
	// route.
	EXPECT_EQ(u.opt->final_dst, H1);
	EXPECT_EQ(u.opt->opt_len, 12);
	EXPECT_EQ(bytes(u.opt->__data + 3, u.opt->__data + 7), b);
	EXPECT_EQ(u.opt->__data[11], IPOPT_END);
	// Offsets count from the start of an IP header even here, where the option sits at __data[0].
	EXPECT_EQ(u.opt->srr_off, 20);

	struct Row {
		const char *what;
		bytes opts;
		// Decides the security option's two rows; the label and the 41 bytes are refused even with
		// it set.
		bool raw; // the caller may send raw packets
		int err;
	} rows[] = {
		{"route pointer 5", {131, 7, 5, 0, 0, 0, 0}, false, -EINVAL},
		{"route of a partial address", {131, 9, 4, 0, 0, 0, 0, 0, 0}, false, -EINVAL},
		{"security option", {130, 4, 0, 0}, false, -EINVAL},
		{"security option, raw", {130, 4, 0, 0}, true, 0},
		{"time stamp flag 2", {68, 8, 5, 2, 0, 0, 0, 0}, false, -EINVAL},
		{"label, raw", {134, 4, 0, 0}, true, -EINVAL},
		{"over 40 bytes", bytes(41, 1), true, -EINVAL},
		{"three NOPs", {1, 1, 1}, false, 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		raw_capable = r.raw;
		user_opts v;
		bytes o = r.opts;
		EXPECT_EQ(ip_options_get_from_user(&v.opt, o.data(), (int)o.size()), r.err);
		// A refused call must leave the caller no record to free.
		EXPECT_EQ(v.opt == nullptr, r.err != 0);
	}
	// Bad user options are reported by the return value alone, since there is no packet to answer.
	EXPECT_TRUE(icmps.empty());

	// Undo takes back the first hop and what the compile advanced.
	user_opts w;
	// 7 + 1 + 11 + 1 = 20 bytes, already whole words, so no padding is added and the record can be
	// compared with the input exactly.
	bytes both = {7, 7, 4, 0, 0, 0, 0, 1, 131, 11, 4, a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3], 1};
	ASSERT_EQ(ip_options_get(&w.opt, both.data(), (int)both.size()), 0);
	EXPECT_EQ(w.data()[2], 8);
	ip_options_undo(w.opt);
	EXPECT_EQ(w.data(), both);
}

TEST_F(IpOptions, ReplyTurnsACompletedSourceRouteAround)
{
	bytes f1 = addr_bytes(H1), s = addr_bytes(SENDER);
	struct Row {
		const char *what;
		__be32 first_hop;
		bytes reply_route; // after build
	} rows[] = {
		// The other hop, then where the reply ends.
		{"two recorded hops", H1, {131, 11, 4, f1[0], f1[1], f1[2], f1[3], s[0], s[1], s[2], s[3], 0}},
		// Only where the reply ends.
		{"first hop was the sender", SENDER, {131, 7, 4, s[0], s[1], s[2], s[3], 0}},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		bytes f = addr_bytes(r.first_hop), h2 = addr_bytes(H2);
		// Pointer 12 is past length 11, so the route is complete and its slots hold the hops the
		// packet came through.
		packet p({131, 11, 12, f[0], f[1], f[2], f[3], h2[0], h2[1], h2[2], h2[3], 0});
		ASSERT_EQ(ip_options_compile(nullptr, &p.skb), 0);
		struct {
			struct ipv4_options opt;
			// Room for the option bytes, which ip_options_echo() writes right behind opt; 40 is
			// the most a header can carry.
			u8 data[40];
		} echo;
		ASSERT_EQ(ip_options_echo(&echo.opt, &p.skb), 0);
		EXPECT_EQ(echo.opt.final_dst, H2); // the nearest hop first
		ASSERT_EQ(echo.opt.srr_off, 20);
		// When the first recorded hop is the sender it is not repeated: the route shrinks from 11
		// bytes to 7, and opt_len from 12 to 8.
		ASSERT_EQ(echo.opt.opt_len, r.reply_route.size());
		packet reply({});
		ip_options_build(&reply.skb, &echo.opt, SENDER, &reply.rt, 0);
		EXPECT_EQ(reply.opts(r.reply_route.size()), r.reply_route);
	}
}

TEST_F(IpOptions, ReplyEchoesRecordRouteAndTimeStampRoom)
{
	packet p({7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1, 68, 12, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0});
	// Uses up the first of two slots in each record, leaving the second for the reply.
	ASSERT_EQ(ip_options_compile(nullptr, &p.skb), 0);
	struct {
		struct ipv4_options opt;
		u8 data[40];
	} echo;
	ASSERT_EQ(ip_options_echo(&echo.opt, &p.skb), 0);
	EXPECT_EQ(echo.opt.opt_len, 24);
	EXPECT_TRUE(echo.opt.rr_need_addr && echo.opt.ts_need_time);
	packet reply({});
	// Differs from ME so that the slot filled on receipt and the one filled by build can be told
	// apart.
	reply.rt.rt_src = ip(10, 0, 0, 2);
	ip_options_build(&reply.skb, &echo.opt, SENDER, &reply.rt, 0);
	bytes me = addr_bytes(ME), src = addr_bytes(ip(10, 0, 0, 2)), t = addr_bytes(MIDTIME);
	// The echo drops the NOP between the options: the time stamp follows the 11-byte record
	// directly, at 20 + 11 = 31, where the received packet had it at 32.
	bytes rr = reply.opts(11), ts(reply.buf + 31, reply.buf + 43);
	EXPECT_EQ(rr, (bytes{7, 11, 12, me[0], me[1], me[2], me[3], src[0], src[1], src[2], src[3]}));
	EXPECT_EQ(ts, (bytes{68, 12, 13, 0, t[0], t[1], t[2], t[3], t[0], t[1], t[2], t[3]}));

	// A fragment after the first carries neither record.
	packet frag({});
	ip_options_build(&frag.skb, &echo.opt, SENDER, &frag.rt, 1);
	// The 11 + 12 option bytes are overwritten, not removed, so the header keeps its 24 bytes of
	// options with the closing pad in place.
	bytes noops(23, IPOPT_NOOP);
	noops.push_back(IPOPT_END);
	EXPECT_EQ(frag.opts(24), noops);
	EXPECT_EQ(IPCB(&frag.skb)->opt.rr_off, 0);
}

TEST_F(IpOptions, LaterFragmentsKeepOnlyCopiedOptions)
{
	bytes h1 = addr_bytes(H1);
	packet p({7, 7, 4, 0, 0, 0, 0, 131, 7, 4, h1[0], h1[1], h1[2], h1[3], 1, 1});
	ASSERT_EQ(ip_options_compile(nullptr, &p.skb), 0);
	// Taken after the compile, so the comparison below covers just what ip_options_fragment()
	// does.
	bytes route = p.opts(16);
	ip_options_fragment(&p.skb);
	EXPECT_EQ(p.opts(7), bytes(7, IPOPT_NOOP));
	// Type 131 has the copied bit (0x80) set and type 7 does not, so the source route at option
	// bytes 7 to 13 stays as it was.
	EXPECT_EQ(bytes(p.buf + 27, p.buf + 34), bytes(route.begin() + 7, route.begin() + 14));
	EXPECT_EQ(p.opt().rr_off, 0);
	EXPECT_FALSE(p.opt().rr_need_addr);
	EXPECT_NE(p.opt().srr_off, 0);
}

} // namespace
