// The TCP engine's shared vocabulary: the transmission-control record, the
// control data kept in every queued buffer, sequence arithmetic, the clock,
// the tunables, the counters and the congestion-control operations. The
// engine itself is net/ipv4/tcp*.cpp; every function runs with the socket
// owned (softirq on an unowned socket, or the owner's backlog run), so the
// record carries no locks of its own.
#pragma once

#include <net/inet_connection_sock.h>
#include <net/ip.h>
#include <kavix/ve.h>
#include <kavix/beancounter.h>
#include <kavix/skbuff.h>
#include <kavix/jiffies.h>
#include <kavix/uio.h>
#include <asm/byteorder.h>

// The fixed TCP header as it is on the wire.
struct tcphdr {
	__be16 source;
	__be16 dest;
	__be32 seq;
	__be32 ack_seq;
	u8 doff_res; // data offset in the upper four bits
	u8 flags;
	__be16 window;
	__u16 check;
	__be16 urg_ptr;
};
static_assert(sizeof(struct tcphdr) == 20);

static inline struct tcphdr *tcp_hdr(const struct sk_buff *skb)
{
	return reinterpret_cast<struct tcphdr *>(skb->transport_header);
}
static inline unsigned tcp_hdr_len(const struct tcphdr *th) { return (th->doff_res >> 4) * 4u; }
// A big-endian word of the option area, at any alignment.
static inline u32 tcp_opt_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// Header flag bits (header byte 13 and tcp_seg_cb::tcp_flags).
enum : u8 {
	TCPH_FIN = 0x01,
	TCPH_SYN = 0x02,
	TCPH_RST = 0x04,
	TCPH_PSH = 0x08,
	TCPH_ACK = 0x10,
	TCPH_URG = 0x20,
	TCPH_ECE = 0x40,
	TCPH_CWR = 0x80,
};

// Option kinds and lengths.
enum {
	TCPOPT_EOL = 0,
	TCPOPT_NOP = 1,
	TCPOPT_MSS = 2,
	TCPOPT_WINDOW = 3,
	TCPOPT_SACK_PERM = 4,
	TCPOPT_SACK = 5,
	TCPOPT_TIMESTAMP = 8,
	TCPOPT_MD5SIG = 19,
	TCPOLEN_MSS = 4,
	TCPOLEN_WINDOW = 3,
	TCPOLEN_SACK_PERM = 2,
	TCPOLEN_TIMESTAMP = 10,
	TCPOLEN_MD5SIG = 18,
	TCPOLEN_SACK_BASE = 2,
	TCPOLEN_SACK_PERBLOCK = 8,
	TCPOLEN_TSTAMP_ALIGNED = 12,
	TCPOLEN_SACK_BASE_ALIGNED = 4,
};
#define TCP_MAX_WSCALE 14

// The aligned time-stamp option's first word, as host order reads it.
constexpr u32 TCPOPT_TSTAMP_LEAD =
	(u32)TCPOPT_NOP << 24 | (u32)TCPOPT_NOP << 16 | (u32)TCPOPT_TIMESTAMP << 8 | TCPOLEN_TIMESTAMP;

// The option nearly every segment of a time-stamping connection carries
// alone, written where the header is built.
static inline __be32 *tcp_put_tstamp_option(__be32 *ptr, u32 tsval, u32 tsecr)
{
	ptr[0] = htonl(TCPOPT_TSTAMP_LEAD);
	ptr[1] = htonl(tsval);
	ptr[2] = htonl(tsecr);
	return ptr + 3;
}

// Congestion-avoidance states (inet_connection_sock::cong_state).
enum tcp_ca_state : u8 {
	TCP_CA_Open = 0,
	TCP_CA_Disorder = 1,
	TCP_CA_CWR = 2,
	TCP_CA_Recovery = 3,
	TCP_CA_Loss = 4,
};

// Scoreboard bits of tcp_seg_cb::sack_state.
enum : u8 {
	SEG_SACKED = 0x01,
	SEG_RETRANS_OUT = 0x02,
	SEG_LOST = 0x04,
	SEG_TAG_MASK = 0x07,
	SEG_URG_AT_TAIL = 0x20,
	SEG_EVER_RETRANS = 0x80,
	SEG_RETRANS_MASK = 0x82,
};

