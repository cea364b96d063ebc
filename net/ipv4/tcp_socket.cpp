// What a user does with a TCP socket: sending and receiving, urgent
// data, poll and the queue ioctls, the options of level 6 with the
// connection information, and the ends of a connection: the state rule,
// half-close, the last close with its orphan, abort and the final CLOSED.
#include <net/tcp_conn.h>
#include <net/tcp_md5.h>
#include <kavix/tcp.h>
#include <kavix/poll.h>
#include <kavix/sockios.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <kavix/uaccess.h>
#include <kavix/printk.h>
#include <kavix/time.h>
#include <kavix/mm.h>
#include <kavix/netdevice.h>
#include <kavix/fs.h>

// Moves user data between a socket's callers and the protocol engine, and ends connections in
// order. Sends fill the unsent tail of the write queue and advance write_end, then hand the
// buffers to the output code; reads walk the receive queue from read_upto and free what has been
// consumed. State changes pass through tcp_set_state, which keeps the counters and the hash and
// port tables in step with sk_state. The send, receive and close calls take the socket lock
// themselves, while do_tcp_sendpages and tcp_read_sock take none and work under their caller's.
static constexpr unsigned SEG_HEADROOM = 272;
// Copied bytes go to linear buffers: one of several segments stays within
// a 16 KB block with its header room and shared information.
static constexpr unsigned SEG_LINEAR_MAX = 16384 - SKB_DATA_ALIGN(SEG_HEADROOM) - SKB_DATA_ALIGN(sizeof(struct skb_shared_info));
// urg_byte_state: the byte arrived (0x100 | byte), announced (0x200), read.
static constexpr u16 URG_VALID = 0x100, URG_READ = 0x400;

// ---- states ----

KAPI void tcp_set_state(struct sock *sk, int state)
{
	// The counters depend on the transition rather than on the new state alone, so the old state
	// is kept until the end.
	int old = sk->sk_state;
	switch (state) {
	case TCP_ESTABLISHED:
		if (old != TCP_ESTABLISHED)
			tcp_count(TCP_CurrEstab, 1);
		break;
	case TCP_CLOSE:
		// Only a direct jump from these two states counts as a reset; an orderly close passes
		// through FIN_WAIT1 or LAST_ACK first and reaches CLOSE from there.
		if (old == TCP_CLOSE_WAIT || old == TCP_ESTABLISHED)
			tcp_count(TCP_EstabResets, 1);
		// The socket leaves the lookup tables before sk_state is written below, so a socket marked
		// closed is not still hashed.
		sk->sk_prot->unhash(sk);
		// A port the user bound explicitly stays with the socket; one that was picked
		// automatically is given back.
		if (inet_csk(sk)->icsk_bind_hash && !(sk->sk_user_locks & SOCK_BINDPORT_LOCK))
			inet_put_port(sk);
		// A jump from ESTABLISHED to CLOSE must also lower the gauge of current connections, so it
		// runs on into the default case.
		[[fallthrough]];
	default:
		if (old == TCP_ESTABLISHED)
			tcp_count(TCP_CurrEstab, -1);
	}
	sk->sk_state = (unsigned char)state;
}

// The final step of a connection. A socket that still has a user is only woken, and its later
// close destroys it; an orphan (SOCK_DEAD) has nobody left to do that and is destroyed here, so
// the caller must not count on it afterwards without a reference of its own.
KAPI void tcp_done(struct sock *sk)
{
	// Must be tested before tcp_set_state overwrites the state.
	if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV)
		tcp_count(TCP_AttemptFails, 1);
	tcp_set_state(sk, TCP_CLOSE);
	inet_csk_clear_xmit_timers(sk);
	sk->sk_shutdown_bits = SHUTDOWN_MASK;
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_state_change(sk);
	else
		inet_csk_destroy_sock(sk);
}

// The state a close moves to, and whether it sends a FIN (0x80).
static constexpr u8 new_state[16] = {
	TCP_CLOSE,
	TCP_FIN_WAIT1 | 0x80, // ESTABLISHED
	TCP_CLOSE,	      // SYN_SENT
	TCP_FIN_WAIT1 | 0x80, // SYN_RECV
	TCP_FIN_WAIT1,	      // FIN_WAIT1
	TCP_FIN_WAIT2,	      // FIN_WAIT2
	TCP_CLOSE,	      // TIME_WAIT
	TCP_CLOSE,	      // CLOSE
	TCP_LAST_ACK | 0x80,  // CLOSE_WAIT
	TCP_LAST_ACK,	      // LAST_ACK
	TCP_CLOSE,	      // LISTEN
	TCP_CLOSING,	      // CLOSING
};

// Moves the socket by the table and returns nonzero if the caller must now send a FIN. ESTABLISHED
// reads 0x84: the low four bits give state 4, FIN_WAIT1, and 0x80 is returned. FIN_WAIT1 maps to
// itself without the bit, so a second close sends no second FIN.
KAPI int tcp_close_state(struct sock *sk)
{
	int next = new_state[sk->sk_state];
	tcp_set_state(sk, next & 0x0F);
	return next & 0x80;
}

KAPI void tcp_shutdown(struct sock *sk, int how)
{
	// Closing only the receiving side sends nothing to the peer.
	if (!(how & SEND_SHUTDOWN))
		return;
	// The states in which our side has not sent its FIN. SYN_SENT is among them, but its table
	// entry goes to CLOSE without a FIN.
	if ((1 << sk->sk_state) &
	    ((1 << TCP_ESTABLISHED) | (1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV) | (1 << TCP_CLOSE_WAIT))) {
		if (tcp_close_state(sk))
			tcp_send_fin(sk);
	}
}

// The shift lets a caller weigh the orphan count more heavily: 3000 orphans with a shift of 1 are
// compared as 6000. The second test concerns memory: a socket with more than 2048 bytes queued is
// refused once the protocol as a whole is above its upper limit.
KAPI bool tcp_too_many_orphans(struct sock *sk, int shift)
{
	int orphans = atomic_read(&tcp_orphan_count);
	return (orphans << shift) > sysctl_tcp_max_orphans ||
	       (sk->sk_wmem_queued > 2048 && atomic_read(&tcp_memory_allocated) > sysctl_tcp_mem[2]);
}

KAPI void tcp_enter_memory_pressure(void)
{
	if (!tcp_memory_pressure)
		tcp_memory_pressure = 1;
}

// Frees all queued output and gives its memory charge back to the socket. The caller must own the
// socket.
static void purge_write_queue(struct sock *sk)
{
	struct sk_buff *skb;
	while ((skb = __skb_dequeue(&sk->sk_write_queue))) {
		// The charge moves from queued to forward-allocated memory, and truesize has to be read
		// before the buffer is freed.
		sk->sk_wmem_queued -= (int)skb->truesize;
		sk->sk_forward_alloc += (int)skb->truesize;
		kfree_skb(skb);
	}
	// The send head and the retransmit hints may point into the queue just freed, so they go with
	// it.
	sk->sk_send_head = nullptr;
	tcp_clear_all_retrans_hints(tcp_sk(sk));
	// Whole quanta go back to the protocol's shared account; a smaller remainder stays with the
	// socket.
	if (sk->sk_forward_alloc >= SK_STREAM_MEM_QUANTUM)
		__sk_stream_mem_reclaim(sk);
}

