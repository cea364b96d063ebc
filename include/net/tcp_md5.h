// TCP segment signatures (the MD5 option, kind 19): each socket's keys,
// one per peer address, the shared per-CPU signing pool that exists while
// any key does, the digest and the check of arriving segments
// (net/ipv4/tcp_md5.cpp). The engine reaches them only through the
// socket's md5_ops, and only when the socket holds a key list.
#pragma once

#include <net/tcp.h>
#include <kavix/crypto.h>

struct request_sock;
struct dst_entry;

// A key for one peer.
struct tcp_md5sig_key {
	u8 *key_bytes; // owned by the entry
	u8 key_len;
	__be32 key_addr;
};
static_assert(sizeof(struct tcp_md5sig_key) == 12);

// A socket's keys: none until the first is set.
struct tcp_md5sig_info {
	struct tcp_md5sig_key *entries;
	void *entries6; // the three IPv6 fields, kept for the other family
	u32 entries6_count;
	u32 entries6_room;
	u32 entry_count;
	u32 entry_room;
};

// The MD5 operations of a socket's address family.
struct tcp_sock_af_ops {
	struct tcp_md5sig_key *(*peer_key_lookup)(struct sock *sk, struct sock *addr_sk);
	int (*calc_hash)(u8 *digest, struct tcp_md5sig_key *key, struct sock *sk, struct dst_entry *dst,
			 struct request_sock *req, struct tcphdr *th, int protocol, unsigned len);
	int (*key_add)(struct sock *sk, struct sock *addr_sk, u8 *key, u8 len);
	int (*parse_keys)(struct sock *sk, char *optval, int optlen);
};

// ... and of an open request.
struct tcp_request_sock_af_ops {
	struct tcp_md5sig_key *(*peer_key_lookup)(struct sock *sk, struct request_sock *req);
};

// The signing record of one CPU: a hash descriptor and the pseudo-header
// that leads every digest.
struct tcp4_pseudohdr {
	__be32 saddr;
	__be32 daddr;
	u8 pad;
	u8 protocol;
	__be16 len;
};
static_assert(sizeof(struct tcp4_pseudohdr) == 12);
struct tcp_md5sig_pool {
	struct hash_desc md5_desc;
	struct tcp4_pseudohdr ip4;
};

#define TCPOLEN_MD5SIG_ALIGNED 20
#define TCP_MD5_DIGEST_LEN 16

KAPI const struct tcp_sock_af_ops tcp_sock_ipv4_specific;
KAPI const struct tcp_request_sock_af_ops tcp_request_sock_ipv4_ops;

KAPI struct tcp_md5sig_key *tcp_v4_md5_do_lookup(struct sock *sk, __be32 addr);
KAPI struct tcp_md5sig_key *tcp_v4_md5_lookup(struct sock *sk, struct sock *addr_sk);
KAPI struct tcp_md5sig_key *tcp_v4_reqsk_md5_lookup(struct sock *sk, struct request_sock *req);
// The key bytes become the list's: on failure they are freed.
KAPI [[nodiscard]] int tcp_v4_md5_do_add(struct sock *sk, __be32 addr, u8 *key, u8 len);
KAPI [[nodiscard]] int tcp_v4_md5_add_func(struct sock *sk, struct sock *addr_sk, u8 *key, u8 len);
KAPI [[nodiscard]] int tcp_v4_md5_do_del(struct sock *sk, __be32 addr);
KAPI void tcp_v4_clear_md5_list(struct sock *sk);
KAPI [[nodiscard]] int tcp_v4_parse_md5_keys(struct sock *sk, char *optval, int optlen);

// The 16-byte digest of a segment whose header (and data, contiguous
// after it) is th; 0, or a negative error with the digest zeroed.
KAPI [[nodiscard]] int tcp_v4_do_calc_md5_hash(u8 *digest, struct tcp_md5sig_key *key, __be32 saddr, __be32 daddr,
					       struct tcphdr *th, int protocol, unsigned tcplen);
KAPI [[nodiscard]] int tcp_v4_calc_md5_hash(u8 *digest, struct tcp_md5sig_key *key, struct sock *sk,
					    struct dst_entry *dst, struct request_sock *req, struct tcphdr *th,
					    int protocol, unsigned tcplen);
// 0 accepts the segment, 1 drops it (counted).
KAPI int tcp_v4_inbound_md5_hash(struct sock *sk, struct sk_buff *skb);

KAPI struct tcp_md5sig_pool **tcp_alloc_md5sig_pool(void);
KAPI void tcp_free_md5sig_pool(void);
KAPI struct tcp_md5sig_pool *__tcp_get_md5sig_pool(int cpu);
KAPI void __tcp_put_md5sig_pool(void);
KAPI struct tcp_md5sig_pool **__tcp_alloc_md5sig_pool(void);
KAPI void __tcp_free_md5sig_pool(struct tcp_md5sig_pool **pool);
// The pool (one record per possible CPU) and its users: stored keys,
// time-wait copies and digests running; guarded by the pool's lock.
KAPI int tcp_md5sig_users;
KAPI struct tcp_md5sig_pool **tcp_md5sig_pool;

// The socket's key for its own peer: one test while it holds no list.
static inline struct tcp_md5sig_key *tcp_md5_peer_key(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	return unlikely(tp->md5sig_info) ? tp->md5_ops->peer_key_lookup(sk, sk) : nullptr;
}
