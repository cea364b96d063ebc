// TCP's part of segmentation in the device layer: a buffer of several
// segments cut into one buffer per segment, each with its own sequence
// number, flags and checksum; the IPv4 handler fixes the IP headers.
#include <net/tcp_conn.h>
#include <kavix/netdevice.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <asm/checksum.h>

// The pseudo-header sum held in a checksum field (folded, not
// complemented) moved from one TCP length to another.
static u16 pseudo_sum_relength(u16 held, unsigned old_len, unsigned new_len)
{
	__wsum sum = csum_sub(csum_add(held, htons((u16)new_len)), htons((u16)old_len));
	return (u16)~csum_fold(sum);
}

KAPI struct sk_buff *tcp_tso_segment(struct sk_buff *skb, int features)
{
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
		return segs;
	unsigned thlen = tcp_hdr_len(tcp_hdr(skb));
	if (thlen < sizeof(struct tcphdr) || !pskb_may_pull(skb, thlen) || !skb_shinfo(skb)->gso_size)
		return segs;
	unsigned old_len = skb->len;
	__skb_pull(skb, thlen);

	struct skb_shared_info *sh = skb_shinfo(skb);
	if (skb_gso_ok(skb, features | NETIF_F_GSO_ROBUST)) {
		// The device cuts it: only the count is ours to set.
		int type = sh->gso_type;
		if ((type & ~(SKB_GSO_TCPV4 | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_TCPV6)) ||
		    !(type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
			return segs;
		sh->gso_segs = (u16)((skb->len + sh->gso_size - 1) / sh->gso_size);
		return nullptr;
	}
	u32 seq = ntohl(tcp_hdr(skb)->seq);
	u32 step = sh->gso_size;
	segs = skb_segment(skb, features);
	if (IS_ERR(segs))
		return segs;
	for (struct sk_buff *seg = segs; seg; seg = seg->next) {
		struct tcphdr *th = tcp_hdr(seg);
		if (seg != segs) {
			th->seq = htonl(seq);
			th->flags &= (u8)~TCPH_CWR;
		}
		if (seg->next)
			th->flags &= (u8)~(TCPH_FIN | TCPH_PSH);
		seq += step;
		unsigned len = seg->len - (unsigned)(seg->transport_header - seg->data);
		th->check = pseudo_sum_relength(th->check, old_len, len);
		if (seg->checksum_state != CHECKSUM_PARTIAL)
			th->check = csum_fold(csum_partial(th, (int)thlen, seg->checksum));
	}
	return segs;
}
