// IPv4's services to packet filters: a locally sent UDP datagram queued at
// the local-output hook and given back with its destination or TOS changed
// leaves on the route of the new header (or not at all when an output
// policy blocks the new destination), while one given back unchanged keeps
// its route; policy looked up again for a routed packet; and the transport
// checksum check by the kind of sum a packet
// carries and the hook it is seen at.
#include <kavix/selftest.h>
#include <kavix/netfilter_ipv4.h>
#include <kavix/skbuff.h>
#include <kavix/net.h>
#include <kavix/in.h>
#include <kavix/uio.h>
#include <kavix/string.h>
#include <kavix/netdevice.h>
#include <kavix/inetdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/udp.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/xfrm.h>
#include <net/net_namespace.h>
#include <asm/byteorder.h>
#include <asm/checksum.h>
#include "xfrm_test.h"

namespace {

constexpr u16 PORT = 7301;

bool to_port(const struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	if (iph->protocol != IPPROTO_UDP)
		return false;
	auto *uh = (const struct udphdr *)((const u8 *)iph + iph->ihl * 4);
	return uh->dest == htons(PORT);
}

// The queueing hook runs first; the watching one after it records the
// route each datagram finally leaves on.
unsigned queue_hook(unsigned, struct sk_buff *skb, const struct net_device *, const struct net_device *,
		    int (*)(struct sk_buff *))
{
	return to_port(skb) ? NF_QUEUE : NF_ACCEPT;
}
struct dst_entry *left_on;
int left;
unsigned watch_hook(unsigned, struct sk_buff *skb, const struct net_device *, const struct net_device *,
		    int (*)(struct sk_buff *))
{
	if (to_port(skb)) {
		left_on = skb->dst;
		left++;
	}
	return NF_ACCEPT;
}
struct nf_hook_ops hooks[] = {
	{{}, queue_hook, nullptr, PF_INET, NF_IP_LOCAL_OUT, -100},
	{{}, watch_hook, nullptr, PF_INET, NF_IP_LOCAL_OUT, 100},
};

struct sk_buff *queued;
struct nf_info *queued_info;
int outfn(struct sk_buff *skb, struct nf_info *info, unsigned, void *)
{
	queued = skb;
	queued_info = info;
	return 0;
}
struct nf_queue_handler handler = {outfn, nullptr, "ipv4test"};

// A UDP datagram from 127.0.0.1 to daddr with its plain route attached.
struct sk_buff *udp_packet(__be32 daddr)
{
	struct sk_buff *skb = alloc_skb(64 + sizeof(struct iphdr) + sizeof(struct udphdr), GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr) + sizeof(struct udphdr));
	memset(iph, 0, sizeof(*iph) + sizeof(struct udphdr));
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons(sizeof(*iph) + sizeof(struct udphdr));
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = htonl(INADDR_LOOPBACK);
	iph->daddr = daddr;
	ip_send_check(iph);
	auto *uh = (struct udphdr *)(iph + 1);
	uh->source = uh->dest = htons(PORT);
	uh->len = htons(sizeof(*uh));
	struct flowi fl = {};
	fl.daddr = daddr;
	struct rtable *rt;
	if (!ip_route_output_key(&init_net, &rt, &fl))
		skb->dst = &rt->dst;
	return skb;
}

// One IPv4 TCP segment (header only) from 10.1.0.1 to 10.1.0.2 with a
// correct checksum.
struct sk_buff *tcp_segment(void)
{
	struct sk_buff *skb = alloc_skb(sizeof(struct iphdr) + 20, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr) + 20);
	memset(iph, 0, sizeof(*iph) + 20);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons(sizeof(*iph) + 20);
	iph->ttl = 64;
	iph->protocol = IPPROTO_TCP;
	iph->saddr = htonl(0x0a010001);
	iph->daddr = htonl(0x0a010002);
	ip_send_check(iph);
	u8 *th = (u8 *)(iph + 1);
	th[1] = 80;
	th[12] = 5 << 4;
	__wsum sum = csum_partial(th, 20, 0);
	u16 check = csum_tcpudp_magic(iph->saddr, iph->daddr, 20, IPPROTO_TCP, sum);
	memcpy(th + 16, &check, 2);
	return skb;
}

} // namespace

