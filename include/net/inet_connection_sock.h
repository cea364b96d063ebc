// The connection-oriented IPv4 socket: what TCP builds on beside inet_sock.
// It holds the retransmission and delayed-ACK timer state, the congestion
// algorithm, the address-family operations and the MTU search; the accept
// queue and the SYN table come with the listening code.
#pragma once

#include <net/inet_sock.h>
#include <net/request_sock.h>
#include <kavix/timer.h>

struct tcp_congestion_ops;
struct inet_bind_bucket;

// What the address family does for a connection socket (IPv4: ipv4_specific).
struct inet_connection_sock_af_ops {
	int (*queue_xmit)(struct sk_buff *skb, int ipfragok);
	void (*send_check)(struct sock *sk, int len, struct sk_buff *skb);
	int (*rebuild_header)(struct sock *sk);
	int (*conn_request)(struct sock *sk, struct sk_buff *skb);
	struct sock *(*syn_recv_sock)(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				      struct dst_entry *dst);
	int (*remember_stamp)(struct sock *sk);
	u16 net_header_len;
	u16 sockaddr_len;
	int (*setsockopt)(struct sock *sk, int level, int optname, char *optval, int optlen);
	int (*getsockopt)(struct sock *sk, int level, int optname, char *optval, int *optlen);
	int (*compat_setsockopt)(struct sock *sk, int level, int optname, char *optval, int optlen);
	int (*compat_getsockopt)(struct sock *sk, int level, int optname, char *optval, int *optlen);
	void (*addr2sockaddr)(struct sock *sk, struct sockaddr *addr);
};

// pending_timer values.
enum {
	ICSK_TIME_NONE = 0,
	ICSK_TIME_RETRANS = 1,
	ICSK_TIME_DACK = 2,
	ICSK_TIME_PROBE0 = 3,
};

// ack_sched bits.
enum {
	ICSK_ACK_SCHED = 0x1,
	ICSK_ACK_TIMER = 0x2,
	ICSK_ACK_PUSHED = 0x4,
	ICSK_ACK_PUSHED2 = 0x8,
};

#define TCP_RTO_MAX 120000U
#define TCP_RTO_MIN 200U
#define TCP_TIMEOUT_INIT 3000U
#define TCP_ATO_MIN 40U
#define TCP_DELACK_MAX 200U
#define TCP_DELACK_MIN 40U

struct inet_connection_sock : inet_sock {
	struct reqsk_queue accept_queue;
	struct inet_bind_bucket *icsk_bind_hash;
	unsigned long pending_expiry;
	struct timer_list rexmit_timer;
	struct timer_list ack_timer;
	u32 cur_rto;
	u32 synced_pmtu;
	const struct tcp_congestion_ops *cong_ops;
	const struct inet_connection_sock_af_ops *family_ops;
	unsigned int (*mss_sync_fn)(struct sock *sk, u32 pmtu);
	u8 cong_state;
	u8 rexmit_count;
	u8 pending_timer;
	u8 backoff_shift;
	u8 syn_retry_max;
	u8 probes_unanswered;
	u16 ip_opt_len;
	// The delayed-ACK state, zeroed as a whole.
	struct {
		u8 ack_sched;
		u8 quick_acks;
		u8 interactive;
		u8 ack_held;
		u32 ack_delay;
		unsigned long ack_due;
		unsigned long last_rx_time;
		u16 last_rx_seg;
		u16 rcv_mss;
	} ack;
	struct {
		int enabled;
		int search_high;
		int search_low;
		int probe_size;
	} mtu_search;
	u32 cong_priv[16];
};

static inline struct inet_connection_sock *inet_csk(struct sock *sk)
{
	return static_cast<struct inet_connection_sock *>(sk);
}
static inline const struct inet_connection_sock *inet_csk(const struct sock *sk)
{
	return static_cast<const struct inet_connection_sock *>(sk);
}
static inline void *inet_csk_ca(struct sock *sk) { return inet_csk(sk)->cong_priv; }

// A kernel socket that only sends (it is never hashed, so it never
// receives): replies that belong to no socket of their own go through it.
struct socket;
KAPI [[nodiscard]] int inet_csk_ctl_sock_create(struct socket **sockp, int family, int type, int protocol);

// Arming and stopping the retransmission, probe and delayed-ACK timers.
KAPI void inet_csk_reset_xmit_timer(struct sock *sk, int what, unsigned long when, unsigned long max_when);
KAPI void inet_csk_clear_xmit_timer(struct sock *sk, int what);
