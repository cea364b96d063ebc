// The object allocator's common path: kmalloc and kfree of the usual sizes,
// plain and charged to the running beancounter, in batches (allocation
// refills the CPU's chain slab by slab) and as one object taken and given
// straight back (the per-CPU fast path only).
#include <kavix/bench.h>
#include <kavix/slab.h>
#include <kavix/sched.h>
#include <kavix/beancounter.h>
#include <kavix/sprintf.h>

#define BATCH 256

KBENCH(slab)
{
	static void *held[BATCH];
	static const unsigned int sizes[] = {32, 64, 128, 256, 512, 1024};
	char what[48];
	struct user_beancounter *old = set_exec_ub(&ub0);

	for (int charged = 0; charged < 2; charged++) {
		gfp_t gfp = charged ? GFP_KERNEL_UBC : GFP_KERNEL;
		const char *kind = charged ? "charged" : "plain";
		for (unsigned int size : sizes) {
			unsigned long ops = 0;
			u64 alloc_cycles = 0, free_cycles = 0;
			for (int r = 0; r < 32; r++) {
				u64 t0 = bench_cycles();
				unsigned int n = 0;
				for (; n < BATCH; n++) {
					held[n] = kmalloc(size, gfp);
					if (!held[n])
						break;
				}
				u64 t1 = bench_cycles();
				for (unsigned int i = 0; i < n; i++)
					kfree(held[i]);
				u64 t2 = bench_cycles();
				alloc_cycles += t1 - t0;
				free_cycles += t2 - t1;
				ops += n;
			}
			snprintf(what, sizeof(what), "kmalloc %u %s", size, kind);
			bench_report("slab", what, ops, alloc_cycles);
			snprintf(what, sizeof(what), "kfree %u %s", size, kind);
			bench_report("slab", what, ops, free_cycles);

			unsigned long pairs = 8192;
			u64 t0 = bench_cycles();
			for (unsigned long i = 0; i < pairs; i++)
				kfree(kmalloc(size, gfp));
			snprintf(what, sizeof(what), "kmalloc+kfree %u %s", size, kind);
			bench_report("slab", what, pairs, bench_cycles() - t0);
		}
	}

	// The fast paths alone: a few small objects taken from and given back
	// to the CPU's active slab, so neither direction touches a slab list
	// (the first rounds settle which slab that is).
	const unsigned int hot = 16, rounds = 512, settle = 4;
	u64 alloc_cycles = 0, free_cycles = 0;
	for (unsigned int r = 0; r < settle + rounds; r++) {
		u64 t0 = bench_cycles();
		for (unsigned int i = 0; i < hot; i++)
			held[i] = kmalloc(32, GFP_KERNEL);
		u64 t1 = bench_cycles();
		for (unsigned int i = 0; i < hot; i++)
			kfree(held[i]);
		u64 t2 = bench_cycles();
		if (r >= settle) {
			alloc_cycles += t1 - t0;
			free_cycles += t2 - t1;
		}
	}
	bench_report("slab", "kmalloc 32 hot", hot * rounds, alloc_cycles);
	bench_report("slab", "kfree 32 hot", hot * rounds, free_cycles);
	set_exec_ub(old);
}
