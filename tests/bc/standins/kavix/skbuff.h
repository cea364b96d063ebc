// Stand-in for the socket buffer (see net/sock.h here): what the
// accounting reads and its charge record, by the socket code's names.
#pragma once

#include <kavix/types.h>
#include <kavix/spinlock.h>

struct sock;
struct user_beancounter;

struct sk_buff {
	struct sk_buff *next;
	struct sk_buff *prev;
	struct sock *owner_sock;
	unsigned char *end;
	unsigned char *head;
	struct user_beancounter *charge_ub; // no reference held
	u32 charge_size : 27, charge_resource : 5;
};

struct skb_shared_info {
	u16 nr_frags;
	struct sk_buff *frag_list;
};

struct sk_buff_head {
	struct sk_buff *next;
	struct sk_buff *prev;
	u32 qlen;
	spinlock_t lock;
};

static inline struct skb_shared_info *skb_shinfo(const struct sk_buff *skb)
{
	return (struct skb_shared_info *)skb->end;
}
static inline int skb_queue_empty(const struct sk_buff_head *list) { return list->next == (const struct sk_buff *)list; }
static inline struct sk_buff *skb_peek_tail(struct sk_buff_head *list)
{
	struct sk_buff *skb = list->prev;
	return skb == (struct sk_buff *)list ? nullptr : skb;
}
