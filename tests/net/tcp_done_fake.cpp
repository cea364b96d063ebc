// A connection the engine or the state machine finishes simply becomes
// CLOSED: there are no tables to leave. Apart from the other fakes, as
// the send test links the real one with the socket calls.
#include <net/tcp_conn.h>

void tcp_done(struct sock *sk)
{
	sk->sk_state = TCP_CLOSE;
	sk->sk_shutdown_bits = SHUTDOWN_MASK;
}
