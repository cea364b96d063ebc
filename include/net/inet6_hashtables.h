// The IPv6 side of the connection hash tables: an IPv6 socket's
// addresses, its time-wait socket, and the hashing, lookups and connect
// port choice an IPv6 transport module runs on its own inet_hashinfo.
// Every hash is salted with the owning environment, and a lookup only
// finds sockets of the environment it runs in.
#pragma once

#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/tcp_conn.h>
#include <kavix/in6.h>

// The IPv6 part of an IPv6 socket (inet_sock::pinet6).
struct ipv6_pinfo {
	struct in6_addr saddr;	   // the source of what it sends
	struct in6_addr rcv_saddr; // the bound local address, :: = any
	struct in6_addr daddr;	   // the peer, :: = not connected
};
static inline struct ipv6_pinfo *inet6_sk(struct sock *sk) { return inet_sk(sk)->pinet6; }

// A time-wait socket of an IPv6 connection (sk_family AF_INET6).
struct tcp6_timewait_sock : tcp_timewait_sock {
	struct in6_addr tw_v6_daddr;
	struct in6_addr tw_v6_rcv_saddr;
};
static inline struct tcp6_timewait_sock *tcp6_twsk(struct sock_common *sk)
{
	return static_cast<struct tcp6_timewait_sock *>(sk);
}

static inline bool ipv6_addr_equal(const struct in6_addr *a, const struct in6_addr *b)
{
	return ((a->s6_addr32[0] ^ b->s6_addr32[0]) | (a->s6_addr32[1] ^ b->s6_addr32[1]) |
		(a->s6_addr32[2] ^ b->s6_addr32[2]) | (a->s6_addr32[3] ^ b->s6_addr32[3])) == 0;
}
static inline bool ipv6_addr_any(const struct in6_addr *a)
{
	return (a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]) == 0;
}

// Enters an unhashed socket into the listening or the established table.
KAPI void __inet6_hash(struct inet_hashinfo *hashinfo, struct sock *sk);
// The established or time-wait socket of a segment from saddr:sport to
// daddr:hnum (host order), with a reference, or none.
KAPI struct sock_common *__inet6_lookup_established(struct inet_hashinfo *hashinfo, const struct in6_addr *saddr,
						    __be16 sport, const struct in6_addr *daddr, unsigned short hnum,
						    int dif);
// The best listener of daddr:hnum (host order) on device dif, with a
// reference, or none.
KAPI struct sock *inet6_lookup_listener(struct inet_hashinfo *hashinfo, const struct in6_addr *daddr,
					unsigned short hnum, int dif);
// Established first, then a listener; dport as carried.
KAPI struct sock_common *inet6_lookup(struct inet_hashinfo *hashinfo, const struct in6_addr *saddr, __be16 sport,
				      const struct in6_addr *daddr, __be16 dport, int dif);
// A connecting socket's local port (chosen when it has none) and its place
// in the established table: 0 or -EADDRNOTAVAIL.
KAPI [[nodiscard]] int inet6_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk);
