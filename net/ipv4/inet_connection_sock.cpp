// The protocol-independent side of connection sockets: the deadlines of
// the retransmission, probe, delayed-ACK and keep-alive timers. The
// listening side is inet_csk_listen.cpp.
#include <net/tcp_conn.h>
#include <kavix/jiffies.h>
#include <kavix/printk.h>

// ---- timers ----

// The deadline and kind are kept in the socket as well as in the timer:
// the handlers and the host harness read them from there.
extern "C" void inet_csk_reset_xmit_timer(struct sock *sk, int what, unsigned long when, unsigned long max_when)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (when > max_when)
		when = max_when;
	if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0) {
		icsk->pending_timer = (u8)what;
		icsk->pending_expiry = jiffies + when;
		if (icsk->rexmit_timer.function)
			sk_reset_timer(sk, &icsk->rexmit_timer, icsk->pending_expiry);
	} else if (what == ICSK_TIME_DACK) {
		icsk->ack.ack_sched |= ICSK_ACK_TIMER;
		icsk->ack.ack_due = jiffies + when;
		if (icsk->ack_timer.function)
			sk_reset_timer(sk, &icsk->ack_timer, icsk->ack.ack_due);
	}
}

extern "C" void inet_csk_clear_xmit_timer(struct sock *sk, int what)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0) {
		icsk->pending_timer = 0;
		if (icsk->rexmit_timer.function)
			sk_stop_timer(sk, &icsk->rexmit_timer);
	} else if (what == ICSK_TIME_DACK) {
		icsk->ack.ack_sched = 0;
		icsk->ack.ack_held = 0;
		if (icsk->ack_timer.function)
			sk_stop_timer(sk, &icsk->ack_timer);
	}
}

KAPI void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(unsigned long),
				    void (*delack_handler)(unsigned long), void (*keepalive_handler)(unsigned long))
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	setup_timer(&icsk->rexmit_timer, retransmit_handler, (unsigned long)sk);
	setup_timer(&icsk->ack_timer, delack_handler, (unsigned long)sk);
	setup_timer(&sk->sk_timer, keepalive_handler, (unsigned long)sk);
	icsk->pending_timer = 0;
	icsk->ack.ack_sched = 0;
}

KAPI void inet_csk_clear_xmit_timers(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	icsk->pending_timer = 0;
	icsk->ack.ack_sched = 0;
	icsk->ack.ack_held = 0;
	sk_stop_timer(sk, &icsk->rexmit_timer);
	sk_stop_timer(sk, &icsk->ack_timer);
	sk_stop_timer(sk, &sk->sk_timer);
}

KAPI void inet_csk_delete_keepalive_timer(struct sock *sk) { sk_stop_timer(sk, &sk->sk_timer); }

KAPI void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long timeout)
{
	sk_reset_timer(sk, &sk->sk_timer, jiffies + timeout);
}