// The user's last call on the socket, in two stages. Under the user lock it discards input and
// chooses between reset, abort and FIN, then waits up to timeout. After that the socket is
// orphaned and, under the bottom-half lock, is destroyed, handed to time-wait, or left for the
// protocol to finish.
KAPI void tcp_close(struct sock *sk, long timeout)
{
	lock_sock(sk);
	sk->sk_shutdown_bits = SHUTDOWN_MASK;
	int state;
	if (sk->sk_state == TCP_LISTEN) {
		// A listener has no peer to tell; its unaccepted connections are dealt with by
		// inet_csk_listen_stop.
		tcp_set_state(sk, TCP_CLOSE);
		inet_csk_listen_stop(sk);
	} else {
		u32 unread = 0;
		struct sk_buff *skb;
		while ((skb = __skb_dequeue(&sk->sk_receive_queue))) {
			// The FIN takes a sequence number but is no data. A segment from 5000 to 5101 with a
			// FIN holds 100 unread bytes, and a lone FIN counts as 0, so it does not provoke a
			// reset.
			u32 len = TCP_SKB_CB(skb)->seg_end - TCP_SKB_CB(skb)->seg_start;
			if (tcp_hdr(skb)->flags & TCPH_FIN)
				len--;
			unread += len;
			kfree_skb(skb);
		}
		if (sk->sk_forward_alloc >= SK_STREAM_MEM_QUANTUM)
			__sk_stream_mem_reclaim(sk);
		if (unread) {
			// Unread data: the peer learns by a reset that it was lost.
			tcp_count(TCPAbortOnClose);
			tcp_set_state(sk, TCP_CLOSE);
			tcp_send_active_reset(sk, GFP_KERNEL);
		} else if (sock_flag(sk, SOCK_LINGER) && !sk->sk_linger_ticks) {
			sk->sk_prot->disconnect(sk, 0);
			tcp_count(TCPAbortOnData);
		} else if (tcp_close_state(sk)) {
			tcp_send_fin(sk);
		}
		sk_stream_wait_close(sk, timeout);
	}
	// Remembered because release_sock runs the backlog, and a segment waiting there may close the
	// connection.
	state = sk->sk_state;
	// This reference keeps the socket in memory until the final unlock, even if it is destroyed on
	// the way.
	sock_hold(sk);
	sock_orphan(sk);
	atomic_inc(sk->sk_prot->orphan_count);
	release_sock(sk);

	// The rest races with the receive path and the timers rather than with the user, so it runs
	// under the bottom-half lock with bottom halves disabled.
	local_bh_disable();
	bh_lock_sock(sk);
	CONN_ASSERT(!sock_owned_by_user(sk));
	// The backlog run closed the connection. As an orphan it was destroyed at that point, and a
	// second destruction here would be wrong.
	if (state != TCP_CLOSE && sk->sk_state == TCP_CLOSE)
		goto out; // finished meanwhile
	if (sk->sk_state == TCP_FIN_WAIT2) {
		struct tcp_sock *tp = tcp_sk(sk);
		// A negative time, set through TCP_LINGER2, means not waiting for the peer's FIN at all.
		if (tp->fin_wait2_time < 0) {
			tcp_set_state(sk, TCP_CLOSE);
			tcp_send_active_reset(sk, GFP_ATOMIC);
			tcp_count(TCPAbortOnLinger);
		} else {
			int t = tcp_fin_time(sk);
			// A wait longer than the time-wait period keeps the full socket for the excess: with a
			// period of 60 seconds and a wait of 100, the timer is set to 40. A shorter wait is
			// handed to tcp_time_wait at once, and the checks below are skipped.
			if (t > (int)TCP_TIMEWAIT_LEN) {
				inet_csk_reset_keepalive_timer(sk, (unsigned long)t - TCP_TIMEWAIT_LEN);
			} else {
				tcp_time_wait(sk, TCP_FIN_WAIT2, t);
				goto out;
			}
		}
	}
	// The orphan lives on inside the protocol. Spare memory is returned first, then the orphan
	// limits decide whether it may stay or is reset.
	if (sk->sk_state != TCP_CLOSE) {
		if (sk->sk_forward_alloc >= SK_STREAM_MEM_QUANTUM)
			__sk_stream_mem_reclaim(sk);
		if (tcp_too_many_orphans(sk, 0)) {
			if (printk_ratelimit())
				printk(KERN_INFO "TCP: too many of orphaned sockets (%d in CT%d)\n",
				       atomic_read(&tcp_orphan_count), 0);
			tcp_set_state(sk, TCP_CLOSE);
			tcp_send_active_reset(sk, GFP_ATOMIC);
			tcp_count(TCPAbortOnMemory);
		}
	}
	if (sk->sk_state == TCP_CLOSE)
		inet_csk_destroy_sock(sk);
out:
	bh_unlock_sock(sk);
	local_bh_enable();
	sock_put(sk);
}

// States in which the peer may hold a connection that it would otherwise go on believing in. Each
// state is a bit position, so one mask test covers the set.
static bool need_reset(int state)
{
	return (1 << state) & ((1 << TCP_ESTABLISHED) | (1 << TCP_CLOSE_WAIT) | (1 << TCP_FIN_WAIT1) |
			       (1 << TCP_FIN_WAIT2) | (1 << TCP_SYN_RECV));
}

// Aborts whatever the socket is doing and returns it to a state from which it can connect again.
// Pending input and output are lost. The caller must own the socket, and the return value is
// always 0.
KAPI int tcp_disconnect(struct sock *sk, int)
{
	struct inet_sock *inet = inet_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int old = sk->sk_state;
	if (old != TCP_CLOSE)
		tcp_set_state(sk, TCP_CLOSE);
	if (old == TCP_LISTEN) {
		// In CLOSING and LAST_ACK a reset is needed only if something queued, our FIN included,
		// has not gone out yet.
		inet_csk_listen_stop(sk);
	} else if (need_reset(old) || (tp->send_next != tp->write_end && (old == TCP_CLOSING || old == TCP_LAST_ACK))) {
		// This can be reached from interrupt context, where the allocation must not sleep.
		tcp_send_active_reset(sk, in_interrupt() ? GFP_ATOMIC : GFP_KERNEL);
		sk->sk_err = ECONNRESET;
	} else if (old == TCP_SYN_SENT) {
		sk->sk_err = ECONNRESET;
	}
	inet_csk_clear_xmit_timers(sk);
	__skb_queue_purge(&sk->sk_receive_queue);
	purge_write_queue(sk);
	__skb_queue_purge(&tp->ooo_queue);
	skb_queue_purge(&sk->sk_async_wait_queue);
	inet->dport = 0;
	// An address the user bound is kept; one chosen while connecting is forgotten.
	if (!(sk->sk_user_locks & SOCK_BINDADDR_LOCK))
		inet->rcv_saddr = inet->saddr = 0;
	sk->sk_shutdown_bits = 0;
	sock_reset_flag(sk, SOCK_DONE);
	tp->srtt_x8 = 0;
	// A later connection starts beyond anything the old peer could have accepted: with write_end
	// 10000 and a largest window of 5000 it moves to 15002. The sum can wrap, and zero is replaced
	// by 1.
	tp->write_end += tp->max_peer_window + 2;
	if (!tp->write_end)
		tp->write_end = 1;
	icsk->backoff_shift = 0;
	// From here the congestion and retransmission state goes back to starting values, so the next
	// connection learns nothing from the old path.
	tp->cwnd = 2;
	icsk->probes_unanswered = 0;
	tp->packets_out = 0;
	tp->ssthresh = 0x7fffffff;
	tp->cwnd_frac = 0;
	tp->abc_bytes = 0;
	tp->advmss = 65535;
	tcp_set_ca_state(sk, TCP_CA_Open);
	tcp_clear_retrans(tp);
	memset(&icsk->ack, 0, sizeof(icsk->ack));
	sk->sk_send_head = nullptr;
	memset(&tp->rx_opt, 0, sizeof(tp->rx_opt));
	// The cached route belongs to the old destination.
	sk_dst_reset(sk);
	CONN_ASSERT(!inet->num || icsk->icsk_bind_hash);
	sk->sk_error_report(sk);
	return 0;
}