// The control data of every buffer TCP queues or receives.
struct tcp_seg_cb {
	u8 ip_cb[24];
	u32 seg_start;
	u32 seg_end; // seg_start + data, +1 for SYN, +1 for FIN
	u32 sent_at; // TCP clock of the last transmission; 0 = never sent
	u8 tcp_flags; // received segments: the IP TOS byte
	u8 sack_state; // received segments: offset of the SACK option
	u16 urg_offset;
	u32 ack_value; // received: the ACK number; retransmitted: send_next then
	s32 dma_cookie; // received: the last DMA copy of its data to a reader
};
static_assert(sizeof(struct tcp_seg_cb) <= sizeof(((struct sk_buff *)nullptr)->control_block));

static inline struct tcp_seg_cb *TCP_SKB_CB(const struct sk_buff *skb)
{
	return reinterpret_cast<struct tcp_seg_cb *>(const_cast<char *>(skb->control_block));
}
static inline unsigned tcp_skb_pcount(const struct sk_buff *skb) { return skb_shinfo(skb)->gso_segs; }

struct sack_range {
	u32 block_start;
	u32 end_seq;
};

// Sequence arithmetic modulo 2^32.
static inline bool before(u32 a, u32 b) { return (s32)(a - b) < 0; }
static inline bool after(u32 a, u32 b) { return before(b, a); }
static inline bool between(u32 seq, u32 low, u32 high) { return high - low >= seq - low; }

// nagle_flags.
enum : u8 {
	TCP_NAGLE_OFF = 0x01,
	TCP_NAGLE_CORK = 0x02,
	TCP_NAGLE_PUSH = 0x04,
};

// sack_flags.
enum : u8 {
	TCP_SACK_ON = 0x1,
	TCP_FACK_ON = 0x2,
	TCP_DSACK_SEEN = 0x4,
};

// ecn_state.
enum : u8 {
	TCP_ECN_OK = 0x1,
	TCP_ECN_QUEUE_CWR = 0x2,
	TCP_ECN_DEMAND_CWR = 0x4,
};

struct tcp_sock_af_ops;
struct tcp_md5sig_info;

struct tcp_sock : inet_connection_sock {
	u16 tcp_hdr_bytes;
	u16 send_goal;
	__be32 predict_word;
	u32 rcv_nxt;
	u32 read_upto;
	u32 rcv_wnd_base;
	u32 send_next;
	u32 send_unacked;
	u32 small_seg_end;
	u32 ack_rx_time;
	u32 data_tx_time;
	u32 wnd_update_seq;
	u32 peer_window;
	u32 max_peer_window;
	u32 mss_cache;
	u32 rcv_wnd_clamp;
	u32 rcv_wnd_ceiling;
	u32 frto_high_seq;
	u8 reorder_degree;
	u8 frto_phase;
	u8 nagle_flags;
	u8 ka_probes;
	u32 srtt_x8;
	u32 mdev_x4;
	u32 mdev_peak;
	u32 rto_var;
	u32 rtt_epoch_seq;
	u32 packets_out;
	u32 retrans_out;
	// The received-option state (also the layout of request and time-wait
	// records).
	struct {
		unsigned long peer_ts_time;
		u32 ts_to_echo;
		u32 seg_tsval;
		u32 seg_tsecr;
		// sack_flags lowest in its byte: the SACK test is one bit test.
		u16 saw_ts : 1, ts_on : 1, dsack_pending : 1, wscale_on : 1, peer_wscale : 4, sack_flags : 4,
			own_wscale : 4;
		u8 sack_blocks_out;
		u8 sack_blocks;
		u16 user_mss;
		u16 peer_mss;
	} rx_opt;
	u32 ssthresh;
	u32 cwnd;
	u32 cwnd_frac;
	u32 cwnd_ceiling;
	u32 cwnd_app_used;
	u32 cwnd_time;
	struct sk_buff_head ooo_queue;
	u32 rcv_wnd_sent;
	u32 write_end;
	u32 pushed_end;
	struct sack_range dsack_block;
	struct sack_range sack_tab[4];
	struct sack_range last_sack_wire[4]; // the last ACK's, as on the wire; zero beyond them
	u32 highest_sacked_seq;
	// Where the walks of the write queue stopped, so that the next ACK
	// continues rather than restarts; a count is the segments before its
	// buffer (for the retransmit hint: the lost segments before it).
	// board_hint may also stand at the end of the queue.
	struct sk_buff *lost_hint;
	struct sk_buff *board_hint;
	struct sk_buff *rexmit_hint;
	struct sk_buff *fwd_hint;
	struct sk_buff *sack_fast_hint;
	u32 sack_fast_count;
	u32 lost_hint_count;
	u32 rexmit_hint_count;
	u32 retrans_low_mark;
	u16 advmss;
	u32 undo_ssthresh; // a full word: thresholds exceed 16 bits before the first loss
	u32 lost_out;
	u32 sacked_out;
	u32 fack_out;
	u32 recovery_point;
	u32 first_rexmit_time;
	u32 undo_seq;
	int undo_count;
	u32 peer_urg_seq;
	u16 urg_byte_state;
	u8 urg_sending;
	u8 ecn_state;
	u32 urg_send_ptr;
	u32 rexmit_total;
	u32 abc_bytes;
	u32 ka_idle;
	u32 ka_interval;
	int fin_wait2_time;
	unsigned long synq_overflow_time;
	u32 defer_start;
	u32 rx_rtt_x8;
	u32 rx_rtt_seq;
	u32 rx_rtt_time;
	u32 rx_space;
	u32 rx_space_seq;
	u32 rx_space_time;
	u32 mtu_probe_start;
	u32 mtu_probe_end;
	// Signatures: the address family's operations and the socket's keys
	// (include/net/tcp_md5.h); no list, no signing.
	const struct tcp_sock_af_ops *md5_ops;
	struct tcp_md5sig_info *md5sig_info;
	// A FIN is owed: no buffer could be had when the user closed; the next
	// transmit run queues it.
	u8 fin_owed;
	// The ACK about to go was decided on this window, just computed: its
	// header takes it rather than working it out again. Nothing between
	// the decision and the header moves the receive buffer.
	u8 wnd_chosen;
	u32 wnd_chosen_value;
	// A reader waiting in receive: segments the softirq left for it, and
	// where in-order data may be copied straight to.
	struct sk_buff_head reader_queue;
	struct task_struct *reader_task;
	struct iovec *reader_iov;
	int reader_queue_mem;
	int reader_want;
	// A reader's copies by a DMA engine, for one receive call: the
	// channel in use, its pinned pages, the last copy's cookie, and a
	// wake-up already sent (no more early copies until it has run).
	struct dma_chan *dma_channel;
	struct dma_pinned_list *dma_pinned;
	s32 dma_last_cookie;
	bool dma_wake;
	// The last scaled window a push worked out with the whole buffer
	// space at least half free, and what it was worked out from: while
	// none of that has moved and nothing was received or offered since,
	// the next push offers the same (tcp_output.cpp). window 0: none.
	struct {
		u32 recv_limit, rmem, clamp, ceiling, sent;
		int adv_win_scale;
		u8 wscale;
		__be16 window;
	} wnd_memo;
};

