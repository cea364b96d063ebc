// Memory pools: a reserve of preallocated elements that lets code on the
// memory-freeing path always make progress. Elements come from the pool's
// own allocation function first; the reserve is used only when that fails.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/gfp.h>
#include <kavix/spinlock.h>
#include <kavix/wait.h>

struct kmem_cache;

typedef void *mempool_alloc_t(gfp_t gfp_mask, void *pool_data);
typedef void mempool_free_t(void *element, void *pool_data);

typedef struct mempool_s {
	spinlock_t lock; // guards curr_nr and elements; taken with interrupts saved
	int min_nr;	 // size of the reserve
	int curr_nr;	 // elements now in the reserve
	void **elements; // the reserve, used as a stack
	void *pool_data;
	mempool_alloc_t *alloc;
	mempool_free_t *free;
	wait_queue_head_t wait; // tasks waiting for an element
} mempool_t;

KAPI mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data);
KAPI mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
				    void *pool_data, int nid);
KAPI [[nodiscard]] int mempool_resize(mempool_t *pool, int new_min_nr, gfp_t gfp_mask);
KAPI void mempool_destroy(mempool_t *pool);
KAPI void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask);

// The mask of a pool's first try at its source: never the emergency reserve,
// never looping or reporting in the page allocator, never charged, neither
// waiting nor starting I/O, since the pool's own reserve is the fallback.
constexpr gfp_t mempool_first_gfp(gfp_t gfp_mask)
{
	return (gfp_mask | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN) & ~(__GFP_UBC | __GFP_WAIT | __GFP_IO);
}
KAPI void mempool_free(void *element, mempool_t *pool);

// Stock element sources (pool_data in brackets): a slab cache, a kmalloc
// size, a zeroed kmalloc size, a page order.
KAPI void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
KAPI void mempool_free_slab(void *element, void *pool_data);
KAPI void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data);
KAPI void *mempool_kzalloc(gfp_t gfp_mask, void *pool_data);
KAPI void mempool_kfree(void *element, void *pool_data);
KAPI void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data);
KAPI void mempool_free_pages(void *element, void *pool_data);


static inline mempool_t *mempool_create_slab_pool(int min_nr, struct kmem_cache *kc)
{
	return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, (void *)kc);
}
static inline mempool_t *mempool_create_kmalloc_pool(int min_nr, size_t size)
{
	return mempool_create(min_nr, mempool_kmalloc, mempool_kfree, (void *)size);
}
