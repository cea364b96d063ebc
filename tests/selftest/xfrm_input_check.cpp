// The input check of a received datagram against the policy for its flow
// and the states its security path lists: a state left over that is not
// in transport mode drops the datagram with or without an allowing
// policy, and templates must be satisfied.
#include <kavix/selftest.h>
#include <kavix/skbuff.h>
#include <kavix/ip.h>
#include <kavix/udp.h>
#include <kavix/in.h>
#include <net/ip.h>
#include <net/xfrm.h>
#include <asm/byteorder.h>
#include "xfrm_test.h"

namespace {

constexpr __be32 PEER = htonl(0x0a0b0c0d);

// A UDP datagram from PEER to lo, its header pulled as local delivery
// leaves it, whose security path holds one state of the mode; null when
// it could not be made.
struct sk_buff *datagram_through(u8 mode)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 16);
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr) + sizeof(struct udphdr));
	*iph = {};
	iph->version = 4;
	iph->ihl = 5;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = PEER;
	iph->daddr = htonl(INADDR_LOOPBACK);
	auto *uh = (struct udphdr *)(iph + 1);
	uh->source = htons(7400);
	uh->dest = htons(7401);
	__skb_pull(skb, sizeof(struct iphdr));
	struct xfrm_state *x = xfrm_state_alloc();
	struct sec_path *sp = secpath_dup(nullptr);
	if (!x || !sp) {
		if (x) {
			x->km.state = XFRM_STATE_DEAD;
			xfrm_state_put(x);
		}
		secpath_put(sp);
		kfree_skb(skb);
		return nullptr;
	}
	x->km.state = XFRM_STATE_DEAD; // never entered: freed with the path
	x->props.family = x->sel.family = AF_INET;
	x->props.mode = mode;
	sp->xvec[sp->len++] = x;
	skb->security_path = sp;
	return skb;
}

} // namespace

KSELFTEST_THREADS(xfrm_input_check)
{
	static const struct {
		const char *what;
		bool policy;
		u8 action, tmpl_proto;
		int transport, tunnel; // the verdicts through a state of each mode
	} cases[] = {
		{"no policy", false, 0, 0, 1, 0},
		{"allow without templates", true, XFRM_POLICY_ALLOW, 0, 1, 0},
		{"allow with an unmet template", true, XFRM_POLICY_ALLOW, IPPROTO_AH, 0, 0},
		{"block", true, XFRM_POLICY_BLOCK, 0, 0, 0},
	};
	for (auto &c : cases) {
		struct xfrm_policy *pol = nullptr;
		if (c.policy) {
			pol = xfrm_test_policy(XFRM_POLICY_IN, c.action, {htonl(INADDR_LOOPBACK), 32, 0, 0, c.tmpl_proto});
			KT_EXPECT(pol != nullptr);
			if (!pol)
				continue;
		}
		const struct {
			u8 mode;
			int verdict;
		} paths[] = {{XFRM_MODE_TRANSPORT, c.transport}, {XFRM_MODE_TUNNEL, c.tunnel}};
		for (auto &p : paths) {
			struct sk_buff *skb = datagram_through(p.mode);
			KT_EXPECT(skb != nullptr);
			if (!skb)
				continue;
			// Twice: the second answer comes from the flow cache.
			for (int round = 0; round < 2; round++)
				if (__xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, AF_INET) != p.verdict) {
					printk("xfrm_input_check: %s, mode %u, round %d: not %d\n", c.what, p.mode, round,
					       p.verdict);
					KT_EXPECT(false);
				}
			kfree_skb(skb);
		}
		if (pol) {
			KT_EXPECT(pol->curlft.use_time != 0);
			(void)xfrm_policy_delete(pol, XFRM_POLICY_IN);
			xfrm_pol_put(pol);
		}
	}
}
