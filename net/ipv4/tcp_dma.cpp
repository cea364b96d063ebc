// A reader's copies by a DMA engine: for one receive call with a large
// buffer the reader's pages are pinned and the processor's network DMA
// channel copies in-order data into them, from the receive path while the
// reader sleeps and from the receive queue in the call itself. Buffers
// whose copies may still run wait on the socket's asynchronous-wait queue
// until the call ends. Without a channel none of this runs.
#include <net/tcp.h>
#include <net/netdma.h>
#include <kavix/err.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/skbuff.h>

extern "C" bool tcp_dma_try_early_copy(struct sock *sk, struct sk_buff *skb, int hlen)
{
	struct tcp_sock *tp = tcp_sk(sk);
	// No pinned pages, no copy can be made: the reader is left to its
	// own copy or the queue, and woken by them, not from here.
	if (!tp->dma_pinned || tp->dma_wake)
		return false;
	int chunk = (int)skb->len - hlen;
	if (!tp->dma_channel)
		tp->dma_channel = netdev_cpu_dma_get();
	if (tp->dma_channel && skb->checksum_state == CHECKSUM_UNNECESSARY) {
		dma_cookie_t cookie = dma_skb_copy_datagram_iovec(tp->dma_channel, skb, hlen, tp->reader_iov,
								  (size_t)chunk, tp->dma_pinned);
		if (cookie < 0)
			return false;
		tp->dma_last_cookie = cookie;
		TCP_SKB_CB(skb)->dma_cookie = cookie;
		tp->reader_want -= chunk;
		tp->read_upto += (u32)chunk;
		tcp_rcv_space_adjust(sk);
		// The reader need not see each segment: only its buffer full, a
		// push, or memory filling up with buffers that wait for it.
		if (!tp->reader_want || (tcp_hdr(skb)->flags & TCPH_PSH) ||
		    atomic_read(&sk->sk_rmem_alloc) > (sk->sk_recv_limit >> 1)) {
			tp->dma_wake = true;
			sk->sk_data_ready(sk, 0);
		}
		return true;
	}
	// The reader counted on the channel: it must come and copy itself.
	if (chunk > 0) {
		tp->dma_wake = true;
		sk->sk_data_ready(sk, 0);
	}
	return false;
}

extern "C" void tcp_dma_recv_begin(struct sock *sk, struct iovec *iov, size_t len, int target, int flags)
{
	struct tcp_sock *tp = tcp_sk(sk);
	tp->dma_channel = nullptr;
	if (len < (size_t)sysctl_tcp_dma_copybreak || (flags & MSG_PEEK) || sysctl_tcp_low_latency ||
	    tp->rcv_nxt - tp->read_upto >= (u32)target || !netdev_cpu_dma_present())
		return;
	struct dma_pinned_list *pinned = dma_pin_iovec_pages(iov, len);
	if (IS_ERR_OR_NULL(pinned))
		return;
	tp->dma_pinned = pinned;
	tp->dma_wake = false;
	// The receive path copies into this vector while the call sleeps.
	tp->reader_task = current;
	tp->reader_iov = iov;
	tp->reader_want = 0;
}

extern "C" int tcp_dma_recv_copy(struct sock *sk, struct sk_buff *skb, int offset, size_t len, bool *copied_early)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (!tp->dma_channel)
		tp->dma_channel = netdev_cpu_dma_get();
	if (!tp->dma_channel)
		return skb_copy_datagram_iovec(skb, offset, tp->reader_iov, (int)len) ? -EFAULT : 0;
	dma_cookie_t cookie =
		dma_skb_copy_datagram_iovec(tp->dma_channel, skb, offset, tp->reader_iov, len, tp->dma_pinned);
	if (cookie < 0) {
		printk(KERN_ALERT "dma_cookie < 0\n");
		return -EFAULT;
	}
	tp->dma_last_cookie = cookie;
	TCP_SKB_CB(skb)->dma_cookie = cookie;
	if ((size_t)offset + len == skb->len)
		*copied_early = true;
	return 0;
}

extern "C" void tcp_dma_recv_end(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (!tp->dma_pinned)
		return;
	tp->reader_task = nullptr;
	tp->reader_want = 0;
	if (struct dma_chan *chan = tp->dma_channel) {
		dma_async_memcpy_issue_pending(chan);
		dma_cookie_t done, used;
		// Buffers are freed in step with the completions, so the
		// memory they hold comes back while the last copies run.
		while (dma_async_memcpy_complete(chan, tp->dma_last_cookie, &done, &used) == DMA_IN_PROGRESS) {
			struct sk_buff *skb;
			while ((skb = skb_peek(&sk->sk_async_wait_queue)) &&
			       dma_async_is_complete(TCP_SKB_CB(skb)->dma_cookie, done, used) == DMA_SUCCESS)
				kfree_skb(skb_dequeue(&sk->sk_async_wait_queue));
		}
		dma_chan_put(chan);
		tp->dma_channel = nullptr;
	}
	skb_queue_purge(&sk->sk_async_wait_queue);
	dma_unpin_iovec_pages(tp->dma_pinned);
	tp->dma_pinned = nullptr;
}
