// Allocation flags: how an allocation may wait, which zones it may use, its
// migrate type and whether a beancounter pays for it; and the page
// allocator's entry points that take them.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct page;
struct zonelist;

#define __GFP_DMA 0x1u
#define __GFP_HIGHMEM 0x2u
#define __GFP_WAIT 0x10u          // may sleep
#define __GFP_HIGH 0x20u          // may dig deeper below the watermark
#define __GFP_IO 0x40u            // may start I/O
#define __GFP_FS 0x80u            // may call into file systems
#define __GFP_COLD 0x100u         // a cache-cold page is wanted
#define __GFP_NOWARN 0x200u       // no failure report
#define __GFP_REPEAT 0x400u       // retry even for large orders
#define __GFP_NOFAIL 0x800u       // retry for ever
#define __GFP_NORETRY 0x1000u     // never retry
#define __GFP_COMP 0x4000u        // build a compound page
#define __GFP_ZERO 0x8000u        // zero-filled pages
#define __GFP_NOMEMALLOC 0x10000u // never the emergency reserve
#define __GFP_HARDWALL 0x20000u   // enforce the cpuset's hard wall
#define __GFP_THISNODE 0x40000u   // bound to its node: no cpuset may refuse it
#define __GFP_RECLAIMABLE 0x80000u
#define __GFP_MOVABLE 0x100000u
#define __GFP_UBC 0x200000u      // charge the current task's beancounter
#define __GFP_SOFT_UBC 0x400000u // with __GFP_UBC: charge against the barrier

#define __GFP_BITS_SHIFT 23
#define __GFP_BITS_MASK 0x7fffffu
#define GFP_MOVABLE_MASK (__GFP_RECLAIMABLE | __GFP_MOVABLE)

#define GFP_NOIO 0x10u
#define GFP_ATOMIC 0x20u
#define GFP_NOFS 0x50u
#define GFP_KERNEL 0xd0u
#define GFP_KERNEL_UBC 0x2000d0u
#define GFP_USER 0x200d0u
#define GFP_HIGHUSER 0x200d2u
#define GFP_HIGHUSER_MOVABLE 0x1200d2u
#define GFP_DMA __GFP_DMA

static_assert(GFP_KERNEL == (__GFP_WAIT | __GFP_IO | __GFP_FS));
static_assert(GFP_USER == (GFP_KERNEL | __GFP_HARDWALL));
static_assert(GFP_HIGHUSER_MOVABLE == (GFP_HIGHUSER | __GFP_MOVABLE));
static_assert(GFP_KERNEL_UBC == (GFP_KERNEL | __GFP_UBC));

// The highest zone a request may use; its zone list begins there.
// DMA wins over everything; movable selects its zone only with high memory.
// The three bits that decide, the movable one brought down next to the other
// two, pick a two-bit field of one constant.
static inline int gfp_zone(gfp_t flags)
{
	static_assert(__GFP_DMA == 1 && __GFP_HIGHMEM == 2 && __GFP_MOVABLE >> 18 == 4);
	constexpr unsigned zones = 0u << 14 | 3u << 12 | 0u << 10 | 1u << 8 | 0u << 6 | 2u << 4 | 0u << 2 | 1u;
	unsigned int bits = (flags & (__GFP_DMA | __GFP_HIGHMEM)) | ((flags >> 18) & 4);
	return (int)((zones >> (bits * 2)) & 3);
}

// Warns and answers Reserve for a request that is both reclaimable and movable.
KAPI int allocflags_to_migratetype(gfp_t gfp_flags);

KAPI struct page *__alloc_pages(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist);
KAPI struct page *alloc_pages(gfp_t gfp_mask, unsigned int order);
#define alloc_page(gfp_mask) alloc_pages(gfp_mask, 0)
KAPI unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
KAPI unsigned long get_zeroed_page(gfp_t gfp_mask);
#define __get_free_page(gfp_mask) __get_free_pages((gfp_mask), 0)
#define __get_dma_pages(gfp_mask, order) __get_free_pages((gfp_mask) | GFP_DMA, (order))

KAPI void __free_pages(struct page *page, unsigned int order);
KAPI void free_pages(unsigned long addr, unsigned int order);
KAPI void free_hot_page(struct page *page);
KAPI void free_cold_page(struct page *page);
#define __free_page(page) __free_pages((page), 0)
#define free_page(addr) free_pages((addr), 0)

KAPI void drain_local_pages(void);
// drain_local_pages as a cross-processor call.
KAPI void smp_drain_local_pages(void *arg);
KAPI void drain_all_local_pages(void);
