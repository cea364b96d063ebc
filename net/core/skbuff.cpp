// Socket buffers: the two descriptor caches, allocation with its rounding
// and the fast-clone pairs, the release that drops every reference a buffer
// holds (route, IPsec path, beancounter charge, destructor, netfilter
// records, data area), and the operations that copy, reshape, checksum,
// queue and walk buffers across their linear part, page fragments and chain.
// Queues take their lock with interrupts off; the rest belongs to whoever
// holds the descriptor.
#include <kavix/skbuff.h>
#include <kavix/netfilter.h>
#include <kavix/netdevice.h>
#include <kavix/scatterlist.h>
#include <kavix/textsearch.h>
#include <kavix/beancounter.h>
#include <kavix/slab.h>
#include <kavix/mm.h>
#include <kavix/highmem.h>
#include <kavix/bottom_half.h>
#include <kavix/preempt.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <net/dst.h>
#include <net/xfrm.h>
#include <net/sock.h>
#include <net/skb_clone.h>
#include "skb_walk.h"

static struct kmem_cache *skbuff_head_cache;
static struct kmem_cache *skbuff_fclone_cache;

// The general class of the data area for each aligned size, by size / 128
// (null: no class holds it): the class is a table read rather than worked
// out from the size for every buffer.
static struct kmem_cache *skb_area_cache[KMALLOC_MAX_CACHE_SIZE / 128];

static const char *skb_dev_name(const struct sk_buff *skb) { return skb->dev ? skb->dev->name : "<NULL>"; }

KAPI void skb_over_panic(struct sk_buff *skb, int sz, void *here)
{
	printk(KERN_EMERG "skb_over_panic: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n", here,
	       skb->len, sz, skb->head, skb->data, (unsigned long)skb->tail, (unsigned long)skb->end,
	       skb_dev_name(skb));
	BUG();
}

KAPI void skb_under_panic(struct sk_buff *skb, int sz, void *here)
{
	printk(KERN_EMERG "skb_under_panic: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n", here,
	       skb->len, sz, skb->head, skb->data, (unsigned long)skb->tail, (unsigned long)skb->end,
	       skb_dev_name(skb));
	BUG();
}

KAPI void skb_truesize_bug(struct sk_buff *skb)
{
	printk(KERN_ERR "SKB BUG: Invalid truesize (%u) len=%u, sizeof(sk_buff)=%Zd\n", skb->truesize, skb->len,
	       sizeof(struct sk_buff));
}

// ---- allocation --------------------------------------------------------------------------

// The descriptor and the data area come in one call, with interrupts off
// once: every segment of a stream and every ACK takes both. One body for
// each kind of descriptor: the pair's state and its cache are constants
// there rather than a flag and a pointer kept across the allocation.
template <bool fclone>
static __always_inline struct sk_buff *alloc_skb_of(struct kmem_cache *cache, unsigned int size, gfp_t gfp,
						    void *caller)
{
	u8 *data;
	size = SKB_DATA_ALIGN(size);
	unsigned step = size / 128;
	struct kmem_cache *area = step < ARRAY_SIZE(skb_area_cache) ? skb_area_cache[step] : nullptr;
	struct sk_buff *skb;
	if (likely(area && !(gfp & (__GFP_DMA | __GFP_UBC))))
		skb = (struct sk_buff *)kmem_cache_alloc_block_in(cache, area, gfp, (void **)&data, caller);
	else
		skb = (struct sk_buff *)kmem_cache_alloc_block(cache, size + sizeof(struct skb_shared_info), gfp,
							       (void **)&data, caller);
	if (unlikely(!skb || !data)) {
		if (skb)
			kmem_cache_free(cache, skb);
		else
			kfree(data);
		return nullptr;
	}
	skb->charge_ub = nullptr;
	skb->charge_size = 0;
	skb->charge_resource = 0;
	memset(skb, 0, offsetof(struct sk_buff, tail));
	skb->truesize = size + sizeof(struct sk_buff);
	atomic_set(&skb->users, 1);
	skb->head = skb->data = skb->tail = data;
	skb->end = data + size;
	skb->owner_env = get_exec_env();

	struct skb_shared_info *shinfo = skb_shinfo(skb);
	atomic_set(&shinfo->dataref, 1);
	shinfo->nr_frags = 0;
	shinfo->gso_size = 0;
	shinfo->gso_segs = 0;
	shinfo->gso_type = 0;
	shinfo->ip6_frag_id = 0;
	shinfo->frag_list = nullptr;

	if constexpr (fclone) {
		struct sk_buff *child = skb + 1;
		skb->fclone_state = SKB_FCLONE_ORIG;
		atomic_set(skb_fclone_ref(skb), 1);
		child->fclone_state = SKB_FCLONE_UNAVAILABLE;
	}
	return skb;
}

KAPI struct sk_buff *__alloc_skb(unsigned int size, gfp_t gfp, int fclone)
{
	// Null: the slab's slow paths read this function's return address
	// themselves, so the fast path keeps no register or slot for it.
	void *caller = nullptr;
	return fclone ? alloc_skb_of<true>(skbuff_fclone_cache, size, gfp, caller)
		      : alloc_skb_of<false>(skbuff_head_cache, size, gfp, caller);
}

