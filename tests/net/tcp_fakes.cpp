// The kernel around the TCP engine in its unit tests: capabilities that
// a test grants, a module loader that records what it was asked for, the
// integer parameter handlers, and a seconds clock that follows jiffies.
#include <cstdarg>
#include <cstdio>
#include <string>
#include "hosted.h"
#include "tcp_fakes.h"
#include <kavix/module.h>
#include <kavix/moduleparam.h>
#include <kavix/capability.h>
#include <kavix/jiffies.h>
#include <kavix/time.h>
#include <kavix/errno.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <net/sock.h>
#include <kavix/beancounter.h>
#include <kavix/uio.h>
#include <kavix/wait.h>
#include <net/tcp_conn.h>

namespace tcpfake {
bool privileged = true;
std::string module_requests;
int ub_refusals;
int ub_rmem_state = UB_RMEM_EXPAND;
int ub_rmem_thres;
int ub_forced;
int sigurgs;
int ub_send_refusals;
int wakeups;
int timer_resets;
unsigned long timer_expiry;
} // namespace tcpfake

// The reader's vector is test memory: copy as the datagram helper does,
// consuming the vector.
int skb_copy_datagram_iovec(const struct sk_buff *skb, int offset, struct iovec *to, int len)
{
	while (len > 0) {
		if (!to->iov_len) {
			to++;
			continue;
		}
		int n = len < (int)to->iov_len ? len : (int)to->iov_len;
		memcpy(to->iov_base, skb->data + offset, (size_t)n);
		to->iov_base = static_cast<char *>(to->iov_base) + n;
		to->iov_len -= (size_t)n;
		offset += n;
		len -= n;
	}
	return 0;
}

// The datagram helpers' checks over test buffers: the segment from its
// head, seeded with the sum the receive path left in the buffer.
__sum16 __skb_checksum_complete(struct sk_buff *skb)
{
	__sum16 sum = csum_fold(skb_checksum(skb, 0, (int)skb->len, skb->checksum));
	if (!sum)
		skb->checksum_state = CHECKSUM_UNNECESSARY;
	return sum;
}

// A bad sum leaves the vector as it was, as the real copy does.
int skb_copy_and_csum_datagram_iovec(struct sk_buff *skb, int hlen, struct iovec *iov)
{
	if (csum_fold(skb_checksum(skb, 0, (int)skb->len, skb->checksum)))
		return -EINVAL;
	return skb_copy_datagram_iovec(skb, hlen, iov, (int)skb->len - hlen);
}

// A buffer charged to the sock's send memory, as the socket core gives it.
struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority)
{
	if (!force && atomic_read(&sk->sk_wmem_alloc) >= sk->sk_send_limit)
		return nullptr;
	struct sk_buff *skb = alloc_skb((unsigned)size, priority);
	if (skb)
		skb_set_owner_w(skb, sk);
	return skb;
}

void __wake_up(wait_queue_head_t *, unsigned int, int, void *) { tcpfake::wakeups++; }

void sk_send_sigurg(struct sock *) { tcpfake::sigurgs++; }

int ub_sock_tcp_chargesend(struct sock *, struct sk_buff *, enum ub_severity)
{
	if (tcpfake::ub_send_refusals > 0) {
		tcpfake::ub_send_refusals--;
		return -ENOMEM;
	}
	return 0;
}

// The beancounter's TCP receive memory: refuses the next ub_refusals soft
// charges, takes every forced one.
int ub_sock_tcp_chargerecv(struct sock *, struct sk_buff *, int mode)
{
	if (mode == UB_RECV_FORCE) {
		tcpfake::ub_forced++;
		return 0;
	}
	if (tcpfake::ub_refusals > 0) {
		tcpfake::ub_refusals--;
		return -ENOMEM;
	}
	return 0;
}
int ub_tcp_rmem_state(struct sock *) { return tcpfake::ub_rmem_state; }
bool ub_tcp_rmem_allows_expand(struct sock *sk)
{
	return tcpfake::ub_rmem_state == UB_RMEM_EXPAND ||
	       (tcpfake::ub_rmem_state == UB_RMEM_KEEP && sk->sk_recv_limit <= tcpfake::ub_rmem_thres);
}

int capable(int) { return tcpfake::privileged; }

int request_module(const char *fmt, ...)
{
	char name[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	tcpfake::module_requests += std::string(name) + ";";
	return -ENOENT;
}

int param_set_int(const char *, const struct kernel_param *) { return 0; }
int param_get_int(char *, const struct kernel_param *) { return 0; }
unsigned long get_seconds(void) { return jiffies / HZ; }
int printk_ratelimit(void) { return 1; }
char *kstrdup(const char *s, gfp_t gfp)
{
	size_t n = strlen(s) + 1;
	char *p = static_cast<char *>(__kmalloc(n, gfp));
	if (p)
		memcpy(p, s, n);
	return p;
}
volatile unsigned long jiffies;
int sysctl_rmem_max = 131071;

// The harness's sockets keep their timers' deadlines in the socket; no
// timer is armed, only counted.
void sk_reset_timer(struct sock *, struct timer_list *, unsigned long expires)
{
	tcpfake::timer_resets++;
	tcpfake::timer_expiry = expires;
}
void sk_stop_timer(struct sock *, struct timer_list *) {}
