// The networking core's use of DMA engines: each processor's channel for
// copies from received buffers to a reader's pinned pages.
#pragma once

#include <kavix/dmaengine.h>
#include <kavix/skbuff.h>
#include <kavix/netdevice.h>

// The channel assigned to this processor, with a reference, or none (the
// case until a DMA engine registers one).
KAPI struct dma_chan *netdev_cpu_dma_get(void);
static inline bool netdev_cpu_dma_present(void) { return ACCESS_ONCE(__get_cpu_var(softnet_data).net_dma); }

// The offers of the DMA engine: channels join and leave the table that is
// dealt out to the processors.
KAPI enum dma_state_client netdev_dma_event(struct dma_client *client, struct dma_chan *chan, enum dma_state state);
KAPI void netdev_dma_register(void);

// Issues the copies queued on every channel in use; the receive softirq
// calls it after each run.
KAPI void netdev_dma_issue_pending(void);

// Copies len bytes of a buffer from offset to the pinned iovec through the
// channel: the last copy's cookie, or -EFAULT. The caller keeps it with
// the buffer (a field in every buffer would grow every buffer's charge).
KAPI [[nodiscard]] dma_cookie_t dma_skb_copy_datagram_iovec(struct dma_chan *chan, struct sk_buff *skb, int offset,
							     struct iovec *to, size_t len,
							     struct dma_pinned_list *pinned_list);
