// TCP connections over IPv4: the open request, the time-wait socket, the
// port and connection tables, the state machine, the timers, the socket
// calls and closing. The engine (include/net/tcp.h) moves the data; this
// side makes, finds and ends the connections it runs on.
#pragma once

#include <net/tcp.h>
#include <kavix/tcp.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/inet_hashtables.h>
#include <kavix/timer.h>

struct poll_table_struct;
struct tcp_request_sock_af_ops;
struct file;
struct seq_file;
struct user_beancounter;

// An open request: a SYN a listener answered, waiting for the handshake ACK.
struct tcp_request_sock : request_sock {
	__be32 req_local_addr;
	__be32 req_peer_addr;
	__be16 req_peer_port;
	u8 req_peer_wscale : 4, req_own_wscale : 4;
	u8 req_flags;
	struct ipv4_options *req_opts; // the SYN's IP options as replies carry them, or none
	const struct tcp_request_sock_af_ops *md5_ops;
	u32 peer_isn;
	u32 own_isn;
};
enum : u8 {
	REQ_TS_ON = 0x01,
	REQ_SACK_ON = 0x02,
	REQ_WSCALE_ON = 0x04,
	REQ_ECN_ON = 0x08,
	REQ_ACKED = 0x10,
};
static inline struct tcp_request_sock *tcp_rsk(struct request_sock *req)
{
	return static_cast<struct tcp_request_sock *>(req);
}

// What stays of a connection in time-wait: enough to answer the peer's
// retransmitted FIN and to refuse old duplicates, on the same chains as
// full sockets (sk_state TCP_TIME_WAIT tells it apart).
struct tcp_timewait_sock : sock_common {
	__be32 tw_daddr;
	__be32 tw_rcv_saddr;
	__be16 tw_dport;
	__be16 tw_sport;
	unsigned short tw_num;
	u8 tw_substate; // TCP_FIN_WAIT2 or TCP_TIME_WAIT
	u8 tw_rcv_wscale;
	struct ve_struct *tw_owner_env;
	struct inet_bind_bucket *tw_bind_hash;
	u32 tw_rcv_next;
	u32 tw_send_next;
	u32 tw_rcv_window;
	u32 tw_ts_echo;
	unsigned long tw_ts_time;
	u8 tw_ts_on;
	u32 tw_timeout; // what it was last scheduled for
	u32 tw_length;	// what the peer's FIN reschedules it for
	unsigned long tw_ttd; // the tick it dies at
	struct hlist_node tw_death_node; // on a death row slot, under its row_lock
	struct user_beancounter *tw_ub;	 // referenced; whose tw_count it is in
	// A copy of the connection's key, signing the ACKs it still sends;
	// with it, one reference on the signing pool.
	u16 tw_md5_key_len;
	u8 tw_md5_key[TCP_MD5SIG_MAXKEYLEN];
};
static inline struct tcp_timewait_sock *tcp_twsk(struct sock_common *sk)
{
	return static_cast<struct tcp_timewait_sock *>(sk);
}

#define TCP_TIMEWAIT_LEN 60000U
#define TCP_FIN_TIMEOUT TCP_TIMEWAIT_LEN
#define TCP_PAWS_MSL 60
#define TCP_KEEPALIVE_TIME (7200U * HZ)
#define TCP_SYNQ_INTERVAL 200U
#define TCP_RESOURCE_PROBE_INTERVAL 500U

// The connection tunables (net.ipv4.tcp_*).
KAPI int sysctl_tcp_syn_retries, sysctl_tcp_synack_retries, sysctl_tcp_retries1, sysctl_tcp_orphan_retries,
	sysctl_tcp_max_orphans, sysctl_tcp_fin_timeout, sysctl_tcp_keepalive_time, sysctl_tcp_keepalive_intvl,
	sysctl_tcp_keepalive_probes, sysctl_tcp_syncookies, sysctl_tcp_tw_reuse,
	sysctl_tcp_abort_on_overflow;
KAPI int sysctl_tcp_mem[3];
KAPI atomic_t tcp_orphan_count, tcp_memory_allocated, tcp_sockets_allocated;
KAPI int tcp_memory_pressure;

KAPI struct proto tcp_prot;
KAPI const struct proto_ops inet_stream_ops;
KAPI const struct inet_connection_sock_af_ops ipv4_specific;


// The tables (tcp_ipv4.cpp).
KAPI void tcp_v4_hash(struct sock *sk);
KAPI void tcp_unhash(struct sock *sk);
KAPI int tcp_v4_get_port(struct sock *sk, unsigned short snum);
KAPI void inet_put_port(struct sock *sk);
KAPI void tcp_ehash_insert(struct sock *sk);
KAPI struct sock_common *tcp_v4_lookup_established(struct ve_struct *ve, __be32 saddr, __be16 sport, __be32 daddr,
						   __be16 dport, int dif);
