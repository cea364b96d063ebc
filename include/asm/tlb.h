// Batched freeing of pages unmapped from a user address space: the pages are
// gathered and freed only after the TLB flush that makes them unreachable.
// With one processor online each page is freed at once (nothing else can
// still be using a stale entry once this CPU flushes before returning).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct mm_struct;
struct page;

#define FREE_PTE_NR 506

struct mmu_gather {
	struct mm_struct *mm;
	unsigned int nr; // gathered pages, all ones in the fast mode
	unsigned int need_flush;
	unsigned int fullmm; // the whole address space goes
	struct page *pages[FREE_PTE_NR];
};

KAPI struct mmu_gather *tlb_gather_mmu(struct mm_struct *mm, unsigned int full_mm_flush);
KAPI void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end);
KAPI void tlb_remove_page(struct mmu_gather *tlb, struct page *page);
KAPI void tlb_flush_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end);
static inline int tlb_is_full_mm(const struct mmu_gather *tlb) { return tlb->fullmm; }
