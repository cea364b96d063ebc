// The DMA engine's client registry: clients that want copies done by
// memory-to-memory DMA controllers, offered every channel that can do
// them. Scaffolding for the DMA-engine work: no device driver exists and
// devices cannot register yet, so a request offers nothing and a client
// never holds a channel.
#include <kavix/dmaengine.h>
#include <kavix/mutex.h>

static DEFINE_MUTEX(dma_list_mutex);
static LIST_HEAD(dma_client_list); // guarded by dma_list_mutex

KAPI void dma_async_client_register(struct dma_client *client)
{
	MutexGuard guard(&dma_list_mutex);
	list_add_tail(&client->global_node, &dma_client_list);
}

KAPI void dma_async_client_unregister(struct dma_client *client)
{
	if (!client)
		return;
	MutexGuard guard(&dma_list_mutex);
	list_del(&client->global_node);
}

// Offers come from registered devices, and none can register yet.
KAPI void dma_async_client_chan_request(struct dma_client *) {}
