// The IPv4 part of a sock: its two ends, its sending switches and its
// place in a protocol's port table.
#pragma once

#include <net/sock.h>
#include <net/route.h>
#include <kavix/in.h>

struct ipv6_pinfo;

// Ports below this need the bind-service capability.
#define PROT_SOCK 1024

struct ipv4_options;

// A datagram being built: its options, route, MTU and bytes so far, and
// the flow its sender looked up. A socket's is valid while its write
// queue is not empty.
struct inet_cork {
	unsigned cork_flags;
	unsigned cork_fragsize;
	struct ipv4_options *cork_opt; // with room for 40 bytes of options
	struct rtable *cork_rt;
	unsigned cork_length;
	__be32 cork_addr;
	struct flowi cork_key;
};

struct inet_sock : sock, inet_cork {
	__be32 peer_addr; // the peer, 0 = not connected
	__be32 rcv_saddr; // the bound local address, 0 = any
	__be32 saddr;	  // the source of what it sends, 0 = by the route
	__be16 dport;
	__be16 sport;
	unsigned short num; // the local port in host order, 0 = not bound
	int uc_ttl;	    // -1 = the environment's default
	u8 tos;
	u8 mc_ttl;
	u8 mc_loop : 1, hdrincl : 1, freebind : 1, is_icsk : 1, recverr : 1;
	u8 pmtudisc;
	int mc_index;
	__be32 mc_addr;
	struct ip_mc_socklist *mc_list; // the groups joined, read under RCU
	u16 id;
	u16 cmsg_flags; // IP_CMSG_*: the control messages a receive attaches
	struct ipv4_options *ip_opts; // the IP options every packet carries, or none
	struct ipv6_pinfo *pinet6;    // the IPv6 part of an IPv6 socket, none for IPv4
};
#define IPCORK_OPT 0x1
#define IP_CMSG_PKTINFO 0x01
#define IP_CMSG_TTL 0x02
#define IP_CMSG_TOS 0x04
#define IP_CMSG_RECVOPTS 0x08
#define IP_CMSG_RETOPTS 0x10
#define IP_CMSG_PASSSEC 0x20

static inline struct inet_sock *inet_sk(struct sock *sk) { return static_cast<struct inet_sock *>(sk); }

// The operations every IPv4 socket kind shares.
struct kiocb;
struct msghdr;
struct page;
KAPI int inet_release(struct socket *sock);
KAPI int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
KAPI int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
KAPI int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
KAPI int inet_accept(struct socket *sock, struct socket *newsock, int flags);
KAPI int inet_listen(struct socket *sock, int backlog);
KAPI int inet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer);
KAPI int inet_sendmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size);
KAPI ssize_t inet_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
// A connection's cached route, looked up again when it went stale: 0 or
// the routing error (also left as the soft error).
KAPI int inet_sk_rebuild_header(struct sock *sk);
KAPI int inet_shutdown(struct socket *sock, int how);
KAPI int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
KAPI const struct proto_ops inet_dgram_ops;

// The environment a sock belongs to, folded into a port's hash bucket.
struct ve_struct;
KAPI unsigned inet_env_fold(const struct ve_struct *ve);

// The range automatic local ports come from (both ends included).
KAPI int sysctl_local_port_range[2];
KAPI void inet_get_local_port_range(int *low, int *high);

// The options of level IPPROTO_IP, and the control messages a receive
// attaches as they ask.
KAPI int ip_setsockopt(struct sock *sk, int level, int optname, char *optval, int optlen);
KAPI int ip_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen);
KAPI void ip_cmsg_recv(struct msghdr *msg, struct sk_buff *skb);
// What a sender's control messages ask of one datagram: a source address,
// an interface and IP options (the sender frees them).
struct ipcm_cookie {
	__be32 addr;
	int oif;
	struct ipv4_options *opt;
};
KAPI [[nodiscard]] int ip_cmsg_send(struct msghdr *msg, struct ipcm_cookie *ipc);
// The error queue: an ICMP error about one of the socket's datagrams (the
// packet from its quoted header on, payload where the quoted data
// starts), a local one about a send, and the read of the oldest entry
// (MSG_ERRQUEUE).
KAPI void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload);
KAPI void ip_local_error(struct sock *sk, int err, __be32 daddr, __be16 port, u32 info);
KAPI [[nodiscard]] int ip_recv_error(struct sock *sk, struct msghdr *msg, int len);
