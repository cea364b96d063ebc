// Raw IPv4 sockets: every received datagram of a protocol is offered to
// its raw sockets before the protocol's handler sees it.
#pragma once

#include <net/inet_sock.h>

#define RAW_HTABLE_SIZE 256

struct raw_sock : inet_sock {
	u32 icmp_filter; // bit t: drop received ICMP of type t
};
static inline struct raw_sock *raw_sk(struct sock *sk) { return static_cast<struct raw_sock *>(sk); }

KAPI struct proto raw_prot;
KAPI const struct proto_ops inet_sockraw_ops;
// 1 when a raw socket of the protocol took the datagram's view.
KAPI int raw_v4_input(struct sk_buff *skb, const struct iphdr *iph, int hash);
// An ICMP error about a datagram of the protocol (data at its header).
KAPI void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info);
// Queues the datagram, its IPv4 header in front, for the socket.
KAPI void raw_rcv(struct sock *sk, struct sk_buff *skb);
