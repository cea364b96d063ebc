// Filters after a transform: a transformed datagram is seen again at the
// local-output hook, and one a filter gives back with a foreign source
// (as for a reset sent on another host's behalf) is routed as if it came
// in on the card towards that source, without policy being applied a
// second time; the same datagram given back untouched keeps its route.
#include <kavix/selftest.h>
#include <kavix/netfilter_ipv4.h>
#include <kavix/skbuff.h>
#include <kavix/net.h>
#include <kavix/in.h>
#include <kavix/inet.h>
#include <kavix/string.h>
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/inetdevice.h>
#include <kavix/rtnetlink.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/xfrm.h>
#include <net/net_namespace.h>
#include <asm/byteorder.h>
#include "../modules/xfrmtest.h"
#include "xfrm_test.h"

namespace {

constexpr u16 PORT = 7302;
// The card's network: this host, the peer the datagrams go to, and the
// foreign host a filter claims they come from.
const char *const HOST = "10.66.0.1", *const PEER = "10.66.0.2", *const FOREIGN = "10.66.0.9";

int card_xmit(struct sk_buff *skb, struct net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

void card_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->hard_start_xmit = card_xmit;
	dev->destructor = free_netdev;
	static const u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0x66, 1};
	memcpy(dev->address, addr, ETH_ALEN);
}

struct net_device *card_up(void)
{
	struct net_device *dev = alloc_netdev(0, "xnf0", card_setup);
	if (!dev)
		return nullptr;
	dev->nd_net = &init_net;
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	RtnlGuard g;
	(void)dev_change_flags(dev, dev->flags | IFF_UP);
	struct in_device *idev = __in_dev_get(dev);
	struct in_ifaddr *ifa = idev ? inet_alloc_ifa() : nullptr;
	if (!ifa)
		return dev;
	ifa->ifa_local = ifa->ifa_address = in_aton(HOST);
	ifa->ifa_prefixlen = 24;
	ifa->ifa_mask = inet_make_mask(24);
	ifa->ifa_broadcast = ifa->ifa_local | ~ifa->ifa_mask;
	atomic_inc(&idev->refcnt);
	ifa->ifa_dev = idev;
	memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
	(void)inet_insert_ifa(ifa);
	// Routed as received on the card, the datagram is forwarded.
	idev->cnf.forwarding = 1;
	idev->cnf.disable_xfrm = idev->cnf.disable_policy = 0;
	rt_cache_flush(&init_net, 0);
	return dev;
}

bool transformed_to_peer(const struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	return iph->protocol == IPPROTO_AH && iph->daddr == in_aton(PEER);
}

unsigned queue_hook(unsigned, struct sk_buff *skb, const struct net_device *, const struct net_device *,
		    int (*)(struct sk_buff *))
{
	return transformed_to_peer(skb) ? NF_QUEUE : NF_ACCEPT;
}

// Where a datagram finally leaves: its route and its protocol; dropped
// there, so that no neighbour needs resolving.
struct {
	int seen;
	struct dst_entry *dst;
	__be32 saddr;
	u8 inner; // the protocol the outermost framing carries
} leaving;
unsigned leave_hook(unsigned, struct sk_buff *skb, const struct net_device *, const struct net_device *,
		    int (*)(struct sk_buff *))
{
	if (!transformed_to_peer(skb) || !(IPCB(skb)->flags & IPSKB_XFRM_TRANSFORMED))
		return NF_ACCEPT;
	const struct iphdr *iph = ip_hdr(skb);
	if (skb->dst->xfrm)
		return NF_ACCEPT; // between two states of a bundle
	leaving.seen++;
	dst_release(leaving.dst);
	leaving.dst = dst_clone(skb->dst);
	leaving.saddr = iph->saddr;
	leaving.inner = *((const u8 *)iph + iph->ihl * 4);
	return NF_DROP;
}

struct nf_hook_ops hooks[] = {
	{{}, queue_hook, nullptr, PF_INET, NF_IP_LOCAL_OUT, 0},
	{{}, leave_hook, nullptr, PF_INET, NF_IP_POST_ROUTING, 0},
};

struct sk_buff *queued;
struct nf_info *queued_info;
int outfn(struct sk_buff *skb, struct nf_info *info, unsigned, void *)
{
	queued = skb;
	queued_info = info;
	return 0;
}
struct nf_queue_handler handler = {outfn, nullptr, "xfrmtest"};

