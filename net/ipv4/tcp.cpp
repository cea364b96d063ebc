// What the TCP engine shares across its files: the tunables with their
// built-in defaults, the TCP clock, and a new connection's starting
// parameters.
#include <net/tcp.h>
#include <net/ip.h>
#include <kavix/ve.h>
#include <kavix/sched.h>
#include <kavix/string.h>
#include <kavix/spinlock.h>

int sysctl_tcp_timestamps = 1;
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_sack = 1;
int sysctl_tcp_fack = 1;
int sysctl_tcp_dsack = 1;
int sysctl_tcp_reordering = 3;
int sysctl_tcp_ecn;
int sysctl_tcp_app_win = 31;
constexpr int TCP_ADV_WIN_SCALE = 2, TCP_RMEM_MAX = 174760;
int sysctl_tcp_adv_win_scale = TCP_ADV_WIN_SCALE;
int sysctl_tcp_frto = 2;
int sysctl_tcp_frto_response;
int sysctl_tcp_abc;
int sysctl_tcp_nometrics_save;
int sysctl_tcp_moderate_rcvbuf = 1;
int sysctl_tcp_tso_win_divisor = 3;
int sysctl_tcp_mtu_probing;
int sysctl_tcp_base_mss = 512;
int sysctl_tcp_workaround_signed_windows;
int sysctl_tcp_slow_start_after_idle = 1;
int sysctl_tcp_retrans_collapse = 1;
int sysctl_tcp_stdurg;
int sysctl_tcp_max_ssthresh;
int sysctl_tcp_retries2 = 15;
int sysctl_tcp_low_latency;
int sysctl_tcp_dma_copybreak = 4096;
// Start-up sizes these from memory; these hold until it does.
int sysctl_tcp_rmem[3] = {4096, 87380, TCP_RMEM_MAX};
int sysctl_tcp_wmem[3] = {4096, 16384, 131072};
int tcp_grow_ceiling_max = (TCP_RMEM_MAX - (TCP_RMEM_MAX >> TCP_ADV_WIN_SCALE)) >> 1;

// Writers of either input are few and rare; serialised, the last one's
// sum is taken from the values both left.
static DEFINE_SPINLOCK(tcp_rmem_limits_lock);

extern "C" void tcp_rmem_limits_changed(void)
{
	SpinGuard guard(&tcp_rmem_limits_lock);
	ACCESS_ONCE(tcp_grow_ceiling_max) = tcp_win_from_space(ACCESS_ONCE(sysctl_tcp_rmem[2])) >> 1;
}

extern "C" u32 tcp_time_stamp(void) { return tcp_time_stamp_in(get_exec_env()); }

extern "C" void tcp_engine_init_sock(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	skb_queue_head_init(&tp->ooo_queue);
	skb_queue_head_init(&tp->reader_queue);
	icsk->cur_rto = TCP_TIMEOUT_INIT;
	tp->mdev_x4 = TCP_TIMEOUT_INIT;
	// Two segments as in the first RFC 2581 window; the connection's
	// initial window is set when it becomes established.
	tp->cwnd = 2;
	tp->ssthresh = 0x7fffffff;
	tp->cwnd_ceiling = ~0U;
	tp->mss_cache = 536;
	tp->reorder_degree = (u8)sysctl_tcp_reordering;
	tp->rx_opt.peer_mss = 536;
	tp->tcp_hdr_bytes = sizeof(struct tcphdr);
	icsk->cong_ops = &tcp_init_congestion_ops;
	sk->sk_state = TCP_CLOSE;
	sk->sk_send_limit = sysctl_tcp_wmem[1];
	sk->sk_recv_limit = sysctl_tcp_rmem[1];
	tp->wnd_memo.window = 0;
}

extern "C" void tcp_engine_release_sock(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;
	while ((skb = __skb_dequeue(&sk->sk_write_queue))) {
		sk->sk_wmem_queued -= (int)skb->truesize;
		kfree_skb(skb);
	}
	sk->sk_send_head = nullptr;
	tcp_clear_all_retrans_hints(tp);
	__skb_queue_purge(&sk->sk_receive_queue);
	__skb_queue_purge(&tp->ooo_queue);
	__skb_queue_purge(&tp->reader_queue);
	tp->reader_queue_mem = 0;
	skb_queue_purge(&sk->sk_async_wait_queue);
	tcp_cleanup_congestion_control(sk);
}
