// The LRU lists and page release as the fault, unmap and reclaim paths see
// them, and the swap hooks those paths call (swap itself is not built: no
// swap entry is ever created, so the hooks have nothing to do).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>

struct page;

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
