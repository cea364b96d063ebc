// The DMA engine as its copy clients see it: channels that run memory
// copies in the background, cookies that name the copies, and user
// buffers pinned so that a channel may write into them.
//
// Scaffolding for the DMA-engine work: only what the network stack's copy
// offload calls is here. No device driver exists, so no channel is ever
// offered and the clients never take their DMA paths; the device record
// carries only the operations these calls need.
#pragma once

#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/uio.h>
#include <kavix/compiler.h>
#include <asm/atomic.h>

struct page;

// Positive on success; a negative cookie is an error number.
typedef s32 dma_cookie_t;

enum dma_status { DMA_SUCCESS = 0, DMA_IN_PROGRESS = 1, DMA_ERROR = 2 };

// Offers to a client and its answers.
enum dma_state { DMA_RESOURCE_AVAILABLE = 2, DMA_RESOURCE_REMOVED = 3 };
enum dma_state_client { DMA_ACK = 0, DMA_DUP = 1, DMA_NAK = 2 };

// Capability bits a client asks for.
enum dma_transaction_type { DMA_MEMCPY = 0, DMA_XOR = 1, DMA_ZERO_SUM = 5, DMA_MEMSET = 7 };
typedef u32 dma_cap_mask_t;

struct dma_chan;

struct dma_device {
	// Scaffolding: one-call copies standing for prepare-and-submit of a
	// transfer descriptor; each returns the copy's cookie.
	dma_cookie_t (*device_memcpy_buf_to_pg)(struct dma_chan *chan, struct page *page, unsigned int offset,
						 const void *kdata, size_t len);
	dma_cookie_t (*device_memcpy_pg_to_pg)(struct dma_chan *chan, struct page *dest, unsigned int dest_off,
						struct page *src, unsigned int src_off, size_t len);
	enum dma_status (*device_is_tx_complete)(struct dma_chan *chan, dma_cookie_t cookie, dma_cookie_t *last,
						 dma_cookie_t *used);
	void (*device_issue_pending)(struct dma_chan *chan);
};

struct dma_chan {
	struct dma_device *device;
	dma_cookie_t cookie; // the last one handed out
	atomic_t refcount;
};

struct dma_client;
typedef enum dma_state_client (*dma_event_callback)(struct dma_client *client, struct dma_chan *chan,
						     enum dma_state state);
struct dma_client {
	dma_event_callback event_callback;
	dma_cap_mask_t cap_mask;
	struct list_head global_node;
};

// A pinned user buffer: one entry per iovec element it covers.
struct dma_page_list {
	char *base_address;
	int nr_pages;
	struct page **pages;
};
struct dma_pinned_list {
	int nr_iovecs;
	struct dma_page_list page_list[];
};

// Channel references; the per-processor counting of the engine comes with
// it.
static inline void dma_chan_get(struct dma_chan *chan) { atomic_inc(&chan->refcount); }
static inline void dma_chan_put(struct dma_chan *chan) { atomic_dec(&chan->refcount); }

static inline void dma_async_memcpy_issue_pending(struct dma_chan *chan) { chan->device->device_issue_pending(chan); }

static inline enum dma_status dma_async_memcpy_complete(struct dma_chan *chan, dma_cookie_t cookie,
							 dma_cookie_t *last, dma_cookie_t *used)
{
	return chan->device->device_is_tx_complete(chan, cookie, last, used);
}

// Where cookie stands against the last completed and last issued ones,
// allowing for the counter's wrap.
static inline enum dma_status dma_async_is_complete(dma_cookie_t cookie, dma_cookie_t last_complete,
						     dma_cookie_t last_used)
{
	if (last_complete <= last_used) {
		if (cookie <= last_complete || cookie > last_used)
			return DMA_SUCCESS;
	} else if (cookie <= last_complete && cookie > last_used) {
		return DMA_SUCCESS;
	}
	return DMA_IN_PROGRESS;
}

KAPI void dma_async_client_register(struct dma_client *client);
KAPI void dma_async_client_unregister(struct dma_client *client);
KAPI void dma_async_client_chan_request(struct dma_client *client);

KAPI struct dma_pinned_list *dma_pin_iovec_pages(struct iovec *iov, size_t len);
KAPI void dma_unpin_iovec_pages(struct dma_pinned_list *pinned_list);
KAPI dma_cookie_t dma_memcpy_to_iovec(struct dma_chan *chan, struct iovec *iov, struct dma_pinned_list *pinned_list,
				      unsigned char *kdata, size_t len);
KAPI dma_cookie_t dma_memcpy_pg_to_iovec(struct dma_chan *chan, struct iovec *iov,
					 struct dma_pinned_list *pinned_list, struct page *page, unsigned int offset,
					 size_t len);
