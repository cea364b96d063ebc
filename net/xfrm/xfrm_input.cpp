// What a received transformed packet carries: its security path (the
// states applied to it, outermost first) and the parse of the SPI and
// sequence number of its next transform header.
#include <net/xfrm.h>
#include "internal.h"
#include <kavix/slab.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <asm/byteorder.h>

namespace {
struct kmem_cache *secpath_cachep;
}

KAPI void __secpath_destroy(struct sec_path *sp)
{
	for (int i = 0; i < sp->len; i++)
		xfrm_state_put(sp->xvec[i]);
	kmem_cache_free(secpath_cachep, sp);
}

KAPI struct sec_path *secpath_dup(struct sec_path *src)
{
	auto *sp = (struct sec_path *)kmem_cache_alloc(secpath_cachep, GFP_ATOMIC);
	if (!sp)
		return nullptr;
	sp->len = 0;
	if (src) {
		memcpy(sp, src, sizeof(*sp));
		for (int i = 0; i < sp->len; i++)
			xfrm_state_hold(sp->xvec[i]);
	}
	atomic_set(&sp->refcnt, 1);
	return sp;
}

KAPI int xfrm_parse_spi(struct sk_buff *skb, u8 nexthdr, __be32 *spi, __be32 *seq)
{
	unsigned hlen, offset_seq;
	int offset;
	switch (nexthdr) {
	case IPPROTO_AH:
		hlen = 12;
		offset = 4;
		offset_seq = 8;
		break;
	case IPPROTO_ESP:
		hlen = 8;
		offset = 0;
		offset_seq = 4;
		break;
	case IPPROTO_COMP:
		if (!pskb_may_pull(skb, 4))
			return -EINVAL;
		*spi = htonl(ntohs(*(__be16 *)(skb->transport_header + 2)));
		*seq = 0;
		return 0;
	default:
		return 1;
	}
	if (!pskb_may_pull(skb, hlen))
		return -EINVAL;
	memcpy(spi, skb->transport_header + offset, 4);
	memcpy(seq, skb->transport_header + offset_seq, 4);
	return 0;
}

void xfrm_input_init(void)
{
	secpath_cachep = kmem_cache_create("secpath_cache", sizeof(struct sec_path), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					   nullptr);
}
