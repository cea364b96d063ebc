// The socket layer around the send call in its unit test: the caller owns
// the socket outright (nothing arrives meanwhile), a connection is always
// there, TCP's memory pool grants every request, and a wait for memory
// gives up at once as a zero time-out does. What the rest of the socket
// calls need is here only to link: a test reaching it aborts.
#include <cstdio>
#include "hosted.h"
#include <net/tcp_conn.h>
#include <kavix/errno.h>
#include <kavix/socket.h>
#include <kavix/time.h>
#include <kavix/timer.h>
#include <asm/uaccess.h>

namespace sendfake {
int memory_waits; // waits for memory the send call began
} // namespace sendfake

void lock_sock_nested(struct sock *sk, int) { sk->sk_owner_lock.owned = 1; }
void release_sock(struct sock *sk) { sk->sk_owner_lock.owned = 0; }
int sk_stream_wait_connect(struct sock *, long *) { return 0; }
int __sk_stream_wait_memory(struct sock *, long *, unsigned long)
{
	sendfake::memory_waits++;
	return -EAGAIN;
}
int sk_stream_error(struct sock *, int, int err) { return err; }
int sk_stream_mem_schedule(struct sock *sk, int size, int)
{
	sk->sk_forward_alloc += (size + SK_STREAM_MEM_QUANTUM - 1) / SK_STREAM_MEM_QUANTUM * SK_STREAM_MEM_QUANTUM;
	return 1;
}
void __sk_stream_mem_reclaim(struct sock *sk) { sk->sk_forward_alloc &= SK_STREAM_MEM_QUANTUM - 1; }
int tcp_memory_pressure;
atomic_t tcp_memory_allocated, tcp_orphan_count;
int sysctl_tcp_mem[3] = {768 * 8, 1024 * 8, 1536 * 8};
int sysctl_tcp_syn_retries = 5, sysctl_tcp_fin_timeout = 60 * HZ, sysctl_tcp_max_orphans = 4096;
int sysctl_tcp_keepalive_time = 7200 * HZ, sysctl_tcp_keepalive_intvl = 75 * HZ, sysctl_tcp_keepalive_probes = 9;
unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned)(j * 1000 / HZ); }
unsigned int jiffies_to_usecs(unsigned long j) { return (unsigned)(j * 1000000 / HZ); }
unsigned long tick_jiffies_behind(void) { return 0; }

[[noreturn]] static void unreached(const char *name)
{
	fprintf(stderr, "tcp_send_test: %s is not faked\n", name);
	__builtin_abort();
}
void inet_csk_destroy_sock(struct sock *) { unreached(__func__); }
void inet_csk_listen_stop(struct sock *) { unreached(__func__); }
void inet_put_port(struct sock *) { unreached(__func__); }
int move_addr_to_kernel(void *, int, void *) { unreached(__func__); }
void sk_free(struct sock *) { unreached(__func__); }
void sk_stream_wait_close(struct sock *, long) { unreached(__func__); }
int sk_wait_data(struct sock *, long *) { unreached(__func__); }
ssize_t sock_no_sendpage(struct socket *, struct page *, int, size_t, int) { unreached(__func__); }
long strncpy_from_user(char *, const char *, long) { unreached(__func__); }
int tcp_fin_time(const struct sock *) { unreached(__func__); }
void tcp_time_wait(struct sock *, int, int) { unreached(__func__); }