static inline struct tcp_sock *tcp_sk(struct sock *sk) { return static_cast<struct tcp_sock *>(sk); }
static inline const struct tcp_sock *tcp_sk(const struct sock *sk) { return static_cast<const struct tcp_sock *>(sk); }

// The two values of the aligned time-stamp option at p, whose lead-in
// word the caller has checked: what the option parse records for it.
static __always_inline void tcp_take_aligned_ts(struct tcp_sock *tp, const u8 *p)
{
	tp->rx_opt.saw_ts = 1;
	tp->rx_opt.seg_tsval = tcp_opt_be32(p + 4);
	tp->rx_opt.seg_tsecr = tcp_opt_be32(p + 8);
}

// The SACK option for sack_blocks_out blocks, the pending D-SACK block
// first, which it then takes away; inline in the ACK sender, whose ACKs
// carry it through every recovery.
static __always_inline __be32 *tcp_put_sack_option(__be32 *ptr, struct tcp_sock *tp)
{
	auto &opt = tp->rx_opt;
	int n = opt.sack_blocks_out, d = opt.dsack_pending;
	*ptr++ = htonl((u32)TCPOPT_NOP << 24 | (u32)TCPOPT_NOP << 16 | (u32)TCPOPT_SACK << 8 |
		       (u32)(TCPOLEN_SACK_BASE + n * TCPOLEN_SACK_PERBLOCK));
	for (int i = 0; i < n; i++) {
		const struct sack_range &sp = d && i == 0 ? tp->dsack_block : tp->sack_tab[i - d];
		*ptr++ = htonl(sp.block_start);
		*ptr++ = htonl(sp.end_seq);
	}
	if (d) {
		opt.dsack_pending = 0;
		opt.sack_blocks_out--;
	}
	return ptr;
}

// Derived counts.
static inline u32 tcp_left_out(const struct tcp_sock *tp) { return tp->sacked_out + tp->lost_out; }

