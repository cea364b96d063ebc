// Page records and the page allocator as the rest of the kernel sees them:
// the flag bits, frame <-> record <-> address conversions, use counts,
// compound pages and the memory totals.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/bitops.h>
#include <kavix/gfp.h>
#include <kavix/mm_types.h>
#include <kavix/mmzone.h>
#include <asm/page.h>

#define PG_locked 0
#define PG_error 1
#define PG_referenced 2
#define PG_uptodate 3
#define PG_dirty 4
#define PG_lru 5
#define PG_active 6
#define PG_slab 7
#define PG_checked 8
#define PG_arch_1 9
#define PG_reserved 10
#define PG_private 11
#define PG_writeback 12
#define PG_compound 14
#define PG_swapcache 15
#define PG_mappedtodisk 16
#define PG_reclaim 17
#define PG_buddy 19
#define PG_uncached 21 // cleared when handed out
#define PG_readahead PG_reclaim
#define PG_head_tail_mask ((1UL << PG_compound) | (1UL << PG_reclaim))

#define __PAGEFLAG(Name, bit)                                                                    \
	static inline int Page##Name(const struct page *page) { return test_bit(bit, &page->flags); } \
	static inline void SetPage##Name(struct page *page) { set_bit(bit, &page->flags); }         \
	static inline void ClearPage##Name(struct page *page) { clear_bit(bit, &page->flags); }     \
	static inline void __SetPage##Name(struct page *page) { __set_bit(bit, &page->flags); }     \
	static inline void __ClearPage##Name(struct page *page) { __clear_bit(bit, &page->flags); } \
	static inline int TestClearPage##Name(struct page *page) { return test_and_clear_bit(bit, &page->flags); } \
	static inline int TestSetPage##Name(struct page *page) { return test_and_set_bit(bit, &page->flags); }

__PAGEFLAG(Locked, PG_locked)
__PAGEFLAG(Error, PG_error)
__PAGEFLAG(Referenced, PG_referenced)
__PAGEFLAG(Uptodate, PG_uptodate)
__PAGEFLAG(Dirty, PG_dirty)
__PAGEFLAG(LRU, PG_lru)
__PAGEFLAG(Active, PG_active)
__PAGEFLAG(Slab, PG_slab)
__PAGEFLAG(Checked, PG_checked)
__PAGEFLAG(Reserved, PG_reserved)
__PAGEFLAG(Private, PG_private)
__PAGEFLAG(Writeback, PG_writeback)
__PAGEFLAG(Compound, PG_compound)
__PAGEFLAG(SwapCache, PG_swapcache)
__PAGEFLAG(MappedToDisk, PG_mappedtodisk)
__PAGEFLAG(Reclaim, PG_reclaim)
__PAGEFLAG(Buddy, PG_buddy)
#undef __PAGEFLAG

// A tail of a compound page carries both the compound and the reclaim bit.
static inline int PageTail(const struct page *page)
{
	return (page->flags & PG_head_tail_mask) == PG_head_tail_mask;
}
static inline int PageHead(const struct page *page)
{
	return (page->flags & PG_head_tail_mask) == (1UL << PG_compound);
}
static inline void __SetPageTail(struct page *page) { page->flags |= PG_head_tail_mask; }
static inline void __ClearPageTail(struct page *page) { page->flags &= ~PG_head_tail_mask; }
static inline struct page *compound_head(struct page *page)
{
	return PageTail(page) ? (struct page *)page->private_ : page;
}

typedef void compound_page_dtor(struct page *);
static inline void set_compound_page_dtor(struct page *page, compound_page_dtor *dtor)
{
	page[1].lru.next = (struct list_head *)dtor;
}
static inline compound_page_dtor *get_compound_page_dtor(struct page *page)
{
	return (compound_page_dtor *)page[1].lru.next;
}
static inline int compound_order(struct page *page)
{
	return PageHead(page) ? (int)(unsigned long)page[1].lru.prev : 0;
}
static inline void set_compound_order(struct page *page, unsigned long order)
{
	page[1].lru.prev = (struct list_head *)order;
}

#define PAGE_MAPPING_ANON 1
static inline int PageAnon(const struct page *page)
{
	return ((unsigned long)page->mapping & PAGE_MAPPING_ANON) != 0;
}