KAPI void tcp_v4_kill_ve_sockets(struct ve_struct *ve);
// The peer's last time stamp kept in its record for recycling: 1 when a
// record took it (or was there), 0 without one.
KAPI int tcp_v4_remember_stamp(struct sock *sk);
KAPI int tcp_v4_tw_remember_stamp(struct tcp_timewait_sock *tw);
// Whether a connecting socket may take the time-wait socket's 4-tuple
// over (then holding it), reuse being asked for an automatic port.
KAPI int tcp_twsk_unique(struct sock *sk, struct tcp_timewait_sock *tw, int reuse);
// IPv4's connection and port tables.
KAPI struct inet_hashinfo tcp_hashinfo;

// TCP over IPv4 (tcp_ipv4.cpp).
KAPI int tcp_v4_rcv(struct sk_buff *skb);
KAPI int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb);
KAPI void tcp_v4_err(struct sk_buff *skb, u32 info);
KAPI int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
KAPI int tcp_v4_conn_request(struct sock *sk, struct sk_buff *skb);
KAPI struct sock *tcp_v4_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				       struct dst_entry *dst);
KAPI void tcp_v4_send_check(struct sock *sk, int len, struct sk_buff *skb);
KAPI void tcp_v4_send_reset(struct sock *sk, struct sk_buff *skb);
KAPI int tcp_v4_send_synack(struct sock *sk, struct request_sock *req, struct dst_entry *dst);
// The IP options of an opening segment turned around for the replies, or
// none (also when memory or the echo fails).
KAPI struct ipv4_options *tcp_v4_save_options(struct sk_buff *skb);
KAPI int tcp_v4_init_sock(struct sock *sk);
KAPI int tcp_v4_destroy_sock(struct sock *sk);
KAPI void tcp_v4_init(void);

// Segments of the handshake (tcp_open.cpp; tcp_connect is in tcp.h).
KAPI struct sk_buff *tcp_make_synack(struct sock *sk, struct dst_entry *dst, struct request_sock *req);

// Open requests, children and time-wait (tcp_minisocks.cpp).
KAPI struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				struct request_sock **prev);
KAPI struct sock *tcp_create_openreq_child(struct sock *sk, struct request_sock *req, struct sk_buff *skb);
KAPI int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb);
KAPI void tcp_time_wait(struct sock *sk, int state, int timeo);
// Verdicts of tcp_timewait_state_process. With TCP_TW_SUCCESS it has put
// the caller's reference; with the others the caller still holds it.
enum tcp_tw_status { TCP_TW_SUCCESS = 0, TCP_TW_RST = 1, TCP_TW_ACK = 2, TCP_TW_SYN = 3 };
KAPI enum tcp_tw_status tcp_timewait_state_process(struct tcp_timewait_sock *tw, struct sk_buff *skb,
						   const struct tcphdr *th);
// The last reference frees it to its protocol's cache.
KAPI void tcp_tw_put(struct tcp_timewait_sock *tw);
KAPI int tcp_tw_count(void);
// The per-beancounter time-wait limits (net.ipv4.tcp_max_tw_buckets_ub
// and tcp_max_tw_kmem_fraction, in 1/1024 of its kmemsize limit); the
// host's is in tcp_death_row.
KAPI int sysctl_tcp_max_tw_buckets_ub, sysctl_tcp_max_tw_kmem_fraction;

// The state machine (tcp_state.cpp).
KAPI int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, unsigned len);
KAPI void tcp_fin_transition(struct sock *sk);
KAPI void tcp_fin_wait2_orphan(struct sock *sk, bool has_fin);
KAPI int tcp_fin_time(const struct sock *sk);

// Timers (tcp_timer.cpp).
KAPI void tcp_init_xmit_timers(struct sock *sk);
KAPI void tcp_set_keepalive(struct sock *sk, int val);

// Socket calls and closing (tcp_socket.cpp).
KAPI void tcp_set_state(struct sock *sk, int state);
KAPI void tcp_done(struct sock *sk);
KAPI int tcp_close_state(struct sock *sk);
KAPI void tcp_close(struct sock *sk, long timeout);
KAPI void tcp_shutdown(struct sock *sk, int how);
KAPI int tcp_disconnect(struct sock *sk, int flags);
KAPI int tcp_sendmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t size);
// Queues size bytes of page from offset (sendfile and splice); with
// MSG_MORE the last segment waits for more.
KAPI ssize_t tcp_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
KAPI ssize_t do_tcp_sendpages(struct sock *sk, struct page **pages, int poffset, size_t psize, int flags);
KAPI int tcp_recvmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len, int nonblock, int flags,
		     int *addr_len);