// ---- sending ----

// A paged buffer has no tail room, so copied bytes never land behind
// pages the page road attached.
static bool sendable_tail(struct sock *sk, struct sk_buff *skb, unsigned goal)
{
	// A send head exists only while something is unsent, and the tail is the last to go, so a
	// non-null send head proves that the tail may still grow. A SYN or FIN buffer is never
	// extended.
	return skb && tcp_send_head(sk) && skb->len < goal && !(TCP_SKB_CB(skb)->tcp_flags & (TCPH_SYN | TCPH_FIN)) &&
	       skb_tailroom(skb) > 0;
}

// An unsent tail that takes pages, which may follow any linear bytes.
static bool page_tail(struct sock *sk, struct sk_buff *skb, unsigned goal)
{
	return skb && tcp_send_head(sk) && skb->len < goal && !(TCP_SKB_CB(skb)->tcp_flags & (TCPH_SYN | TCPH_FIN));
}

// Ends a send call: marks the tail and lets the output code send what the window and Nagle's rule
// allow. Does nothing if nothing is unsent.
static void tcp_push(struct sock *sk, int flags, unsigned mss_now, int nonagle)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (!tcp_send_head(sk))
		return;
	struct sk_buff *skb = tcp_write_queue_tail(sk);
	// With MSG_MORE the push flag is left out, unless more than half the largest peer window has
	// been queued since the last one; otherwise the receiver could wait too long for it.
	if (!(flags & MSG_MORE) || after(tp->write_end, tp->pushed_end + (tp->max_peer_window >> 1))) {
		TCP_SKB_CB(skb)->tcp_flags |= TCPH_PSH;
		tp->pushed_end = tp->write_end;
	}
	if (flags & MSG_OOB) {
		tp->urg_sending = 1;
		// The urgent pointer is set to the end of everything queued, so the last byte of the call
		// is the urgent one.
		tp->urg_send_ptr = tp->write_end;
	}
	__tcp_push_pending_frames(sk, mss_now, (flags & MSG_MORE) ? TCP_NAGLE_CORK : nonagle);
}

// A buffer filled to the goal goes at once: marked for push, with all
// that waits, when half a peer window would otherwise go unannounced,
// else alone when it is the send head.
static __always_inline void push_full_buffer(struct sock *sk, struct sk_buff *skb, unsigned mss_now)
{
	struct tcp_sock *tp = tcp_sk(sk);
	// With a largest window of 64000 and pushed_end at 1000, the push comes once write_end is
	// beyond 33000.
	if (after(tp->write_end, tp->pushed_end + (tp->max_peer_window >> 1))) {
		TCP_SKB_CB(skb)->tcp_flags |= TCPH_PSH;
		tp->pushed_end = tp->write_end;
		__tcp_push_pending_frames(sk, mss_now, TCP_NAGLE_PUSH);
	} else if (skb == tcp_send_head(sk)) {
		tcp_push_one(sk, mss_now);
	}
}

// The bytes a new buffer is filled to: the send goal, cut to whole
// segments that fit a linear buffer.
static unsigned send_size_goal(const struct tcp_sock *tp, unsigned mss_now)
{
	// If the linear limit were 15000 and the segment size 1460, a larger goal would become 14600,
	// ten whole segments. The result is never below one segment, and mss_now must not be zero.
	unsigned goal = tp->send_goal;
	if (goal > SEG_LINEAR_MAX && mss_now <= SEG_LINEAR_MAX)
		goal = SEG_LINEAR_MAX - SEG_LINEAR_MAX % mss_now;
	return goal > mss_now ? goal : mss_now;
}

// Copies user bytes into the tail buffer, opening a new one when the tail is full or already sent,
// and returns the number of bytes queued. Once something is queued, an error or time-out is hidden
// behind that count, and the caller meets it on a later call.
KAPI int tcp_sendmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t size)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int flags = (int)msg->msg_flags;
	int copied = 0, err;
	lock_sock(sk);
	long timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
	// Data may be sent only in these two states; in others the call first waits for the
	// connection, within the send time-out.
	if (!((1 << sk->sk_state) & ((1 << TCP_ESTABLISHED) | (1 << TCP_CLOSE_WAIT)))) {
		err = sk_stream_wait_connect(sk, &timeo);
		if (err)
			goto out_err;
	}
	if (sk->sk_socket)
		clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
	{
		unsigned mss_now = tcp_current_mss(sk, !(flags & MSG_OOB));
		unsigned goal = send_size_goal(tp, mss_now);
		err = -EPIPE;
		if (sk->sk_err || (sk->sk_shutdown_bits & SEND_SHUTDOWN))
			goto do_error;
		size_t left = size;
		while (left > 0) {
			struct sk_buff *skb = tcp_write_queue_tail(sk);
			if (!sendable_tail(sk, skb, goal)) {
				// The send buffer limit is checked only when a new buffer is opened, so queued
				// memory can exceed it by about one buffer.
				if (sk->sk_wmem_queued >= sk->sk_send_limit)
					goto wait_for_sndbuf;
				skb = alloc_skb_fclone(SEG_HEADROOM + goal, sk->sk_alloc_gfp);
				if (!skb)
					goto wait_for_memory;
				// The buffer's full truesize must be covered by the socket's memory account before
				// it is queued.
				if (sk->sk_forward_alloc < (int)skb->truesize &&
				    !sk_stream_mem_schedule(sk, (int)skb->truesize, 0)) {
					kfree_skb(skb);
					goto wait_for_memory;
				}
				// Keeps space in front of the data, so that headers can be added later without
				// moving it.
				skb_reserve(skb, SEG_HEADROOM);
				skb->checksum_state = CHECKSUM_PARTIAL;
				skb_shinfo(skb)->gso_segs = 1;
				struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
				tcb->tcp_flags = TCPH_ACK;
				tcb->sack_state = 0;
				tcb->sent_at = 0;
				// The segment starts out empty at the end of the stream; seg_end and write_end
				// then advance together with every copy.
				tcb->seg_start = tcb->seg_end = tp->write_end;
				tcp_queue_skb(sk, skb);
			}
			{
				// The piece is bounded by the room up to the goal, the bytes left and the tail
				// room. With a goal of 14600, 14000 bytes present and 5000 left, 600 are copied
				// and the rest opens a new buffer.
				size_t copy = goal - skb->len;
				if (copy > left)
					copy = left;
				if (copy > (size_t)skb_tailroom(skb))
					copy = (size_t)skb_tailroom(skb);
				if (memcpy_fromiovec((unsigned char *)skb_put(skb, (unsigned)copy), msg->msg_iov, (int)copy)) {
					__skb_trim(skb, skb->len - (unsigned)copy);
					err = -EFAULT;
					goto do_error;
				}
				TCP_SKB_CB(skb)->seg_end += (u32)copy;
				tp->write_end += (u32)copy;
				copied += (int)copy;
				left -= copy;
			}
			// The last piece goes out through tcp_push below, with the
			// urgent mark and MSG_MORE applied.
			if (!left)
				break;
			// An urgent call pushes only at its end, once the mark is
			// set, so that every segment before it points at it.
			if (skb->len < goal || (flags & MSG_OOB))
				continue;
			push_full_buffer(sk, skb, mss_now);
			continue;
		wait_for_sndbuf:
			if (sk->sk_socket)
				set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		wait_for_memory:
			// What is queued must go out before sleeping, even under MSG_MORE: memory comes free
			// only as the peer acknowledges data, so holding it back could stall the wait.
			if (copied)
				tcp_push(sk, flags & ~MSG_MORE, mss_now, TCP_NAGLE_PUSH);
			err = sk_stream_wait_memory(sk, &timeo);
			if (err)
				goto do_error;
			// The segment size may have changed during the sleep, and the goal with it.
			mss_now = tcp_current_mss(sk, !(flags & MSG_OOB));
			goal = send_size_goal(tp, mss_now);
		}
		if (copied)
			tcp_push(sk, flags, mss_now, tp->nagle_flags);
		release_sock(sk);
		return copied;
	}
