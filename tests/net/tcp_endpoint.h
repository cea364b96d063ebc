// A TCP endpoint as a finished handshake leaves it, for the host harness
// and the in-image benchmark: the state machine that negotiates the
// options is not part of the engine, so its outcome is set here.
#pragma once
#include <net/tcp.h>

namespace tcptest {

struct EndpointSetup {
	u32 iss, peer_iss;
	bool timestamps, sack, wscale, ecn;
	int mtu, rcvbuf, sndbuf;
	struct dst_entry *route;
	const struct inet_connection_sock_af_ops *ops;
	void (*event)(struct sock *);
	void (*data)(struct sock *, int);
};

// Fills a zeroed tcp_sock.
inline void establish(struct tcp_sock *tp, const EndpointSetup &e)
{
	struct sock *sk = tp;
	skb_queue_head_init(&sk->sk_write_queue);
	skb_queue_head_init(&sk->sk_receive_queue);
	skb_queue_head_init(&sk->sk_error_queue);
	skb_queue_head_init(&sk->sk_async_wait_queue);
	atomic_set(&sk->sk_refcount, 1);
	sk->sk_family = 2;
	sk->sk_state_change = sk->sk_write_space = sk->sk_error_report = e.event;
	sk->sk_data_ready = e.data;
	sk->sk_route_cache = e.route;
	tcp_engine_init_sock(sk);
	sk->sk_state = TCP_ESTABLISHED;
	sk->sk_recv_limit = e.rcvbuf;
	sk->sk_send_limit = e.sndbuf;
	inet_csk(sk)->family_ops = e.ops;
	tp->send_next = tp->send_unacked = tp->write_end = tp->pushed_end = tp->small_seg_end = e.iss + 1;
	tp->rcv_nxt = tp->read_upto = tp->rcv_wnd_base = tp->wnd_update_seq = e.peer_iss + 1;
	tp->rx_opt.ts_on = e.timestamps;
	tp->rx_opt.sack_flags = e.sack ? (TCP_SACK_ON | (sysctl_tcp_fack ? TCP_FACK_ON : 0)) : 0;
	tp->rx_opt.wscale_on = e.wscale;
	tp->tcp_hdr_bytes = sizeof(struct tcphdr) + (e.timestamps ? TCPOLEN_TSTAMP_ALIGNED : 0);
	tp->advmss = tp->rx_opt.peer_mss = (u16)(e.mtu - 40);
	tp->ecn_state = e.ecn ? TCP_ECN_OK : 0;
	tcp_mtup_init(sk);
	tcp_sync_mss(sk, (u32)e.mtu);
	u8 ws = 0;
	tcp_select_initial_window(tcp_win_from_space(e.rcvbuf), tp->advmss - (e.timestamps ? 12 : 0),
				  &tp->rcv_wnd_sent, &tp->rcv_wnd_clamp, e.wscale, &ws);
	tp->rx_opt.own_wscale = ws;
	tp->rcv_wnd_ceiling = tp->rcv_wnd_sent;
	tcp_initialize_rcv_mss(sk);
	tp->cwnd = tcp_init_cwnd(tp);
	tcp_init_metrics(sk);
	tcp_init_buffer_space(sk);
}

// Each side learned the other's window and scale from its SYN.
inline void learn_peer(struct tcp_sock *tp, const struct tcp_sock *peer, bool wscale)
{
	tp->rx_opt.peer_wscale = wscale ? peer->rx_opt.own_wscale : 0;
	tp->peer_window = tp->max_peer_window = peer->rcv_wnd_sent < 65535 ? peer->rcv_wnd_sent : 65535;
	tcp_fast_path_on(tp);
}

} // namespace tcptest
