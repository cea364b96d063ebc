// The three timers of a TCP socket: retransmission and window probes,
// the delayed ACK, and keep-alive (which also runs a listener's SYN-ACK
// retransmissions and an orphan's FIN-WAIT-2 time). Each runs as the
// socket's own environment, and waits while a process owns the socket.
#include <net/tcp_conn.h>
#include <kavix/jiffies.h>
#include <kavix/sched.h>
#include <kavix/printk.h>

// Turns the expiry of a socket timer into a retransmission, a probe, an ACK or the end of the
// connection, within the limits set by the tunables here. Retransmission and window probes share
// one timer, and pending_timer says which of them is due. A deadline may move without the timer
// being touched, so the write and ACK handlers compare it with jiffies and arm again if they fired
// early. Helpers that return true have already closed the socket, and their callers must leave
// without arming anything. Each handler ends by dropping a reference to the socket.
int sysctl_tcp_syn_retries = 5;
int sysctl_tcp_synack_retries = 5;
int sysctl_tcp_retries1 = 3;
// Zero leaves the choice to tcp_orphan_retries: 8 while the connection seems alive, none
// otherwise.
int sysctl_tcp_orphan_retries;
int sysctl_tcp_max_orphans = 8192;
int sysctl_tcp_fin_timeout = TCP_FIN_TIMEOUT;
int sysctl_tcp_keepalive_time = TCP_KEEPALIVE_TIME;
int sysctl_tcp_keepalive_intvl = 75 * HZ;
// With 75 seconds between them, nine unanswered probes end a connection 675 seconds after the
// first one.
int sysctl_tcp_keepalive_probes = 9;
int sysctl_tcp_syncookies;
int sysctl_tcp_tw_reuse;
int sysctl_tcp_abort_on_overflow;

static void tcp_write_err(struct sock *sk)
{
	// An error noted earlier, such as an unreachable host, tells the owner more than a plain
	// timeout. It is set before the report so that whoever is woken can read it.
	sk->sk_err = sk->sk_err_soft ? sk->sk_err_soft : ETIMEDOUT;
	sk->sk_error_report(sk);
	tcp_done(sk);
	tcp_count(TCPAbortOnTimeout);
}

static int tcp_orphan_retries(struct sock *sk, bool alive)
{
	int retries = sysctl_tcp_orphan_retries;
	if (sk->sk_err_soft && !alive)
		retries = 0;
	if (retries == 0 && alive)
		retries = 8;
	return retries;
}

// Kills an orphan when there are too many of them or memory is short.
static bool tcp_out_of_resources(struct sock *sk, bool do_reset)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int shift = 0;
	// Each ground for suspicion doubles the weight of the orphan count: 3000 orphans with a shift
	// of 2 weigh as 12000, above the default limit of 8192.
	if ((s32)(tcp_time_stamp() - tp->data_tx_time) > 2 * (s32)TCP_RTO_MAX || !do_reset)
		shift++;
	if (sk->sk_err_soft)
		shift++;
	if (!tcp_too_many_orphans(sk, shift))
		return false;
	if (printk_ratelimit())
		printk(KERN_INFO "Orphaned socket dropped (%d,%d in CT%d)\n", atomic_read(&tcp_orphan_count),
		       atomic_read(&tcp_orphan_count) << shift, 0);
	// A peer that was sent data lately, or that holds its window shut with nothing in flight, is
	// told by a reset even if the caller did not ask for one.
	if ((s32)(tcp_time_stamp() - tp->data_tx_time) <= (s32)TCP_TIMEWAIT_LEN ||
	    (!tp->peer_window && !tp->packets_out))
		do_reset = true;
	if (do_reset)
		tcp_send_active_reset(sk, GFP_ATOMIC);
	tcp_done(sk);
	tcp_count(TCPAbortOnMemory);
	return true;
}

// Retransmissions that keep going unanswered may be a path eating large
// packets without telling: search for the MTU, or search lower.
static void tcp_mtu_probing(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (!sysctl_tcp_mtu_probing)
		return;
	// The first call only switches the search on; later calls halve its lower bound.
	if (!icsk->mtu_search.enabled) {
		icsk->mtu_search.enabled = 1;
	} else {
		// A lower bound worth an MSS of 1000 becomes 500, then is held to the base MSS. The floor
		// is applied last and so wins: 68 less 32 bytes of TCP header leaves 36.
		int mss = tcp_mtu_to_mss(sk, icsk->mtu_search.search_low) >> 1;
		if (mss > sysctl_tcp_base_mss)
			mss = sysctl_tcp_base_mss;
		if (mss < 68 - tcp_sk(sk)->tcp_hdr_bytes)
			mss = 68 - tcp_sk(sk)->tcp_hdr_bytes;
		icsk->mtu_search.search_low = tcp_mss_to_mtu(sk, mss);
	}
	tcp_sync_mss(sk, icsk->synced_pmtu);
}