KSELFTEST_THREADS(ipv4_netfilter)
{
	xfrm_test_lo_on(&init_net);
	KT_EXPECT_EQ(nf_register_queue_handler(PF_INET, &handler), 0);
	KT_EXPECT_EQ(nf_register_hooks(hooks, 2), 0);
	struct socket *sock = xfrm_test_udp(0, PORT);
	KT_EXPECT(sock);
	struct xfrm_policy *blocked = xfrm_test_policy(XFRM_POLICY_OUT, XFRM_POLICY_BLOCK, {htonl(0x7f000003), 32});
	KT_EXPECT(blocked);
	struct {
		const char *name;
		__be32 daddr; // 0: unchanged
		u8 tos;
		bool leaves, same_route;
	} cases[] = {
		{"unchanged", 0, 0, true, true},
		{"new destination", htonl(0x7f000002), 0, true, false},
		{"new tos", 0, 0x10, true, false},
		{"blocked destination", htonl(0x7f000003), 0, false, false},
	};
	for (auto &c : cases) {
		if (!sock)
			break;
		queued = nullptr;
		left = 0;
		left_on = nullptr;
		KT_EXPECT_EQ(xfrm_test_send(sock, htonl(INADDR_LOOPBACK), PORT, 'q'), 1);
		KT_EXPECT(queued);
		if (!queued)
			continue;
		struct dst_entry *before = queued->dst;
		struct iphdr *iph = ip_hdr(queued);
		if (c.daddr)
			iph->daddr = c.daddr;
		if (c.tos)
			iph->tos = c.tos;
		ip_send_check(iph);
		dst_hold(before); // to compare with after the packet is gone
		nf_reinject(queued, queued_info, NF_ACCEPT);
		selftest_check(__kt, left == (c.leaves ? 1 : 0), c.name, __FILE__, __LINE__);
		if (c.leaves) {
			selftest_check(__kt, (left_on == before) == c.same_route, c.name, __FILE__, __LINE__);
			auto *rt = (struct rtable *)left_on;
			__be32 want = c.daddr ? c.daddr : htonl(INADDR_LOOPBACK);
			selftest_check(__kt, rt && rt->rt_dst == want, c.name, __FILE__, __LINE__);
		}
		dst_release(before);
	}
	// Policy looked up again for a packet already routed: the blocked
	// destination fails and keeps its route; an open one passes.
	const __be32 relooked[] = {htonl(0x7f000003), htonl(0x7f000002)};
	for (__be32 daddr : relooked) {
		struct sk_buff *skb = udp_packet(daddr);
		KT_EXPECT(skb && skb->dst);
		if (!skb || !skb->dst) {
			kfree_skb(skb);
			continue;
		}
		struct dst_entry *before = skb->dst;
		bool open = daddr != htonl(0x7f000003);
		KT_EXPECT_EQ(ip_xfrm_me_harder(skb), open ? 0 : -1);
		KT_EXPECT(skb->dst == before);
		kfree_skb(skb);
	}
	if (blocked) {
		(void)xfrm_policy_delete(blocked, XFRM_POLICY_OUT);
		xfrm_pol_put(blocked);
	}
	if (sock)
		sock_release(sock);
	nf_unregister_hooks(hooks, 2);
	KT_EXPECT_EQ(nf_unregister_queue_handler(PF_INET, &handler), 0);

	// The transport checksum: what the card vouched for, a complete sum
	// checked only where packets come in, and software for the rest.
	struct {
		const char *name;
		u8 state;
		bool corrupt;
		unsigned hook;
		bool zero;
		u8 state_after;
	} sums[] = {
		{"verified by the card", CHECKSUM_UNNECESSARY, true, NF_IP_PRE_ROUTING, true, CHECKSUM_UNNECESSARY},
		{"to be finished by the card", CHECKSUM_PARTIAL, true, NF_IP_LOCAL_OUT, true, CHECKSUM_PARTIAL},
		{"complete sum at pre-routing", CHECKSUM_COMPLETE, false, NF_IP_PRE_ROUTING, true, CHECKSUM_UNNECESSARY},
		{"complete sum at local input", CHECKSUM_COMPLETE, false, NF_IP_LOCAL_IN, true, CHECKSUM_UNNECESSARY},
		{"complete sum at forwarding", CHECKSUM_COMPLETE, false, NF_IP_FORWARD, true, CHECKSUM_COMPLETE},
		{"bad complete sum at pre-routing", CHECKSUM_COMPLETE, true, NF_IP_PRE_ROUTING, false, CHECKSUM_COMPLETE},
		{"software, good", CHECKSUM_NONE, false, NF_IP_PRE_ROUTING, true, CHECKSUM_NONE},
		{"software, bad", CHECKSUM_NONE, true, NF_IP_LOCAL_IN, false, CHECKSUM_NONE},
	};
	for (auto &c : sums) {
		struct sk_buff *skb = tcp_segment();
		KT_EXPECT(skb);
		if (!skb)
			continue;
		if (c.corrupt)
			skb->data[sizeof(struct iphdr) + 4] ^= 0x5a; // the sequence number
		skb->checksum_state = c.state;
		// What a card summing the whole transport part would report.
		if (c.state == CHECKSUM_COMPLETE)
			skb->checksum = csum_partial(skb->data + sizeof(struct iphdr), 20, 0);
		u16 r = nf_ip_checksum(skb, c.hook, sizeof(struct iphdr), IPPROTO_TCP);
		selftest_check(__kt, (r == 0) == c.zero, c.name, __FILE__, __LINE__);
		selftest_check(__kt, skb->checksum_state == c.state_after, c.name, __FILE__, __LINE__);
		kfree_skb(skb);
	}
}
