// Socket filters: classic packet-filter programs a socket runs over every
// packet it would receive; the result is how many bytes to keep (0 drops
// the packet). net/core/filter.cpp checks, runs, attaches and detaches them.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

// One instruction (user ABI).
struct sock_filter {
	u16 code;
	u8 jt; // forward offset taken when the condition holds
	u8 jf; // when it does not
	u32 k;
};
static_assert(sizeof(struct sock_filter) == 8);

// A program as the user passes it to SO_ATTACH_FILTER.
struct sock_fprog {
	unsigned short len;
	struct sock_filter *filter;
};
static_assert(sizeof(struct sock_fprog) == 8);

#define BPF_MAXINSNS 4096
#define BPF_MEMWORDS 16

// Negative packet offsets: the ancillary values (A loads only), and the
// network and link-layer headers.
#define SKF_AD_OFF (-0x1000)
#define SKF_AD_PROTOCOL 0
#define SKF_AD_PKTTYPE 4
#define SKF_AD_IFINDEX 8
#define SKF_NET_OFF (-0x100000)
#define SKF_LL_OFF (-0x200000)

#ifndef __KAVIX_USER
#include <kavix/rcupdate.h>
#include <asm/atomic.h>

// A program attached to a socket, charged to its option memory.
struct sk_filter {
	atomic_t refcnt;
	unsigned int len; // instructions
	struct rcu_head rcu;
	struct sock_filter insns[];
};

static inline unsigned int sk_filter_len(const struct sk_filter *fp)
{
	return fp->len * sizeof(struct sock_filter) + sizeof(*fp);
}

struct sk_buff;
struct sock;

KAPI [[nodiscard]] int sk_chk_filter(const struct sock_filter *filter, int flen);
KAPI unsigned int sk_run_filter(const struct sk_buff *skb, const struct sock_filter *filter, int flen);
KAPI [[nodiscard]] int sk_attach_filter(struct sock_fprog *fprog, struct sock *sk);
KAPI int sk_detach_filter(struct sock *sk);
// Runs the socket's filter over a packet it is about to take: 0 to take it
// (trimmed to what the program keeps), -EPERM when the program drops it.
KAPI [[nodiscard]] int sk_filter_skb(struct sock *sk, struct sk_buff *skb);
// Drops a reference; the last one frees the program.
KAPI void sk_filter_put(struct sk_filter *fp);
// Takes the program off the socket's option memory and lets its reference
// go after a grace period of bottom-half readers.
KAPI void sk_filter_release(struct sock *sk, struct sk_filter *fp);
#endif