static bool tcp_write_timeout(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	int retry_until;
	if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))) {
		// The first timeout keeps the route; a repeated one makes the next SYN look it up again.
		if (icsk->rexmit_count)
			sk_dst_reset(sk);
		retry_until = icsk->syn_retry_max ? icsk->syn_retry_max : sysctl_tcp_syn_retries;
	} else {
		if (icsk->rexmit_count >= sysctl_tcp_retries1) {
			tcp_mtu_probing(sk);
			sk_dst_reset(sk);
		}
		retry_until = sysctl_tcp_retries2;
		if (sock_flag(sk, SOCK_DEAD)) {
			// The RTO has not yet backed off to its ceiling, so the peer may still answer.
			bool alive = icsk->cur_rto < TCP_RTO_MAX;
			retry_until = tcp_orphan_retries(sk, alive);
			if (tcp_out_of_resources(sk, alive || icsk->rexmit_count < retry_until))
				return true;
		}
	}
	// The count is of retransmissions already made: with a limit of 5, five are sent and the sixth
	// expiry gives up.
	if (icsk->rexmit_count >= retry_until) {
		tcp_write_err(sk);
		return true;
	}
	return false;
}

static void tcp_retransmit_timer(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (!tp->packets_out)
		return;
	CONN_ASSERT(!skb_queue_empty(&sk->sk_write_queue));
	// A peer that closed its window but still sends ACKs is alive, so the time since its last ACK
	// decides here, not the retry count. The jump below skips the counters, yet the RTO still
	// doubles.
	if (!tp->peer_window && !sock_flag(sk, SOCK_DEAD) &&
	    !((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV)))) {
		// The peer shrank its window over data in flight.
		if ((s32)(tcp_time_stamp() - tp->ack_rx_time) > (s32)TCP_RTO_MAX) {
			tcp_write_err(sk);
			return;
		}
		tcp_enter_loss(sk, 0);
		(void)tcp_retransmit_skb(sk, tcp_write_queue_head(sk));
		sk_dst_reset(sk);
		goto out_reset_timer;
	}
	if (tcp_write_timeout(sk))
		return;
	// Counted at the first expiry only, so one loss is not counted again with each retry.
	if (icsk->rexmit_count == 0) {
		if (icsk->cong_state == TCP_CA_Recovery || icsk->cong_state == TCP_CA_Disorder) {
			tcp_count(tcp_is_sack(tp) ? (icsk->cong_state == TCP_CA_Recovery ? TCPSackRecoveryFail
											  : TCPSackFailures)
						  : (icsk->cong_state == TCP_CA_Recovery ? TCPRenoRecoveryFail
											  : TCPRenoFailures));
		} else if (icsk->cong_state == TCP_CA_Loss) {
			tcp_count(TCPLossFailures);
		} else {
			tcp_count(TCPTimeouts);
		}
	}
	if (tcp_use_frto(sk))
		tcp_enter_frto(sk);
	else
		tcp_enter_loss(sk, 0);
	if (tcp_retransmit_skb(sk, tcp_write_queue_head(sk)) > 0) {
		// Local congestion: try again soon without backing off.
		if (!icsk->rexmit_count)
			icsk->rexmit_count = 1;
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS,
					  icsk->cur_rto < TCP_RESOURCE_PROBE_INTERVAL ? icsk->cur_rto
										      : TCP_RESOURCE_PROBE_INTERVAL,
					  TCP_RTO_MAX);
		return;
	}
	icsk->backoff_shift++;
	icsk->rexmit_count++;
out_reset_timer:
	// Exponential backoff: 200, 400, 800 ticks and so on, up to TCP_RTO_MAX.
	icsk->cur_rto = icsk->cur_rto * 2 < TCP_RTO_MAX ? icsk->cur_rto * 2 : TCP_RTO_MAX;
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->cur_rto, TCP_RTO_MAX);
	if (icsk->rexmit_count > sysctl_tcp_retries1)
		sk_dst_reset(sk);
}