// The ACK sender's bare buffer, one for every second segment received:
// inlined there at link time, where its size and flags are constants
// that fold the class lookup and the tests, and no frame is built for it.
LINK_INLINE_BEGIN
KAPI __link_inline struct sk_buff *alloc_skb_inline(unsigned int size, gfp_t gfp)
{
	return alloc_skb_of<false>(skbuff_head_cache, size, gfp, nullptr);
}
LINK_INLINE_END

KAPI struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp)
{
	struct sk_buff *skb = __alloc_skb(length + 16, gfp, 0);
	if (likely(skb)) {
		skb_reserve(skb, 16);
		skb->dev = dev;
	}
	return skb;
}

// ---- release -----------------------------------------------------------------------------

KAPI void skb_drop_list(struct sk_buff **listp)
{
	struct sk_buff *list = *listp;
	*listp = nullptr;
	while (list) {
		struct sk_buff *next = list->next;
		kfree_skb(list);
		list = next;
	}
}

KAPI void skb_clone_fraglist(struct sk_buff *skb)
{
	for (struct sk_buff *list = skb_shinfo(skb)->frag_list; list; list = list->next)
		skb_get(list);
}

// Drops one reference to the data area; the last one puts the pages and
// frees the chain, and hands back the area for the caller to free (with
// the descriptor, when that goes too); null while others hold it.
static __always_inline void *release_data_area(struct sk_buff *skb)
{
	// Read before the atomic step, whose memory clobber would have the
	// end read again.
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	// The payload-only half is one bit: shifted into place it makes the
	// count to drop without a branch or a select.
	if (skb->cloned &&
	    !atomic_sub_and_test(1 + ((int)skb->payload_only_ref << SKB_DATAREF_SHIFT), &shinfo->dataref))
		return nullptr;
	// A stream's segments and ACKs are linear: one test for both.
	if (unlikely(shinfo->nr_frags | (unsigned long)shinfo->frag_list)) {
		for (int i = 0; i < shinfo->nr_frags; i++)
			put_page(shinfo->frags[i].page);
		if (shinfo->frag_list)
			skb_drop_list(&shinfo->frag_list);
	}
	return skb->head;
}

static __always_inline void release_data(struct sk_buff *skb)
{
	if (void *area = release_data_area(skb))
		kfree(area);
}

static void skb_release_data(struct sk_buff *skb) { release_data(skb); }

// The charge and the owner's destructor: what a stream's buffers still
// hold when they go.
static __always_inline void release_owner(struct sk_buff *skb)
{
	// Most buffers carry no charge: spare them the call.
	if (skb->charge_ub)
		ub_skb_uncharge(skb);
	if (skb->destructor) {
		WARN_ON(in_irq());
		skb->destructor(skb);
	}
}

// The references only IPsec, netfilter and the bridge give a buffer, in
// the order they go, with the charge and destructor in their place
// between the IPsec path and the netfilter records.
static noinline void release_rare_refs(struct sk_buff *skb)
{
	secpath_put(skb->security_path);
	release_owner(skb);
	nf_conntrack_put(skb->conntrack);
	if (skb->conntrack_reasm)
		kfree_skb(skb->conntrack_reasm);
	nf_bridge_put(skb->bridge_info);
}

// Everything the descriptor holds but its data area and its own memory
// (release_data_area drops the area's reference). Inline in the frees,
// which every buffer ends in (two and a half per segment of a stream):
// the calls between them cost more than the tests they make. A route is
// common (every buffer on an interface carries one for a while), and
// its release tests it anyway; the IPsec path and the netfilter and
// bridge records are rare: one test for the four, and a buffer holding
// any of them takes them out of line. clear_tc: the descriptor lives on
// (a morph); a freed one has nobody left to read the fields.
template <bool clear_tc>
static __always_inline void release_refs(struct sk_buff *skb)
{
	dst_release(skb->dst);
	if (unlikely((unsigned long)skb->security_path | (unsigned long)skb->conntrack |
		     (unsigned long)skb->conntrack_reasm | (unsigned long)skb->bridge_info))
		release_rare_refs(skb);
	else
		release_owner(skb);
	if (clear_tc) {
		skb->tc_index = 0;
		skb->tc_verdict = 0;
	}
}

static void skb_release_all(struct sk_buff *skb)
{
	release_refs<true>(skb);
	release_data(skb);
}

// The descriptor's memory, and the data area when this was its last
// reference: both in one call when both go.
static __always_inline void free_record(struct kmem_cache *cache, struct sk_buff *skb, void *area)
{
	if (likely(area)) {
		// An area is never the zero-size mark: the block free need
		// not test for it.
		if (ZERO_OR_NULL_PTR(area))
			__builtin_unreachable();
		kmem_cache_free_block(cache, skb, area);
	} else
		kmem_cache_free(cache, skb);
}

// clean: the caller's proof that skb holds no route, no reference of the
// rare four and no destructor: only its charge is left to return.
template <bool clean = false>
static __always_inline void free_skb(struct sk_buff *skb)
{
	if (clean) {
		if (skb->charge_ub)
			ub_skb_uncharge(skb);
	} else {
		release_refs<false>(skb);
	}
	void *area = release_data_area(skb);
	switch (skb->fclone_state) {
	case SKB_FCLONE_UNAVAILABLE:
		free_record(skbuff_head_cache, skb, area);
		break;
	case SKB_FCLONE_ORIG:
		// A count of one is the primary's own: the companion, idle,
		// can only be taken by a clone of it, and the caller holds its
		// last reference. A stream's segment goes after its transmit
		// clone, so most frees need no atomic step.
		if (atomic_read(skb_fclone_ref(skb)) == 1 || atomic_dec_and_test(skb_fclone_ref(skb)))
			free_record(skbuff_fclone_cache, skb, area);
		else if (area)
			kfree(area);
		break;
	case SKB_FCLONE_CLONE: {
		struct sk_buff *primary = skb - 1;
		if (area)
			kfree(area);
		// The companion goes idle first: the primary may clone it again
		// the moment the count drops.
		skb->fclone_state = SKB_FCLONE_UNAVAILABLE;
		if (atomic_dec_and_test(skb_fclone_ref(primary)))
			kmem_cache_free(skbuff_fclone_cache, primary);
		break;
	}
	default: // never set
		__builtin_unreachable();
	}
}

