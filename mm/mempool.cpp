// Memory pools: the reserve of preallocated elements behind mempool_alloc,
// refilled first by mempool_free, and the stock element sources. Pool memory
// is never charged to a beancounter.
#include <kavix/mempool.h>
#include <kavix/slab.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <kavix/sched.h>
#include <kavix/wait.h>
#include <kavix/jiffies.h>
#include <asm/atomic.h>

static void add_element(mempool_t *pool, void *element)
{
	BUG_ON(pool->curr_nr >= pool->min_nr);
	pool->elements[pool->curr_nr++] = element;
}

static void *remove_element(mempool_t *pool)
{
	BUG_ON(pool->curr_nr <= 0);
	return pool->elements[--pool->curr_nr];
}

static void free_pool(mempool_t *pool)
{
	while (pool->curr_nr) {
		void *element = remove_element(pool);
		pool->free(element, pool->pool_data);
	}
	kfree(pool->elements);
	kfree(pool);
}

KAPI mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data)
{
	return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, -1);
}

KAPI mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
				    void *pool_data, int node_id)
{
	mempool_t *pool = (mempool_t *)kzalloc(sizeof(*pool), GFP_KERNEL);
	if (!pool)
		return nullptr;
	pool->elements = (void **)__kmalloc(min_nr * sizeof(void *), GFP_KERNEL);
	if (!pool->elements) {
		kfree(pool);
		return nullptr;
	}
	spin_lock_init(&pool->lock);
	pool->min_nr = min_nr;
	pool->pool_data = pool_data;
	init_waitqueue_head(&pool->wait);
	pool->alloc = alloc_fn;
	pool->free = free_fn;

	// Elements of a pool stay in the system's reserve: nobody pays for them.
	if (alloc_fn == mempool_alloc_slab)
		kmem_mark_nocharge((struct kmem_cache *)pool_data);

	while (pool->curr_nr < pool->min_nr) {
		void *element = pool->alloc(GFP_KERNEL, pool->pool_data);
		if (unlikely(!element)) {
			free_pool(pool);
			return nullptr;
		}
		add_element(pool, element);
	}
	return pool;
}

KAPI int mempool_resize(mempool_t *pool, int new_min_nr, gfp_t gfp_mask)
{
	unsigned long flags;
	void **new_elements;

	BUG_ON(new_min_nr <= 0);
	gfp_mask &= ~__GFP_UBC;

	spin_lock_irqsave(&pool->lock, flags);
	if (new_min_nr <= pool->min_nr) {
		while (new_min_nr < pool->curr_nr) {
			void *element = remove_element(pool);
			spin_unlock_irqrestore(&pool->lock, flags);
			pool->free(element, pool->pool_data);
			spin_lock_irqsave(&pool->lock, flags);
		}
		pool->min_nr = new_min_nr;
		goto out_unlock;
	}
	spin_unlock_irqrestore(&pool->lock, flags);

	new_elements = (void **)__kmalloc(new_min_nr * sizeof(*new_elements), gfp_mask);
	if (!new_elements)
		return -ENOMEM;

	spin_lock_irqsave(&pool->lock, flags);
	if (unlikely(new_min_nr <= pool->min_nr)) {
		// Another resize grew it meanwhile.
		spin_unlock_irqrestore(&pool->lock, flags);
		kfree(new_elements);
		goto out;
	}
	memcpy(new_elements, pool->elements, pool->curr_nr * sizeof(*new_elements));
	kfree(pool->elements);
	pool->elements = new_elements;
	pool->min_nr = new_min_nr;

	while (pool->curr_nr < pool->min_nr) {
		spin_unlock_irqrestore(&pool->lock, flags);
		void *element = pool->alloc(gfp_mask, pool->pool_data);
		if (!element)
			goto out;
		spin_lock_irqsave(&pool->lock, flags);
		if (pool->curr_nr < pool->min_nr) {
			add_element(pool, element);
		} else {
			spin_unlock_irqrestore(&pool->lock, flags);
			pool->free(element, pool->pool_data); // raced with a refill
			goto out;
		}
	}
out_unlock:
	spin_unlock_irqrestore(&pool->lock, flags);
out:
	return 0;
}

