// The walk over a buffer's bytes that copies, stores and sums share, in
// skbuff.cpp and datagram.cpp: the linear part, the page fragments (each
// mapped while it is read) and the chain of further buffers.
#pragma once

#include <kavix/skbuff.h>
#include <kavix/highmem.h>
#include <kavix/bottom_half.h>
#include <kavix/preempt.h>

// Fragments read without sleeping are mapped atomically, with bottom
// halves off.
static inline u8 *kmap_skb_frag(const skb_frag_t *frag)
{
	BUG_ON(in_irq());
	local_bh_disable();
	return (u8 *)kmap_atomic(frag->page, KM_SKB_DATA_SOFTIRQ);
}

static inline void kunmap_skb_frag(void *vaddr)
{
	kunmap_atomic(vaddr, KM_SKB_DATA_SOFTIRQ);
	local_bh_enable();
}

// Walks the bytes [offset, offset + len) of a buffer: piece(bytes, n, pos)
// for the linear run and for each fragment's piece, chain(buffer, offset
// in it, n, pos) for a chained buffer, pos being the piece's place in the
// range; either returns false to stop the walk. With Sleeps the pieces may
// fault and sleep (copies to user memory): fragments are mapped with kmap.
// Returns the bytes left unwalked.
template <bool Sleeps, typename Piece, typename Chain>
static int skb_walk(const struct sk_buff *skb, int offset, int len, Piece piece, Chain chain)
{
	int start = (int)skb_headlen(skb);
	int pos = 0;
	int copy = start - offset;
	if (copy > 0) {
		if (copy > len)
			copy = len;
		if (!piece(skb->data + offset, copy, pos))
			return len;
		if ((len -= copy) == 0)
			return 0;
		offset += copy;
		pos = copy;
	}
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	for (int i = 0; i < shinfo->nr_frags; i++) {
		BUG_TRAP(start <= offset + len);
		const skb_frag_t *frag = &shinfo->frags[i];
		int end = start + (int)frag->size;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			u8 *vaddr = Sleeps ? (u8 *)kmap(frag->page) : kmap_skb_frag(frag);
			bool go_on = piece(vaddr + frag->page_offset + offset - start, copy, pos);
			if (Sleeps)
				kunmap(frag->page);
			else
				kunmap_skb_frag(vaddr);
			if (!go_on)
				return len;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	for (const struct sk_buff *list = shinfo->frag_list; list; list = list->next) {
		BUG_TRAP(start <= offset + len);
		int end = start + (int)list->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			if (!chain(list, offset - start, copy, pos))
				return len;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	return len;
}