KAPI void __kfree_skb(struct sk_buff *skb) { free_skb(skb); }

KAPI void kfree_skb(struct sk_buff *skb)
{
	if (unlikely(!skb))
		return;
	if (likely(atomic_read(&skb->users) == 1))
		smp_rmb();
	else if (likely(!atomic_dec_and_test(&skb->users)))
		return;
	free_skb(skb);
}

// An acknowledged buffer of a stream's write queue, one a segment: it
// never held a reference of the layers below or a destructor (its clones
// and copies take those), so it skips their tests; its charge stays.
KAPI void kfree_skb_clean(struct sk_buff *skb)
{
	if (likely(atomic_read(&skb->users) == 1))
		smp_rmb();
	else if (likely(!atomic_dec_and_test(&skb->users)))
		return;
	free_skb<true>(skb);
}

// ---- copies of the descriptor ------------------------------------------------------------

// What a clone and a copy take over from the original.
static void __copy_skb_header(struct sk_buff *n, const struct sk_buff *old)
{
	n->stamp = old->stamp;
	n->dev = old->dev;
	n->transport_header = old->transport_header;
	n->network_header = old->network_header;
	n->link_header = old->link_header;
	n->dst = dst_clone(old->dst);
	n->security_path = secpath_get(old->security_path);
	memcpy(n->control_block, old->control_block, sizeof(old->control_block));
	n->checksum = old->checksum;
	n->fragment_ok = old->fragment_ok;
	n->packet_kind = old->packet_kind;
	n->checksum_state = old->checksum_state;
	n->priority = old->priority;
	n->protocol = old->protocol;
	n->mark = old->mark;
	n->conntrack = old->conntrack;
	nf_conntrack_get(old->conntrack);
	n->conntrack_info = old->conntrack_info;
	n->conntrack_reasm = old->conntrack_reasm;
	if (n->conntrack_reasm)
		skb_get(n->conntrack_reasm);
	n->bridge_info = old->bridge_info;
	nf_bridge_get(old->bridge_info);
	n->tc_index = old->tc_index;
	n->tc_verdict = old->tc_verdict;
	n->bridge_mark = old->bridge_mark;
}

KAPI struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp)
{
	struct sk_buff *n = skb + 1;
	if (skb->fclone_state == SKB_FCLONE_ORIG && n->fclone_state == SKB_FCLONE_UNAVAILABLE) {
		n->fclone_state = SKB_FCLONE_CLONE;
		atomic_inc(skb_fclone_ref(skb));
	} else {
		n = (struct sk_buff *)kmem_cache_alloc(skbuff_head_cache, gfp);
		if (!n)
			return nullptr;
		n->fclone_state = SKB_FCLONE_UNAVAILABLE;
	}
	return __skb_clone(n, skb);
}

KAPI struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src)
{
	skb_release_all(dst);
	return __skb_clone(dst, src);
}

static void shift_header(unsigned char *&p, long offset)
{
	if (p)
		p += offset;
}

KAPI void copy_skb_header(struct sk_buff *n, const struct sk_buff *old)
{
	long offset = n->data - old->data;
	__copy_skb_header(n, old);
	shift_header(n->transport_header, offset);
	shift_header(n->network_header, offset);
	shift_header(n->link_header, offset);
	skb_shinfo(n)->gso_size = skb_shinfo(old)->gso_size;
	skb_shinfo(n)->gso_segs = skb_shinfo(old)->gso_segs;
	skb_shinfo(n)->gso_type = skb_shinfo(old)->gso_type;
}

// ---- copies of the data ------------------------------------------------------------------

KAPI struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp)
{
	int headerlen = (int)skb_headroom(skb);
	struct sk_buff *n = alloc_skb((unsigned)(skb->end - skb->head) + skb->paged_len, gfp);
	if (!n)
		return nullptr;
	skb_reserve(n, headerlen);
	skb_put(n, skb->len);
	if (skb_copy_bits(skb, -headerlen, n->head, headerlen + (int)skb->len))
		BUG();
	copy_skb_header(n, skb);
	return n;
}

KAPI struct sk_buff *pskb_copy(struct sk_buff *skb, gfp_t gfp)
{
	struct sk_buff *n = alloc_skb((unsigned)(skb->end - skb->head), gfp);
	if (!n)
		return nullptr;
	skb_reserve(n, (int)skb_headroom(skb));
	skb_put(n, skb_headlen(skb));
	memcpy(n->data, skb->data, n->len);
	n->truesize += skb->paged_len;
	n->paged_len = skb->paged_len;
	n->len = skb->len;
	struct skb_shared_info *from = skb_shinfo(skb), *to = skb_shinfo(n);
	for (int i = 0; i < from->nr_frags; i++) {
		to->frags[i] = from->frags[i];
		get_page(to->frags[i].page);
	}
	to->nr_frags = from->nr_frags;
	if (from->frag_list) {
		to->frag_list = from->frag_list;
		skb_clone_fraglist(n);
	}
	copy_skb_header(n, skb);
	return n;
}

