// The DMA engine's side of the network copy offload, for host tests: a
// synchronous channel, pinning that only marks the vector (host memory
// needs no pinning), and the engine's client calls as no-ops. The
// networking core's channel table and the TCP code above it are the real
// ones.
#include "fake_dma.h"
#include <kavix/netdevice.h>
#include <kavix/highmem.h>
#include <kavix/errno.h>
#include <kavix/cpumask.h>
#include <kavix/rcupdate.h>
#include <kavix/string.h>

__typeof__(struct softnet_data) per_cpu__softnet_data;
unsigned long __per_cpu_offset[NR_CPUS_PERCPU];
cpumask_t cpu_online_map = {{0x1}};
cpumask_t cpu_possible_map = {{0x1}};

void synchronize_rcu(void)
{
	fakedma::grace_periods++;
	if (fakedma::on_grace_period)
		fakedma::on_grace_period();
}

namespace fakedma {
int grace_periods;
void (*on_grace_period)();
bool hold;
int copies;
size_t bytes;
int pins, unpins;
int polls;
static dma_cookie_t completed;
static int pending_release;

static dma_cookie_t next_cookie(struct dma_chan *c)
{
	if (++c->cookie <= 0)
		c->cookie = 1;
	if (!hold)
		completed = c->cookie;
	return c->cookie;
}

static dma_cookie_t buf_to_pg(struct dma_chan *, struct page *, unsigned, const void *, size_t) { return -EIO; }
static dma_cookie_t pg_to_pg(struct dma_chan *, struct page *, unsigned, struct page *, unsigned, size_t)
{
	return -EIO;
}

static enum dma_status is_tx_complete(struct dma_chan *c, dma_cookie_t cookie, dma_cookie_t *last,
				      dma_cookie_t *used)
{
	polls++;
	// A channel makes progress while it is waited on.
	if (hold && ++pending_release > 3)
		release();
	*last = completed;
	*used = c->cookie;
	return dma_async_is_complete(cookie, completed, c->cookie);
}

static void issue_pending(struct dma_chan *) {}

static struct dma_device device = {buf_to_pg, pg_to_pg, is_tx_complete, issue_pending};
struct dma_chan chan = {&device, 0, ATOMIC_INIT(1)};

void release()
{
	completed = chan.cookie;
	pending_release = 0;
}

// Copies into the vector as user copies do, one "descriptor" per element.
static dma_cookie_t copy_out(struct dma_chan *c, struct iovec *iov, const unsigned char *from, size_t len)
{
	// Without a channel: a plain copy, no cookie.
	dma_cookie_t cookie = 0;
	while (len) {
		if (!iov->iov_len) {
			iov++;
			continue;
		}
		size_t n = iov->iov_len < len ? iov->iov_len : len;
		memcpy(iov->iov_base, from, n);
		iov->iov_base = (char *)iov->iov_base + n;
		iov->iov_len -= n;
		from += n;
		len -= n;
		if (c) {
			copies++;
			bytes += n;
			cookie = next_cookie(c);
		}
	}
	return cookie;
}
} // namespace fakedma

static struct dma_pinned_list pinned_marker = {0};

struct dma_pinned_list *dma_pin_iovec_pages(struct iovec *, size_t)
{
	fakedma::pins++;
	return &pinned_marker;
}

void dma_unpin_iovec_pages(struct dma_pinned_list *list)
{
	if (list)
		fakedma::unpins++;
}

dma_cookie_t dma_memcpy_to_iovec(struct dma_chan *chan, struct iovec *iov, struct dma_pinned_list *,
				 unsigned char *kdata, size_t len)
{
	return fakedma::copy_out(chan, iov, kdata, len);
}

dma_cookie_t dma_memcpy_pg_to_iovec(struct dma_chan *chan, struct iovec *iov, struct dma_pinned_list *pinned,
				    struct page *page, unsigned int offset, size_t len)
{
	const unsigned char *from = (const unsigned char *)kmap(page) + offset;
	return fakedma::copy_out(pinned ? chan : nullptr, iov, from, len);
}

void dma_async_client_register(struct dma_client *) {}
void dma_async_client_unregister(struct dma_client *) {}
void dma_async_client_chan_request(struct dma_client *) {}
