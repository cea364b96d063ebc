// The family-independent output loop: the states of a packet's bundle
// applied one after another, each step under its state's lock for the
// lifetime, headroom and sequence number, up to the first tunnel step.
#include <net/xfrm.h>
#include <net/dst.h>
#include <kavix/netdevice.h>
#include <kavix/errno.h>

namespace {

int xfrm_state_check_space(struct xfrm_state *x, struct sk_buff *skb)
{
	struct dst_entry *dst = skb->dst;
	int nhead = (int)(dst->dev->hard_header_len & ~15u) + 16 + x->props.header_len - (int)skb_headroom(skb);
	if (nhead > 0)
		return pskb_expand_head(skb, nhead, 0, GFP_ATOMIC);
	return 0;
}

// Under the state's lock: its lifetime, then the room for its header.
int xfrm_state_check(struct xfrm_state *x, struct sk_buff *skb)
{
	int err = xfrm_state_check_expire(x);
	if (err)
		return err;
	return xfrm_state_check_space(x, skb);
}

} // namespace

KAPI int xfrm_output(struct sk_buff *skb)
{
	struct dst_entry *dst = skb->dst;
	for (;;) {
		struct xfrm_state *x = dst->xfrm;
		spin_lock_bh(&x->lock);
		int err = xfrm_state_check(x, skb);
		if (err) {
			spin_unlock_bh(&x->lock);
			return err;
		}
		if (x->type->flags & XFRM_TYPE_REPLAY_PROT) {
			XFRM_SKB_CB(skb)->seq = ++x->replay.oseq;
			if (xfrm_aevent_is_on())
				xfrm_replay_notify(x, XFRM_AE_CR);
		}
		err = x->outer_mode->output(x, skb);
		if (err) {
			spin_unlock_bh(&x->lock);
			return err;
		}
		x->curlft.bytes += skb->len;
		x->curlft.packets++;
		spin_unlock_bh(&x->lock);
		err = x->type->output(x, skb);
		if (err)
			return err;
		// The packet moves on to the next step with the reference.
		struct dst_entry *child = dst_clone(dst->child);
		skb->dst = child;
		dst_release(dst);
		if (!child)
			return -EHOSTUNREACH;
		dst = child;
		if (!dst->xfrm || (dst->xfrm->outer_mode->flags & XFRMI_MODE_FLAG_TUNNEL))
			return 0;
	}
}
