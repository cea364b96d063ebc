// IPv4 bundles: the route entries that carry a flow through its states,
// built from the flow's plain route, and the output that pushes a packet
// through them before the real route sends it.
#include <net/xfrm.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include <kavix/netdevice.h>
#include <kavix/if_ether.h>
#include <kavix/slab.h>
#include <kavix/errno.h>
#include <kavix/jiffies.h>
#include <kavix/string.h>
#include <kavix/netfilter_ipv4.h>
#include <asm/byteorder.h>
#include "xfrm4.h"

namespace {

constexpr unsigned XFRM4_GC_THRESH = 1024;

struct dst_ops xfrm4_dst_ops;

int xfrm4_garbage_collect(void)
{
	xfrm_garbage_collect();
	return atomic_read(&xfrm4_dst_ops.entries) > (int)(2 * XFRM4_GC_THRESH);
}

void xfrm4_dst_destroy(struct dst_entry *dst)
{
	auto *xdst = (struct xfrm_dst *)dst;
	dst_release(xdst->route);
	xdst->route = nullptr;
	if (dst->xfrm)
		xfrm_state_put(dst->xfrm);
	dst->xfrm = nullptr;
}

// Only an unregistering device matters: one going down leaves its
// bundles to fail their check.
void xfrm4_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int unregister)
{
	if (unregister)
		xfrm_dst_ifdown(dst, dev);
}

// A path MTU learned through the bundle belongs to the route under the
// step, where the next bundle check finds it.
void xfrm4_update_pmtu(struct dst_entry *dst, u32 mtu)
{
	struct dst_entry *route = ((struct xfrm_dst *)dst)->route;
	if (route && route->ops->update_pmtu)
		route->ops->update_pmtu(route, mtu);
}

struct dst_entry *xfrm_dst_check(struct dst_entry *dst, u32)
{
	if (dst->obsolete < 0 && xfrm_bundle_ok((struct xfrm_dst *)dst, nullptr))
		return dst;
	return nullptr;
}

// Frees a chain that never became a bundle; its states stay the caller's.
void discard_chain(struct dst_entry *first)
{
	for (struct dst_entry *d = first; d && d->xfrm; d = d->child)
		d->xfrm = nullptr;
	if (first)
		__dst_free(first);
}

} // namespace

int __xfrm4_bundle_create(struct xfrm_policy *, struct xfrm_state **xfrm, int nx, struct flowi *fl,
			  struct dst_entry **dst_p)
{
	struct rtable *rt = (struct rtable *)*dst_p;
	dst_hold(&rt->dst); // the working route, given to the last step
	struct dst_entry *first = nullptr, *prev = nullptr;
	int header_len = 0, trailer_len = 0;
	for (int i = 0; i < nx; i++) {
		auto *xdst = (struct xfrm_dst *)dst_alloc(&xfrm4_dst_ops);
		if (!xdst) {
			discard_chain(first);
			ip_rt_put(rt);
			return -ENOBUFS;
		}
		// The step keeps the working route's reference; the working
		// route then is the tunnel's own or takes another.
		xdst->route = &rt->dst;
		struct dst_entry *dst = &xdst->u.dst;
		if (!first) {
			first = dst;
		} else {
			prev->child = dst;
			dst->flags |= DST_NOHASH;
			dst_hold(dst);
		}
		xdst->genid = xfrm[i]->genid;
		dst->xfrm = xfrm[i];
		header_len += xfrm[i]->props.header_len;
		trailer_len += xfrm[i]->props.trailer_len;
		if (xfrm[i]->props.mode == XFRM_MODE_TUNNEL) {
			struct flowi tfl = {};
			tfl.daddr = xfrm[i]->id.daddr.a4;
			tfl.saddr = xfrm[i]->props.saddr.a4;
			tfl.tos = fl->tos;
			struct dst_entry *trt;
			int err = xfrm_dst_lookup(rt->net, &trt, &tfl, xfrm[i]->props.family);
			if (err) {
				discard_chain(first);
				return err;
			}
			rt = (struct rtable *)trt;
		} else {
			dst_hold(&rt->dst);
		}
		prev = dst;
	}
	prev->child = &rt->dst;
	for (struct dst_entry *dst = first; dst->xfrm; dst = dst->child) {
		struct rtable *x = (struct rtable *)dst;
		dst->path = &rt->dst;
		dst->dev = rt->dst.dev;
		dev_hold(dst->dev);
		dst->obsolete = -1;
		dst->flags |= DST_HOST;
		dst->lastuse = jiffies;
		dst->header_len = (unsigned short)header_len;
		dst->trailer_len = (unsigned short)trailer_len;
		header_len -= dst->xfrm->props.header_len;
		trailer_len -= dst->xfrm->props.trailer_len;
		memcpy(dst->metrics, ((struct xfrm_dst *)dst)->route->metrics, sizeof(dst->metrics));
		dst->input = rt->dst.input;
		dst->output = xfrm4_output;
		x->fl = *fl;
		x->net = rt->net;
		x->idev = nullptr;
		x->rt_flags = rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL);
		x->rt_type = rt->rt_type;
		x->rt_iif = rt->rt_iif;
		x->rt_src = rt->rt_src;
		x->rt_dst = rt->rt_dst;
		x->rt_gateway = rt->rt_gateway;
		x->rt_spec_dst = rt->rt_spec_dst;
		x->rt_genid = rt->rt_genid;
	}
	xfrm_init_pmtu(first);
	dst_hold(first);
	*dst_p = first;
	return 0;
}