// A sent buffer now counts rise more segments (or fewer, rise < 0): the
// counts its marks feed follow.
static inline void tcp_adjust_pcount(struct tcp_sock *tp, u8 sack_state, int rise)
{
	tp->packets_out = (u32)((int)tp->packets_out + rise);
	if (sack_state & SEG_SACKED)
		tp->sacked_out = (u32)((int)tp->sacked_out + rise);
	if (sack_state & SEG_RETRANS_OUT)
		tp->retrans_out = (u32)((int)tp->retrans_out + rise);
	if (sack_state & SEG_LOST)
		tp->lost_out = (u32)((int)tp->lost_out + rise);
}
static inline u32 tcp_packets_in_flight(const struct tcp_sock *tp)
{
	return tp->packets_out - tcp_left_out(tp) + tp->retrans_out;
}
static inline bool tcp_is_sack(const struct tcp_sock *tp) { return tp->rx_opt.sack_flags & TCP_SACK_ON; }
static inline bool tcp_is_fack(const struct tcp_sock *tp) { return tp->rx_opt.sack_flags & TCP_FACK_ON; }
static inline void tcp_disable_fack(struct tcp_sock *tp) { tp->rx_opt.sack_flags &= (u8)~TCP_FACK_ON; }
static inline void tcp_dsack_seen(struct tcp_sock *tp) { tp->rx_opt.sack_flags |= TCP_DSACK_SEEN; }
static inline bool tcp_is_reno(const struct tcp_sock *tp) { return !tcp_is_sack(tp); }

// Arms header prediction for segments that carry ACK, the usual header
// length and the peer's current window.
static inline void tcp_fast_path_on(struct tcp_sock *tp)
{
	tp->predict_word = htonl(((u32)tp->tcp_hdr_bytes << 26) | 0x100000 | (tp->peer_window >> tp->rx_opt.peer_wscale));
}

// The write queue: sent buffers, then unsent ones from the send head.
static inline struct sk_buff *tcp_write_queue_head(struct sock *sk) { return skb_peek(&sk->sk_write_queue); }
static inline struct sk_buff *tcp_write_queue_tail(struct sock *sk) { return skb_peek_tail(&sk->sk_write_queue); }
static inline struct sk_buff *tcp_send_head(struct sock *sk) { return sk->sk_send_head; }
// A push that could send nothing yet: data queued at head, no FIN owed nor
// at the head (a FIN may go into a full window), and a congestion window
// full of data in flight. A push with nothing in flight may still arm the
// zero-window probe, so it is never one of these.
static inline bool tcp_push_cwnd_bound(const struct tcp_sock *tp, const struct sk_buff *head)
{
	return head && !tp->fin_owed && !(TCP_SKB_CB(head)->tcp_flags & TCPH_FIN) && tp->packets_out &&
	       tcp_packets_in_flight(tp) >= tp->cwnd;
}
static inline bool tcp_skb_is_last(struct sock *sk, const struct sk_buff *skb)
{
	return skb->next == reinterpret_cast<struct sk_buff *>(&sk->sk_write_queue);
}
static inline struct sk_buff *tcp_write_queue_next(struct sock *sk, struct sk_buff *skb)
{
	return tcp_skb_is_last(sk, skb) ? nullptr : skb->next;
}

// A change to the write queue moves the segments the hints count, or
// frees a buffer one points at.
static inline void tcp_clear_retrans_hints_partial(struct tcp_sock *tp)
{
	tp->lost_hint = nullptr;
	tp->board_hint = nullptr;
	tp->rexmit_hint = nullptr;
	tp->fwd_hint = nullptr;
}
static inline void tcp_clear_all_retrans_hints(struct tcp_sock *tp)
{
	tcp_clear_retrans_hints_partial(tp);
	tp->sack_fast_hint = nullptr;
}

// A received segment's checksum, verified now unless that was done: true
// when it is bad. The receive path verifies short segments on arrival
// and leaves longer ones for the copy to a reader that checks as it goes.
static inline bool tcp_checksum_complete(struct sk_buff *skb)
{
	return !skb_csum_unnecessary(skb) && __skb_checksum_complete(skb);
}

// The TCP clock: the tick count plus the environment's time-stamp offset.
KAPI u32 tcp_time_stamp(void);
// The same for an environment the caller already holds: a path that also
// counts reads the environment once for both.
static inline u32 tcp_time_stamp_in(const struct ve_struct *env) { return (u32)jiffies + env->tcp_ts_offset; }

