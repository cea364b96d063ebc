// Stream helpers of the connection protocols: waiting for a connection,
// for a close or for send memory, the error a failed send reports, and the
// per-protocol memory scheduler that grants send and receive memory in
// whole pages with its pressure states. The waits run with the socket
// owned and release ownership while asleep.
#include <net/sock.h>
#include <kavix/random32.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/errno.h>
#include <asm/siginfo.h>

// Lets stream senders sleep until the socket changes state or gains room, and keeps the
// protocol-wide page count. Waiters for send memory set SOCK_NOSPACE and queue on sk_sleep_queue;
// the callback here clears the flag and wakes them once the free send space is at least half of
// what is queued, so a limit of 30000 needs 20000 queued or less. The scheduler charges whole
// pages to both sk_forward_alloc and memory_allocated, freed receive buffers give bytes back to
// sk_forward_alloc, and the reclaim returns its whole pages to the protocol.
KAPI void sk_stream_write_space(struct sock *sk)
{
	struct socket *sock = sk->sk_socket;
	if (sk->sk_send_limit - sk->sk_wmem_queued >= sk->sk_wmem_queued / 2 && sock) {
		clear_bit(SOCK_NOSPACE, &sock->flags);
		if (sk->sk_sleep_queue && waitqueue_active(sk->sk_sleep_queue))
			wake_up_interruptible(sk->sk_sleep_queue);
		if (sock->fasync_list && !(sk->sk_shutdown_bits & SEND_SHUTDOWN))
			sock_wake_async(sock, 2, POLL_OUT);
	}
}

// Releases ownership, sleeps up to *timeo unless cond already holds, takes
// ownership back; whether cond holds then.
template <typename Cond> static bool sk_wait_event(struct sock *sk, long *timeo, Cond cond)
{
	// Work done while ownership is released can already make the condition true, which saves the
	// sleep. The caller must be on the wait queue by now, or a wakeup between the test and the
	// sleep would be lost.
	release_sock(sk);
	if (!cond())
		*timeo = schedule_timeout(*timeo);
	lock_sock(sk);
	return cond();
}

KAPI int sk_stream_wait_connect(struct sock *sk, long *timeo_p)
{
	for (;;) {
		if (sk->sk_err)
			return sock_error(sk);
		// Only the two handshake states may wait. An established socket gets -EPIPE as well, so
		// callers have to test for that first.
		if ((1 << sk->sk_state) & ~((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV)))
			return -EPIPE;
		if (!*timeo_p)
			return -EAGAIN;
		if (signal_pending(current))
			return sock_intr_errno(*timeo_p);
		DEFINE_WAIT(wait);
		prepare_to_wait(sk->sk_sleep_queue, &wait, TASK_INTERRUPTIBLE);
		sk->sk_write_pending++;
		bool done = sk_wait_event(sk, timeo_p, [sk] {
			return !sk->sk_err && ((1 << sk->sk_state) & ((1 << TCP_ESTABLISHED) | (1 << TCP_CLOSE_WAIT)));
		});
		finish_wait(sk->sk_sleep_queue, &wait);
		sk->sk_write_pending--;
		if (done)
			return 0;
	}
}

static bool sk_stream_closing(const struct sock *sk)
{
	return (1 << sk->sk_state) & ((1 << TCP_FIN_WAIT1) | (1 << TCP_CLOSING) | (1 << TCP_LAST_ACK));
}

// Returns nothing, whether the close finished, the time ran out or a signal came; a caller that
// cares must read the state.
KAPI void sk_stream_wait_close(struct sock *sk, long timeout)
{
	if (!timeout)
		return;
	do {
		DEFINE_WAIT(wait);
		prepare_to_wait(sk->sk_sleep_queue, &wait, TASK_INTERRUPTIBLE);
		bool done = sk_wait_event(sk, &timeout, [sk] { return !sk_stream_closing(sk); });
		finish_wait(sk->sk_sleep_queue, &wait);
		if (done)
			break;
	} while (!signal_pending(current) && timeout);
}

static bool sk_stream_memory_free(const struct sock *sk) { return sk->sk_wmem_queued < sk->sk_send_limit; }

KAPI int __sk_stream_wait_memory(struct sock *sk, long *timeo_p, unsigned long amount)
{
	int err = 0;
	long vm_wait = 0;
	long current_timeo = *timeo_p;
	// Room under the send limit means the shortage lies in pages, so the first pass takes a short
	// random time instead of the caller's: with HZ at 1000, 2 to 201 ticks.
	if (sk_stream_memory_free(sk))
		current_timeo = vm_wait = (long)(random32() % (HZ / 5)) + 2;
	for (;;) {
		DEFINE_WAIT(wait);
		set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
		prepare_to_wait(sk->sk_sleep_queue, &wait, TASK_INTERRUPTIBLE);
		if (sk->sk_err || (sk->sk_shutdown_bits & SEND_SHUTDOWN)) {
			err = -EPIPE;
		} else if (!*timeo_p) {
			err = -EAGAIN;
		} else if (signal_pending(current)) {
			err = sock_intr_errno(*timeo_p);
		} else {
			clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
			// A zero result from the quota call ends the wait. Otherwise ub_sock_sndqueuedel must
			// follow the sleep before the next pass asks again.
			bool leave = amount ? !ub_sock_snd_queue_add(sk, UB_TCPSNDBUF, amount)
					    : sk_stream_memory_free(sk) && !vm_wait;
			if (!leave) {
				set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
				sk->sk_write_pending++;
				sk_wait_event(sk, &current_timeo, [&] {
					return !sk->sk_err && !(sk->sk_shutdown_bits & SEND_SHUTDOWN) &&
					       sk_stream_memory_free(sk) && vm_wait;
				});
				if (amount)
					ub_sock_sndqueuedel(sk);
				sk->sk_write_pending--;
				if (vm_wait) {
					// vm_wait turns into the ticks spent and is charged to the caller's time: 20
					// granted with 5 left is 15 spent, so 100 becomes 85. MAX_SCHEDULE_TIMEOUT
					// means no limit and is not reduced.
					vm_wait -= current_timeo;
					current_timeo = *timeo_p;
					if (current_timeo != MAX_SCHEDULE_TIMEOUT && (current_timeo -= vm_wait) < 0)
						current_timeo = 0;
					vm_wait = 0;
				}
				*timeo_p = current_timeo;
				finish_wait(sk->sk_sleep_queue, &wait);
				continue;
			}
		}
		finish_wait(sk->sk_sleep_queue, &wait);
		return err;
	}
}

