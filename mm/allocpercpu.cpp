// Per-CPU objects from the general allocator: one zeroed copy per CPU of a
// mask, each rounded to whole cache lines so that no two CPUs share a line.
#include <kavix/percpu.h>
#include <kavix/errno.h>
#include <kavix/slab.h>
#include <kavix/cpumask.h>
#include <asm/bug.h>
#include <asm/processor.h>


// Builds per-CPU objects in two levels: a table with one pointer slot per CPU id, and behind each
// populated slot a separately allocated copy. Callers hold the table in disguised form, which is
// undone before a slot is touched. Freeing empties the slots first and releases the table last.
static size_t cache_line(void)
{
	return boot_cpu_data.x86_cache_alignment > 0 ? (size_t)boot_cpu_data.x86_cache_alignment : 64;
}

static size_t roundup_lines(size_t size)
{
	size_t line = cache_line();
	// With 64-byte lines, 65 becomes 128 and 64 stays 64.
	return (size + line - 1) / line * line;
}

KAPI void percpu_depopulate(void *__pdata, int cpu)
{
	struct percpu_data *pdata = __percpu_disguise(__pdata);
	kfree(pdata->ptrs[cpu]);
	pdata->ptrs[cpu] = nullptr;
}

KAPI void __percpu_depopulate_mask(void *__pdata, cpumask_t *mask)
{
	int cpu;
	for_each_cpu_mask(cpu, *mask)
		percpu_depopulate(__pdata, cpu);
}

KAPI void *percpu_populate(void *__pdata, size_t size, gfp_t gfp, int cpu)
{
	struct percpu_data *pdata = __percpu_disguise(__pdata);
	// Overwriting an occupied slot would leak its copy; depopulating nulls the slot so it can be
	// filled again.
	BUG_ON(pdata->ptrs[cpu]);
	pdata->ptrs[cpu] = kmalloc(roundup_lines(size), gfp | __GFP_ZERO);
	return pdata->ptrs[cpu];
}

KAPI int __percpu_populate_mask(void *__pdata, size_t size, gfp_t gfp, cpumask_t *mask)
{
	cpumask_t populated = CPU_MASK_NONE;
	int cpu;
	for_each_cpu_mask(cpu, *mask) {
		// The unwind covers just the CPUs filled by this call.
		if (unlikely(!percpu_populate(__pdata, size, gfp, cpu))) {
			__percpu_depopulate_mask(__pdata, &populated);
			return -ENOMEM;
		}
		cpu_set(cpu, populated);
	}
	return 0;
}

KAPI void *__percpu_alloc_mask(size_t size, gfp_t gfp, cpumask_t *mask)
{
	size_t sz = roundup_lines((size_t)nr_cpu_ids * sizeof(void *));
	void *pdata = kzalloc(sz, gfp);
	if (unlikely(!pdata))
		return nullptr;
	void *__pdata = __percpu_disguise(pdata);
	if (likely(!__percpu_populate_mask(__pdata, size, gfp, mask)))
		return __pdata;
	kfree(pdata);
	return nullptr;
}

KAPI void percpu_free(void *__pdata)
{
	if (unlikely(!__pdata))
		return;
	// Slots outside the allocation mask are still null from kzalloc, and kfree ignores null.
	__percpu_depopulate_mask(__pdata, &cpu_possible_map);
	kfree(__percpu_disguise(__pdata));
}