KAPI void mempool_destroy(mempool_t *pool)
{
	// Every element must have come back before the pool goes.
	BUG_ON(pool->curr_nr != pool->min_nr);
	free_pool(pool);
}

// The source's allocation, called directly for the stock slab source: the
// hot pools (bios, their vectors) are slab pools.
static inline void *pool_take(mempool_t *pool, gfp_t gfp)
{
	if (pool->alloc == mempool_alloc_slab)
		return kmem_cache_alloc((struct kmem_cache *)pool->pool_data, gfp);
	return pool->alloc(gfp, pool->pool_data);
}

// The source failed without waiting: the reserve, then (when the caller may
// sleep) tries that may wait and start I/O, until either gives an element.
static noinline void *mempool_alloc_slow(mempool_t *pool, gfp_t gfp_mask)
{
	unsigned long flags;
	// Once waiting is allowed, the tries may sleep and start I/O.
	gfp_mask = mempool_first_gfp(gfp_mask) | (gfp_mask & (__GFP_WAIT | __GFP_IO));
	for (;;) {
		spin_lock_irqsave(&pool->lock, flags);
		if (likely(pool->curr_nr)) {
			void *element = remove_element(pool);
			spin_unlock_irqrestore(&pool->lock, flags);
			return element;
		}
		spin_unlock_irqrestore(&pool->lock, flags);

		if (!(gfp_mask & __GFP_WAIT))
			return nullptr;

		DEFINE_WAIT(wait);
		prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
		smp_mb();
		if (!pool->curr_nr)
			io_schedule_timeout(5 * HZ);
		finish_wait(&pool->wait, &wait);

		if (void *element = pool_take(pool, gfp_mask))
			return element;
	}
}

KAPI void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
	if (gfp_mask & __GFP_WAIT)
		cond_resched();
	if (void *element = pool_take(pool, mempool_first_gfp(gfp_mask)); likely(element))
		return element;
	return mempool_alloc_slow(pool, gfp_mask);
}

// The reserve is short: the element refills it and wakes a waiter.
static noinline void mempool_refill(void *element, mempool_t *pool)
{
	unsigned long flags;
	spin_lock_irqsave(&pool->lock, flags);
	if (pool->curr_nr < pool->min_nr) {
		add_element(pool, element);
		spin_unlock_irqrestore(&pool->lock, flags);
		wake_up(&pool->wait);
		return;
	}
	spin_unlock_irqrestore(&pool->lock, flags);
	pool->free(element, pool->pool_data);
}

KAPI void mempool_free(void *element, mempool_t *pool)
{
	if (unlikely(element == nullptr))
		return;
	smp_mb();
	if (unlikely(pool->curr_nr < pool->min_nr))
		mempool_refill(element, pool);
	else if (pool->free == mempool_free_slab)
		kmem_cache_free((struct kmem_cache *)pool->pool_data, element);
	else
		pool->free(element, pool->pool_data);
}

// ---- Stock element sources ----------------------------------------------------

KAPI void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc((struct kmem_cache *)pool_data, gfp_mask);
}

KAPI void mempool_free_slab(void *element, void *pool_data)
{
	kmem_cache_free((struct kmem_cache *)pool_data, element);
}

KAPI void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data) { return __kmalloc((size_t)pool_data, gfp_mask); }

KAPI void *mempool_kzalloc(gfp_t gfp_mask, void *pool_data)
{
	return __kmalloc((size_t)pool_data, gfp_mask | __GFP_ZERO);
}

KAPI void mempool_kfree(void *element, void *pool_data) { kfree(element); }

KAPI void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data)
{
	int order = (int)(long)pool_data;
	if (order > MAX_ORDER - 1)
		return nullptr;
	return alloc_pages(gfp_mask, order);
}

KAPI void mempool_free_pages(void *element, void *pool_data)
{
	__free_pages((struct page *)element, (int)(long)pool_data);
}
