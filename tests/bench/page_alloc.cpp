// Page allocation and release by order: batches of blocks taken and given
// back, so single pages run through the per-CPU lists and larger orders
// through the buddy lists, split on the way out and merged on the way back.
#include <kavix/bench.h>
#include <kavix/mm.h>
#include <kavix/sprintf.h>

#define BATCH 64

KBENCH(page_alloc)
{
	static struct page *held[BATCH];
	static const unsigned int orders[] = { 0, 1, 2, 3, 4, 6, 8, 10 };
	char what[32];

	for (unsigned int order : orders) {
		// Larger blocks are rarer: fewer of them per round keeps the
		// free lists from running dry on a small machine.
		unsigned int batch = order <= 4 ? BATCH : order <= 8 ? 8 : 2;
		unsigned int rounds = order <= 4 ? 64 : 16;
		unsigned long ops = 0;
		u64 alloc_cycles = 0, free_cycles = 0;

		drain_local_pages();
		for (unsigned int r = 0; r < rounds; r++) {
			u64 t0 = bench_cycles();
			unsigned int n = 0;
			for (; n < batch; n++) {
				held[n] = alloc_pages(GFP_KERNEL | __GFP_NOWARN, order);
				if (!held[n])
					break;
			}
			u64 t1 = bench_cycles();
			for (unsigned int i = 0; i < n; i++)
				__free_pages(held[i], order);
			u64 t2 = bench_cycles();
			alloc_cycles += t1 - t0;
			free_cycles += t2 - t1;
			ops += n;
		}
		snprintf(what, sizeof(what), "alloc order %u", order);
		bench_report("page_alloc", what, ops, alloc_cycles);
		snprintf(what, sizeof(what), "free order %u", order);
		bench_report("page_alloc", what, ops, free_cycles);
	}

	// The common pattern of one page taken and given straight back.
	unsigned long pairs = 4096;
	u64 t0 = bench_cycles();
	for (unsigned long i = 0; i < pairs; i++)
		__free_page(alloc_page(GFP_KERNEL));
	bench_report("page_alloc", "alloc+free order 0", pairs, bench_cycles() - t0);
}
