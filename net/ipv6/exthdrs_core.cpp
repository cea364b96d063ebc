// The walk over a packet's IPv6 extension headers to the first header of
// another kind.
#include <net/ipv6.h>
#include <kavix/skbuff.h>
#include <asm/byteorder.h>

KAPI int ipv6_ext_hdr(u8 nexthdr)
{
	return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
	       nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

KAPI int ipv6_skip_exthdr(const struct sk_buff *skb, int start, u8 *nexthdrp)
{
	u8 nexthdr = *nexthdrp;

	while (ipv6_ext_hdr(nexthdr)) {
		if (nexthdr == NEXTHDR_NONE)
			return -1;
		// Next header and length lead every extension header; a
		// fragment header also carries the offset after them.
		u8 hdr[4];
		int need = nexthdr == NEXTHDR_FRAGMENT ? 4 : 2;
		if (start < 0 || skb_copy_bits(skb, start, hdr, need) < 0)
			return -1;
		int hdrlen;
		if (nexthdr == NEXTHDR_FRAGMENT) {
			u16 frag_off = (u16)(hdr[2] << 8 | hdr[3]);
			// Only the first fragment holds the headers that follow.
			if (frag_off & ~0x7)
				break;
			hdrlen = 8;
		} else if (nexthdr == NEXTHDR_AUTH) {
			hdrlen = (hdr[1] + 2) << 2;
		} else {
			hdrlen = (hdr[1] + 1) << 3;
		}
		nexthdr = hdr[0];
		start += hdrlen;
	}

	*nexthdrp = nexthdr;
	return start;
}
