// Small per-CPU batches of pages, so that the zone's LRU lock and the page
// allocator's lists are taken once per batch instead of once per page.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct page;
struct address_space;

#define PAGEVEC_SIZE 14

struct pagevec {
	unsigned long nr;
	unsigned long cold;
	struct page *pages[PAGEVEC_SIZE];
};

KAPI void __pagevec_release(struct pagevec *pvec);
KAPI void __pagevec_release_nonlru(struct pagevec *pvec);
KAPI void __pagevec_free(struct pagevec *pvec);
KAPI void __pagevec_lru_add(struct pagevec *pvec);
KAPI void __pagevec_lru_add_active(struct pagevec *pvec);
KAPI void pagevec_strip(struct pagevec *pvec);
KAPI unsigned pagevec_lookup(struct pagevec *pvec, struct address_space *mapping, unsigned long start,
			     unsigned nr_pages);
KAPI unsigned pagevec_lookup_tag(struct pagevec *pvec, struct address_space *mapping, unsigned long *index,
				 int tag, unsigned nr_pages);

static inline void pagevec_init(struct pagevec *pvec, int cold)
{
	pvec->nr = 0;
	pvec->cold = cold;
}
static inline void pagevec_reinit(struct pagevec *pvec) { pvec->nr = 0; }
static inline unsigned pagevec_count(const struct pagevec *pvec) { return pvec->nr; }
static inline unsigned pagevec_space(const struct pagevec *pvec) { return PAGEVEC_SIZE - pvec->nr; }
// Adds a page; returns the room left (0: the vector is now full).
static inline unsigned pagevec_add(struct pagevec *pvec, struct page *page)
{
	pvec->pages[pvec->nr++] = page;
	return pagevec_space(pvec);
}
static inline void pagevec_release(struct pagevec *pvec)
{
	if (pagevec_count(pvec))
		__pagevec_release(pvec);
}
static inline void pagevec_free(struct pagevec *pvec)
{
	if (pagevec_count(pvec))
		__pagevec_free(pvec);
}
