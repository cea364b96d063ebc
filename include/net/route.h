// IPv4 routes: the flow a lookup is made for, the cached route entry that
// heads a destination-cache entry, and the lookups of the input and
// output roads (net/ipv4/route.cpp).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <net/dst.h>
#include <kavix/rtmsg.h>
#include <kavix/in.h>

struct net;
struct sock;
struct in_device;
struct sk_buff;
struct net_device;

struct flowi {
	int out_ifindex; // the interface the caller insists on; 0 any
	int in_ifindex;  // the receiving device; 0 for every output key
	u32 mark;
	__be32 daddr;
	__be32 saddr;
	u8 tos;
	u8 scope;
	u8 proto;
	u8 flags;
	// The upper-layer part the transform policies select on.
	union {
		struct {
			__be16 sport;
			__be16 dport;
		} ports;
		struct {
			u8 type;
			u8 code;
		} icmpt;
		__be32 spi;
	} uli_u;
};
#define fl_ip_sport uli_u.ports.sport
#define fl_ip_dport uli_u.ports.dport
#define fl_icmp_type uli_u.icmpt.type
#define fl_icmp_code uli_u.icmpt.code
#define fl_ipsec_spi uli_u.spi

// Bits of rt_flags (the user-visible RTCF values).
#define RTCF_NOTIFY 0x00010000
#define RTCF_REDIRECTED 0x00040000
#define RTCF_DOREDIRECT 0x01000000
#define RTCF_DIRECTSRC 0x04000000
#define RTCF_DNAT 0x08000000
#define RTCF_BROADCAST 0x10000000
#define RTCF_MULTICAST 0x20000000
#define RTCF_LOCAL 0x80000000

// The TOS bits routes are told apart by.
#define IPTOS_RT_MASK 0x1C
#define RT_TOS(tos) ((tos) & IPTOS_RT_MASK)

struct rtable {
	struct dst_entry dst; // first: the cache hands out the dst
	struct flowi fl;      // the key it was made for
	struct net *net;      // the environment it belongs to (no reference: flushed before it goes)
	struct in_device *idev; // holds a reference
	unsigned rt_flags;
	u16 rt_type;
	int rt_iif;
	__be32 rt_dst;
	__be32 rt_src;
	__be32 rt_gateway;
	__be32 rt_spec_dst; // the source to answer from
	u32 rt_genid;
	struct inet_peer *peer; // the destination's record, bound on demand; holds a reference
};
static inline struct rtable *dst_rtable(struct dst_entry *dst) { return (struct rtable *)dst; }
static inline u32 dst_mtu(const struct dst_entry *dst) { return dst->metrics[RTAX_MTU - 1]; }

// The output route through the cache alone, no transform policy.
KAPI [[nodiscard]] int __ip_route_output_key(struct net *net, struct rtable **rp, struct flowi *flp);
// The output route with the policy of a flow that names its protocol.
KAPI [[nodiscard]] int ip_route_output_key(struct net *net, struct rtable **rp, struct flowi *flp);
// The output route with transform policy applied for the flow (its
// protocol and ports filled); flags non-zero lets a sender wait for keys.
KAPI [[nodiscard]] int ip_route_output_flow(struct net *net, struct rtable **rp, struct flowi *flp, struct sock *sk,
					    int flags);
KAPI [[nodiscard]] int ip_route_input(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos,
				      struct net_device *dev);
KAPI void ip_rt_put(struct rtable *rt);
// The address this host uses on the route (what record-route and
// time-stamp options list), stored at addr (4 bytes, any alignment).
KAPI void ip_rt_get_source(u8 *addr, struct rtable *rt);
// Gives the route its destination's peer record unless another processor
// gave it one first.
KAPI void rt_bind_peer(struct rtable *rt, int create);
// Empties the environment's cached routes (none: every environment's);
// delay < 0 the default delay, 0 at once.
KAPI void rt_cache_flush(struct net *net, int delay);

// A realm's traffic, per CPU: 256 of them in one page each.
struct ip_rt_acct {
	u32 o_bytes, o_packets, i_bytes, i_packets;
};
static_assert(sizeof(struct ip_rt_acct) == 16);
KAPI struct ip_rt_acct *ip_rt_acct;
// A device's groups or their sources changed: routes to them are made again.
KAPI void ip_rt_multicast_event(struct in_device *in_dev);
// The cache's entries for a routing-netlink dump that asked for the
// cloned routes.
struct nl_dump_cb;
KAPI int ip_rt_dump(struct sk_buff *skb, struct nl_dump_cb *cb);
// The queueing priority of each type of service.
KAPI const u8 ip_tos2prio[16];
static inline u8 rt_tos2priority(u8 tos) { return ip_tos2prio[(tos & 0x1E) >> 1]; }
KAPI unsigned inet_addr_type(struct net *net, __be32 addr);
// Route feedback: ICMP redirects, path-MTU reports.
KAPI void ip_rt_redirect(__be32 old_gw, __be32 daddr, __be32 new_gw, __be32 saddr, struct net_device *dev);
KAPI unsigned short ip_rt_frag_needed(struct net *net, const struct iphdr *iph, unsigned short new_mtu);
KAPI void ip_rt_send_redirect(struct sk_buff *skb);
KAPI void ip_rt_init(void);
// Cache entries in use (the figure the self-tests read).
KAPI int rt_cache_entries(struct net *net);
