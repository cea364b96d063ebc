// The clone of a buffer that shares its data area, inline for the
// transmit paths that clone every segment they send. A fast-clone
// primary hands out its companion without an allocation; anything else
// takes skb_clone. net/core/skbuff.cpp owns the pairs.
#pragma once

#include <kavix/skbuff.h>
#include <kavix/netfilter.h>
#include <kavix/string.h>
#include <net/dst.h>
#include <net/xfrm.h>

// A fast-clone object: the primary, its companion, and the pair's count.
struct sk_buff_fclones {
	struct sk_buff skb1;
	struct sk_buff skb2;
	atomic_t fclone_ref;
};

static inline atomic_t *skb_fclone_ref(struct sk_buff *primary)
{
	return &container_of(primary, struct sk_buff_fclones, skb1)->fclone_ref;
}

// n shares skb's data area; every field of n is written, since it may be
// a fresh object of the head cache. One block copy of the descriptor and
// a few corrections cost half the field-by-field copy; n keeps only its
// own pair state. The block leaves out the links, owner and destructor
// before the stamp and the reference and charge words after truesize,
// which n gets afresh.
static_assert(offsetof(struct sk_buff, destructor) == 3 * sizeof(void *));
static_assert(offsetof(struct sk_buff, stamp) == 4 * sizeof(void *));
static_assert(offsetof(struct sk_buff, users) == offsetof(struct sk_buff, truesize) + sizeof(unsigned int));
static_assert(offsetof(struct sk_buff, owner_env) + sizeof(void *) == sizeof(struct sk_buff));
// fclone_state: n's pair state, which the block copy overwrites. own:
// skb is most likely a sender's own, without references yet. owned: the
// caller gives n its owner before anything can free or read it (a free
// on the way must clear both first), so n's owner and destructor are
// left as the object's last use left them rather than written twice.
// clean: the caller's proof that skb holds none of the five references
// below, so that n takes none without a test.
template <bool own = false, bool owned = false, bool clean = false>
static __always_inline struct sk_buff *__skb_clone_as(struct sk_buff *n, struct sk_buff *skb, u8 fclone_state)
{
	u16 clone_header_len = skb->payload_only_ref ? (u16)skb_headroom(skb) : skb->clone_header_len;
	memcpy(&n->stamp, &skb->stamp, offsetof(struct sk_buff, users) - offsetof(struct sk_buff, stamp));
	n->owner_env = skb->owner_env;
	n->next = n->prev = nullptr;
	if (!owned) {
		n->owner_sock = nullptr;
		n->destructor = nullptr;
	}
	// A buffer the sender built holds none of these references until
	// the layers below add them: one test for the five.
	if (!clean && (!own || ((unsigned long)n->dst | (unsigned long)n->security_path | (unsigned long)n->conntrack |
				(unsigned long)n->conntrack_reasm | (unsigned long)n->bridge_info))) {
		dst_clone(n->dst);
		secpath_get(n->security_path);
		nf_conntrack_get(n->conntrack);
		if (n->conntrack_reasm)
			skb_get(n->conntrack_reasm);
		nf_bridge_get(n->bridge_info);
	}
	n->clone_header_len = clone_header_len;
	n->cloned = 1;
	n->payload_only_ref = 0;
	n->fclone_state = fclone_state;
	atomic_set(&n->users, 1);
	n->charge_ub = nullptr;
	n->charge_size = 0;
	n->charge_resource = 0;
	atomic_inc(&skb_shinfo(skb)->dataref);
	skb->cloned = 1;
	return n;
}

static __always_inline struct sk_buff *__skb_clone(struct sk_buff *n, struct sk_buff *skb)
{
	return __skb_clone_as(n, skb, n->fclone_state);
}

// owned, clean: as for __skb_clone_as, for the companion; skb_clone's
// clone comes with neither owner nor destructor.
template <bool owned = false, bool clean = false>
static __always_inline struct sk_buff *skb_clone_inline(struct sk_buff *skb, gfp_t gfp)
{
	struct sk_buff *n = skb + 1;
	if (skb->fclone_state != SKB_FCLONE_ORIG || n->fclone_state != SKB_FCLONE_UNAVAILABLE)
		return skb_clone(skb, gfp);
	atomic_inc(skb_fclone_ref(skb));
	return __skb_clone_as<true, owned, clean>(n, skb, SKB_FCLONE_CLONE);
}
