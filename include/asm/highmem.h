// High memory on i386: the permanent-kmap area's page table and the
// per-processor atomic slots in the fixed mappings.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>

struct page;

KAPI pte_t *kmap_pte;
KAPI pgprot_t kmap_prot;
KAPI pte_t *pkmap_page_table;

KAPI void *kmap(struct page *page);
KAPI void kunmap(struct page *page);
KAPI void *kmap_atomic(struct page *page, int type);
KAPI void *kmap_atomic_prot(struct page *page, int type, pgprot_t prot);
KAPI void kunmap_atomic(void *kvaddr, int type);
KAPI void *kmap_atomic_pfn(unsigned long pfn, int type);
KAPI struct page *kmap_atomic_to_page(void *ptr);
KAPI void kmap_init(void);
