// The transform types the tests register, since none is built in: under
// the AH protocol number one frames a packet with the protocol it
// carries, its SPI and its sequence number in AH's layout (no digest);
// under ESP's the other puts SPI and sequence number first, as ESP does,
// and the protocol it carries after them (no cipher, no trailer). Both
// are carried in transport mode for IPv4, with the receive handlers of
// the protocols.
#pragma once
#include <kavix/module.h>
#include <kavix/string.h>
#include <net/xfrm.h>
#include <net/ip.h>
#include <kavix/udp.h>
#include <kavix/xfrm.h>
#include <asm/byteorder.h>

namespace {

constexpr int XFRMTEST_HLEN = 12; // next header, length, reserved, SPI, sequence number
constexpr u8 XFRMTEST_LEN = XFRMTEST_HLEN / 4 - 2;

// What a state's UDP encapsulation puts before the framing: the UDP
// header, and for the marked kind 8 zero bytes after it.
unsigned encap_len(const struct xfrm_state *x)
{
	if (!x->encap)
		return 0;
	return x->encap->encap_type == UDP_ENCAP_ESPINUDP_NON_IKE ? 16 : 8;
}

int xfrmtest_init_state(struct xfrm_state *x)
{
	x->props.header_len = XFRMTEST_HLEN + (int)encap_len(x);
	return 0;
}

// The mode has made room after the IP header.
int xfrmtest_output(struct xfrm_state *x, struct sk_buff *skb)
{
	struct iphdr *iph = ip_hdr(skb);
	u8 *h = skb->transport_header;
	__be32 seq = htonl(XFRM_SKB_CB(skb)->seq);
	h[0] = iph->protocol;
	h[1] = XFRMTEST_LEN;
	h[2] = h[3] = 0;
	memcpy(h + 4, &x->id.spi, 4);
	memcpy(h + 8, &seq, 4);
	iph->protocol = IPPROTO_AH;
	return 0;
}

// The carried protocol, with the header pulled; the mode closes the gap.
int xfrmtest_input(struct xfrm_state *, struct sk_buff *skb)
{
	if (!pskb_may_pull(skb, XFRMTEST_HLEN) || skb->data[1] != XFRMTEST_LEN)
		return -EINVAL;
	int nexthdr = skb->data[0];
	skb_pull(skb, XFRMTEST_HLEN);
	return nexthdr;
}

// The ESP-numbered framing: SPI, sequence number, carried protocol, 3
// bytes of padding; in UDP to the state's ports when it says so, with no
// UDP checksum, as ESP in UDP goes.
int xfrmtest_esp_output(struct xfrm_state *x, struct sk_buff *skb)
{
	struct iphdr *iph = ip_hdr(skb);
	u8 *h = skb->transport_header;
	__be32 seq = htonl(XFRM_SKB_CB(skb)->seq);
	u8 carried = iph->protocol;
	iph->protocol = IPPROTO_ESP;
	if (unsigned elen = encap_len(x)) {
		auto *uh = (struct udphdr *)h;
		uh->source = x->encap->encap_sport;
		uh->dest = x->encap->encap_dport;
		uh->len = htons((u16)(skb->len - (unsigned)(h - skb->data)));
		uh->check = 0;
		memset(h + sizeof(*uh), 0, elen - sizeof(*uh));
		h += elen;
		iph->protocol = IPPROTO_UDP;
	}
	memcpy(h, &x->id.spi, 4);
	memcpy(h + 4, &seq, 4);
	h[8] = carried;
	h[9] = h[10] = h[11] = 0;
	return 0;
}

int xfrmtest_esp_input(struct xfrm_state *, struct sk_buff *skb)
{
	if (!pskb_may_pull(skb, XFRMTEST_HLEN))
		return -EINVAL;
	int nexthdr = skb->data[8];
	skb_pull(skb, XFRMTEST_HLEN);
	return nexthdr;
}

struct xfrm_type xfrmtest_esp_type = {
	.description = "xfrmtest-esp",
	.owner = THIS_MODULE,
	.proto = IPPROTO_ESP,
	.flags = XFRM_TYPE_REPLAY_PROT,
	.init_state = xfrmtest_init_state,
	.input = xfrmtest_esp_input,
	.output = xfrmtest_esp_output,
};

struct xfrm_type xfrmtest_type = {
	.description = "xfrmtest",
	.owner = THIS_MODULE,
	.proto = IPPROTO_AH,
	.flags = XFRM_TYPE_REPLAY_PROT,
	.init_state = xfrmtest_init_state,
	.input = xfrmtest_input,
	.output = xfrmtest_output,
};

int transport_output(struct xfrm_state *x, struct sk_buff *skb)
{
	unsigned ihl = ip_hdrlen(skb);
	u8 *old = skb->network_header;
	skb_push(skb, (unsigned)x->props.header_len);
	memmove(skb->data, old, ihl);
	skb_reset_network_header(skb);
	skb->transport_header = skb->data + ihl;
	return 0;
}

int transport_input(struct xfrm_state *, struct sk_buff *skb)
{
	unsigned ihl = ip_hdrlen(skb);
	memmove(skb->data - ihl, skb->network_header, ihl);
	skb->network_header = skb->data - ihl;
	skb_reset_transport_header(skb);
	return 0;
}

struct xfrm_mode xfrmtest_transport = {
	.input = transport_input,
	.output = transport_output,
	.owner = THIS_MODULE,
	.encap = XFRM_MODE_TRANSPORT,
};

const struct net_protocol xfrmtest_protocol = {
	.handler = xfrm4_rcv,
	.err_handler = nullptr,
	.no_policy = 1,
};

} // namespace

static inline int xfrmtest_register(void)
{
	int err = xfrm_register_type(&xfrmtest_type, AF_INET);
	if (err)
		return err;
	if ((err = xfrm_register_type(&xfrmtest_esp_type, AF_INET)))
		goto no_esp;
	if ((err = xfrm_register_mode(&xfrmtest_transport, AF_INET)))
		goto no_mode;
	if ((err = inet_add_protocol(&xfrmtest_protocol, IPPROTO_AH)))
		goto no_ah;
	if ((err = inet_add_protocol(&xfrmtest_protocol, IPPROTO_ESP)))
		goto no_esp_proto;
	return 0;
no_esp_proto:
	(void)inet_del_protocol(&xfrmtest_protocol, IPPROTO_AH);
no_ah:
	(void)xfrm_unregister_mode(&xfrmtest_transport, AF_INET);
no_mode:
	(void)xfrm_unregister_type(&xfrmtest_esp_type, AF_INET);
no_esp:
	(void)xfrm_unregister_type(&xfrmtest_type, AF_INET);
	return err;
}

static inline void xfrmtest_unregister(void)
{
	(void)inet_del_protocol(&xfrmtest_protocol, IPPROTO_ESP);
	(void)inet_del_protocol(&xfrmtest_protocol, IPPROTO_AH);
	(void)xfrm_unregister_mode(&xfrmtest_transport, AF_INET);
	(void)xfrm_unregister_type(&xfrmtest_esp_type, AF_INET);
	(void)xfrm_unregister_type(&xfrmtest_type, AF_INET);
}