// An in-kernel reader's pass over the received data without a user
// buffer, the caller owning the socket: the actor gets each run of bytes
// (buffer, offset, length) and answers how many it used, the read
// stopping at the first run it does not take whole, at the urgent byte,
// after a FIN or once desc->count is 0. The bytes used, or -ENOTCONN on
// a listener.
struct read_descriptor;
typedef int (*sk_read_actor_t)(struct read_descriptor *desc, struct sk_buff *skb, unsigned int offset, size_t len);
KAPI int tcp_read_sock(struct sock *sk, struct read_descriptor *desc, sk_read_actor_t recv_actor);
KAPI unsigned int tcp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
// Cuts a buffer of several segments for a device that cannot (a list, or
// none when the device segments it itself), -EINVAL for a bad one.
KAPI struct sk_buff *tcp_tso_segment(struct sk_buff *skb, int features);
// Readies a buffer for segmentation: the pseudo-header sum, a partial
// checksum; 0 or -EINVAL.
KAPI int tcp_v4_gso_send_check(struct sk_buff *skb);
KAPI int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg);
KAPI int tcp_setsockopt(struct sock *sk, int level, int optname, char *optval, int optlen);
KAPI int tcp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen);
KAPI void tcp_enter_memory_pressure(void);
KAPI bool tcp_too_many_orphans(struct sock *sk, int shift);

// The connection-socket core (inet_connection_sock.cpp).
KAPI struct sock *inet_csk_accept(struct sock *sk, int flags, int *err);
KAPI struct request_sock *inet_csk_search_req(struct sock *sk, struct request_sock ***prevp, __be16 rport,
					      __be32 raddr, __be32 laddr);
KAPI void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout);
KAPI void inet_csk_reqsk_queue_unlink(struct sock *sk, struct request_sock *req, struct request_sock **prev);
KAPI void inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req, struct request_sock **prev);
KAPI void inet_csk_reqsk_queue_add(struct sock *sk, struct request_sock *req, struct sock *child);
KAPI void inet_csk_reqsk_queue_prune(struct sock *sk, unsigned long interval, unsigned long timeout,
				     unsigned long max_rto);
KAPI [[nodiscard]] int inet_csk_listen_start(struct sock *sk, int nr_table_entries);
KAPI void inet_csk_listen_stop(struct sock *sk);
KAPI struct sock *inet_csk_clone(struct sock *sk, const struct request_sock *req, gfp_t priority);
KAPI void inet_csk_destroy_sock(struct sock *sk);
KAPI struct dst_entry *inet_csk_route_req(struct sock *sk, const struct request_sock *req);
KAPI void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr);
KAPI void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(unsigned long),
				    void (*delack_handler)(unsigned long), void (*keepalive_handler)(unsigned long));
KAPI void inet_csk_clear_xmit_timers(struct sock *sk);
KAPI void inet_csk_delete_keepalive_timer(struct sock *sk);
KAPI void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long timeout);

static inline bool inet_csk_reqsk_queue_is_full(const struct sock *sk)
{
	const struct listen_sock *lopt = inet_csk(sk)->accept_queue.syn_table;
	return lopt->pending >> lopt->limit_log;
}
static inline bool sk_acceptq_is_full(const struct sock *sk) { return sk->sk_ack_backlog > sk->sk_max_ack_backlog; }

// The consistency report of the connection code: prints and goes on.
#define CONN_ASSERT(x)                                                                                        \
	do {                                                                                                 \
		if (unlikely(!(x)))                                                                          \
			printk(KERN_ERR "KERNEL: assertion (%s) failed at %s (%d)\n", #x, __FILE__, __LINE__); \
	} while (0)

// The receive path's steps the state machine runs too (tcp_input.cpp).
KAPI void tcp_input_reset(struct sock *sk);
KAPI void tcp_input_urg(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th);
KAPI void tcp_input_data_queue(struct sock *sk, struct sk_buff *skb);
KAPI void tcp_input_data_snd_check(struct sock *sk);
KAPI void tcp_input_ack_snd_check(struct sock *sk);
KAPI void tcp_input_send_dupack(struct sock *sk, const struct sk_buff *skb);
KAPI bool tcp_input_paws_discard(struct sock *sk, const struct sk_buff *skb);
KAPI s32 tcp_input_receive_window(const struct tcp_sock *tp);
KAPI void tcp_input_replace_ts_recent(struct tcp_sock *tp, u32 seq);
KAPI void tcp_input_store_ts_recent(struct tcp_sock *tp);
// The RTT sample of the segment's echoed time stamp, when it has one.
KAPI void tcp_ack_saw_tstamp(struct sock *sk);

// SYN cookies (syncookies.cpp).
KAPI void init_syncookies(void);
KAPI u32 secure_tcp_syn_cookie(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 sseq, u32 count,
			       u32 data);
KAPI u32 check_tcp_syn_cookie(u32 cookie, __be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 sseq,
			      u32 count, u32 maxdiff);
KAPI u32 cookie_v4_init_sequence(struct sock *sk, struct sk_buff *skb, u16 *mssp);
KAPI struct sock *cookie_v4_check(struct sock *sk, struct sk_buff *skb);
