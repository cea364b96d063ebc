// The IPv4 layer between the devices and the transports: receive and
// output roads, fragments, the protocol handler table, ICMP and ARP, and
// the per-environment state they share (net/ipv4).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/ip.h>
#include <kavix/in.h>
#include <kavix/skbuff.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/inetdevice.h>
#include <net/snmp.h>

struct net;
struct net_device;
struct packet_type;
struct fib_table;
struct neighbour;

// What IPv4 keeps in the control block of a buffer it handles.
// IPv4 options, parsed: offsets count from the start of the header. Records
// held by sockets (and replies' echoes) carry the option bytes after them.
struct ipv4_options {
	__be32 final_dst; // first hop of a user's source route, or an echo's destination
	u8 opt_len;
	u8 srr_off;
	u8 rr_off;
	u8 ts_off;
	u8 opt_in_record : 1, // the bytes follow this record, not an IP header
		strict_route : 1, srr_hit : 1,
		changed : 1, // header bytes rewritten: the checksum is stale
		rr_need_addr : 1, ts_need_time : 1, ts_need_addr : 1;
	u8 ra_off;
	u8 cipso_off;
	u8 pad;
	unsigned char __data[0];
};

struct inet_skb_parm {
	struct ipv4_options opt;
	u16 flags;
	u16 frag_max_size;
};
#define IPSKB_FORWARDED 1
#define IPSKB_XFRM_TUNNEL_SIZE 2
#define IPSKB_XFRM_TRANSFORMED 4 // through a transform on output
#define IPSKB_FRAG_COMPLETE 8    // fragmented here on output
#define IPSKB_REROUTED 0x10	 // left its bundle after a filter re-routed it
#define IPCB(skb) ((struct inet_skb_parm *)((skb)->control_block))
static_assert(sizeof(struct inet_skb_parm) <= sizeof(((struct sk_buff *)nullptr)->control_block));

static inline struct iphdr *ip_hdr(const struct sk_buff *skb) { return (struct iphdr *)skb->network_header; }
static inline unsigned ip_hdrlen(const struct sk_buff *skb) { return ip_hdr(skb)->ihl * 4u; }

// The hop count one lower, the checksum mended in place.
static inline void ip_decrease_ttl(struct iphdr *iph)
{
	u32 check = (u32)iph->check;
	check += (u32)htons(0x0100);
	iph->check = (__sum16)(check + (check >= 0xFFFF));
	iph->ttl--;
}
// Bytes of extra headroom that put a transport header planned at `at` on
// 8 bytes (allocate 7 more for it).
static inline unsigned transport_pad(const void *at) { return (0u - (unsigned)(unsigned long)at) & 7u; }
static inline struct rtable *skb_rtable(const struct sk_buff *skb) { return (struct rtable *)skb->dst; }

// A transport's receive side: handler takes the buffer with its data at
// the transport header; err_handler hears ICMP errors about it.
struct net_protocol {
	int (*handler)(struct sk_buff *skb);
	void (*err_handler)(struct sk_buff *skb, u32 info);
	int (*gso_send_check)(struct sk_buff *skb);
	struct sk_buff *(*gso_segment)(struct sk_buff *skb, int features);
	int no_policy;
};
#define MAX_INET_PROTOS 256
// The transport of each protocol number (read under RCU).
KAPI const struct net_protocol *inet_protos[MAX_INET_PROTOS];
KAPI [[nodiscard]] int inet_add_protocol(const struct net_protocol *prot, unsigned char num);
KAPI int inet_del_protocol(const struct net_protocol *prot, unsigned char num);
// The IPv4 handler's segmentation: the IP header checked and pulled, the
// transport's operation asked; every segment then gets its own length,
// identification and header checksum.
KAPI int inet_gso_send_check(struct sk_buff *skb);
KAPI struct sk_buff *inet_gso_segment(struct sk_buff *skb, int features);

// Host-wide IPv4 switches (net.ipv4.ip_no_pmtu_disc): new sockets, the
// fragmentation-needed answer and the transform states all follow it.
struct ipv4_config {
	int no_pmtu_disc;
};
KAPI struct ipv4_config ipv4_config;

