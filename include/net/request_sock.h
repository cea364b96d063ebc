// Embryonic connections of a listening socket: the generic request record
// each connection protocol extends, its operations, the SYN table the
// requests hash into, and the accept queue of those whose handshake
// completed (net/core/request_sock.cpp). TCP's use of them is its own.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>
#include <kavix/slab.h>

struct sock;
struct sk_buff;
struct request_sock;
struct dst_entry;

struct request_sock_ops {
	int family;
	int obj_size;
	struct kmem_cache *slab;
	int (*rtx_syn_ack)(struct sock *sk, struct request_sock *req, struct dst_entry *dst);
	void (*send_ack)(struct sock *sk, struct sk_buff *skb, struct request_sock *req);
	void (*send_reset)(struct sock *sk, struct sk_buff *skb);
	void (*destructor)(struct request_sock *req);
};

struct request_sock {
	struct request_sock *req_next; // next request in the same SYN-table bucket
	u16 req_mss;
	u8 req_retrans; // SYN-ACK retransmissions so far
	u32 req_window_clamp;
	u32 req_rcv_wnd; // window offered in the SYN-ACK
	u32 req_ts_echo; // the peer's time stamp to echo
	unsigned long req_expires; // tick of the next SYN-ACK retransmission
	const struct request_sock_ops *rsk_ops;
	struct sock *req_child; // once the handshake completed
};

static inline struct request_sock *reqsk_alloc(const struct request_sock_ops *ops)
{
	struct request_sock *req = (struct request_sock *)kmem_cache_alloc(ops->slab, GFP_ATOMIC);
	if (req)
		req->rsk_ops = ops;
	return req;
}
static inline void __reqsk_free(struct request_sock *req) { kmem_cache_free(req->rsk_ops->slab, req); }
static inline void reqsk_free(struct request_sock *req)
{
	req->rsk_ops->destructor(req);
	__reqsk_free(req);
}

// The SYN table; full when pending >> limit_log is non-zero.
struct listen_sock {
	u8 limit_log;
	int pending;
	int pending_young; // never retransmitted
	int timer_cursor;
	u32 hash_seed;
	u32 slot_count;
	struct request_sock *syn_table[];
};

// In every listening connection socket.
struct reqsk_queue {
	struct request_sock *accept_head;
	struct request_sock *accept_tail;
	rwlock_t syn_wait_lock;
	u8 defer_accept;
	struct listen_sock *syn_table;
};

KAPI [[nodiscard]] int reqsk_queue_alloc(struct reqsk_queue *queue, unsigned int nr_table_entries);
KAPI void __reqsk_queue_destroy(struct reqsk_queue *queue);
KAPI void reqsk_queue_destroy(struct reqsk_queue *queue);

static inline bool reqsk_queue_empty(const struct reqsk_queue *queue) { return !queue->accept_head; }
