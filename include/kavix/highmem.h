// Mapping pages that may lie in high memory: the sleeping pkmap pool shared
// by all processors and the per-processor atomic slots; helpers that copy
// or clear a page whatever its zone.
#pragma once

#include <kavix/mm.h>
#include <kavix/string.h>
#include <asm/highmem.h>

KAPI void *kmap_high(struct page *page);
KAPI void kunmap_high(struct page *page);
KAPI void kmap_flush_unused(void);
KAPI unsigned int nr_free_highpages(void);
KAPI unsigned long totalhigh_pages;
KAPI int pkmap_count[LAST_PKMAP];

static inline void clear_highpage(struct page *page)
{
	void *kaddr = kmap_atomic(page, KM_USER0);
	memset(kaddr, 0, PAGE_SIZE);
	kunmap_atomic(kaddr, KM_USER0);
}

static inline void zero_user_page(struct page *page, unsigned offset, unsigned len)
{
	char *kaddr = (char *)kmap_atomic(page, KM_USER0);
	memset(kaddr + offset, 0, len);
	kunmap_atomic(kaddr, KM_USER0);
}

static inline void copy_highpage(struct page *to, struct page *from)
{
	char *vfrom = (char *)kmap_atomic(from, KM_USER0);
	char *vto = (char *)kmap_atomic(to, KM_USER1);
	memcpy(vto, vfrom, PAGE_SIZE);
	kunmap_atomic(vfrom, KM_USER0);
	kunmap_atomic(vto, KM_USER1);
}
