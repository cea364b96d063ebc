// The IPv4 side of the transform framework: the flow a packet decodes to,
// the source address for a tunnel endpoint, and the temporary selector of
// a larval state. Registered by xfrm4_init during route start-up.
#include <net/xfrm.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/net_namespace.h>
#include <kavix/ip.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <asm/byteorder.h>
#include "internal.h"
#include "xfrm4.h"

KAPI int xfrm4_dst_lookup(struct net *net, struct dst_entry **dst, struct flowi *fl)
{
	return __ip_route_output_key(net, (struct rtable **)dst, fl);
}

namespace {

int xfrm4_get_saddr(xfrm_address_t *saddr, xfrm_address_t *daddr)
{
	struct flowi fl = {};
	fl.daddr = daddr->a4;
	struct rtable *rt;
	if (__ip_route_output_key(&init_net, &rt, &fl))
		return -EHOSTUNREACH;
	saddr->a4 = rt->rt_src;
	ip_rt_put(rt);
	return 0;
}

// Upper-layer bytes after the IP header, pulled when they are not linear
// yet; null when the packet is too short.
__always_inline const u8 *upper(struct sk_buff *skb, unsigned ihl, unsigned need)
{
	const u8 *p = skb->network_header + ihl;
	if (p < skb->data)
		return p + need <= skb->tail ? p : nullptr;
	if (!pskb_may_pull(skb, (unsigned)(p - skb->data) + need))
		return nullptr;
	return skb->network_header + ihl;
}

// Every received datagram under a policy decodes its flow, so the key is
// written once, field by field, and the upper-layer word read as one load.
void _decode_session4(struct sk_buff *skb, struct flowi *fl)
{
	const struct iphdr *iph = ip_hdr(skb);
	unsigned ihl = iph->ihl * 4u;
	u8 proto = iph->protocol;
	decltype(fl->uli_u) uli = {};
	if (!(iph->frag_off & htons(IP_MF | IP_OFFSET))) {
		const u8 *p;
		switch (proto) {
		case IPPROTO_ICMP:
			if ((p = upper(skb, ihl, 2))) {
				uli.icmpt.type = p[0];
				uli.icmpt.code = p[1];
			}
			break;
		case IPPROTO_TCP:
		case IPPROTO_UDP:
		case 33:
		case 132:
		case 136:
			if ((p = upper(skb, ihl, 4)))
				__builtin_memcpy(&uli.ports, p, 4);
			break;
		case IPPROTO_ESP:
			if ((p = upper(skb, ihl, 4)))
				__builtin_memcpy(&uli.spi, p, 4);
			break;
		case IPPROTO_AH:
			if ((p = upper(skb, ihl, 8)))
				__builtin_memcpy(&uli.spi, p + 4, 4);
			break;
		case IPPROTO_COMP:
			if ((p = upper(skb, ihl, 4))) {
				__be16 cpi;
				__builtin_memcpy(&cpi, p + 2, 2);
				uli.spi = htonl(ntohs(cpi));
			}
			break;
		}
		iph = ip_hdr(skb); // a pull may have moved the header
	}
	fl->out_ifindex = 0;
	fl->in_ifindex = 0;
	fl->mark = 0;
	fl->daddr = iph->daddr;
	fl->saddr = iph->saddr;
	fl->tos = iph->tos;
	fl->scope = 0;
	fl->proto = proto;
	fl->flags = 0;
	fl->uli_u = uli;
	static_assert(sizeof(*fl) == 28, "a new field of the flow key is decoded here too");
}

int xfrm4_init_flags(struct xfrm_state *x)
{
	if (ipv4_config.no_pmtu_disc)
		x->props.flags |= XFRM_STATE_NOPMTUDISC;
	return 0;
}

void __xfrm4_init_tempsel(struct xfrm_state *x, struct flowi *fl, struct xfrm_tmpl *tmpl, xfrm_address_t *daddr,
			  xfrm_address_t *saddr)
{
	x->sel.daddr.a4 = fl->daddr;
	x->sel.saddr.a4 = fl->saddr;
	switch (fl->proto) {
	case IPPROTO_TCP:
	case IPPROTO_UDP:
	case 132:
	case 136:
		x->sel.dport = fl->fl_ip_dport;
		x->sel.sport = fl->fl_ip_sport;
		break;
	case IPPROTO_ICMP:
		x->sel.dport = htons(fl->fl_icmp_code);
		x->sel.sport = htons(fl->fl_icmp_type);
		break;
	}
	x->sel.dport_mask = x->sel.sport_mask = 0xffff;
	x->sel.prefixlen_d = x->sel.prefixlen_s = 32;
	x->sel.proto = fl->proto;
	x->sel.ifindex = fl->out_ifindex;
	x->id = tmpl->id;
	if (x->id.daddr.a4 == 0)
		x->id.daddr.a4 = daddr->a4;
	x->props.saddr = tmpl->saddr;
	if (x->props.saddr.a4 == 0)
		x->props.saddr.a4 = saddr->a4;
	x->props.mode = tmpl->mode;
	x->props.reqid = tmpl->reqid;
	x->props.family = AF_INET;
}

struct xfrm_policy_afinfo xfrm4_policy_afinfo = {
	.family = AF_INET,
	.dst_lookup = xfrm4_dst_lookup,
	.get_saddr = xfrm4_get_saddr,
	.bundle_create = __xfrm4_bundle_create,
	.decode_session = _decode_session4,
};

struct xfrm_state_afinfo xfrm4_state_afinfo = {
	.family = AF_INET,
	.init_flags = xfrm4_init_flags,
	.init_tempsel = __xfrm4_init_tempsel,
};

} // namespace

KAPI void xfrm4_init(void)
{
	xfrm4_output_init();
	if (xfrm_state_register_afinfo(&xfrm4_state_afinfo) || xfrm_policy_register_afinfo(&xfrm4_policy_afinfo))
		panic("XFRM: cannot register the IPv4 operations\n");
}