KAPI int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp)
{
	BUG_ON(nhead < 0);
	BUG_ON(skb_shared(skb));
	unsigned int size = SKB_DATA_ALIGN((unsigned)(skb->end - skb->head) + (unsigned)nhead + (unsigned)ntail);
	u8 *data = (u8 *)__kmalloc(size + sizeof(struct skb_shared_info), gfp);
	if (!data)
		return -ENOMEM;
	struct skb_shared_info *old = skb_shinfo(skb);
	memcpy(data + nhead, skb->head, (size_t)(skb->tail - skb->head));
	memcpy(data + size, old, offsetof(struct skb_shared_info, frags) + old->nr_frags * sizeof(skb_frag_t));
	for (int i = 0; i < old->nr_frags; i++)
		get_page(old->frags[i].page);
	if (old->frag_list)
		skb_clone_fraglist(skb);
	skb_release_data(skb);

	long off = (data + nhead) - skb->head;
	skb->head = data;
	skb->end = data + size;
	skb->data += off;
	skb->tail += off;
	shift_header(skb->transport_header, off);
	shift_header(skb->network_header, off);
	shift_header(skb->link_header, off);
	// The start sits in the checksum's place only while the device is to
	// finish the sum; a complete sum must stay as it is.
	if (skb->checksum_state == CHECKSUM_PARTIAL)
		skb->checksum_start = (u16)(skb->checksum_start + nhead);
	skb->clone_header_len = 0;
	skb->cloned = 0;
	skb->payload_only_ref = 0;
	atomic_set(&skb_shinfo(skb)->dataref, 1);
	return 0;
}

KAPI struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom)
{
	int delta = (int)headroom - (int)skb_headroom(skb);
	if (delta <= 0)
		return pskb_copy(skb, GFP_ATOMIC);
	struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
	if (skb2 && pskb_expand_head(skb2, (int)SKB_DATA_ALIGN((unsigned)delta), 0, GFP_ATOMIC)) {
		kfree_skb(skb2);
		skb2 = nullptr;
	}
	return skb2;
}

KAPI struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t gfp)
{
	struct sk_buff *n = alloc_skb((unsigned)newheadroom + skb->len + (unsigned)newtailroom, gfp);
	if (!n)
		return nullptr;
	int oldheadroom = (int)skb_headroom(skb);
	skb_reserve(n, newheadroom);
	skb_put(n, skb->len);
	int head_copy_len = oldheadroom, head_copy_off = 0;
	if (newheadroom <= head_copy_len)
		head_copy_len = newheadroom;
	else
		head_copy_off = newheadroom - head_copy_len;
	if (skb_copy_bits(skb, -head_copy_len, n->head + head_copy_off, (int)skb->len + head_copy_len))
		BUG();
	copy_skb_header(n, skb);
	if (n->checksum_state == CHECKSUM_PARTIAL)
		n->checksum_start = (u16)(n->checksum_start + newheadroom - oldheadroom);
	return n;
}

KAPI int skb_pad(struct sk_buff *skb, int pad)
{
	if (!skb_cloned(skb) && skb_tailroom(skb) >= pad) {
		memset(skb->data + skb->len, 0, (size_t)pad);
		return 0;
	}
	int err = -ENOMEM;
	int ntail = (int)skb->paged_len + pad - (int)(skb->end - skb->tail);
	if (skb_cloned(skb) || ntail > 0) {
		err = pskb_expand_head(skb, 0, ntail > 0 ? ntail : 0, GFP_ATOMIC);
		if (unlikely(err))
			goto free_skb;
	}
	if (skb->paged_len && !__pskb_pull_tail(skb, (int)skb->paged_len)) {
		err = -ENOMEM;
		goto free_skb;
	}
	memset(skb->data + skb->len, 0, (size_t)pad);
	return 0;
free_skb:
	kfree_skb(skb);
	return err;
}

// ---- trimming and pulling ----------------------------------------------------------------

KAPI int ___pskb_trim(struct sk_buff *skb, unsigned int len)
{
	if (skb_cloned(skb)) {
		int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
		if (unlikely(err))
			return err;
	}
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	unsigned int offset = skb_headlen(skb);
	int nfrags = shinfo->nr_frags;
	int keep = 0; // fragments kept
	bool cut = offset >= len;
	for (; !cut && keep < nfrags; keep++) {
		unsigned int end = offset + shinfo->frags[keep].size;
		if (end >= len) {
			shinfo->frags[keep].size = len - offset;
			keep++;
			cut = true;
			break;
		}
		offset = end;
	}
	if (cut) {
		shinfo->nr_frags = (u16)keep;
		for (int i = keep; i < nfrags; i++)
			put_page(shinfo->frags[i].page);
		if (shinfo->frag_list)
			skb_drop_list(&shinfo->frag_list);
	} else {
		struct sk_buff **fragp = &shinfo->frag_list;
		for (struct sk_buff *frag; (frag = *fragp); fragp = &frag->next) {
			unsigned int end = offset + frag->len;
			if (skb_shared(frag)) {
				struct sk_buff *nfrag = skb_clone(frag, GFP_ATOMIC);
				if (unlikely(!nfrag))
					return -ENOMEM;
				nfrag->next = frag->next;
				kfree_skb(frag);
				frag = nfrag;
				*fragp = frag;
			}
			if (end < len) {
				offset = end;
				continue;
			}
			if (end > len) {
				int err = pskb_trim(frag, len - offset);
				if (unlikely(err))
					return err;
			}
			if (frag->next)
				skb_drop_list(&frag->next);
			break;
		}
	}
	if (len > skb_headlen(skb)) {
		skb->paged_len -= skb->len - len;
		skb->len = len;
	} else {
		skb->len = len;
		skb->paged_len = 0;
		skb->tail = skb->data + len;
	}
	return 0;
}

