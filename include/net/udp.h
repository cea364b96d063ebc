// UDP sockets over IPv4: the protocol record, its port table and the
// calls the IPv4 family makes into it.
#pragma once

#include <net/inet_sock.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>

#define UDP_HTABLE_SIZE 128

struct udp_sock : inet_sock {
	int pending; // AF_INET while a datagram is being built on the write queue
	int corkflag;
	int len; // its UDP length so far
	u16 pcslen; // UDP-Lite: coverage of sends (0 = full)
	u16 pcrlen; // UDP-Lite: least coverage taken (0 = full only)
	u8 pcflag;
	// UDP_ENCAP: the type, and the receiver that takes encapsulated
	// datagrams (1 back: deliver as UDP).
	u16 encap_type;
	int (*encap_rcv)(struct sock *sk, struct sk_buff *skb);
};
// Bits of pcflag.
#define UDPLITE_BIT 0x1
#define UDPLITE_SEND_CC 0x2
#define UDPLITE_RECV_CC 0x4
static inline struct udp_sock *udp_sk(struct sock *sk) { return static_cast<struct udp_sock *>(sk); }

KAPI struct proto udp_prot;
KAPI struct proto udplite_prot;
KAPI struct hlist_head udp_hash[UDP_HTABLE_SIZE];
KAPI struct hlist_head udplite_hash[UDP_HTABLE_SIZE];
KAPI rwlock_t udp_hash_lock;

struct file;
struct poll_table_struct;
KAPI unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
KAPI int udp_rcv(struct sk_buff *skb);
// Binds sk to snum (0: a free port) in the protocol's table; 0 bound,
// 1 in use or none left.
KAPI int udp_v4_get_port(struct sock *sk, unsigned short snum);
KAPI int udplite_v4_get_port(struct sock *sk, unsigned short snum);
KAPI int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
KAPI int udp_disconnect(struct sock *sk, int flags);
// The UDP and UDP-Lite socket options; UDP_CORK's release sends the corked
// datagram through push_pending_frames.
KAPI int udp_lib_setsockopt(struct sock *sk, int level, int optname, char *optval, int optlen,
			    int (*push_pending_frames)(struct sock *));
KAPI int udp_lib_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen);
// The corked datagram sent (0 or the error), or dropped.
KAPI int udp_push_pending_frames(struct sock *sk);
KAPI void udp_flush_pending_frames(struct sock *sk);
KAPI struct sock *__udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport,
				     int dif, struct hlist_head *table);
KAPI void udp_init(void);
