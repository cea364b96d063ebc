// The receive path of IPv4 transform headers: each state named by SPI is
// checked (validity, encapsulation, replay window, lifetime) and applied,
// recorded in the packet's security path, and the inner packet goes on
// to local delivery (transport) or back through the device (tunnel).
#include <net/xfrm.h>
#include <net/ip.h>
#include <net/dst.h>
#include <net/udp.h>
#include <kavix/netdevice.h>
#include <kavix/udp.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/byteorder.h>

// Runs a packet through one state per round of a loop that two other entries feed: xfrm4_rcv
// passes SPI 0 so that the SPI is parsed from the packet, and xfrm4_udp_encap_rcv first strips the
// UDP header and passes its encapsulation type. xfrm_vec owns the state references until they move
// to the security path, or until drop puts them. A return of 1 from the UDP entry's own tests
// leaves the packet with the caller.
KAPI int xfrm4_rcv_encap(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type)
{
	struct xfrm_state *xfrm_vec[XFRM_MAX_DEPTH];
	int xfrm_nr = 0, decaps = 0, err;
	__be32 seq = 0;
	// Header fields are rewritten below, so data shared with a clone is copied first.
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		goto drop;
	if (!spi && xfrm_parse_spi(skb, (u8)nexthdr, &spi, &seq) != 0)
		goto drop;
	do {
		if (xfrm_nr == XFRM_MAX_DEPTH)
			goto drop;
		xfrm_address_t daddr = {};
		daddr.a4 = ip_hdr(skb)->daddr;
		struct xfrm_state *x = xfrm_state_lookup(&daddr, spi, (u8)nexthdr, AF_INET);
		if (!x)
			goto drop;
		spin_lock(&x->lock);
		// Order matters: input works on the packet only after the other tests have passed, and its
		// result, the next protocol, must be above 0.
		if (x->km.state != XFRM_STATE_VALID || (x->encap ? x->encap->encap_type : 0) != encap_type ||
		    (x->props.replay_window && xfrm_replay_check(x, seq)) || xfrm_state_check_expire(x) ||
		    (nexthdr = x->type->input(x, skb)) <= 0) {
			spin_unlock(&x->lock);
			xfrm_state_put(x);
			goto drop;
		}
		// Only the outermost state sees the encapsulation.
		encap_type = 0;
		ip_hdr(skb)->protocol = (u8)nexthdr;
		// Advanced only once input has accepted the packet, so a refused one cannot move the
		// window.
		if (x->props.replay_window)
			xfrm_replay_advance(x, seq);
		x->curlft.bytes += skb->len;
		x->curlft.packets++;
		spin_unlock(&x->lock);
		xfrm_vec[xfrm_nr++] = x;
		if (x->outer_mode->input(x, skb))
			goto drop;
		if (x->outer_mode->flags & XFRMI_MODE_FLAG_TUNNEL) {
			decaps = 1;
			break;
		}
		err = xfrm_parse_spi(skb, (u8)nexthdr, &spi, &seq);
		if (err < 0)
			goto drop;
	} while (!err);

	if (!skb->security_path || atomic_read(&skb->security_path->refcnt) != 1) {
		struct sec_path *sp = secpath_dup(skb->security_path);
		if (!sp)
			goto drop;
		secpath_put(skb->security_path);
		skb->security_path = sp;
	}
	// The packet may already carry states from an earlier pass, so old and new ones share the
	// limit.
	if (skb->security_path->len + xfrm_nr > XFRM_MAX_DEPTH)
		goto drop;
	for (int i = 0; i < xfrm_nr; i++)
		skb->security_path->xvec[skb->security_path->len++] = xfrm_vec[i];
	if (decaps) {
		dst_release(skb->dst);
		skb->dst = nullptr;
		netif_rx(skb);
		return 0;
	}
	{
		struct iphdr *iph = ip_hdr(skb);
		// Steps back to the IP header so that the length counts it: 100 bytes behind a 20-byte
		// header give 120.
		skb_push(skb, (unsigned)(skb->data - skb->network_header));
		iph->tot_len = htons((u16)skb->len);
		ip_send_check(iph);
		return skb->dst->input(skb);
	}
drop:
	while (--xfrm_nr >= 0)
		xfrm_state_put(xfrm_vec[xfrm_nr]);
	kfree_skb(skb);
	return 0;
}

KAPI int xfrm4_rcv(struct sk_buff *skb) { return xfrm4_rcv_encap(skb, ip_hdr(skb)->protocol, 0, 0); }

KAPI int xfrm4_udp_encap_rcv(struct sock *sk, struct sk_buff *skb)
{
	u16 type = udp_sk(sk)->encap_type;
	if (!type)
		return 1;
	unsigned len = skb->len - sizeof(struct udphdr);
	if (!pskb_may_pull(skb, sizeof(struct udphdr) + (len < 8 ? len : 8)))
		return 1;
	const u8 *payload = skb->data + sizeof(struct udphdr);
	u32 w0 = 0, w1 = 0;
	memcpy(&w0, payload, 4 < len ? 4 : len);
	unsigned prefix;
	if (len == 1 && payload[0] == 0xff)
		goto drop; // a NAT keep-alive
	// In this type eight zero bytes precede ESP. In the other, the first word is the SPI itself,
	// and a zero there marks IKE, which is left to the socket.
	if (type == UDP_ENCAP_ESPINUDP_NON_IKE) {
		if (len <= 16)
			return 1;
		memcpy(&w1, payload + 4, 4);
		if (w0 || w1)
			return 1;
		prefix = sizeof(struct udphdr) + 8;
	} else {
		if (len <= 8 || !w0)
			return 1;
		prefix = sizeof(struct udphdr);
	}
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		goto drop;
	{
		struct iphdr *iph = ip_hdr(skb);
		unsigned ihl = iph->ihl * 4u;
		if (ntohs(iph->tot_len) < ihl + prefix)
			goto drop;
		iph->tot_len = htons((u16)(ntohs(iph->tot_len) - prefix));
	}
	__skb_pull(skb, prefix);
	skb_reset_transport_header(skb);
	return xfrm4_rcv_encap(skb, IPPROTO_ESP, 0, type);
drop:
	kfree_skb(skb);
	return 0;
}