// The tunables (net.ipv4.tcp_*).
KAPI int sysctl_tcp_timestamps, sysctl_tcp_window_scaling, sysctl_tcp_sack, sysctl_tcp_fack, sysctl_tcp_dsack,
	sysctl_tcp_reordering, sysctl_tcp_ecn, sysctl_tcp_app_win, sysctl_tcp_adv_win_scale, sysctl_tcp_frto,
	sysctl_tcp_frto_response, sysctl_tcp_abc, sysctl_tcp_nometrics_save, sysctl_tcp_moderate_rcvbuf,
	sysctl_tcp_tso_win_divisor, sysctl_tcp_mtu_probing, sysctl_tcp_base_mss,
	sysctl_tcp_workaround_signed_windows, sysctl_tcp_slow_start_after_idle, sysctl_tcp_retrans_collapse,
	sysctl_tcp_stdurg, sysctl_tcp_max_ssthresh, sysctl_tcp_retries2, sysctl_tcp_low_latency,
	sysctl_tcp_dma_copybreak;
KAPI int sysctl_tcp_rmem[3], sysctl_tcp_wmem[3];
// Half the window the largest receive buffer is worth: a window ceiling
// above it grows only on a segment whose true size is worth its length.
// Whatever writes tcp_rmem or tcp_adv_win_scale calls
// tcp_rmem_limits_changed after.
KAPI int tcp_grow_ceiling_max;
KAPI void tcp_rmem_limits_changed(void);

// TCP as a whole is short of memory (the protocol's pressure flag).
static inline bool tcp_under_memory_pressure(const struct sock *sk)
{
	return sk->sk_prot && sk->sk_prot->memory_pressure && *sk->sk_prot->memory_pressure;
}

// The receive-memory state of the socket's beancounter; a socket nobody
// accounts for is always free to expand.
static inline int tcp_ub_rmem_state(struct sock *sk)
{
	return sk->sk_ub_charge.bc ? ub_tcp_rmem_state(sk) : UB_RMEM_EXPAND;
}
static inline bool tcp_ub_rmem_allows_expand(struct sock *sk)
{
	return !sk->sk_ub_charge.bc || ub_tcp_rmem_allows_expand(sk);
}

// Counting in the statistics of the environment current at the event:
// the extended counters and the TCP group.
// tcp_count_in is for a path that already holds the environment.
static inline void tcp_count_in(struct ve_struct *env, enum linux_mib c, long n = 1)
{
	snmp_add(&env->ve_netns->ipv4->mib_ext, c, n);
}
static inline void tcp_count_in(struct ve_struct *env, enum tcp_mib c, long n = 1)
{
	snmp_add(&env->ve_netns->ipv4->mib_tcp, c, n);
}
static inline void tcp_count(enum linux_mib c, long n = 1) { tcp_count_in(get_exec_env(), c, n); }
static inline void tcp_count(enum tcp_mib c, long n = 1) { tcp_count_in(get_exec_env(), c, n); }

// Congestion control.
enum tcp_ca_event {
	CA_EVENT_TX_START = 0,
	CA_EVENT_CWND_RESTART = 1,
	CA_EVENT_COMPLETE_CWR = 2,
	CA_EVENT_FRTO = 3,
	CA_EVENT_LOSS = 4,
	CA_EVENT_FAST_ACK = 5,
	CA_EVENT_SLOW_ACK = 6,
};
#define TCP_CONG_NON_RESTRICTED 0x1
#define TCP_CONG_RTT_STAMP 0x2
#define TCP_CA_NAME_MAX 16

struct tcp_congestion_ops {
	struct list_head list;
	u32 flags;
	void (*init)(struct sock *sk);
	void (*release)(struct sock *sk);
	u32 (*ssthresh)(struct sock *sk);
	u32 (*min_cwnd)(const struct sock *sk);
	void (*cong_avoid)(struct sock *sk, u32 ack, u32 in_flight, int good);
	void (*set_state)(struct sock *sk, u8 new_state);
	void (*cwnd_event)(struct sock *sk, enum tcp_ca_event ev);
	u32 (*undo_cwnd)(struct sock *sk);
	void (*pkts_acked)(struct sock *sk, u32 num_acked, s32 rtt_us);
	void (*get_info)(struct sock *sk, u32 ext, struct sk_buff *skb);
	char name[TCP_CA_NAME_MAX];
	struct module *owner;
};