struct xfrm_state *peer_state(void)
{
	struct xfrm_state *x = xfrm_state_alloc();
	if (!x)
		return nullptr;
	x->id.proto = IPPROTO_AH;
	x->id.daddr.a4 = in_aton(PEER);
	x->id.spi = htonl(0x720);
	x->props.family = x->sel.family = AF_INET;
	x->props.saddr.a4 = in_aton(HOST);
	x->props.mode = XFRM_MODE_TRANSPORT;
	x->lft.soft_byte_limit = x->lft.hard_byte_limit = XFRM_INF;
	x->lft.soft_packet_limit = x->lft.hard_packet_limit = XFRM_INF;
	return xfrm_test_add_state(x);
}

} // namespace

KSELFTEST_THREADS(ipv4_nf_xfrm)
{
	struct net_device *card = card_up();
	KT_EXPECT(card && __in_dev_get(card) && __in_dev_get(card)->ifa_list);
	KT_EXPECT_EQ(xfrmtest_register(), 0);
	struct xfrm_state *x = peer_state();
	struct xfrm_policy *xp =
		xfrm_test_policy(XFRM_POLICY_OUT, XFRM_POLICY_ALLOW, {in_aton(PEER), 32, 0, 0, IPPROTO_AH});
	KT_EXPECT(x && xp);
	KT_EXPECT_EQ(nf_register_queue_handler(PF_INET, &handler), 0);
	KT_EXPECT_EQ(nf_register_hooks(hooks, 2), 0);
	struct socket *sock = xfrm_test_udp(0, PORT);
	KT_EXPECT(sock);
	static const struct {
		const char *name;
		const char *saddr; // given back with this source; null: untouched
		bool via_card;	   // routed as received on the card
	} cases[] = {
		{"untouched", nullptr, false},
		{"foreign source", FOREIGN, true},
	};
	for (auto &c : cases) {
		if (!card || !x || !xp || !sock)
			break;
		queued = nullptr;
		leaving.seen = 0;
		u64 packets = x->curlft.packets;
		KT_EXPECT_EQ(xfrm_test_send(sock, in_aton(PEER), PORT, 'r'), 1);
		// Queued at local output after the transform, not before.
		selftest_check(__kt, queued && transformed_to_peer(queued), c.name, __FILE__, __LINE__);
		if (!queued)
			continue;
		struct dst_entry *before = queued->dst;
		dst_hold(before);
		if (c.saddr) {
			struct iphdr *iph = ip_hdr(queued);
			iph->saddr = in_aton(c.saddr);
			ip_send_check(iph);
		}
		nf_reinject(queued, queued_info, NF_ACCEPT);
		selftest_check(__kt, leaving.seen == 1, c.name, __FILE__, __LINE__);
		// Framed once: the transform carries UDP, not itself.
		selftest_check(__kt, x->curlft.packets == packets + 1, c.name, __FILE__, __LINE__);
		selftest_check(__kt, leaving.inner == IPPROTO_UDP, c.name, __FILE__, __LINE__);
		auto *rt = (struct rtable *)leaving.dst;
		if (c.via_card) {
			selftest_check(__kt, rt && rt->rt_iif == card->ifindex && rt->rt_src == in_aton(FOREIGN),
				       c.name, __FILE__, __LINE__);
			selftest_check(__kt, leaving.saddr == in_aton(FOREIGN), c.name, __FILE__, __LINE__);
		} else {
			selftest_check(__kt, leaving.dst == before, c.name, __FILE__, __LINE__);
		}
		dst_release(before);
	}
	dst_release(leaving.dst);
	leaving.dst = nullptr;
	if (sock)
		sock_release(sock);
	nf_unregister_hooks(hooks, 2);
	KT_EXPECT_EQ(nf_unregister_queue_handler(PF_INET, &handler), 0);
	if (xp) {
		(void)xfrm_policy_delete(xp, XFRM_POLICY_OUT);
		xfrm_pol_put(xp);
	}
	if (x) {
		(void)xfrm_state_delete(x);
		xfrm_state_put(x);
	}
	xfrmtest_unregister();
	if (card)
		unregister_netdev(card);
}