do_error:
	if (copied) {
		tcp_push(sk, flags, tcp_current_mss(sk, 1), tp->nagle_flags);
		release_sock(sk);
		return copied;
	}
out_err:
	err = sk_stream_error(sk, flags, err);
	release_sock(sk);
	return err;
}

// The loop of tcp_sendmsg with the pages attached by reference: a new
// buffer has header room only, and a page continuing the last fragment
// grows it. The socket is owned.
KAPI ssize_t do_tcp_sendpages(struct sock *sk, struct page **pages, int poffset, size_t psize, int flags)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int copied = 0, err;
	long timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
	if (!((1 << sk->sk_state) & ((1 << TCP_ESTABLISHED) | (1 << TCP_CLOSE_WAIT)))) {
		err = sk_stream_wait_connect(sk, &timeo);
		if (err)
			goto out_err;
	}
	if (sk->sk_socket)
		clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
	{
		unsigned mss_now = tcp_current_mss(sk, !(flags & MSG_OOB));
		unsigned goal = send_size_goal(tp, mss_now);
		err = -EPIPE;
		if (sk->sk_err || (sk->sk_shutdown_bits & SEND_SHUTDOWN))
			goto do_error;
		bool fresh = false; // the tail is full of fragments
		while (psize > 0) {
			// poffset runs across the whole page array. With 4096-byte pages, a start at 3000 and
			// 6000 bytes in all, the pieces are 1096, 4096 and 808, if the goal does not cut them.
			struct page *page = pages[poffset / PAGE_SIZE];
			u32 offset = (u32)poffset % PAGE_SIZE;
			size_t copy = PAGE_SIZE - offset;
			struct sk_buff *skb = tcp_write_queue_tail(sk);
			if (fresh || !page_tail(sk, skb, goal)) {
				if (sk->sk_wmem_queued >= sk->sk_send_limit)
					goto wait_for_sndbuf;
				skb = alloc_skb_fclone(SEG_HEADROOM, sk->sk_alloc_gfp);
				if (!skb)
					goto wait_for_memory;
				if (sk->sk_forward_alloc < (int)skb->truesize &&
				    !sk_stream_mem_schedule(sk, (int)skb->truesize, 0)) {
					kfree_skb(skb);
					goto wait_for_memory;
				}
				skb_reserve(skb, SEG_HEADROOM);
				skb_shinfo(skb)->gso_segs = 1;
				struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
				tcb->tcp_flags = TCPH_ACK;
				tcb->sack_state = 0;
				tcb->sent_at = 0;
				tcb->seg_start = tcb->seg_end = tp->write_end;
				tcp_queue_skb(sk, skb);
				fresh = false;
			}
			if (copy > psize)
				copy = psize;
			if (copy > goal - skb->len)
				copy = goal - skb->len;
			{
				struct skb_shared_info *shinfo = skb_shinfo(skb);
				int i = shinfo->nr_frags;
				// The new bytes directly follow the last fragment in the same page, so that
				// fragment can simply grow. Small consecutive writes from one page then use a
				// single slot.
				bool merge = i && shinfo->frags[i - 1].page == page &&
					     shinfo->frags[i - 1].page_offset + shinfo->frags[i - 1].size == offset;
				// No slot is left. The buffer is marked for push and the loop starts again with a
				// new one; nothing has been consumed yet, so the same bytes are taken up again.
				if (!merge && i >= MAX_SKB_FRAGS) {
					TCP_SKB_CB(skb)->tcp_flags |= TCPH_PSH;
					tp->pushed_end = tp->write_end;
					fresh = true;
					continue;
				}
				if (sk->sk_forward_alloc < (int)copy && !sk_stream_mem_schedule(sk, (int)copy, 0))
					goto wait_for_memory;
				if (merge) {
					shinfo->frags[i - 1].size += (u32)copy;
				} else {
					// Each fragment holds one reference on its page until the buffer is freed. A
					// merge takes none, as the fragment already has its own.
					get_page(page);
					shinfo->frags[i].page = page;
					shinfo->frags[i].page_offset = offset;
					shinfo->frags[i].size = (u32)copy;
					shinfo->nr_frags = (u16)(i + 1);
				}
				skb->len += (unsigned)copy;
				skb->paged_len += (unsigned)copy;
				// Attached bytes are charged like copied ones. The same amount goes into truesize,
				// sk_wmem_queued and sk_forward_alloc, so that freeing the buffer restores the
				// balance.
				skb->truesize += (unsigned)copy;
				sk->sk_wmem_queued += (int)copy;
				sk->sk_forward_alloc -= (int)copy;
				skb->checksum_state = CHECKSUM_PARTIAL;
				TCP_SKB_CB(skb)->seg_end += (u32)copy;
				tp->write_end += (u32)copy;
				copied += (int)copy;
				poffset += (int)copy;
				psize -= copy;
			}
			if (!psize)
				break;
			if (skb->len < goal || (flags & MSG_OOB))
				continue;
			push_full_buffer(sk, skb, mss_now);
			continue;
		wait_for_sndbuf:
			if (sk->sk_socket)
				set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		wait_for_memory:
			if (copied)
				tcp_push(sk, flags & ~MSG_MORE, mss_now, TCP_NAGLE_PUSH);
			err = sk_stream_wait_memory(sk, &timeo);
			if (err)
				goto do_error;
			mss_now = tcp_current_mss(sk, !(flags & MSG_OOB));
			goal = send_size_goal(tp, mss_now);
		}
		if (copied)
			tcp_push(sk, flags, mss_now, tp->nagle_flags);
		return copied;
	}