// Use counts.
static inline int page_count(struct page *page) { return atomic_read(&compound_head(page)->_count); }
static inline void set_page_count(struct page *page, int v) { atomic_set(&page->_count, v); }
static inline void init_page_count(struct page *page) { atomic_set(&page->_count, 1); }
static inline void get_page(struct page *page) { atomic_inc(&compound_head(page)->_count); }
static inline int put_page_testzero(struct page *page) { return atomic_dec_and_test(&page->_count); }
static inline void reset_page_mapcount(struct page *page) { atomic_set(&page->_mapcount, -1); }
static inline int page_mapcount(struct page *page) { return atomic_read(&page->_mapcount) + 1; }
static inline unsigned long page_private(const struct page *page) { return page->private_; }
static inline void set_page_private(struct page *page, unsigned long v) { page->private_ = v; }
KAPI void put_page(struct page *page);
KAPI void split_page(struct page *page, unsigned int order);
KAPI void free_compound_page(struct page *page);

// Frames, records and addresses. mem_map + pfn is always the frame's record.
KAPI struct page *mem_map;
KAPI unsigned long max_mapnr;
KAPI unsigned long num_physpages;
KAPI void *high_memory;
KAPI unsigned long totalram_pages, totalhigh_pages;
KAPI unsigned long highstart_pfn, highend_pfn;
KAPI unsigned long nr_swap_pages, total_swap_pages;

static inline unsigned long page_to_pfn(const struct page *page) { return (unsigned long)(page - mem_map); }
static inline struct page *pfn_to_page(unsigned long pfn) { return mem_map + pfn; }
static inline int pfn_valid(unsigned long pfn) { return pfn < max_mapnr; }
#define virt_to_page(kaddr) pfn_to_page(__pa(kaddr) >> PAGE_SHIFT)
#define virt_addr_valid(kaddr) pfn_valid(__pa(kaddr) >> PAGE_SHIFT)
#define page_to_phys(page) ((u64)page_to_pfn(page) << PAGE_SHIFT)

static inline int page_zonenum(const struct page *page) { return (int)(page->flags >> ZONES_PGSHIFT); }
static inline struct zone *page_zone(const struct page *page)
{
	return &contig_page_data.node_zones[page_zonenum(page)];
}
static inline int page_to_nid(const struct page *) { return 0; }
static inline void set_page_links(struct page *page, int zone)
{
	page->flags = (page->flags & ~(3UL << ZONES_PGSHIFT)) | ((unsigned long)zone << ZONES_PGSHIFT);
}
static inline int PageHighMem(const struct page *page) { return is_highmem_idx(page_zonenum(page)); }

// Kernel address of a page: linear for low memory, the kmap address (or
// null) for high memory.
KAPI void *page_address(struct page *page);
KAPI void set_page_address(struct page *page, void *virt);
#define lowmem_page_address(page) __va(page_to_pfn(page) << PAGE_SHIFT)

// Page blocks of 1024 frames and their migrate type.
KAPI unsigned long get_pageblock_flags_group(struct page *page, int start_bitidx, int end_bitidx);
KAPI void set_pageblock_flags_group(struct page *page, unsigned long flags, int start_bitidx, int end_bitidx);
KAPI void set_pageblock_migratetype(struct page *page, int migratetype);
static inline int get_pageblock_migratetype(struct page *page)
{
	return (int)get_pageblock_flags_group(page, PB_migrate, PB_migrate_end);
}
KAPI int set_migratetype_isolate(struct page *page);
KAPI void unset_migratetype_isolate(struct page *page);
KAPI int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn);
KAPI int undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn);
KAPI int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn);

// Boot-time zone set-up.
KAPI void free_area_init_nodes(unsigned long *max_zone_pfn);
KAPI void free_area_init(unsigned long *zones_size);
KAPI void add_active_range(unsigned int nid, unsigned long start_pfn, unsigned long end_pfn);
KAPI void shrink_active_range(unsigned int nid, unsigned long old_end_pfn, unsigned long new_end_pfn);
KAPI void remove_all_active_ranges(void);
KAPI void free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn);
KAPI void set_dma_reserve(unsigned long new_dma_reserve);
KAPI void __free_pages_bootmem(struct page *page, unsigned int order);
KAPI unsigned long find_min_pfn_with_active_regions(void);
KAPI unsigned long find_max_pfn_with_active_regions(void);
KAPI int early_pfn_to_nid(unsigned long pfn);
KAPI void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
				  int scale, int flags, unsigned int *_hash_shift, unsigned int *_hash_mask,
				  unsigned long limit);
#define HASH_EARLY 0x00000001

// Reports.
KAPI void show_mem(void);
KAPI int alloc_fail_warn;

struct sysinfo;
KAPI void si_meminfo(struct sysinfo *val);
KAPI unsigned int nr_free_highpages(void);
