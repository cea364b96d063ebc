// Datagram receive: waiting for a packet on the sock's sleep queue,
// peeking, copying a buffer to a user vector with or without checksum
// verification, and the datagram poll. Peeks and unlinks take the receive
// queue's own lock.
#include <net/sock.h>
#include <kavix/netdevice.h>
#include <kavix/string.h>
#include <asm/uaccess.h>
#include <kavix/highmem.h>
#include <kavix/poll.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/errno.h>
#include "skb_walk.h"

static bool connection_based(const struct sock *sk)
{
	return sk->sk_type == SOCK_SEQPACKET || sk->sk_type == SOCK_STREAM;
}

// 0 to look again, else the wait ended with *err (0 with neither an error
// nor a packet: the receive side is shut).
static int wait_for_packet(struct sock *sk, int *err, long *timeo_p)
{
	DEFINE_WAIT(wait);
	int error;
	prepare_to_wait_exclusive(sk->sk_sleep_queue, &wait, TASK_INTERRUPTIBLE);
	error = sock_error(sk);
	if (error)
		goto out_err;
	if (!skb_queue_empty(&sk->sk_receive_queue))
		goto out;
	if (sk->sk_shutdown_bits & RCV_SHUTDOWN) {
		*err = 0;
		error = 1;
		goto out;
	}
	error = -ENOTCONN;
	if (connection_based(sk) && !(sk->sk_state == TCP_ESTABLISHED || sk->sk_state == TCP_LISTEN))
		goto out_err;
	if (signal_pending(current)) {
		error = sock_intr_errno(*timeo_p);
		goto out_err;
	}
	*timeo_p = schedule_timeout(*timeo_p);
	error = 0;
out:
	finish_wait(sk->sk_sleep_queue, &wait);
	return error;
out_err:
	*err = error;
	goto out;
}

KAPI struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned flags, int noblock, int *err)
{
	int error = sock_error(sk);
	if (error)
		goto no_packet;
	{
		long timeo = sock_rcvtimeo(sk, noblock);
		do {
			struct sk_buff *skb;
			if (flags & MSG_PEEK) {
				SpinIrqSaveGuard guard(&sk->sk_receive_queue.lock);
				skb = skb_peek(&sk->sk_receive_queue);
				if (skb)
					atomic_inc(&skb->users);
			} else {
				skb = skb_dequeue(&sk->sk_receive_queue);
			}
			if (skb)
				return skb;
			error = -EAGAIN;
			if (!timeo)
				goto no_packet;
		} while (!wait_for_packet(sk, err, &timeo));
	}
	return nullptr;
no_packet:
	*err = error;
	return nullptr;
}

KAPI void skb_free_datagram(struct sock *, struct sk_buff *skb) { kfree_skb(skb); }

KAPI void skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags)
{
	if (flags & MSG_PEEK) {
		SpinIrqSaveGuard guard(&sk->sk_receive_queue.lock);
		if (skb == skb_peek(&sk->sk_receive_queue)) {
			__skb_unlink(skb, &sk->sk_receive_queue);
			atomic_dec(&skb->users);
		}
	}
	kfree_skb(skb);
}

KAPI int skb_copy_datagram_iovec(const struct sk_buff *skb, int offset, struct iovec *to, int len)
{
	int left = skb_walk<true>(
		skb, offset, len, [&](const u8 *p, int n, int) { return !memcpy_toiovec(to, p, n); },
		[&](const struct sk_buff *list, int off, int n, int) { return !skb_copy_datagram_iovec(list, off, to, n); });
	return left ? -EFAULT : 0;
}

// A copy into one user buffer that sums on the way; false on a fault.
static bool copy_and_csum_to_user(const u8 *from, u8 *to, int len, __wsum *csum)
{
	u8 chunk[256];
	for (int done = 0; done < len;) {
		int n = len - done < (int)sizeof(chunk) ? len - done : (int)sizeof(chunk);
		memcpy(chunk, from + done, (size_t)n);
		if (copy_to_user(to + done, chunk, (unsigned long)n))
			return false;
		*csum = csum_block_add(*csum, csum_partial(chunk, n, 0), done);
		done += n;
	}
	return true;
}