do_error:
	if (copied) {
		tcp_push(sk, flags, tcp_current_mss(sk, 1), tp->nagle_flags);
		return copied;
	}
out_err:
	return sk_stream_error(sk, flags, err);
}

// Pages go by reference only where the device gathers them and sums
// what it sends; a signing socket hashes each segment from its linear
// bytes. Elsewhere the data is copied as by a write.
KAPI ssize_t tcp_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	if (!(sk->sk_route_caps & NETIF_F_SG) || !(sk->sk_route_caps & NETIF_F_ALL_CSUM) ||
	    tcp_sk(sk)->md5sig_info)
		return sock_no_sendpage(sock, page, offset, size, flags);
	lock_sock(sk);
	// The single page is passed as an array of one, so offset plus size must stay within it.
	ssize_t res = do_tcp_sendpages(sk, &page, offset, size, flags);
	release_sock(sk);
	return res;
}

// ---- receiving ----

static int tcp_recv_urg(struct sock *sk, struct msghdr *msg, size_t len, int flags)
{
	struct tcp_sock *tp = tcp_sk(sk);
	// There is no separate urgent byte to fetch if it is delivered inline, if none was announced,
	// or if it was already read.
	if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_byte_state || tp->urg_byte_state == URG_READ)
		return -EINVAL;
	if (sk->sk_state == TCP_CLOSE && !sock_flag(sk, SOCK_DONE))
		return -ENOTCONN;
	// The low eight bits are the byte itself: a state of 0x141 yields 0x41. A peek leaves the
	// state as it is, so the byte can be fetched again.
	if (tp->urg_byte_state & URG_VALID) {
		unsigned char c = (unsigned char)tp->urg_byte_state;
		if (!(flags & MSG_PEEK))
			tp->urg_byte_state = URG_READ;
		msg->msg_flags |= MSG_OOB;
		if (len > 0) {
			if (memcpy_toiovec(msg->msg_iov, &c, 1))
				return -EFAULT;
			return 1;
		}
		msg->msg_flags |= MSG_TRUNC;
		return 0;
	}
	// The byte was announced but has not arrived. It cannot come any more on a closed receiving
	// side, which reads as end of stream; otherwise the caller should try again.
	if (sk->sk_state == TCP_CLOSE || (sk->sk_shutdown_bits & RCV_SHUTDOWN))
		return 0;
	return -EAGAIN;
}

// A buffer fully read; one whose DMA copy may still run waits for it.
static void eat_skb(struct sock *sk, struct sk_buff *skb, bool copied_early = false)
{
	__skb_unlink(skb, &sk->sk_receive_queue);
	if (copied_early)
		skb_queue_tail(&sk->sk_async_wait_queue, skb);
	else
		kfree_skb(skb);
}

// Copies in-order data to the user until len is used up, or until the target is met and nothing
// more is queued. It also stops at the urgent mark, at a FIN, on an error, a signal or a time-out.
// An error is returned only if nothing was copied; 0 means end of stream.
KAPI int tcp_recvmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len, int nonblock, int flags,
		     int *addr_len)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int copied = 0;
	(void)addr_len;
	lock_sock(sk);
	if (sk->sk_state == TCP_LISTEN) {
		release_sock(sk);
		return -ENOTCONN;
	}
	long timeo = sock_rcvtimeo(sk, nonblock);
	if (flags & MSG_OOB) {
		int r = tcp_recv_urg(sk, msg, len, flags);
		release_sock(sk);
		return r;
	}
	// A peek advances a private copy of the position, so read_upto stays put and the buffers
	// remain queued.
	u32 peek_seq = tp->read_upto;
	u32 *seq = (flags & MSG_PEEK) ? &peek_seq : &tp->read_upto;
	// The number of bytes worth waiting for: the low-water mark, or the full length with
	// MSG_WAITALL. The length is clipped because the target is an int.
	int target = sock_rcvlowat(sk, flags & MSG_WAITALL, (int)(len > 0x7fffffff ? 0x7fffffff : len));
	tcp_dma_recv_begin(sk, msg->msg_iov, len, target, flags);
	while (len > 0) {
		// At the urgent mark the read stops, so the mark can be seen.
		if (copied && tp->urg_byte_state && tp->peer_urg_seq == *seq)
			break;
		struct sk_buff *skb;
		u32 offset = 0;
		bool fin = false, found = false, copied_early = false;
		auto *head = reinterpret_cast<struct sk_buff *>(&sk->sk_receive_queue);
		for (skb = head->next; skb != head; skb = skb->next) {
			// Buffers already passed, as happens in a peek, give an offset at or beyond their
			// length and are skipped. A buffer with a FIN is always taken, since the FIN may be
			// all that is left in it.
			offset = *seq - TCP_SKB_CB(skb)->seg_start;
			fin = tcp_hdr(skb)->flags & TCPH_FIN;
			if (offset < skb->len || fin) {
				found = true;
				break;
			}
		}
		if (!found) {
			if (copied >= target && !sk->sk_backlog.tail)
				break;
			// With some data in hand, any reason to stop ends the read successfully; the reason
			// itself is reported by a later call.
			if (copied) {
				if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown_bits & RCV_SHUTDOWN) ||
				    !timeo || signal_pending(current) || (flags & MSG_PEEK))
					break;
			} else {
				if (sock_flag(sk, SOCK_DONE))
					break;
				if (sk->sk_err) {
					copied = sock_error(sk);
					break;
				}
				if (sk->sk_shutdown_bits & RCV_SHUTDOWN)
					break;
				if (sk->sk_state == TCP_CLOSE) {
					if (!sock_flag(sk, SOCK_DONE))
						copied = -ENOTCONN;
					break;
				}
				if (!timeo) {
					copied = -EAGAIN;
					break;
				}
				if (signal_pending(current)) {
					copied = sock_intr_errno(timeo);
					break;
				}
			}
			// Before sleeping, the protocol is told what was read, so that it can acknowledge and
			// reopen the window for the sender.
			tcp_cleanup_rbuf(sk, copied);
			// While the user's pages are pinned, the receive path may copy into them during the
			// sleep and lower reader_want; the difference afterwards is what it delivered.
			if (tp->dma_pinned)
				tp->reader_want = (int)len;
			sk_wait_data(sk, &timeo);
			tp->dma_wake = false;
			if (tp->dma_pinned) {
				// What the receive path copied meanwhile is read.
				int chunk = (int)len - tp->reader_want;
				if (chunk) {
					tcp_count(TCPDirectCopyFromBacklog, chunk);
					len -= (size_t)chunk;
					copied += chunk;
				}
			}
			continue;
		}
		if (offset >= skb->len) {
			// Only the FIN is left.
			++*seq;
			if (!(flags & MSG_PEEK))
				eat_skb(sk, skb);
			break;
		}
		{
			u32 used = skb->len - offset;
			if (len < used)
				used = (u32)len;
			if (tp->urg_byte_state) {
				// Unsigned distance to the urgent byte. With 100 bytes usable and a distance of
				// 40, this pass copies 40 and the next stops at the mark. A new call then starts
				// at distance 0 and steps over the byte, unless it is delivered inline. A mark
				// already passed wraps to a huge value and has no effect.
				u32 urg_offset = tp->peer_urg_seq - *seq;
				if (urg_offset < used) {
					if (!urg_offset) {
						if (!sock_flag(sk, SOCK_URGINLINE)) {
							++*seq;
							offset++;
							used--;
							if (!used)
								goto skip_copy;
						}
					} else {
						used = urg_offset;
					}
				}
			}
			if (tp->dma_pinned ? tcp_dma_recv_copy(sk, skb, (int)offset, used, &copied_early)
					   : skb_copy_datagram_iovec(skb, (int)offset, msg->msg_iov, (int)used)) {
				if (!copied)
					copied = -EFAULT;
				break;
			}
			*seq += used;
			copied += (int)used;
			len -= used;
			tcp_rcv_space_adjust(sk);
		skip_copy:
			// The mark is forgotten once the real read position is beyond it. A peek does not move
			// read_upto and so keeps it.
			if (tp->urg_byte_state && after(tp->read_upto, tp->peer_urg_seq)) {
				tp->urg_byte_state = 0;
				if (!tp->predict_word && !tp->rx_opt.peer_wscale)
					tcp_fast_path_on(tp);
			}
			// Part of the buffer is unread, so it stays queued and the loop decides whether to go
			// on.
			if (used + offset < skb->len)
				continue;
			if (fin) {
				// The FIN takes a sequence number, so the position steps over it, and nothing can
				// follow it.
				++*seq;
				if (!(flags & MSG_PEEK))
					eat_skb(sk, skb, copied_early);
				break;
			}
			if (!(flags & MSG_PEEK))
				eat_skb(sk, skb, copied_early);
		}
	}
	tcp_dma_recv_end(sk);
	tcp_cleanup_rbuf(sk, copied);
	release_sock(sk);
	return copied;
}

