// The protocol-independent side of connection sockets: the deadlines of
// the retransmission, probe and delayed-ACK timers.
#include <net/inet_connection_sock.h>
#include <kavix/jiffies.h>
#include <kavix/printk.h>

// Scaffolding until the TCP timers land: the deadline and the kind are
// recorded for the timer code, which arms rexmit_timer and ack_timer.
extern "C" void inet_csk_reset_xmit_timer(struct sock *sk, int what, unsigned long when, unsigned long max_when)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (when > max_when)
		when = max_when;
	if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0) {
		icsk->pending_timer = (u8)what;
		icsk->pending_expiry = jiffies + when;
	} else if (what == ICSK_TIME_DACK) {
		icsk->ack.ack_sched |= ICSK_ACK_TIMER;
		icsk->ack.ack_due = jiffies + when;
	}
}

extern "C" void inet_csk_clear_xmit_timer(struct sock *sk, int what)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0)
		icsk->pending_timer = 0;
	else if (what == ICSK_TIME_DACK)
		icsk->ack.ack_sched = 0;
}