static int skb_copy_and_csum_datagram(const struct sk_buff *skb, int offset, u8 *to, int len, __wsum *csump)
{
	auto add = [&](__wsum part, int pos) { *csump = csum_block_add(*csump, part, pos); };
	int left = skb_walk<true>(
		skb, offset, len,
		[&](const u8 *p, int n, int pos) {
			__wsum part = 0;
			if (!copy_and_csum_to_user(p, to + pos, n, &part))
				return false;
			add(part, pos);
			return true;
		},
		[&](const struct sk_buff *list, int off, int n, int pos) {
			__wsum part = 0;
			if (skb_copy_and_csum_datagram(list, off, to + pos, n, &part))
				return false;
			add(part, pos);
			return true;
		});
	return left ? -EFAULT : 0;
}

KAPI __sum16 __skb_checksum_complete_head(struct sk_buff *skb, int len)
{
	__sum16 sum = csum_fold(skb_checksum(skb, 0, len, skb->checksum));
	if (likely(!sum)) {
		if (unlikely(skb->checksum_state == CHECKSUM_COMPLETE))
			netdev_rx_csum_fault(skb->dev);
		skb->checksum_state = CHECKSUM_UNNECESSARY;
	}
	return sum;
}

KAPI __sum16 __skb_checksum_complete(struct sk_buff *skb) { return __skb_checksum_complete_head(skb, (int)skb->len); }

KAPI int skb_copy_and_csum_datagram_iovec(struct sk_buff *skb, int hlen, struct iovec *iov)
{
	int chunk = (int)skb->len - hlen;
	if (!chunk)
		return 0;
	while (!iov->iov_len)
		iov++;
	if (iov->iov_len < (size_t)chunk) {
		if (__skb_checksum_complete(skb))
			return -EINVAL;
		if (skb_copy_datagram_iovec(skb, hlen, iov, chunk))
			return -EFAULT;
		return 0;
	}
	__wsum csum = csum_partial(skb->data, hlen, skb->checksum);
	if (skb_copy_and_csum_datagram(skb, hlen, (u8 *)iov->iov_base, chunk, &csum))
		return -EFAULT;
	if (csum_fold(csum))
		return -EINVAL;
	if (unlikely(skb->checksum_state == CHECKSUM_COMPLETE))
		netdev_rx_csum_fault(skb->dev);
	iov->iov_len -= (size_t)chunk;
	iov->iov_base = (char *)iov->iov_base + chunk;
	return 0;
}

KAPI unsigned int datagram_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	poll_wait(file, sk->sk_sleep_queue, wait);
	unsigned int mask = 0;
	if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
		mask |= POLLERR;
	if (sk->sk_shutdown_bits & RCV_SHUTDOWN)
		mask |= POLLRDHUP;
	int no_ubc_space = 0;
	if (sk->sk_shutdown_bits == SHUTDOWN_MASK)
		mask |= POLLHUP;
	else
		no_ubc_space = ub_sock_makewres_other(sk, SOCK_MIN_UBCSPACE_CH);
	if (!skb_queue_empty(&sk->sk_receive_queue) || (sk->sk_shutdown_bits & RCV_SHUTDOWN))
		mask |= POLLIN | POLLRDNORM;
	if (connection_based(sk)) {
		if (sk->sk_state == TCP_CLOSE)
			mask |= POLLHUP;
		if (sk->sk_state == TCP_SYN_SENT)
			return mask;
	}
	if (!no_ubc_space && sock_writeable(sk)) {
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	} else {
		// A family whose write-space callback wakes only those who found
		// no room learns of this poller; the locked set orders the flag
		// before the second look, so a buffer freed in between is seen.
		set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		if (no_ubc_space)
			(void)ub_sock_snd_queue_add(sk, UB_OTHERSOCKBUF, SOCK_MIN_UBCSPACE_CH);
		else if (sock_writeable(sk))
			mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	}
	return mask;
}