static void tcp_probe_timer(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	// With data in flight the retransmission side is in charge, and with nothing to send there is
	// no reason to ask for a window.
	if (tp->packets_out || !tcp_send_head(sk)) {
		icsk->probes_unanswered = 0;
		return;
	}
	int max_probes = sysctl_tcp_retries2;
	if (sock_flag(sk, SOCK_DEAD)) {
		// Probes back off by the shift, leaving cur_rto as it is: 200 ticks with a shift of 3 is
		// 1600.
		bool alive = (icsk->cur_rto << icsk->backoff_shift) < TCP_RTO_MAX;
		max_probes = tcp_orphan_retries(sk, alive);
		if (tcp_out_of_resources(sk, alive || icsk->probes_unanswered <= max_probes))
			return;
	}
	if (icsk->probes_unanswered > max_probes)
		tcp_write_err(sk);
	else
		tcp_send_probe0(sk);
}

// The frame every handler shares: the socket's environment, its spin
// lock, and a retry while a process owns it.
template <typename Work> static void timer_frame(struct sock *sk, struct timer_list *timer, unsigned long retry, Work work)
{
	ExecEnvGuard env(sk->sk_owner_env);
	bh_lock_sock(sk);
	// The spin lock alone does not keep a process out: an owner marks the socket and lets the lock
	// go, so the mark has to be tested under it.
	if (sock_owned_by_user(sk))
		sk_reset_timer(sk, timer, jiffies + retry);
	else
		work();
	bh_unlock_sock(sk);
	// Comes last, since this may be the final reference and the unlock still needs the socket.
	sock_put(sk);
}

static void tcp_write_timer(unsigned long data)
{
	auto *sk = (struct sock *)data;
	struct inet_connection_sock *icsk = inet_csk(sk);
	timer_frame(sk, &icsk->rexmit_timer, 50, [&] {
		// A return in here leaves only the lambda; the frame still unlocks and drops its
		// reference.
		if (sk->sk_state == TCP_CLOSE || !icsk->pending_timer)
			return;
		if (time_after(icsk->pending_expiry, jiffies)) {
			sk_reset_timer(sk, &icsk->rexmit_timer, icsk->pending_expiry);
			return;
		}
		int event = icsk->pending_timer;
		// Cleared before the work, because the handlers arm the timer again and a later clear
		// would wipe out their new event.
		icsk->pending_timer = 0;
		if (event == ICSK_TIME_RETRANS)
			tcp_retransmit_timer(sk);
		else if (event == ICSK_TIME_PROBE0)
			tcp_probe_timer(sk);
		if (sk->sk_forward_alloc >= SK_STREAM_MEM_QUANTUM)
			__sk_stream_mem_reclaim(sk);
	});
}

static void tcp_delack_timer(unsigned long data)
{
	auto *sk = (struct sock *)data;
	struct inet_connection_sock *icsk = inet_csk(sk);
	ExecEnvGuard env(sk->sk_owner_env);
	bh_lock_sock(sk);
	if (sock_owned_by_user(sk)) {
		// The timer is armed lazily: a firing before the deadline, or
		// after the ACK went, holds no ACK back. The owner may change
		// what is read here; it decides only the hold and its count,
		// the timer comes back either way.
		if ((icsk->ack.ack_sched & ICSK_ACK_TIMER) && !time_after(icsk->ack.ack_due, jiffies)) {
			icsk->ack.ack_held = 1;
			tcp_count(DelayedACKLocked);
		}
		sk_reset_timer(sk, &icsk->ack_timer, jiffies + TCP_DELACK_MIN);
	} else if (sk->sk_state != TCP_CLOSE && (icsk->ack.ack_sched & ICSK_ACK_TIMER)) {
		if (time_after(icsk->ack.ack_due, jiffies)) {
			sk_reset_timer(sk, &icsk->ack_timer, icsk->ack.ack_due);
		} else {
			icsk->ack.ack_sched &= (u8)~ICSK_ACK_TIMER;
			// Without this flag no ACK is owed any more, and the expiry passes with nothing sent.
			if (icsk->ack.ack_sched & ICSK_ACK_SCHED) {
				// The ACK waited in vain for data to ride on, so the delay doubles up to the RTO:
				// 80, 160, then 200 if the RTO is 200. An interactive socket leaves that mode
				// instead and starts from the minimum.
				if (!icsk->ack.interactive) {
					icsk->ack.ack_delay <<= 1;
					if (icsk->ack.ack_delay > icsk->cur_rto)
						icsk->ack.ack_delay = icsk->cur_rto;
				} else {
					icsk->ack.interactive = 0;
					icsk->ack.ack_delay = TCP_ATO_MIN;
				}
				tcp_send_ack(sk);
				tcp_count(DelayedACKs);
			}
		}
	}
	if (tcp_memory_pressure && sk->sk_forward_alloc >= SK_STREAM_MEM_QUANTUM)
		__sk_stream_mem_reclaim(sk);
	bh_unlock_sock(sk);
	sock_put(sk);
}

