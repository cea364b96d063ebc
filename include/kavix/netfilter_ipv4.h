// IPv4's services to packet filters: re-routing a packet whose addresses
// a rule changed, re-applying transform policy, and the family record of
// the netfilter core.
#pragma once
#include <kavix/netfilter.h>

struct sk_buff;

// 0, or -1 when no route (or policy) lets the packet go on. addr_type 0
// means the type of the packet's own source address.
KAPI int ip_route_me_harder(struct sk_buff *skb, unsigned addr_type);
KAPI int ip_xfrm_me_harder(struct sk_buff *skb);
KAPI u16 nf_ip_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
KAPI int ipv4_netfilter_init(void);
KAPI void ipv4_netfilter_fini(void);
