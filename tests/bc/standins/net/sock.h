// Stand-in for the socket layer's record, for the tests of the socket
// accounting until the socket layer is built: the fields that accounting
// uses, by the names the socket code gives them, and nothing else.
#pragma once

#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/wait.h>
#include <kavix/beancounter.h>
#include <kavix/skbuff.h>
#include <kavix/net.h>
#include <asm/atomic.h>

#define SEND_SHUTDOWN 2

struct sock_common {
	unsigned short sk_family;
	atomic_t sk_refcount;
};

struct sock : sock_common {
	unsigned char sk_shutdown_bits : 2;
	unsigned short sk_type;
	wait_queue_head_t *sk_sleep_queue;
	atomic_t sk_rmem_alloc;
	struct sk_buff_head sk_write_queue;
	rwlock_t sk_callback_lock;
	int sk_err;
	struct socket *sk_socket;
	void (*sk_write_space)(struct sock *sk);
	struct sock_beancounter sk_ub_charge;
};

KAPI void sk_free(struct sock *sk);
static inline void sock_hold(struct sock *sk) { atomic_inc(&sk->sk_refcount); }
static inline void sock_put(struct sock *sk)
{
	if (atomic_dec_and_test(&sk->sk_refcount))
		sk_free(sk);
}
