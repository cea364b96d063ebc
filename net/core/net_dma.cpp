// The networking core as a DMA-engine client: the channels offered for
// memory copies are kept in a table of slots and dealt out to the online
// processors, each of which copies received data to readers' pinned pages
// through its own channel. The table and the processors' channel pointers
// change under net_dma.lock; readers take their processor's channel under
// RCU with a reference.
#include <net/netdma.h>
#include <kavix/netdevice.h>
#include <kavix/spinlock.h>
#include <kavix/rcupdate.h>
#include <kavix/cpumask.h>
#include <kavix/percpu.h>
#include <kavix/errno.h>

static constexpr int NET_DMA_SLOTS = 32;

static struct {
	struct dma_client client;
	spinlock_t lock;
	u32 channel_mask;                         // guarded by lock
	struct dma_chan *channels[NET_DMA_SLOTS]; // guarded by lock
} net_dma = {
	.client = {.event_callback = netdev_dma_event, .cap_mask = 0, .global_node = {}},
	.lock = {1},
	.channel_mask = 0,
	.channels = {},
};

KAPI struct dma_chan *netdev_cpu_dma_get(void)
{
	rcu_read_lock();
	struct dma_chan *chan = rcu_dereference(__get_cpu_var(softnet_data).net_dma);
	if (chan)
		dma_chan_get(chan);
	rcu_read_unlock();
	return chan;
}

// The online processors in order, (online / channels) to each channel in
// slot order and one more to each of the first (online % channels). An
// offline processor keeps none: a channel removed while it was away
// would otherwise be waiting for it when it comes back.
static void net_dma_rebalance(void)
{
	int cpu;
	for_each_possible_cpu(cpu) {
		if (!cpu_online(cpu))
			rcu_assign_pointer(per_cpu(softnet_data, cpu).net_dma, nullptr);
	}
	unsigned n = 0;
	for (u32 m = net_dma.channel_mask; m; m &= m - 1)
		n++;
	if (!n) {
		for_each_online_cpu(cpu)
			rcu_assign_pointer(per_cpu(softnet_data, cpu).net_dma, nullptr);
		return;
	}
	unsigned online = num_online_cpus();
	unsigned share = online / n, extra = online % n;
	int slot = -1;
	unsigned left = 0;
	for_each_online_cpu(cpu) {
		if (!left) {
			do
				slot++;
			while (!(net_dma.channel_mask & (1u << slot)));
			left = share + (extra ? 1 : 0);
			if (extra)
				extra--;
		}
		rcu_assign_pointer(per_cpu(softnet_data, cpu).net_dma, net_dma.channels[slot]);
		left--;
	}
}

// Called by the engine under its list mutex, so a removal may sleep.
KAPI enum dma_state_client netdev_dma_event(struct dma_client *, struct dma_chan *chan, enum dma_state state)
{
	{
		SpinGuard guard(&net_dma.lock);
		int known = -1, free_slot = -1;
		for (int i = 0; i < NET_DMA_SLOTS; i++) {
			if ((net_dma.channel_mask & (1u << i)) && net_dma.channels[i] == chan)
				known = i;
			else if (free_slot < 0 && !(net_dma.channel_mask & (1u << i)))
				free_slot = i;
		}
		if (state == DMA_RESOURCE_AVAILABLE && known < 0 && free_slot >= 0) {
			net_dma.channels[free_slot] = chan;
			net_dma.channel_mask |= 1u << free_slot;
			net_dma_rebalance();
			return DMA_ACK;
		}
		if (state != DMA_RESOURCE_REMOVED || known < 0)
			return DMA_DUP;
		net_dma.channels[known] = nullptr;
		net_dma.channel_mask &= ~(1u << known);
		net_dma_rebalance();
	}
	// The acknowledgement lets the engine drop our reference, and a
	// reader takes its own only after loading its processor's pointer:
	// none may still be between the two.
	synchronize_rcu();
	return DMA_ACK;
}

KAPI void netdev_dma_register(void)
{
	net_dma.client.cap_mask = 1u << DMA_MEMCPY;
	dma_async_client_register(&net_dma.client);
	dma_async_client_chan_request(&net_dma.client);
}

KAPI void netdev_dma_issue_pending(void)
{
	rcu_read_lock();
	for (u32 m = ACCESS_ONCE(net_dma.channel_mask); m; m &= m - 1) {
		struct dma_chan *chan = rcu_dereference(net_dma.channels[__builtin_ctz(m)]);
		if (chan)
			dma_async_memcpy_issue_pending(chan);
	}
	rcu_read_unlock();
}

KAPI dma_cookie_t dma_skb_copy_datagram_iovec(struct dma_chan *chan, struct sk_buff *skb, int offset,
					       struct iovec *to, size_t len, struct dma_pinned_list *pinned_list)
{
	int left = (int)len;
	int start = (int)skb_headlen(skb);
	dma_cookie_t cookie = 0;
	int copy = start - offset;
	if (copy > 0) {
		if (copy > left)
			copy = left;
		cookie = dma_memcpy_to_iovec(chan, to, pinned_list, skb->data + offset, (size_t)copy);
		if (cookie < 0)
			return -EFAULT;
		left -= copy;
		offset += copy;
	}
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	for (int i = 0; i < shinfo->nr_frags && left; i++) {
		const skb_frag_t *frag = &shinfo->frags[i];
		int end = start + (int)frag->size;
		if ((copy = end - offset) > 0) {
			if (copy > left)
				copy = left;
			cookie = dma_memcpy_pg_to_iovec(chan, to, pinned_list, frag->page,
							frag->page_offset + (unsigned)(offset - start), (size_t)copy);
			if (cookie < 0)
				return -EFAULT;
			left -= copy;
			offset += copy;
		}
		start = end;
	}
	for (struct sk_buff *list = shinfo->frag_list; list && left; list = list->next) {
		int end = start + (int)list->len;
		if ((copy = end - offset) > 0) {
			if (copy > left)
				copy = left;
			cookie = dma_skb_copy_datagram_iovec(chan, list, offset - start, to, (size_t)copy, pinned_list);
			if (cookie < 0)
				return -EFAULT;
			left -= copy;
			offset += copy;
		}
		start = end;
	}
	return left ? -EFAULT : cookie;
}