KAPI void sk_stream_rfree(struct sk_buff *skb)
{
	struct sock *sk = skb->owner_sock;
	if (skb->truesize < skb->len + sizeof(struct sk_buff))
		skb_truesize_bug(skb);
	atomic_sub((int)skb->truesize, &sk->sk_rmem_alloc);
	sk->sk_forward_alloc += (int)skb->truesize;
}

KAPI int sk_stream_error(struct sock *sk, int flags, int err)
{
	// A pending socket error replaces -EPIPE, so SIGPIPE is raised only when nothing more exact is
	// known.
	if (err == -EPIPE)
		err = sock_error(sk) ?: -EPIPE;
	if (err == -EPIPE && !(flags & MSG_NOSIGNAL))
		send_sig(SIGPIPE, current, 0);
	return err;
}

KAPI void __sk_stream_mem_reclaim(struct sock *sk)
{
	// Only whole pages go back: with a quantum of 4096, 10000 bytes return 2 pages and keep 1808.
	// The mask needs the quantum to be a power of two.
	atomic_sub(sk->sk_forward_alloc / SK_STREAM_MEM_QUANTUM, sk->sk_prot->memory_allocated);
	sk->sk_forward_alloc &= SK_STREAM_MEM_QUANTUM - 1;
	if (*sk->sk_prot->memory_pressure && atomic_read(sk->sk_prot->memory_allocated) < sk->sk_prot->sysctl_mem[0])
		*sk->sk_prot->memory_pressure = 0;
}

// Charges first and judges afterwards; a result of 0 means the charge was undone. A nonzero kind
// is receive memory, zero is send memory.
KAPI int sk_stream_mem_schedule(struct sock *sk, int size, int kind)
{
	int amt = (size + SK_STREAM_MEM_QUANTUM - 1) / SK_STREAM_MEM_QUANTUM;
	struct proto *prot = sk->sk_prot;
	sk->sk_forward_alloc += amt * SK_STREAM_MEM_QUANTUM;
	atomic_add(amt, prot->memory_allocated);
	int allocated = atomic_read(prot->memory_allocated);

	if (allocated < prot->sysctl_mem[0]) {
		if (*prot->memory_pressure)
			*prot->memory_pressure = 0;
		return 1;
	}
	if (allocated > prot->sysctl_mem[2]) {
		prot->enter_memory_pressure();
	} else {
		if (allocated > prot->sysctl_mem[1])
			prot->enter_memory_pressure();
		if (kind) {
			if (atomic_read(&sk->sk_rmem_alloc) < prot->sysctl_rmem[0])
				return 1;
		} else if (sk->sk_wmem_queued < prot->sysctl_wmem[0]) {
			return 1;
		}
		if (!*prot->memory_pressure)
			return 1;
		// Estimates the demand as if every socket held as many pages as this one: 100 sockets at 5
		// pages count as 500 and pass below a ceiling of 600.
		int pages = (sk->sk_wmem_queued + atomic_read(&sk->sk_rmem_alloc) + sk->sk_forward_alloc +
			     SK_STREAM_MEM_QUANTUM - 1) / SK_STREAM_MEM_QUANTUM;
		if (prot->sysctl_mem[2] > atomic_read(prot->sockets_allocated) * pages)
			return 1;
	}
	if (!kind) {
		if (!(sk->sk_user_locks & SOCK_SNDBUF_LOCK)) {
			int half = sk->sk_wmem_queued / 2;
			sk->sk_send_limit = sk->sk_send_limit < half ? sk->sk_send_limit : half;
			if (sk->sk_send_limit < 2048)
				sk->sk_send_limit = 2048;
		}
		// A queue that has reached its limit keeps the charge, since the sender will then block on
		// its own buffer. Only a socket still under its limit is refused, as it would have nothing
		// to wait for.
		if (sk->sk_wmem_queued + size >= sk->sk_send_limit)
			return 1;
	}
	sk->sk_forward_alloc -= amt * SK_STREAM_MEM_QUANTUM;
	atomic_sub(amt, prot->memory_allocated);
	return 0;
}

KAPI void sk_stream_kill_queues(struct sock *sk)
{
	__skb_queue_purge(&sk->sk_receive_queue);
	__skb_queue_purge(&sk->sk_error_queue);
	BUG_TRAP(skb_queue_empty(&sk->sk_write_queue));
	// Comes after the purges, because buffers freed through sk_stream_rfree add their bytes to
	// sk_forward_alloc.
	if (sk->sk_forward_alloc >= SK_STREAM_MEM_QUANTUM)
		__sk_stream_mem_reclaim(sk);
	BUG_TRAP(!sk->sk_wmem_queued);
	BUG_TRAP(!sk->sk_forward_alloc);
}