KAPI struct tcp_congestion_ops tcp_reno;
KAPI struct tcp_congestion_ops tcp_init_congestion_ops;
KAPI [[nodiscard]] int tcp_register_congestion_control(struct tcp_congestion_ops *ca);
KAPI void tcp_unregister_congestion_control(struct tcp_congestion_ops *ca);
KAPI struct tcp_congestion_ops *tcp_ca_find(const char *name);
KAPI void tcp_init_congestion_control(struct sock *sk);
KAPI void tcp_cleanup_congestion_control(struct sock *sk);
KAPI [[nodiscard]] int tcp_set_congestion_control(struct sock *sk, const char *name);
KAPI [[nodiscard]] int tcp_set_default_congestion_control(const char *name);
KAPI void tcp_get_default_congestion_control(char *name);
KAPI void tcp_get_available_congestion_control(char *buf, size_t len);
KAPI void tcp_get_allowed_congestion_control(char *buf, size_t len);
KAPI [[nodiscard]] int tcp_set_allowed_congestion_control(char *val);
KAPI void tcp_congestion_init(void);
KAPI void tcp_slow_start(struct tcp_sock *tp);
KAPI bool tcp_is_cwnd_limited(const struct sock *sk, u32 in_flight);
KAPI void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 in_flight, int good);
KAPI u32 tcp_reno_ssthresh(struct sock *sk);
KAPI u32 tcp_reno_min_cwnd(const struct sock *sk);
KAPI u32 cubic_root(u64 a);
KAPI int cubictcp_register(void);
KAPI void cubictcp_unregister(void);

static inline void tcp_ca_event(struct sock *sk, enum tcp_ca_event ev)
{
	const struct tcp_congestion_ops *ca = inet_csk(sk)->cong_ops;
	if (ca->cwnd_event)
		ca->cwnd_event(sk, ev);
}
static inline void tcp_set_ca_state(struct sock *sk, u8 state)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->cong_ops->set_state)
		icsk->cong_ops->set_state(sk, state);
	icsk->cong_state = state;
}
// The threshold recovery saves for undo.
static inline u32 tcp_current_ssthresh(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	if ((1 << inet_csk(sk)->cong_state) & ((1 << TCP_CA_CWR) | (1 << TCP_CA_Recovery)))
		return tp->ssthresh;
	u32 q = (tp->cwnd >> 1) + (tp->cwnd >> 2);
	return tp->ssthresh > q ? tp->ssthresh : q;
}

// ACK processing flags.
enum : u32 {
	ACK_HAS_DATA = 0x0001,
	ACK_WIN_UPDATE = 0x0002,
	ACK_DATA_ACKED = 0x0004,
	ACK_RETRANS_DATA_ACKED = 0x0008,
	ACK_SYN_ACKED = 0x0010,
	ACK_DATA_SACKED = 0x0020,
	ACK_ECE = 0x0040,
	ACK_DATA_LOST = 0x0080,
	ACK_SLOWPATH = 0x0100,
	ACK_ONLY_ORIG_SACKED = 0x0200,
	ACK_UNA_ADVANCED = 0x0400,
	ACK_DSACKING = 0x0800,
	ACK_NONHEAD_RETRANS_ACKED = 0x1000,
	ACK_ACKED = ACK_DATA_ACKED | ACK_SYN_ACKED,
	ACK_NOT_DUP = ACK_HAS_DATA | ACK_WIN_UPDATE | ACK_ACKED,
	ACK_CA_ALERT = ACK_DATA_SACKED | ACK_ECE,
	ACK_FORWARD_PROGRESS = ACK_ACKED | ACK_DATA_SACKED,
	ACK_ANY_PROGRESS = ACK_FORWARD_PROGRESS | ACK_UNA_ADVANCED,
};