// The buffer that holds seq (or the FIN after it), with seq's offset in it.
static struct sk_buff *tcp_recv_skb(struct sock *sk, u32 seq, u32 *offset)
{
	auto *head = reinterpret_cast<struct sk_buff *>(&sk->sk_receive_queue);
	for (struct sk_buff *skb = head->next; skb != head; skb = skb->next) {
		*offset = seq - TCP_SKB_CB(skb)->seg_start;
		if (*offset < skb->len || (tcp_hdr(skb)->flags & TCPH_FIN))
			return skb;
	}
	return nullptr;
}

// Feeds queued data to recv_actor in place, without copying to a user buffer. It never sleeps for
// data and returns the number of bytes taken. The actor may take less than it is offered.
KAPI int tcp_read_sock(struct sock *sk, struct read_descriptor *desc, sk_read_actor_t recv_actor)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (sk->sk_state == TCP_LISTEN)
		return -ENOTCONN;
	u32 seq = tp->read_upto, offset;
	int copied = 0;
	while (struct sk_buff *skb = tcp_recv_skb(sk, seq, &offset)) {
		if (offset < skb->len) {
			size_t len = skb->len - offset;
			// The urgent byte is for the out-of-band read alone.
			if (tp->urg_byte_state) {
				u32 urg_offset = tp->peer_urg_seq - seq;
				if (urg_offset < len)
					len = urg_offset;
				if (!len)
					break;
			}
			int used = recv_actor(desc, skb, offset, len);
			// A negative or oversized result is not counted. The offset then stays short of the
			// buffer's end, and the loop stops with the data still queued.
			if (used > 0 && (size_t)used <= len) {
				seq += (u32)used;
				copied += used;
				offset += (u32)used;
			}
			if (offset != skb->len)
				break;
		}
		if (tcp_hdr(skb)->flags & TCPH_FIN) {
			eat_skb(sk, skb);
			++seq;
			break;
		}
		eat_skb(sk, skb);
		// The actor signals through the descriptor's count that it wants no more.
		if (!desc->count)
			break;
	}
	// The position is published once, after the loop; until then seq alone tracks progress.
	tp->read_upto = seq;
	tcp_rcv_space_adjust(sk);
	if (copied > 0)
		tcp_cleanup_rbuf(sk, copied);
	return copied;
}

// ---- poll and ioctl ----

KAPI unsigned int tcp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	struct tcp_sock *tp = tcp_sk(sk);
	poll_wait(file, sk->sk_sleep_queue, wait);
	// A listener is readable when a connection waits to be accepted; the data tests below do not
	// apply to it.
	if (sk->sk_state == TCP_LISTEN)
		return reqsk_queue_empty(&inet_csk(sk)->accept_queue) ? 0 : POLLIN | POLLRDNORM;
	unsigned mask = 0;
	if (sk->sk_err)
		mask = POLLERR;
	if (sk->sk_shutdown_bits == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE)
		mask |= POLLHUP;
	// A closed receiving side counts as readable, because a read returns at once with end of
	// stream.
	if (sk->sk_shutdown_bits & RCV_SHUTDOWN)
		mask |= POLLIN | POLLRDNORM | POLLRDHUP;
	if (!((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV)))) {
		int target = sock_rcvlowat(sk, 0, 0x7fffffff);
		// An urgent byte standing right at the read position would be skipped by a normal read, so
		// it must not make the socket look readable.
		u32 avail = tp->rcv_nxt - tp->read_upto;
		if ((tp->urg_byte_state & URG_VALID) && tp->peer_urg_seq == tp->read_upto &&
		    !sock_flag(sk, SOCK_URGINLINE) && avail)
			avail--;
		if ((int)avail >= target)
			mask |= POLLIN | POLLRDNORM;
		if (!(sk->sk_shutdown_bits & SEND_SHUTDOWN)) {
			// Writable means that the free space is at least half of what is queued. With a limit
			// of 16384, 10000 queued leaves 6384 against 5000 and passes; 12000 queued leaves 4384
			// against 6000 and does not.
			if (sk->sk_send_limit - sk->sk_wmem_queued >= sk->sk_wmem_queued / 2) {
				mask |= POLLOUT | POLLWRNORM;
			} else {
				// The flags ask for a wake-up when space comes free. Space freed just before they
				// were set would go unnoticed, so the test is repeated after them.
				set_bit(SOCK_ASYNC_NOSPACE, &sock->flags);
				set_bit(SOCK_NOSPACE, &sock->flags);
				if (sk->sk_send_limit - sk->sk_wmem_queued >= sk->sk_wmem_queued / 2)
					mask |= POLLOUT | POLLWRNORM;
			}
		}
		if (tp->urg_byte_state & URG_VALID)
			mask |= POLLPRI;
	}
	return mask;
}