static void tcp_synack_timer(struct sock *sk)
{
	inet_csk_reqsk_queue_prune(sk, TCP_SYNQ_INTERVAL, TCP_TIMEOUT_INIT, TCP_RTO_MAX);
}

static void tcp_keepalive_timer(unsigned long data)
{
	auto *sk = (struct sock *)data;
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	timer_frame(sk, &sk->sk_timer, 50, [&] {
		if (sk->sk_state == TCP_LISTEN) {
			tcp_synack_timer(sk);
			return;
		}
		if (sk->sk_state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
			// A negative time means no FIN-WAIT-2 at all. It is tested here because tcp_fin_time
			// would raise it to its floor.
			if (tp->fin_wait2_time >= 0) {
				int t = tcp_fin_time(sk) - (int)TCP_TIMEWAIT_LEN;
				if (t > 0) {
					tcp_time_wait(sk, TCP_FIN_WAIT2, t);
					return;
				}
			}
			tcp_send_active_reset(sk, GFP_ATOMIC);
			tcp_done(sk);
			return;
		}
		// Returning without arming is what ends the timer once the option is off.
		if (!sock_flag(sk, SOCK_KEEPOPEN) || sk->sk_state == TCP_CLOSE)
			return;
		u32 limit = tp->ka_idle ? tp->ka_idle : (u32)sysctl_tcp_keepalive_time;
		u32 wait = limit;
		// Data in flight or waiting has timers of its own to find a dead peer, so keep-alive just
		// waits another full period.
		if (!tp->packets_out && !tcp_send_head(sk)) {
			u32 elapsed = tcp_time_stamp() - tp->ack_rx_time;
			if (elapsed >= limit) {
				int probes = tp->ka_probes ? tp->ka_probes : sysctl_tcp_keepalive_probes;
				if (icsk->probes_unanswered >= probes) {
					// Sent while the connection still exists; tcp_write_err closes it.
					tcp_send_active_reset(sk, GFP_ATOMIC);
					tcp_write_err(sk);
					return;
				}
				// A positive result does not count against the peer and is tried again soon.
				if (tcp_write_wakeup(sk) <= 0) {
					icsk->probes_unanswered++;
					wait = tp->ka_interval ? tp->ka_interval : (u32)sysctl_tcp_keepalive_intvl;
				} else {
					wait = TCP_RESOURCE_PROBE_INTERVAL;
				}
			} else {
				// Sleeps only for the rest: with a limit of 7200 seconds and an ACK heard 2000
				// seconds ago, 5200 remain.
				wait = limit - elapsed;
			}
		}
		if (sk->sk_forward_alloc >= SK_STREAM_MEM_QUANTUM)
			__sk_stream_mem_reclaim(sk);
		inet_csk_reset_keepalive_timer(sk, wait);
	});
}

KAPI void tcp_init_xmit_timers(struct sock *sk)
{
	inet_csk_init_xmit_timers(sk, tcp_write_timer, tcp_delack_timer, tcp_keepalive_timer);
}

KAPI void tcp_set_keepalive(struct sock *sk, int val)
{
	// A listener uses this same timer for its SYN-ACKs, and a closed socket gets it from
	// tcp_finish_connect if the option is set by then.
	if ((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_LISTEN)))
		return;
	struct tcp_sock *tp = tcp_sk(sk);
	// The flag must still hold the old setting when this is called; with it already on, the
	// running timer keeps its time.
	if (val && !sock_flag(sk, SOCK_KEEPOPEN))
		inet_csk_reset_keepalive_timer(sk, tp->ka_idle ? tp->ka_idle : (u32)sysctl_tcp_keepalive_time);
	else if (!val)
		inet_csk_delete_keepalive_timer(sk);
}