static inline unsigned char *pskb_pull(struct sk_buff *skb, unsigned int len)
{
	if (len > skb->len)
		return nullptr;
	if (len > skb_headlen(skb) && !__pskb_pull_tail(skb, (int)(len - skb_headlen(skb))))
		return nullptr;
	skb->len -= len;
	return skb->data += len;
}

KAPI unsigned char *__pskb_pull_tail(struct sk_buff *skb, int delta)
{
	int eat = (int)((skb->tail + delta) - skb->end);
	if (eat > 0 || skb_cloned(skb)) {
		if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC))
			return nullptr;
	}
	if (skb_copy_bits(skb, (int)skb_headlen(skb), skb->tail, delta))
		BUG();
	struct skb_shared_info *shinfo = skb_shinfo(skb);

	// Whole buffers of the chain that the pull reaches are consumed.
	if (shinfo->frag_list) {
		eat = delta;
		for (int i = 0; i < shinfo->nr_frags && eat > 0; i++)
			eat -= (int)shinfo->frags[i].size;
		if (eat > 0) {
			struct sk_buff *list = shinfo->frag_list, *clone = nullptr, *insp = nullptr;
			while (eat) {
				BUG_ON(!list);
				if ((int)list->len <= eat) {
					eat -= (int)list->len;
					list = list->next;
					insp = list;
					continue;
				}
				if (skb_shared(list)) {
					clone = skb_clone(list, GFP_ATOMIC);
					if (!clone)
						return nullptr;
					insp = list->next;
					list = clone;
				} else {
					insp = list;
				}
				if (!pskb_pull(list, (unsigned)eat)) {
					kfree_skb(clone);
					return nullptr;
				}
				break;
			}
			while ((list = shinfo->frag_list) != insp) {
				shinfo->frag_list = list->next;
				kfree_skb(list);
			}
			if (clone) {
				clone->next = list;
				shinfo->frag_list = clone;
			}
		}
	}

	eat = delta;
	int k = 0;
	for (int i = 0; i < shinfo->nr_frags; i++) {
		if ((int)shinfo->frags[i].size <= eat) {
			put_page(shinfo->frags[i].page);
			eat -= (int)shinfo->frags[i].size;
			continue;
		}
		shinfo->frags[k] = shinfo->frags[i];
		if (eat) {
			shinfo->frags[k].page_offset += (u32)eat;
			shinfo->frags[k].size -= (u32)eat;
			eat = 0;
		}
		k++;
	}
	shinfo->nr_frags = (u16)k;
	skb->tail += delta;
	skb->paged_len -= (unsigned)delta;
	return skb->tail;
}

// ---- bytes across the linear part, the fragments and the chain ---------------------------

KAPI int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
	if (offset > (int)skb->len - len)
		return -EFAULT;
	u8 *dst = (u8 *)to;
	int left = skb_walk<false>(
		skb, offset, len,
		[&](const u8 *p, int n, int pos) {
			memcpy(dst + pos, p, (size_t)n);
			return true;
		},
		[&](const struct sk_buff *list, int off, int n, int pos) {
			return !skb_copy_bits(list, off, dst + pos, n);
		});
	return left ? -EFAULT : 0;
}

KAPI int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len)
{
	if (offset > (int)skb->len - len)
		return -EFAULT;
	const u8 *src = (const u8 *)from;
	int left = skb_walk<false>(
		skb, offset, len,
		[&](const u8 *p, int n, int pos) {
			memcpy(const_cast<u8 *>(p), src + pos, (size_t)n);
			return true;
		},
		[&](const struct sk_buff *list, int off, int n, int pos) {
			return !skb_store_bits(const_cast<struct sk_buff *>(list), off, src + pos, n);
		});
	return left ? -EFAULT : 0;
}

KAPI __wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum)
{
	int left = skb_walk<false>(
		skb, offset, len,
		[&](const u8 *p, int n, int pos) {
			csum = csum_block_add(csum, csum_partial(p, n, 0), pos);
			return true;
		},
		[&](const struct sk_buff *list, int off, int n, int pos) {
			csum = csum_block_add(csum, skb_checksum(list, off, n, 0), pos);
			return true;
		});
	BUG_ON(left);
	return csum;
}

KAPI __wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len, __wsum csum)
{
	int left = skb_walk<false>(
		skb, offset, len,
		[&](const u8 *p, int n, int pos) {
			memcpy(to + pos, p, (size_t)n);
			csum = csum_block_add(csum, csum_partial(to + pos, n, 0), pos);
			return true;
		},
		[&](const struct sk_buff *list, int off, int n, int pos) {
			csum = csum_block_add(csum, skb_copy_and_csum_bits(list, off, to + pos, n, 0), pos);
			return true;
		});
	BUG_ON(left);
	return csum;
}