KAPI int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int answ;
	switch (cmd) {
	case SIOCINQ: {
		if (sk->sk_state == TCP_LISTEN)
			return -EINVAL;
		SockGuard g(sk);
		if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))) {
			answ = 0;
		} else {
			// Sequence distance, corrected to data bytes. With read_upto 1000, rcv_nxt 1101 and a
			// FIN received, 101 becomes 100; an arrived urgent byte at 1040 that is not inline
			// lowers it to 99.
			answ = (int)(tp->rcv_nxt - tp->read_upto);
			if (answ && sock_flag(sk, SOCK_DONE))
				answ--;
			if ((tp->urg_byte_state & URG_VALID) && !sock_flag(sk, SOCK_URGINLINE) &&
			    before(tp->read_upto, tp->peer_urg_seq + 1) && answ &&
			    tp->peer_urg_seq - tp->read_upto < (u32)answ)
				answ--;
		}
		break;
	}
	case SIOCATMARK:
		answ = tp->urg_byte_state && tp->peer_urg_seq == tp->read_upto;
		break;
	case SIOCOUTQ:
		if (sk->sk_state == TCP_LISTEN)
			return -EINVAL;
		// Counts everything not yet acknowledged, whether sent or still waiting.
		answ = (1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))
			       ? 0
			       : (int)(tp->write_end - tp->send_unacked);
		break;
	default:
		return -ENOIOCTLCMD;
	}
	// For SIOCINQ the guard has already ended with its block, so the copy to the user runs without
	// the socket lock.
	return put_user(answ, (int *)arg);
}

// ---- options of level 6 ----

static void tcp_push_pending_frames(struct sock *sk)
{
	if (tcp_send_head(sk))
		__tcp_push_pending_frames(sk, tcp_current_mss(sk, 1), tcp_sk(sk)->nagle_flags);
}

KAPI int tcp_setsockopt(struct sock *sk, int level, int optname, char *optval, int optlen)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (level != SOL_TCP)
		return icsk->family_ops->setsockopt(sk, level, optname, optval, optlen);
	if (optname == TCP_CONGESTION) {
		char name[TCP_CA_NAME_MAX];
		if (optlen < 1)
			return -EINVAL;
		// At most TCP_CA_NAME_MAX - 1 bytes are taken, which leaves room for the terminator
		// written below even if the user's string has none.
		int n = optlen < TCP_CA_NAME_MAX - 1 ? optlen : TCP_CA_NAME_MAX - 1;
		if (strncpy_from_user(name, optval, n) < 0)
			return -EFAULT;
		name[n] = 0;
		SockGuard g(sk);
		return tcp_set_congestion_control(sk, name);
	}
	if (optname == TCP_MD5SIG) {
		SockGuard g(sk);
		int err = tp->md5_ops->parse_keys(sk, optval, optlen);
		// The segment size leaves the signature's room.
		if (!err && icsk->synced_pmtu)
			tcp_sync_mss(sk, icsk->synced_pmtu);
		return err;
	}
	if (optlen < (int)sizeof(int))
		return -EINVAL;
	int val;
	if (get_user(val, (int *)optval))
		return -EFAULT;
	// The value is fetched from the user before the lock is taken; from here each case runs with
	// the socket owned, and every return releases it.
	SockGuard g(sk);
	int err = 0;
	switch (optname) {
	case TCP_MAXSEG:
		if (val < 8 || val > 32767)
			err = -EINVAL;
		else
			tp->rx_opt.user_mss = (u16)val;
		break;
	case TCP_NODELAY:
		if (val) {
			// Turning the delay off also flushes what waits now: the push bit is set along with
			// the option and applies to the queued tail.
			tp->nagle_flags |= TCP_NAGLE_OFF | TCP_NAGLE_PUSH;
			tcp_push_pending_frames(sk);
		} else {
			tp->nagle_flags &= (u8)~TCP_NAGLE_OFF;
		}
		break;
	case TCP_CORK:
		if (val) {
			tp->nagle_flags |= TCP_NAGLE_CORK;
		} else {
			tp->nagle_flags &= (u8)~TCP_NAGLE_CORK;
			// Removing the cork sends the held partial segment at once if Nagle's rule is off too;
			// otherwise that rule decides.
			if (tp->nagle_flags & TCP_NAGLE_OFF)
				tp->nagle_flags |= TCP_NAGLE_PUSH;
			tcp_push_pending_frames(sk);
		}
		break;
	case TCP_KEEPIDLE:
		if (val < 1 || val > MAX_TCP_KEEPIDLE) {
			err = -EINVAL;
		} else {
			tp->ka_idle = (u32)val * HZ;
			if (sock_flag(sk, SOCK_KEEPOPEN) && !((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_LISTEN)))) {
				// The time already idle counts. With a new setting of 60 seconds and the last
				// acknowledgement 45 seconds ago, the timer runs for 15; if the time is already
				// exceeded it fires without delay.
				u32 elapsed = tcp_time_stamp() - tp->ack_rx_time;
				inet_csk_reset_keepalive_timer(sk, tp->ka_idle > elapsed ? tp->ka_idle - elapsed : 0);
			}
		}
		break;
	case TCP_KEEPINTVL:
		if (val < 1 || val > MAX_TCP_KEEPINTVL)
			err = -EINVAL;
		else
			tp->ka_interval = (u32)val * HZ;
		break;
	case TCP_KEEPCNT:
		if (val < 1 || val > MAX_TCP_KEEPCNT)
			err = -EINVAL;
		else
			tp->ka_probes = (u8)val;
		break;
	case TCP_SYNCNT:
		if (val < 1 || val > MAX_TCP_SYNCNT)
			err = -EINVAL;
		else
			icsk->syn_retry_max = (u8)val;
		break;
	case TCP_LINGER2:
		// Three ranges: a negative value means no wait in FIN_WAIT2, while zero or a value above
		// the system limit is stored as 0 and selects the system default. Others are kept in
		// ticks.
		if (val < 0)
			tp->fin_wait2_time = -1;
		else if (val > sysctl_tcp_fin_timeout / HZ)
			tp->fin_wait2_time = 0;
		else
			tp->fin_wait2_time = val * HZ;
		break;
	case TCP_DEFER_ACCEPT: {
		// Seconds become SYN-ACK retransmissions of growing time-outs.
		u8 n = 0;
		if (val > 0) {
			// With an initial time-out of 3 seconds, a request for 10 compares against 3, 6 and
			// 12, stops at n = 2 and stores 3. Zero and negative values store 0 and switch the
			// option off.
			while (n < 32 && (u64)val > ((u64)(TCP_TIMEOUT_INIT / HZ) << n))
				n++;
			n++;
		}
		icsk->accept_queue.defer_accept = n;
		break;
	}
	case TCP_WINDOW_CLAMP:
		// Zero removes the clamp and is accepted only on a closed socket. Other values are raised
		// to at least 1024, and a negative one ends there as well.
		if (!val) {
			if (sk->sk_state != TCP_CLOSE)
				err = -EINVAL;
			else
				tp->rcv_wnd_clamp = 0;
		} else {
			tp->rcv_wnd_clamp = val < 2048 / 2 ? 2048 / 2 : (u32)val;
		}
		break;
	case TCP_QUICKACK:
		if (!val) {
			icsk->ack.interactive = 1;
		} else {
			icsk->ack.interactive = 0;
			// Leaving interactive mode sends an acknowledgement that is already scheduled right
			// away instead of letting it wait for its timer.
			if ((1 << sk->sk_state) & ((1 << TCP_ESTABLISHED) | (1 << TCP_CLOSE_WAIT)) &&
			    (icsk->ack.ack_sched & ICSK_ACK_SCHED))
				tcp_send_ack(sk);
		}
		break;
	default:
		err = -ENOPROTOOPT;
	}
	return err;
}

