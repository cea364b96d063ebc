// Per-CPU quick lists of free pages kept for page tables: a page is linked
// through its first word, which is cleared again when the page is taken, so
// pages come off the list zeroed.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/gfp.h>
#include <kavix/mm.h>
#include <kavix/smp.h>
#include <kavix/preempt.h>
#include <asm/percpu.h>

#define QUICK_LISTS 2

struct quicklist {
	void *page;
	long nr_pages;
};

DECLARE_PER_CPU(struct quicklist[QUICK_LISTS], quicklist);

// The first page of the list, or null when it is empty.
static inline void *quicklist_take(int nr)
{
	add_preempt_count(1);
	struct quicklist *q = &__get_cpu_var(quicklist)[nr];
	void **p = (void **)q->page;
	if (likely(p)) {
		q->page = p[0];
		p[0] = nullptr;
		q->nr_pages--;
	}
	sub_preempt_count(1);
	return p;
}

static inline void *quicklist_alloc(int nr, gfp_t flags, void (*ctor)(void *))
{
	void **p = (void **)quicklist_take(nr);
	if (likely(p))
		return p;
	p = (void **)get_zeroed_page(flags);
	if (ctor && p)
		ctor(p);
	return p;
}

static inline void __quicklist_free(int nr, void (*dtor)(void *), void *p, struct page *page)
{
	(void)page;
	add_preempt_count(1);
	struct quicklist *q = &__get_cpu_var(quicklist)[nr];
	*(void **)p = q->page;
	q->page = p;
	q->nr_pages++;
	sub_preempt_count(1);
	(void)dtor;
}

static inline void quicklist_free(int nr, void (*dtor)(void *), void *pp)
{
	__quicklist_free(nr, dtor, pp, virt_to_page(pp));
}

static inline void quicklist_free_page(int nr, void (*dtor)(void *), struct page *page)
{
	__quicklist_free(nr, dtor, page_address(page), page);
}

KAPI void quicklist_trim(int nr, void (*dtor)(void *), unsigned long min_pages, unsigned long max_free);
KAPI unsigned long quicklist_total_size(void);