// Counts of drops outside the MIBs; each environment has its own.
enum ipv4_counter {
	ICMP_OutRateLimited,
	ARP_Requests,
	ARP_Replies,
	ARP_Dropped,
	IPV4_COUNTERS,
};
// An environment's IPv4 state: its tables, switches and ARP entries,
// made with its network namespace.
struct neigh_table;
struct neigh_ops;
struct netns_ipv4 {
	struct hlist_head fib_table_hash[256];
	struct fib_table *fib_local;
	struct list_head fib_info_list;
	struct ipv4_devconf devconf_all;
	struct ipv4_devconf devconf_dflt;
	u32 rt_flush_gen; // the route cache's flush count when it last asked for one
	struct neigh_table *arp;
	int sysctl_icmp_echo_ignore_all;
	int sysctl_icmp_echo_ignore_broadcasts;
	int sysctl_icmp_ratelimit;
	int sysctl_icmp_ratemask;
	int sysctl_ip_default_ttl;
	atomic_t counters[IPV4_COUNTERS];
	// The SNMP counter sets, in the order they are made.
	struct snmp_mib mib_ext, mib_ip, mib_icmp, mib_icmpmsg, mib_tcp, mib_udp, mib_udplite;
};
#include <net/net_namespace.h>
static inline struct netns_ipv4 *net_ipv4(struct net *net) { return net->ipv4; }
static inline void ipv4_count(struct net *net, enum ipv4_counter c) { atomic_inc(&net->ipv4->counters[c]); }
static inline void ipv4_count(struct net *net, enum ipstats_mib c) { snmp_add(&net->ipv4->mib_ip, c, 1); }
static inline void ipv4_count(struct net *net, enum icmp_mib c) { snmp_add(&net->ipv4->mib_icmp, c, 1); }
static inline void ipv4_count(struct net *net, enum tcp_mib c) { snmp_add(&net->ipv4->mib_tcp, c, 1); }
static inline void ipv4_count(struct net *net, enum udp_mib c) { snmp_add(&net->ipv4->mib_udp, c, 1); }
static inline void udplite_count(struct net *net, enum udp_mib c) { snmp_add(&net->ipv4->mib_udplite, c, 1); }
static inline void linux_mib_count(struct net *net, enum linux_mib c) { snmp_add(&net->ipv4->mib_ext, c, 1); }
// A message of the type received (out false) or sent.
static inline void icmpmsg_count(struct net *net, int type, bool out)
{
	snmp_add(&net->ipv4->mib_icmpmsg, (type & 0xff) | (out ? ICMPMSG_OUT : 0), 1);
}
// One sent ICMP message of the type, in the namespace it leaves from.
static inline void icmp_out_count(struct net *net, unsigned char type)
{
	ipv4_count(net, ICMP_OutMsgs);
	icmpmsg_count(net, type, true);
}


KAPI int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
KAPI int ip_local_deliver(struct sk_buff *skb);
KAPI int ip_forward(struct sk_buff *skb);
KAPI int ip_output(struct sk_buff *skb);
KAPI int ip_mc_output(struct sk_buff *skb);
KAPI int ip_local_out(struct sk_buff *skb);
// The IPv4 output of a connection socket's packet (transport header built,
// owner set) over its route, or the socket's, looked up again when stale;
// ipfragok lets it be fragmented past the path MTU. The LOCAL_OUT verdict,
// or -EHOSTUNREACH (counted, the packet freed) without a usable route.
KAPI int ip_queue_xmit(struct sk_buff *skb, int ipfragok);
// Sends skb over its route with an IPv4 header for sk and the options
// opt (may be none) towards daddr; the LOCAL_OUT hook's verdict.
KAPI int ip_build_and_send_pkt(struct sk_buff *skb, struct sock *sk, __be32 saddr, __be32 daddr,
			       struct ipv4_options *opt);
