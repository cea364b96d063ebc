// A received IPv4 fragment for the reassembly tests: len bytes of fill at
// offset of datagram id (a UDP one) from saddr to daddr, on dev, in the
// device's environment as the receive path runs. Returns the whole
// datagram when the piece completed one: the piece's own buffer.
#pragma once

#include <kavix/bottom_half.h>
#include <kavix/if_ether.h>
#include <kavix/netdevice.h>
#include <kavix/skbuff.h>
#include <kavix/string.h>
#include <kavix/in.h>
#include <net/ip.h>
#include <kavix/sched.h>

static inline struct sk_buff *ipv4_fragment_in(struct net_device *dev, __be32 saddr, __be32 daddr, u16 id,
					       int offset, int len, bool more, u8 fill)
{
	struct sk_buff *skb = alloc_skb(sizeof(struct iphdr) + (unsigned)len + 16, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr) + (unsigned)len);
	memset(iph, 0, sizeof(*iph));
	memset(iph + 1, fill, (size_t)len);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons((u16)(sizeof(*iph) + (unsigned)len));
	iph->id = htons(id);
	iph->frag_off = htons((u16)((more ? IP_MF : 0) | (offset >> 3)));
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = saddr;
	iph->daddr = daddr;
	ip_send_check(iph);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	ExecEnvGuard env(dev->owner_env);
	local_bh_disable();
	int err = ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER);
	local_bh_enable();
	return err ? nullptr : skb;
}