KAPI void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to)
{
	unsigned int csstart = skb->checksum_state == CHECKSUM_PARTIAL ? skb->checksum_start - skb_headroom(skb)
									 : skb_headlen(skb);
	BUG_ON(csstart > skb_headlen(skb));
	memcpy(to, skb->data, csstart);
	__wsum csum = 0;
	if (csstart != skb->len)
		csum = skb_copy_and_csum_bits(skb, (int)csstart, to + csstart, (int)(skb->len - csstart), 0);
	if (skb->checksum_state == CHECKSUM_PARTIAL) {
		u16 folded = csum_fold(csum);
		memcpy(to + csstart + skb->checksum_offset, &folded, sizeof(folded));
	}
}

KAPI unsigned char *skb_pull_rcsum(struct sk_buff *skb, unsigned int len)
{
	BUG_ON(len > skb->len);
	skb->len -= len;
	BUG_ON(skb->len < skb->paged_len);
	if (skb->checksum_state == CHECKSUM_COMPLETE)
		skb->checksum = csum_sub(skb->checksum, csum_partial(skb->data, (int)len, 0));
	return skb->data += len;
}

// ---- locked queues -----------------------------------------------------------------------

KAPI void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
	SpinIrqSaveGuard guard(&list->lock);
	__skb_queue_head(list, newsk);
}

KAPI void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
	SpinIrqSaveGuard guard(&list->lock);
	__skb_queue_tail(list, newsk);
}

KAPI struct sk_buff *skb_dequeue(struct sk_buff_head *list)
{
	SpinIrqSaveGuard guard(&list->lock);
	return __skb_dequeue(list);
}

KAPI struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list)
{
	SpinIrqSaveGuard guard(&list->lock);
	return __skb_dequeue_tail(list);
}

KAPI void skb_queue_purge(struct sk_buff_head *list)
{
	while (struct sk_buff *skb = skb_dequeue(list))
		kfree_skb(skb);
}

KAPI void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
	SpinIrqSaveGuard guard(&list->lock);
	__skb_unlink(skb, list);
}

KAPI void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list)
{
	SpinIrqSaveGuard guard(&list->lock);
	__skb_queue_after(list, old, newsk);
}

KAPI void skb_insert(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list)
{
	SpinIrqSaveGuard guard(&list->lock);
	__skb_insert(newsk, old->prev, old, list);
}

// ---- splitting and segmentation ----------------------------------------------------------

KAPI void skb_split(struct sk_buff *skb, struct sk_buff *skb1, u32 len)
{
	struct skb_shared_info *from = skb_shinfo(skb), *to = skb_shinfo(skb1);
	u32 pos = skb_headlen(skb);
	if (len < pos) {
		// The cut lies in the linear part: the rest of it is copied, and
		// every fragment moves.
		memcpy(skb_put(skb1, pos - len), skb->data + len, pos - len);
		for (int i = 0; i < from->nr_frags; i++)
			to->frags[i] = from->frags[i];
		to->nr_frags = from->nr_frags;
		from->nr_frags = 0;
		skb1->paged_len = skb->paged_len;
		skb->paged_len = 0;
		skb1->len += skb1->paged_len;
		skb->len = len;
		skb->tail = skb->data + len;
		return;
	}
	int nfrags = from->nr_frags, k = 0;
	from->nr_frags = 0;
	skb1->len = skb1->paged_len = skb->len - len;
	skb->len = len;
	skb->paged_len = len - pos;
	for (int i = 0; i < nfrags; i++) {
		u32 size = from->frags[i].size;
		if (pos + size > len) {
			to->frags[k] = from->frags[i];
			if (pos < len) {
				// Shared by both: one more page reference.
				get_page(from->frags[i].page);
				to->frags[0].page_offset += len - pos;
				to->frags[0].size -= len - pos;
				from->frags[i].size = len - pos;
				from->nr_frags++;
			}
			k++;
		} else {
			from->nr_frags++;
		}
		pos += size;
	}
	to->nr_frags = (u16)k;
}