// Options (tcp_options.cpp).
KAPI void tcp_parse_options(struct sk_buff *skb, struct tcp_sock *tp, int established);
KAPI int tcp_fast_parse_options(struct sk_buff *skb, const struct tcphdr *th, struct tcp_sock *tp);
// tcp_fast_parse_options's body, in line where an established segment
// that missed the prediction is taken (every duplicate ACK of a recovery
// comes there). The aligned time stamp alone, or followed by the aligned
// SACK option that fills the rest, is what the full walk would find,
// without it. 0 when the header has no options.
static __always_inline int tcp_parse_established_options(struct sk_buff *skb, const struct tcphdr *th,
							 struct tcp_sock *tp)
{
	unsigned hlen = tcp_hdr_len(th);
	auto &opt = tp->rx_opt;
	if (hlen == sizeof(*th)) {
		opt.saw_ts = 0;
		return 0;
	}
	const u8 *p = reinterpret_cast<const u8 *>(th + 1);
	if (opt.ts_on && hlen >= sizeof(*th) + TCPOLEN_TSTAMP_ALIGNED && tcp_opt_be32(p) == TCPOPT_TSTAMP_LEAD) {
		unsigned rest = hlen - sizeof(*th) - TCPOLEN_TSTAMP_ALIGNED;
		const u8 *q = p + TCPOLEN_TSTAMP_ALIGNED;
		unsigned size = rest ? q[3] : 0;
		if (!rest || (q[0] == TCPOPT_NOP && q[1] == TCPOPT_NOP && q[2] == TCPOPT_SACK && size == rest - 2 &&
			      size >= TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK &&
			      !((size - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK) && (opt.sack_flags & TCP_SACK_ON))) {
			tcp_take_aligned_ts(tp, p);
			if (rest)
				TCP_SKB_CB(skb)->sack_state = (u8)(q + 2 - reinterpret_cast<const u8 *>(th));
			return 1;
		}
	}
	tcp_parse_options(skb, tp, 1);
	return 1;
}
KAPI __be32 *tcp_syn_build_options(__be32 *ptr, int mss, int ts, int sack, int offer_wscale, int wscale, u32 tstamp,
				   u32 ts_recent, __u8 **md5_hash);
KAPI __be32 *tcp_build_and_update_options(__be32 *ptr, struct tcp_sock *tp, u32 tstamp, __u8 **md5_hash);

// Segment size (tcp_output.cpp).
KAPI int tcp_mtu_to_mss(struct sock *sk, int pmtu);
KAPI int tcp_mss_to_mtu(struct sock *sk, int mss);
KAPI void tcp_mtup_init(struct sock *sk);
KAPI unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu);
KAPI unsigned int tcp_current_mss(struct sock *sk, int large);
KAPI void tcp_mtup_probe_success(struct sock *sk);
KAPI void tcp_mtup_probe_failed(struct sock *sk);

// Receive window and ACK scheduling.
KAPI void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
				    u8 *rcv_wscale);
KAPI u16 tcp_select_window(struct sock *sk);
KAPI u32 __tcp_select_window(struct sock *sk);
// The window a buffer of space bytes is worth, less what the buffers'
// own records take; inline, as every segment received and sent asks.
static inline int tcp_win_from_space(int space)
{
	return sysctl_tcp_adv_win_scale <= 0 ? space >> (-sysctl_tcp_adv_win_scale)
					     : space - (space >> sysctl_tcp_adv_win_scale);
}
// The window the free receive buffer and the whole of it are worth.
static inline int tcp_space(const struct sock *sk)
{
	return tcp_win_from_space(sk->sk_recv_limit - atomic_read(&sk->sk_rmem_alloc));
}
static inline int tcp_full_space(const struct sock *sk) { return tcp_win_from_space(sk->sk_recv_limit); }
// The window the free receive space is worth now, as an offer: inline,
// as every segment sent and every ACK decision asks. A new input to the
// scaled offer with the space half free goes into tcp_sock::wnd_memo too.
static __always_inline u32 tcp_window_offer(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int mss = icsk->ack.rcv_mss;
	int free_space = tcp_space(sk);
	int full_space = tcp_full_space(sk);
	if ((int)tp->rcv_wnd_clamp < full_space)
		full_space = (int)tp->rcv_wnd_clamp;
	if (mss > full_space)
		mss = full_space;
	if (free_space < full_space >> 1) { // full_space is never negative
		icsk->ack.quick_acks = 0;
		if (tcp_under_memory_pressure(sk) || tcp_ub_rmem_state(sk) == UB_RMEM_SHRINK)
			tp->rcv_wnd_ceiling = tp->rcv_wnd_ceiling < 4u * tp->advmss ? tp->rcv_wnd_ceiling : 4u * tp->advmss;
		if (free_space < mss)
			return 0;
	}
	if (free_space > (int)tp->rcv_wnd_ceiling)
		free_space = (int)tp->rcv_wnd_ceiling;
	u32 window;
	if (tp->rx_opt.own_wscale) {
		u32 unit = 1U << tp->rx_opt.own_wscale;
		window = ((u32)free_space + unit - 1) & ~(unit - 1);
	} else {
		window = tp->rcv_wnd_sent;
		if (window <= (u32)(free_space - mss) || window > (u32)free_space)
			window = (u32)((free_space / mss) * mss);
		else if (mss == full_space && (u32)free_space > window + (u32)(full_space >> 1))
			window = (u32)free_space;
	}
	return window;
}

KAPI void tcp_initialize_rcv_mss(struct sock *sk);
KAPI void tcp_enter_quickack_mode(struct sock *sk);
KAPI void tcp_send_delayed_ack(struct sock *sk);