static void tcp_get_info(struct sock *sk, struct tcp_info *info)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	u32 now = tcp_time_stamp();
	// Clearing the whole structure keeps stale kernel stack bytes from reaching the user through
	// padding or unset fields.
	memset(info, 0, sizeof(*info));
	info->tcpi_state = sk->sk_state;
	info->tcpi_ca_state = icsk->cong_state;
	info->tcpi_retransmits = icsk->rexmit_count;
	info->tcpi_probes = icsk->probes_unanswered;
	info->tcpi_backoff = icsk->backoff_shift;
	if (tp->rx_opt.ts_on)
		info->tcpi_options |= TCPI_OPT_TIMESTAMPS;
	if (tcp_is_sack(tp))
		info->tcpi_options |= TCPI_OPT_SACK;
	if (tp->rx_opt.wscale_on) {
		info->tcpi_options |= TCPI_OPT_WSCALE;
		info->tcpi_snd_wscale = tp->rx_opt.peer_wscale;
		info->tcpi_rcv_wscale = tp->rx_opt.own_wscale;
	}
	if (tp->ecn_state & TCP_ECN_OK)
		info->tcpi_options |= TCPI_OPT_ECN;
	info->tcpi_rto = jiffies_to_usecs(icsk->cur_rto);
	info->tcpi_ato = jiffies_to_usecs(icsk->ack.ack_delay);
	info->tcpi_snd_mss = tp->mss_cache;
	info->tcpi_rcv_mss = icsk->ack.rcv_mss;
	info->tcpi_unacked = tp->packets_out;
	info->tcpi_sacked = tp->sacked_out;
	info->tcpi_lost = tp->lost_out;
	info->tcpi_retrans = tp->retrans_out;
	info->tcpi_fackets = tp->fack_out;
	info->tcpi_last_data_sent = jiffies_to_msecs(now - tp->data_tx_time);
	info->tcpi_last_data_recv = jiffies_to_msecs(jiffies - icsk->ack.last_rx_time);
	info->tcpi_last_ack_recv = jiffies_to_msecs(now - tp->ack_rx_time);
	info->tcpi_pmtu = icsk->synced_pmtu;
	info->tcpi_rcv_ssthresh = tp->rcv_wnd_ceiling;
	// The estimate is stored times eight. It is converted first and divided after, which keeps the
	// fraction: 804 ticks of a millisecond become 804000, then 100500 microseconds.
	info->tcpi_rtt = jiffies_to_usecs(tp->srtt_x8) >> 3;
	info->tcpi_rttvar = jiffies_to_usecs(tp->mdev_x4) >> 2;
	info->tcpi_snd_ssthresh = tp->ssthresh;
	info->tcpi_snd_cwnd = tp->cwnd;
	info->tcpi_advmss = tp->advmss;
	info->tcpi_reordering = tp->reorder_degree;
	info->tcpi_rcv_rtt = jiffies_to_usecs(tp->rx_rtt_x8) >> 3;
	info->tcpi_rcv_space = tp->rx_space;
	info->tcpi_total_retrans = tp->rexmit_total;
}

KAPI int tcp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (level != SOL_TCP)
		return icsk->family_ops->getsockopt(sk, level, optname, optval, optlen);
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	int val;
	switch (optname) {
	case TCP_MAXSEG:
		val = (int)tp->mss_cache;
		// Without a live connection the cached size means little, so the user's own setting is
		// reported, or 536 if there is none.
		if (!val || (1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_LISTEN)))
			val = tp->rx_opt.user_mss ? tp->rx_opt.user_mss : 536;
		break;
	case TCP_NODELAY:
		val = !!(tp->nagle_flags & TCP_NAGLE_OFF);
		break;
	case TCP_CORK:
		val = !!(tp->nagle_flags & TCP_NAGLE_CORK);
		break;
	case TCP_KEEPIDLE:
		// Zero in the socket stands for the system-wide setting; this and the following cases
		// report the value that takes effect.
		val = (int)((tp->ka_idle ? tp->ka_idle : (u32)sysctl_tcp_keepalive_time) / HZ);
		break;
	case TCP_KEEPINTVL:
		val = (int)((tp->ka_interval ? tp->ka_interval : (u32)sysctl_tcp_keepalive_intvl) / HZ);
		break;
	case TCP_KEEPCNT:
		val = tp->ka_probes ? tp->ka_probes : sysctl_tcp_keepalive_probes;
		break;
	case TCP_SYNCNT:
		val = icsk->syn_retry_max ? icsk->syn_retry_max : sysctl_tcp_syn_retries;
		break;
	case TCP_LINGER2:
		val = tp->fin_wait2_time;
		// A negative value is returned as it is, so the caller sees that the wait is disabled.
		if (val >= 0)
			val = (val ? val : sysctl_tcp_fin_timeout) / HZ;
		break;
	case TCP_DEFER_ACCEPT:
		// Reverses the conversion made when the option was set, but gives the rounded step: 10
		// seconds stored as 3 reads back as 3 << 2, or 12.
		val = icsk->accept_queue.defer_accept ? (int)(TCP_TIMEOUT_INIT / HZ) << (icsk->accept_queue.defer_accept - 1)
						      : 0;
		break;
	case TCP_WINDOW_CLAMP:
		val = (int)tp->rcv_wnd_clamp;
		break;
	case TCP_QUICKACK:
		val = !icsk->ack.interactive;
		break;
	case TCP_INFO: {
		struct tcp_info info;
		tcp_get_info(sk, &info);
		// A caller with a shorter structure gets the leading part and learns the copied length
		// through optlen.
		len = len < (int)sizeof(info) ? len : (int)sizeof(info);
		if (put_user(len, optlen) || copy_to_user(optval, &info, (unsigned long)len))
			return -EFAULT;
		return 0;
	}
	case TCP_CONGESTION: {
		const char *name = icsk->cong_ops->name;
		len = len < TCP_CA_NAME_MAX ? len : TCP_CA_NAME_MAX;
		if (put_user(len, optlen) || copy_to_user(optval, name, (unsigned long)len))
			return -EFAULT;
		return 0;
	}
	default:
		return -ENOPROTOOPT;
	}
	// The integer options share this exit. A buffer shorter than an int receives only that many of
	// its first bytes.
	len = len < (int)sizeof(int) ? len : (int)sizeof(int);
	if (put_user(len, optlen) || copy_to_user(optval, &val, (unsigned long)len))
		return -EFAULT;
	return 0;
}