// The road a packet takes out once its route is set (the continuation
// of the output hooks).
int dst_output(struct sk_buff *skb);
KAPI int ip_fragment(struct sk_buff *skb, int (*output)(struct sk_buff *));
// Corked output: data appended to a socket's write queue, already cut to
// the pieces the path MTU takes, leaves as one datagram on push. A getfrag
// copies len bytes of the sender's data from offset to `to`, summing into
// the buffer's checksum unless the device sums; odd is where the piece
// sits in the buffer. 0 or -EFAULT.
struct ipcm_cookie;
struct inet_sock;
struct page;
typedef int (*ip_getfrag_t)(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
KAPI [[nodiscard]] int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
KAPI [[nodiscard]] int ip_reply_glue_bits(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
// ipc->addr is where the datagram finally goes (the options' last hop).
KAPI [[nodiscard]] int ip_append_data(struct sock *sk, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
				      struct ipcm_cookie *ipc, struct rtable *rt, unsigned int flags);
KAPI [[nodiscard]] ssize_t ip_append_page(struct sock *sk, struct page *page, int offset, size_t size, int flags);
KAPI int ip_push_pending_frames(struct sock *sk);
KAPI void ip_flush_pending_frames(struct sock *sk);
KAPI void ip_cork_release(struct inet_sock *inet);
// An answer to a received packet from a control socket: iov holds the
// transport header and payload whose partial sum the caller took;
// csumoffset (in 16-bit words from the transport header, negative for
// none) is where the folded sum goes.
struct ip_reply_arg {
	struct {
		void *iov_base;
		size_t iov_len;
	} iov[1];
	u32 csum;
	int csumoffset;
	int bound_dev_if;
};
KAPI void ip_send_reply(struct sock *sk, struct sk_buff *skb, struct ip_reply_arg *arg, unsigned int len);
KAPI void ip_send_check(struct iphdr *iph);
// Options. Compiling checks a received header's options into its control
// block (no record; a bad one draws a parameter problem) or a user's
// record (no buffer), filling in this host's addresses and times on
// received ones: 0 or -EINVAL.
struct rtable;
KAPI int ip_options_compile(struct ipv4_options *opt, struct sk_buff *skb);
// Writes the record's options after the fixed header of skb, going to
// daddr over rt; a fragment after the first gets no route or time records.
KAPI void ip_options_build(struct sk_buff *skb, struct ipv4_options *opt, __be32 daddr, struct rtable *rt,
			   int is_frag);
// Turns the options a fragment after the first must not carry into NOPs.
KAPI void ip_options_fragment(struct sk_buff *skb);
// The options a reply to skb carries (a record with its bytes): 0 or -EINVAL.
KAPI int ip_options_echo(struct ipv4_options *dopt, struct sk_buff *skb);
// Takes back what this host filled in, for showing options to a user.
KAPI void ip_options_undo(struct ipv4_options *opt);
// A new record from option bytes (kernel or user memory) into *optp, whose
// old record is freed: 0, -ENOMEM, -EFAULT or -EINVAL.
KAPI int ip_options_get(struct ipv4_options **optp, unsigned char *data, int optlen);
KAPI int ip_options_get_from_user(struct ipv4_options **optp, const unsigned char *data, int optlen);
// Updates the options of a packet being forwarded.
KAPI void ip_forward_options(struct sk_buff *skb);
// The raw sockets that asked for packets with a router alert.
KAPI [[nodiscard]] int ip_ra_control(struct sock *sk, int on, void (*destructor)(struct sock *));
// 1 when one of them took the packet.
KAPI int ip_call_ra_chain(struct sk_buff *skb);
// Follows a received source route through this host's addresses: 0 or -EINVAL.
KAPI int ip_options_rcv_srr(struct sk_buff *skb);
// The identification of an outgoing header. With DF set it comes from a
// connected socket's own counter (0 without one); otherwise from the
// destination's peer record, advanced past the more further numbers a
// packet the card will cut into more + 1 uses.
struct sock;
KAPI void __ip_select_ident(struct iphdr *iph, struct dst_entry *dst, int more);
KAPI void ip_select_ident_more(struct iphdr *iph, struct dst_entry *dst, struct sock *sk, int more);
static inline void ip_select_ident(struct iphdr *iph, struct dst_entry *dst, struct sock *sk)
{
	ip_select_ident_more(iph, dst, sk, 0);
}
// Reassembly: the whole datagram (its head buffer) once complete, else none.
struct ve_struct;
// Who reassembles: a queue serves one of them.
enum ip_defrag_users : u32 { IP_DEFRAG_LOCAL_DELIVER = 0, IP_DEFRAG_CALL_RA_CHAIN = 1 };
// 0 when skb completed its datagram and now holds it whole; -EINPROGRESS
// when it was queued; another error when it was dropped (and freed).
KAPI int ip_defrag(struct sk_buff *skb, u32 user);
KAPI int ip_frag_mem(void);
KAPI int ip_frag_nqueues(void);
// Kills every queue owned by the environment.
KAPI void ip_fragment_cleanup(struct ve_struct *env);
KAPI void ip_init(void);

// ICMP.
#define ICMP_ECHOREPLY 0
#define ICMP_DEST_UNREACH 3
#define ICMP_SOURCE_QUENCH 4
#define ICMP_REDIRECT 5
#define ICMP_ECHO 8
#define ICMP_TIME_EXCEEDED 11
#define ICMP_PARAMETERPROB 12
#define ICMP_TIMESTAMP 13
#define ICMP_TIMESTAMPREPLY 14
#define ICMP_INFO_REQUEST 15
#define ICMP_INFO_REPLY 16
#define ICMP_ADDRESS 17
#define ICMP_ADDRESSREPLY 18
#define NR_ICMP_TYPES 18

#define ICMP_NET_UNREACH 0
#define ICMP_HOST_UNREACH 1
#define ICMP_PROT_UNREACH 2
#define ICMP_PORT_UNREACH 3
#define ICMP_FRAG_NEEDED 4
#define ICMP_SR_FAILED 5
#define NR_ICMP_UNREACH 15 // the highest unreachable code
#define ICMP_PKT_FILTERED 13
#define ICMP_EXC_TTL 0
#define ICMP_EXC_FRAGTIME 1
#define ICMP_REDIR_NET 0
#define ICMP_REDIR_HOST 1
#define ICMP_REDIR_NETTOS 2
#define ICMP_REDIR_HOSTTOS 3

struct icmphdr {
	u8 type;
	u8 code;
	__sum16 checksum;
	union {
		struct {
			__be16 id;
			__be16 sequence;
		} echo;
		__be32 gateway;
		struct {
			__be16 unused;
			__be16 mtu;
		} frag;
	} un;
};
static_assert(sizeof(struct icmphdr) == 8);

KAPI void icmp_send(struct sk_buff *skb_in, int type, int code, __be32 info);
// The error a destination-unreachable code means to a socket, and whether
// it ends a connection.
struct icmp_err {
	int errno_;
	unsigned fatal : 1;
};
KAPI const struct icmp_err icmp_err_convert[16];
KAPI int icmp_rcv(struct sk_buff *skb);
KAPI void icmp_init(void);
// The token bucket of ICMP errors per destination: whether one may go now.
KAPI bool xrlim_allow(struct dst_entry *dst, int timeout);

// ARP.
// The ARP table ioctls (SIOCDARP, SIOCGARP, SIOCSARP) of the IPv4 sockets.
KAPI int arp_ioctl(struct net *net, unsigned int cmd, void *arg);
KAPI int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
KAPI int arp_bind_neighbour(struct dst_entry *dst);
// 0 with the next hop's hardware address written, 1 while it resolves.
KAPI int arp_find(unsigned char *haddr, struct sk_buff *skb);
KAPI void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
		   const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw);
// Out through the ARP output hook of the calling environment.
KAPI void arp_xmit(struct sk_buff *skb);
KAPI void arp_ifdown(struct net_device *dev);
struct in_device;
// A device's ARP parameters and their sysctl directory
// net.ipv4.neigh.<device>; -ENOMEM when they cannot be made.
KAPI int arp_dev_parms_alloc(struct in_device *idev);
KAPI void arp_dev_parms_release(struct in_device *idev);
KAPI void arp_dev_parms_rename(struct in_device *idev);
KAPI int arp_mc_map(__be32 addr, u8 *haddr, struct net_device *dev, int dir);
KAPI const struct neigh_ops arp_broken_ops;
KAPI int arp_net_init(struct net *net);
KAPI void arp_net_exit(struct net *net);
KAPI void arp_init(void);

KAPI int inet_init(void);

// The kinds of IPv4 socket: for each type the protocols it is made with
// (IPPROTO_IP matches any asked protocol).
struct proto;
struct proto_ops;
struct inet_protosw {
	struct list_head list;
	unsigned short type;
	unsigned short protocol;
	struct proto *prot;
	const struct proto_ops *ops;
	int capability; // needed to make one, or -1
	char no_check;
	unsigned char flags;
};
#define INET_PROTOSW_REUSE 0x01
#define INET_PROTOSW_PERMANENT 0x02
#define INET_PROTOSW_ICSK 0x04
KAPI void inet_register_protosw(struct inet_protosw *p);
KAPI void inet_unregister_protosw(struct inet_protosw *p);