KAPI struct sk_buff *skb_segment(struct sk_buff *skb, int features)
{
	struct sk_buff *segs = nullptr, *tail = nullptr;
	unsigned int mss = skb_shinfo(skb)->gso_size;
	unsigned int doffset = (unsigned)(skb->data - skb->link_header);
	unsigned int offset = doffset;
	unsigned int headroom = skb_headroom(skb) - doffset;
	int nfrags = skb_shinfo(skb)->nr_frags;
	bool sg = features & NETIF_F_SG;
	int i = 0;
	unsigned int len;

	skb_push(skb, doffset);
	// Offsets below count from the link header, the pages from the
	// linear area's end.
	unsigned int pos = skb_headlen(skb);
	do {
		len = skb->len - offset;
		if (len > mss)
			len = mss;
		int hsize = (int)skb_headlen(skb) - (int)offset;
		if (hsize < 0)
			hsize = 0;
		if (hsize > (int)len || !sg)
			hsize = (int)len;
		struct sk_buff *nskb = alloc_skb((unsigned)hsize + doffset + headroom, GFP_ATOMIC);
		if (unlikely(!nskb))
			goto err;
		if (segs)
			tail->next = nskb;
		else
			segs = nskb;
		tail = nskb;

		nskb->dev = skb->dev;
		nskb->priority = skb->priority;
		nskb->protocol = skb->protocol;
		nskb->dst = dst_clone(skb->dst);
		memcpy(nskb->control_block, skb->control_block, sizeof(skb->control_block));
		nskb->packet_kind = skb->packet_kind;
		nskb->link_header_len = skb->link_header_len;
		skb_reserve(nskb, (int)headroom);
		nskb->link_header = nskb->data;
		nskb->network_header = nskb->link_header + (skb->network_header - skb->link_header);
		nskb->transport_header = nskb->link_header + (skb->transport_header - skb->link_header);
		memcpy(skb_put(nskb, doffset), skb->data, doffset);

		if (!sg) {
			nskb->checksum = skb_copy_and_csum_bits(skb, (int)offset, skb_put(nskb, len), (int)len, 0);
			continue;
		}

		nskb->checksum_state = CHECKSUM_PARTIAL;
		nskb->checksum = skb->checksum;
		memcpy(skb_put(nskb, (unsigned)hsize), skb->data + offset, (size_t)hsize);

		struct skb_shared_info *from = skb_shinfo(skb), *to = skb_shinfo(nskb);
		int k = 0;
		while (pos < offset + len) {
			BUG_ON(i >= nfrags);
			skb_frag_t *frag = &to->frags[k];
			*frag = from->frags[i];
			get_page(frag->page);
			unsigned int size = frag->size;
			if (pos < offset) {
				frag->page_offset += offset - pos;
				frag->size -= offset - pos;
			}
			k++;
			if (pos + size <= offset + len) {
				i++;
				pos += size;
			} else {
				frag->size -= pos + size - (offset + len);
				break;
			}
		}
		to->nr_frags = (u16)k;
		nskb->paged_len = len - (unsigned)hsize;
		nskb->len += nskb->paged_len;
		nskb->truesize += nskb->paged_len;
	} while ((offset += len) < skb->len);
	return segs;

err:
	while (struct sk_buff *seg = segs) {
		segs = seg->next;
		kfree_skb(seg);
	}
	return (struct sk_buff *)ERR_PTR(-ENOMEM);
}

// ---- scatter lists and copy-on-write for in-place transforms -----------------------------

static int __skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
	int start = (int)skb_headlen(skb);
	int elt = 0;
	int copy = start - offset;
	if (copy > 0) {
		if (copy > len)
			copy = len;
		u8 *p = skb->data + offset;
		sg_set_page(&sg[elt++], virt_to_page(p), (unsigned)copy, (unsigned)((unsigned long)p & ~PAGE_MASK));
		if ((len -= copy) == 0)
			return elt;
		offset += copy;
	}
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	for (int i = 0; i < shinfo->nr_frags; i++) {
		BUG_TRAP(start <= offset + len);
		skb_frag_t *frag = &shinfo->frags[i];
		int end = start + (int)frag->size;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			sg_set_page(&sg[elt++], frag->page, (unsigned)copy, frag->page_offset + (unsigned)(offset - start));
			if (!(len -= copy))
				return elt;
			offset += copy;
		}
		start = end;
	}
	for (struct sk_buff *list = shinfo->frag_list; list; list = list->next) {
		BUG_TRAP(start <= offset + len);
		int end = start + (int)list->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			elt += __skb_to_sgvec(list, sg + elt, offset - start, copy);
			if ((len -= copy) == 0)
				return elt;
			offset += copy;
		}
		start = end;
	}
	BUG_ON(len);
	return elt;
}

KAPI int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
	int nsg = __skb_to_sgvec(skb, sg, offset, len);
	sg_mark_end(&sg[nsg - 1]);
	return nsg;
}

KAPI int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer)
{
	// Fragments, or data shared with a clone, are pulled into the linear part.
	if (skb_cloned(skb) || skb_shinfo(skb)->nr_frags) {
		int frag_bytes = 0;
		for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
			frag_bytes += (int)skb_shinfo(skb)->frags[i].size;
		if (!__pskb_pull_tail(skb, frag_bytes))
			return -ENOMEM;
	}
	if (!skb_shinfo(skb)->frag_list) {
		if (skb_tailroom(skb) < tailbits &&
		    pskb_expand_head(skb, 0, tailbits - skb_tailroom(skb) + 128, GFP_ATOMIC))
			return -ENOMEM;
		*trailer = skb;
		return 1;
	}
	int elt = 1;
	struct sk_buff **lp = &skb_shinfo(skb)->frag_list;
	struct sk_buff *skb1;
	while ((skb1 = *lp) != nullptr) {
		bool last = !skb1->next;
		int ntail = 0;
		if (last && skb_tailroom(skb1) < tailbits)
			ntail = tailbits + 128;
		if (skb_cloned(skb1) || ntail || skb_shinfo(skb1)->nr_frags || skb_shinfo(skb1)->frag_list ||
		    skb_shared(skb1)) {
			struct sk_buff *skb2 = ntail ? skb_copy_expand(skb1, (int)skb_headroom(skb1), ntail, GFP_ATOMIC)
						     : skb_copy(skb1, GFP_ATOMIC);
			if (unlikely(!skb2))
				return -ENOMEM;
			if (skb1->owner_sock)
				skb_set_owner_w(skb2, skb1->owner_sock);
			skb2->next = skb1->next;
			*lp = skb2;
			kfree_skb(skb1);
			skb1 = skb2;
		}
		elt++;
		*trailer = skb1;
		lp = &skb1->next;
	}
	return elt;
}