// Transmit and control segments.
KAPI int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp);
KAPI int tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle);
KAPI void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle);
// What the window now allows, at the current segment size and Nagle mode.
KAPI void tcp_push_sendable(struct sock *sk);
KAPI bool tcp_may_send_now(struct sock *sk);
// The send head alone, at least mss long, as the send calls fill it.
KAPI void tcp_push_one(struct sock *sk, unsigned int mss_now);
KAPI void tcp_queue_skb(struct sock *sk, struct sk_buff *skb);
KAPI [[nodiscard]] int tcp_fragment(struct sock *sk, struct sk_buff *skb, u32 len, unsigned int mss_now);
KAPI [[nodiscard]] int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len);
KAPI void tcp_set_skb_tso_segs(struct sock *sk, struct sk_buff *skb, unsigned int mss_now);
// Cuts an unsent buffer at len for the write loop.
KAPI [[nodiscard]] int tso_fragment(struct sock *sk, struct sk_buff *skb, u32 len, unsigned int mss_now);
// 1 when a send head of several segments should wait for more window.
KAPI int tcp_tso_should_defer(struct sock *sk, struct sk_buff *skb);
KAPI u32 tcp_init_cwnd(struct tcp_sock *tp);
KAPI int tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb);
// After the path MTU fell or a probe was lost: what no longer fits goes
// again, cut to the new size.
KAPI void tcp_simple_retransmit(struct sock *sk);
KAPI void tcp_xmit_retransmit_queue(struct sock *sk);
KAPI void tcp_send_ack(struct sock *sk);
// The same for a connection known established, with the environment the
// caller read and the window it worked out (negative: none, to work out
// in the sender): in line at link time in the predicted receive path,
// which sends one for every second segment.
KAPI void tcp_send_ack_established(struct sock *sk, struct ve_struct *env, s64 window);
// Active open: the SYN (offering ECN when tcp_ecn is on) with its
// retransmission timer; the socket's write_end is the initial sequence.
KAPI int tcp_connect(struct sock *sk);
// Simultaneous open: our SYN again, now with ACK.
KAPI int tcp_send_synack(struct sock *sk);
KAPI void tcp_send_fin(struct sock *sk);
KAPI void tcp_send_active_reset(struct sock *sk, gfp_t priority);
KAPI u32 tcp_acceptable_seq(struct sock *sk);
KAPI int tcp_write_wakeup(struct sock *sk);
KAPI void tcp_send_probe0(struct sock *sk);

// ACK processing, scoreboard and recovery (tcp_input.cpp).
KAPI int tcp_ack(struct sock *sk, struct sk_buff *skb, int flag);
KAPI void tcp_rtt_estimator(struct sock *sk, u32 mrtt);
KAPI void tcp_enter_cwr(struct sock *sk, int set_ssthresh);
KAPI void tcp_enter_loss(struct sock *sk, int how);
KAPI bool tcp_use_frto(struct sock *sk);
KAPI void tcp_enter_frto(struct sock *sk);
KAPI void tcp_clear_retrans(struct tcp_sock *tp);
KAPI void tcp_update_metrics(struct sock *sk);
KAPI void tcp_init_metrics(struct sock *sk);
KAPI void tcp_init_buffer_space(struct sock *sk);
KAPI void tcp_rcv_space_adjust(struct sock *sk);
KAPI int tcp_rcv_established(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, unsigned len);
// The prequeue: a segment for an unowned socket whose reader waits in
// receive is left for the reader to process (true: taken); the reader
// runs what was left through the socket's backlog handler.
KAPI bool tcp_prequeue(struct sock *sk, struct sk_buff *skb);
KAPI void tcp_prequeue_process(struct sock *sk);
// An ACK when the reader freed enough window to be worth telling.
KAPI void tcp_cleanup_rbuf(struct sock *sk, int copied);

// A reader's copies by a DMA engine (net/ipv4/tcp_dma.cpp). The early
// copy takes in-order data for a reader with pinned pages straight from
// the receive path (true: the buffer is the copy's, for the asynchronous
// wait queue). A receive call pins the reader's pages when a channel can
// serve it, copies through the channel where it can, and at its end waits
// for the copies and lets go of channel and pages.
KAPI bool tcp_dma_try_early_copy(struct sock *sk, struct sk_buff *skb, int hlen);
KAPI void tcp_dma_recv_begin(struct sock *sk, struct iovec *iov, size_t len, int target, int flags);
KAPI [[nodiscard]] int tcp_dma_recv_copy(struct sock *sk, struct sk_buff *skb, int offset, size_t len,
					 bool *copied_early);
KAPI void tcp_dma_recv_end(struct sock *sk);

// The engine's share of socket set-up: the defaults a new connection
// starts from, and the switch to the established state's parameters.
KAPI void tcp_engine_init_sock(struct sock *sk);
KAPI void tcp_engine_release_sock(struct sock *sk);
