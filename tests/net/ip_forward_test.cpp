// Forwarding one packet between two fake devices: the hop count, and
// whose header bytes are written when options record this hop while a
// tap still holds a clone of the packet.
#include <gtest/gtest.h>
#include <vector>
#include "hosted.h"
#include "fake_mib.h"
#include "skb_fixture.h"
#include <kavix/errno.h>
#include <kavix/ip.h>
#include <kavix/rtmsg.h>
#include <kavix/time.h>
#include <kavix/capability.h>
#include <kavix/netdevice.h>
#include <kavix/skbuff.h>
#include <kavix/string.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/xfrm.h>

namespace {

__be32 ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

const __be32 ME = ip(10, 0, 0, 1), SENDER = ip(10, 0, 0, 9), FAR = ip(10, 9, 0, 7);

// What left through the way out: its header bytes as they went.
std::vector<std::vector<u8>> sent;
const u8 *sent_hdr;
int icmps;

} // namespace

extern "C" {
u32 xfrm_policy_count[XFRM_POLICY_MAX * 2];
const u8 ip_tos2prio[16] = {};
int __xfrm_policy_check(struct sock *, int, struct sk_buff *, unsigned short) { return 1; }
int __xfrm_route_forward(struct sk_buff *, unsigned short) { return 1; }
int ip_call_ra_chain(struct sk_buff *) { return 0; }
void ip_rt_send_redirect(struct sk_buff *) {}
void icmp_send(struct sk_buff *, int, int, __be32) { icmps++; }
void ip_rt_get_source(u8 *addr, struct rtable *rt) { memcpy(addr, &rt->rt_src, 4); }
void ip_send_check(struct iphdr *iph) { iph->check = 0x1234; }
int net_ratelimit(void) { return 1; }
// The options unit's receive and user side, and the filter hooks (there
// are none), are not reached on this path.
int nf_hook_slow(int, unsigned int, struct sk_buff *, struct net_device *, struct net_device *,
		 int (*)(struct sk_buff *), int)
{
	ADD_FAILURE();
	return 1;
}
void do_gettimeofday(struct timeval *) { ADD_FAILURE(); }
struct net *current_net(void) { return nullptr; }
int capable(int) { return 0; }
unsigned inet_addr_type(struct net *, __be32) { return RTN_UNICAST; }
int ip_route_input(struct sk_buff *, __be32, __be32, u8, struct net_device *) { return -EINVAL; }
}
int dst_output(struct sk_buff *skb)
{
	const u8 *h = skb->network_header;
	sent.emplace_back(h, h + ip_hdrlen(skb));
	sent_hdr = h;
	skb->dst = nullptr; // the test's route, not counted
	kfree_skb(skb);
	return 0;
}

namespace {

struct IpForward : SkbLeakTest {
	struct net net = {};
	struct netns_ipv4 ipv4 = {};
	FakeMib mib_ip;
	struct net_device in = {}, out = {};
	struct rtable rt = {};

	void SetUp() override
	{
		SkbLeakTest::SetUp();
		sent.clear();
		icmps = 0;
		net.ipv4 = &ipv4;
		mib_ip.attach(ipv4.mib_ip);
		in.nd_net = out.nd_net = &net;
		rt.dst.dev = &out;
		rt.dst.metrics[RTAX_MTU - 1] = 1500;
		rt.rt_src = ME;
		rt.rt_dst = rt.rt_gateway = FAR;
	}

	// A packet from SENDER to FAR arriving on in, with a record route of
	// one slot (its pointer already past the slot this hop fills) or no
	// options.
	struct sk_buff *packet(bool record_route)
	{
		struct sk_buff *skb = alloc_skb(128, GFP_ATOMIC);
		skb_reserve(skb, 16);
		unsigned hlen = record_route ? 28 : 20;
		auto *iph = (struct iphdr *)skb_put(skb, hlen + 8);
		memset(iph, 0, hlen + 8);
		iph->version = 4;
		iph->ihl = (u8)(hlen / 4);
		iph->ttl = 64;
		iph->tot_len = htons((u16)(hlen + 8));
		iph->saddr = SENDER;
		iph->daddr = FAR;
		skb->network_header = (u8 *)iph;
		skb->dev = &in;
		skb->packet_kind = PACKET_HOST;
		if (record_route) {
			u8 *o = (u8 *)iph + 20;
			o[0] = IPOPT_RR;
			o[1] = 7;
			o[2] = 8;
			struct ipv4_options *opt = &IPCB(skb)->opt;
			opt->opt_len = 8;
			opt->rr_off = 20;
			opt->rr_need_addr = 1;
		}
		return skb;
	}
};

// A tap's clone keeps the header it was given whichever link the packet
// came by; only an ordinary link spends a hop. A container link with no
// options passes the shared header on untouched and uncopied.
TEST_F(IpForward, OptionsAreWrittenIntoAHeaderOfTheForwardedPacketsOwn)
{
	struct Row {
		const char *what;
		bool venet, record_route;
		u8 ttl; // as sent
	} rows[] = {
		{"ordinary link, record route", false, true, 63},
		{"ordinary link, no options", false, false, 63},
		{"container link, record route", true, true, 64},
		{"container link, no options", true, false, 64},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		sent.clear();
		in.features = r.venet ? NETIF_F_VENET : 0;
		struct sk_buff *skb = packet(r.record_route);
		struct sk_buff *tap = skb_clone(skb, GFP_ATOMIC);
		ASSERT_NE(tap, nullptr);
		skb->dst = &rt.dst;
		const u8 *tap_hdr = tap->network_header;
		std::vector<u8> before(tap_hdr, tap_hdr + ip_hdrlen(tap));
		bool copied = r.record_route || !r.venet;

		EXPECT_EQ(ip_forward(skb), NET_RX_SUCCESS);
		ASSERT_EQ(sent.size(), 1u);
		EXPECT_EQ(std::vector<u8>(tap_hdr, tap_hdr + ip_hdrlen(tap)), before) << "the clone's header was written";
		const auto &h = sent[0];
		EXPECT_EQ(((const struct iphdr *)h.data())->ttl, r.ttl);
		if (r.record_route) {
			__be32 recorded;
			memcpy(&recorded, h.data() + 23, 4);
			EXPECT_EQ(recorded, ME);
		}
		EXPECT_EQ(sent_hdr != tap_hdr, copied);
		EXPECT_EQ(mib_ip.read(IPSTATS_ForwDatagrams), 1);
		mib_ip = FakeMib{};
		mib_ip.attach(ipv4.mib_ip);
		kfree_skb(tap);
	}
	EXPECT_EQ(icmps, 0);
}

} // namespace