// ---- sequential reading and text search --------------------------------------------------

KAPI void skb_prepare_seq_read(struct sk_buff *skb, unsigned int from, unsigned int to, struct skb_seq_state *st)
{
	st->lower_offset = from;
	st->upper_offset = to;
	st->root_skb = st->cur_skb = skb;
	st->frag_idx = 0;
	st->stepped_offset = 0;
	st->frag_data = nullptr;
}

static void seq_unmap(struct skb_seq_state *st)
{
	if (st->frag_data) {
		kunmap_skb_frag(st->frag_data);
		st->frag_data = nullptr;
	}
}

// frag_idx counts the pieces of the current buffer already stepped over:
// 0 is its linear part, i its fragment i - 1.
KAPI unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st)
{
	unsigned int abs_offset = consumed + st->lower_offset;
	if (unlikely(abs_offset >= st->upper_offset)) {
		seq_unmap(st);
		return 0;
	}
	for (;;) {
		struct sk_buff *skb = st->cur_skb;
		struct skb_shared_info *shinfo = skb_shinfo(skb);
		if (st->frag_idx > shinfo->nr_frags) {
			struct sk_buff *next = skb == st->root_skb ? shinfo->frag_list : skb->next;
			if (!next)
				return 0;
			st->cur_skb = next;
			st->frag_idx = 0;
			continue;
		}
		const skb_frag_t *frag = st->frag_idx ? &shinfo->frags[st->frag_idx - 1] : nullptr;
		unsigned int piece = frag ? frag->size : skb_headlen(skb);
		if (abs_offset < st->stepped_offset + piece) {
			unsigned int in = abs_offset - st->stepped_offset;
			if (!frag) {
				*data = skb->data + in;
			} else {
				if (!st->frag_data)
					st->frag_data = kmap_skb_frag(frag);
				*data = st->frag_data + frag->page_offset + in;
			}
			return piece - in;
		}
		seq_unmap(st);
		st->stepped_offset += piece;
		st->frag_idx++;
	}
}

KAPI void skb_abort_seq_read(struct skb_seq_state *st) { seq_unmap(st); }

static_assert(sizeof(struct skb_seq_state) <= sizeof(((struct ts_state *)nullptr)->cb));

// The buffer's reading state lives in the search state's scratch area,
// which the configuration's algorithm leaves to the block source.
static struct skb_seq_state *ts_skb_state(struct ts_state *state) { return (struct skb_seq_state *)state->cb; }

static unsigned int skb_ts_get_next_block(unsigned int offset, const u8 **text, struct ts_config *,
					  struct ts_state *state)
{
	return skb_seq_read(offset, text, ts_skb_state(state));
}

static void skb_ts_finish(struct ts_config *, struct ts_state *state) { skb_abort_seq_read(ts_skb_state(state)); }

KAPI unsigned int skb_find_text(struct sk_buff *skb, unsigned int from, unsigned int to, struct ts_config *config,
				struct ts_state *state)
{
	config->get_next_block = skb_ts_get_next_block;
	config->finish = skb_ts_finish;
	skb_prepare_seq_read(skb, from, to, ts_skb_state(state));
	unsigned int ret = textsearch_find(config, state);
	return ret <= to - from ? ret : TS_NO_MATCH;
}

// ---- nonlinear send buffers --------------------------------------------------------------

KAPI int skb_append_datato_frags(struct sock *sk, struct sk_buff *skb,
				 int (*getfrag)(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb),
				 void *from, int length)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	int offset = 0;
	do {
		int frg_cnt = shinfo->nr_frags;
		if (frg_cnt >= MAX_SKB_FRAGS)
			return -EFAULT;
		struct page *page = alloc_pages(sk->sk_alloc_gfp, 0);
		if (!page)
			return -ENOMEM;
		sk->sk_send_page = page;
		sk->sk_send_page_offset = 0;
		shinfo->frags[frg_cnt] = {page, 0, 0};
		shinfo->nr_frags++;
		skb->truesize += PAGE_SIZE;
		atomic_add(PAGE_SIZE, &sk->sk_wmem_alloc);

		skb_frag_t *frag = &shinfo->frags[frg_cnt];
		int left = (int)PAGE_SIZE - (int)frag->page_offset;
		int copy = left < length ? left : length;
		char *to = (char *)page_address(frag->page) + frag->page_offset;
		if (getfrag(from, to + frag->size, offset, copy, 0, skb) < 0)
			return -EFAULT;
		sk->sk_send_page_offset += copy;
		frag->size += (u32)copy;
		skb->len += (unsigned)copy;
		skb->paged_len += (unsigned)copy;
		offset += copy;
		length -= copy;
	} while (length > 0);
	return 0;
}

KAPI void __init skb_init(void)
{
	skbuff_head_cache =
		kmem_cache_create("skbuff_head_cache", sizeof(struct sk_buff), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	skbuff_fclone_cache = kmem_cache_create("skbuff_fclone_cache", sizeof(struct sk_buff_fclones), 0,
						SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	// The descriptors' allocation does not look for a charge of the
	// caches (kmem_cache_alloc_block_in): neither may have one.
	BUG_ON((skbuff_head_cache->flags | skbuff_fclone_cache->flags) & SLAB_UBC);
	for (unsigned step = 0; step < ARRAY_SIZE(skb_area_cache); step++)
		skb_area_cache[step] = kmalloc_block_cache(step * 128 + sizeof(struct skb_shared_info));
}
