// Trimming the per-CPU quick lists of page-table pages: keep a floor that
// grows with the free low memory, give the rest back in bounded batches.
#include <kavix/quicklist.h>
#include <kavix/cpumask.h>
#include <kavix/mmzone.h>

DEFINE_PER_CPU(struct quicklist[QUICK_LISTS], quicklist);

#define FRACTION_OF_NODE_MEM 16

static unsigned long max_pages(unsigned long min_pages)
{
	struct zone *zones = NODE_DATA(0)->node_zones;
	long dma = zone_page_state(&zones[ZONE_DMA], NR_FREE_PAGES);
	long normal = zone_page_state(&zones[ZONE_NORMAL], NR_FREE_PAGES);
	long free = (dma > 0 ? dma : 0) + (normal > 0 ? normal : 0);
	unsigned long node_free_pages = (unsigned long)free;
	unsigned long max = node_free_pages / FRACTION_OF_NODE_MEM;
	return max > min_pages ? max : min_pages;
}

static long min_pages_to_free(struct quicklist *q, unsigned long min_pages, long max_free)
{
	long pages_to_free = q->nr_pages - (long)max_pages(min_pages);
	return pages_to_free < max_free ? pages_to_free : max_free;
}

KAPI void quicklist_trim(int nr, void (*dtor)(void *), unsigned long min_pages, unsigned long max_free)
{
	add_preempt_count(1);
	struct quicklist *q = &__get_cpu_var(quicklist)[nr];
	if (q->nr_pages > (long)min_pages) {
		long pages_to_free = min_pages_to_free(q, min_pages, (long)max_free);
		while (pages_to_free > 0) {
			// No flags beyond zeroing: an empty list must not sleep here.
			void *p = quicklist_alloc(nr, 0, nullptr);
			if (dtor && p)
				dtor(p);
			if (p)
				free_page((unsigned long)p);
			pages_to_free--;
		}
	}
	sub_preempt_count(1);
}

KAPI unsigned long quicklist_total_size(void)
{
	unsigned long count = 0;
	int cpu;
	for_each_online_cpu(cpu) {
		struct quicklist *ql = per_cpu(quicklist, cpu);
		for (int i = 0; i < QUICK_LISTS; i++)
			count += (unsigned long)ql[i].nr_pages;
	}
	return count;
}
