// The LRU lists and page release as the fault, unmap and reclaim paths see
// them, and the swap hooks those paths call (swap itself is not built: no
// swap entry is ever created, so the hooks have nothing to do).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/gfp.h>

struct page;
struct address_space;

KAPI void __page_cache_release(struct page *page);
KAPI void put_pages_list(struct list_head *pages);
KAPI void lru_cache_add(struct page *page);
KAPI void lru_cache_add_active(struct page *page);
KAPI void mark_page_accessed(struct page *page);
KAPI void activate_page(struct page *page);
KAPI int rotate_reclaimable_page(struct page *page);
KAPI void lru_add_drain(void);
KAPI int lru_add_drain_all(void);
KAPI void release_pages(struct page **pages, int nr, int cold);
KAPI void swap_setup(void);
KAPI int page_cluster;

// Pages leaving a user mapping: the swap cache would be dropped here.
KAPI void free_page_and_swap_cache(struct page *page);
KAPI void free_pages_and_swap_cache(struct page **pages, int nr);

// Reclaim (mm/vmscan.cpp). Caches outside the LRU lists are trimmed through
// shrinkers in proportion to the LRU scanning: shrink(0, gfp) gives the
// number of objects, shrink(n, gfp) frees up to n and gives what is left, or
// -1 when it cannot work in this context.
struct shrinker {
	int (*shrink)(int nr_to_scan, gfp_t gfp_mask);
	int seeks; // cost of re-creating an object
	struct list_head list;
	long nr; // scan work carried over
};
#define DEFAULT_SEEKS 2
// A reclaiming task's count of the slab pages the object allocator freed
// while it trimmed caches: shrinkers count objects, progress is pages.
struct reclaim_state {
	unsigned long reclaimed_slab;
};
KAPI void register_shrinker(struct shrinker *shrinker);
KAPI void unregister_shrinker(struct shrinker *shrinker);
KAPI unsigned long shrink_slab(unsigned long scanned, gfp_t gfp_mask, unsigned long lru_pages);
KAPI unsigned long shrink_all_memory(unsigned long nr_pages);
KAPI int kswapd_run(int nid);
KAPI int vm_swappiness;