namespace {

int output_one(struct sk_buff *skb)
{
	int err = xfrm_output(skb);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	struct iphdr *iph = ip_hdr(skb);
	iph->tot_len = htons((u16)skb->len);
	ip_send_check(iph);
	IPCB(skb)->flags |= IPSKB_XFRM_TRANSFORMED;
	return 0;
}

// Each transformed packet is a new locally sent one to the filters: the
// local-output hook may re-route it (dst_output goes on from there), and
// post-routing sees it before every further state of the bundle.
int output_finish2(struct sk_buff *skb)
{
	int err;
	while ((err = output_one(skb)) == 0) {
		nf_conntrack_put(skb->conntrack);
		skb->conntrack = nullptr;
		err = nf_hook_thresh(PF_INET, NF_IP_LOCAL_OUT, skb, nullptr, skb->dst->dev, dst_output,
				     NF_IP_PRI_FIRST);
		if (err != 1)
			break;
		if (!skb->dst->xfrm)
			return dst_output(skb);
		err = nf_hook_thresh(PF_INET, NF_IP_POST_ROUTING, skb, nullptr, skb->dst->dev, output_finish2,
				     NF_IP_PRI_FIRST);
		if (err != 1)
			break;
	}
	return err;
}

int output_finish(struct sk_buff *skb)
{
	if (!skb->dst->xfrm) {
		// A filter's re-routing took it off the bundle.
		IPCB(skb)->flags |= IPSKB_REROUTED;
		return dst_output(skb);
	}
	return output_finish2(skb);
}

} // namespace

KAPI int xfrm4_output(struct sk_buff *skb)
{
	if (IPCB(skb)->flags & IPSKB_REROUTED)
		return output_finish(skb);
	return NF_HOOK(PF_INET, NF_IP_POST_ROUTING, skb, nullptr, skb->dst->dev, output_finish);
}

void xfrm4_output_init(void)
{
	xfrm4_dst_ops.family = AF_INET;
	xfrm4_dst_ops.protocol = htons(ETH_P_IP);
	xfrm4_dst_ops.gc_thresh = XFRM4_GC_THRESH;
	xfrm4_dst_ops.gc = xfrm4_garbage_collect;
	xfrm4_dst_ops.check = xfrm_dst_check;
	xfrm4_dst_ops.destroy = xfrm4_dst_destroy;
	xfrm4_dst_ops.ifdown = xfrm4_dst_ifdown;
	xfrm4_dst_ops.update_pmtu = xfrm4_update_pmtu;
	xfrm4_dst_ops.entry_size = sizeof(struct xfrm_dst);
	xfrm4_dst_ops.kmem_cachep = kmem_cache_create("xfrm_dst_cache", sizeof(struct xfrm_dst), 0,
						      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}
