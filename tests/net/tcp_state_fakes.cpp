// The connection side around the state machine and the timers in their
// unit test: states are set without tables, time-wait is
// recorded, and listeners and orphans do not occur.
#include <vector>
#include <net/tcp_conn.h>

namespace statefake {
std::vector<int> time_waits;
std::vector<const struct sock *> time_wait_socks; // which socket, in the same order
int freed;
} // namespace statefake

void tcp_set_state(struct sock *sk, int state) { sk->sk_state = (unsigned char)state; }
void tcp_time_wait(struct sock *sk, int state, int)
{
	statefake::time_waits.push_back(state);
	statefake::time_wait_socks.push_back(sk);
	tcp_done(sk);
}
bool tcp_too_many_orphans(struct sock *, int) { return false; }
void inet_csk_reqsk_queue_prune(struct sock *, unsigned long, unsigned long, unsigned long) {}
atomic_t tcp_orphan_count;
int tcp_memory_pressure;
void __sk_stream_mem_reclaim(struct sock *sk) { sk->sk_forward_alloc &= SK_STREAM_MEM_QUANTUM - 1; }
int sock_wake_async(struct socket *, int, int) { return 0; }
// The harness's sockets are not allocated by the socket layer.
void sk_free(struct sock *) { statefake::freed++; }
