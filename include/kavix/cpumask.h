// CPU masks: one bitmap of NR_CPUS bits per set of processors, with the
// possible, present and online maps every subsystem consults. The maps change
// only with atomic bit operations, under CPU bring-up or hot-unplug.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/bitmap.h>

#define NR_CPUS 32

typedef struct {
	DECLARE_BITMAP(bits, NR_CPUS);
} cpumask_t;

static_assert(sizeof(cpumask_t) == 4, "a CPU mask is one word");

KAPI cpumask_t cpu_possible_map;
// One more than the highest possible CPU number.
KAPI int nr_cpu_ids;
KAPI cpumask_t cpu_online_map;
KAPI cpumask_t cpu_present_map;

#define CPU_MASK_ALL (cpumask_t{ { BITMAP_LAST_WORD_MASK(NR_CPUS) } })
#define CPU_MASK_NONE (cpumask_t{ { 0UL } })
#define CPU_MASK_CPU0 (cpumask_t{ { 1UL } })

#define cpus_addr(src) ((src).bits)

static inline void __cpu_set(int cpu, volatile cpumask_t *dstp) { set_bit(cpu, dstp->bits); }
static inline void __cpu_clear(int cpu, volatile cpumask_t *dstp) { clear_bit(cpu, dstp->bits); }
static inline int __cpu_test_and_set(int cpu, cpumask_t *addr) { return test_and_set_bit(cpu, addr->bits); }
#define cpu_set(cpu, dst) __cpu_set((cpu), &(dst))
#define cpu_clear(cpu, dst) __cpu_clear((cpu), &(dst))
#define cpu_isset(cpu, cpumask) test_bit((cpu), (cpumask).bits)
#define cpu_test_and_set(cpu, cpumask) __cpu_test_and_set((cpu), &(cpumask))

#define cpus_setall(dst) bitmap_fill((dst).bits, NR_CPUS)
#define cpus_clear(dst) bitmap_zero((dst).bits, NR_CPUS)
#define cpus_and(dst, src1, src2) __bitmap_and((dst).bits, (src1).bits, (src2).bits, NR_CPUS)
#define cpus_or(dst, src1, src2) __bitmap_or((dst).bits, (src1).bits, (src2).bits, NR_CPUS)
#define cpus_xor(dst, src1, src2) __bitmap_xor((dst).bits, (src1).bits, (src2).bits, NR_CPUS)
#define cpus_andnot(dst, src1, src2) __bitmap_andnot((dst).bits, (src1).bits, (src2).bits, NR_CPUS)
#define cpus_complement(dst, src) __bitmap_complement((dst).bits, (src).bits, NR_CPUS)
#define cpus_equal(src1, src2) __bitmap_equal((src1).bits, (src2).bits, NR_CPUS)
#define cpus_intersects(src1, src2) __bitmap_intersects((src1).bits, (src2).bits, NR_CPUS)
#define cpus_subset(src1, src2) __bitmap_subset((src1).bits, (src2).bits, NR_CPUS)
#define cpus_empty(src) __bitmap_empty((src).bits, NR_CPUS)
#define cpus_full(src) __bitmap_full((src).bits, NR_CPUS)
#define cpus_weight(src) __bitmap_weight((src).bits, NR_CPUS)
#define cpus_shift_right(dst, src, n) __bitmap_shift_right((dst).bits, (src).bits, (n), NR_CPUS)
#define cpus_shift_left(dst, src, n) __bitmap_shift_left((dst).bits, (src).bits, (n), NR_CPUS)

static inline cpumask_t cpumask_of_cpu(int cpu)
{
	cpumask_t m = CPU_MASK_NONE;
	__set_bit(cpu, m.bits);
	return m;
}

KAPI int __first_cpu(const cpumask_t *srcp);
KAPI int __next_cpu(int n, const cpumask_t *srcp);
KAPI int __any_online_cpu(const cpumask_t *mask);
#define first_cpu(src) __first_cpu(&(src))
#define next_cpu(n, src) __next_cpu((n), &(src))
#define any_online_cpu(mask) __any_online_cpu(&(mask))

#define for_each_cpu_mask(cpu, mask) \
	for ((cpu) = first_cpu(mask); (cpu) < NR_CPUS; (cpu) = next_cpu((cpu), (mask)))

#define cpumask_scnprintf(buf, len, src) bitmap_scnprintf((buf), (len), (src).bits, NR_CPUS)
#define cpumask_parse_user(ubuf, ulen, dst) bitmap_parse_user((ubuf), (ulen), (dst).bits, NR_CPUS)
#define cpulist_scnprintf(buf, len, src) bitmap_scnlistprintf((buf), (len), (src).bits, NR_CPUS)
#define cpulist_parse(buf, dst) bitmap_parselist((buf), (dst).bits, NR_CPUS)
#define cpu_remap(oldbit, old, n) bitmap_bitremap((oldbit), (old).bits, (n).bits, NR_CPUS)
#define cpus_remap(dst, src, old, n) bitmap_remap((dst).bits, (src).bits, (old).bits, (n).bits, NR_CPUS)

#define num_online_cpus() cpus_weight(cpu_online_map)
#define num_possible_cpus() cpus_weight(cpu_possible_map)
#define num_present_cpus() cpus_weight(cpu_present_map)
#define cpu_online(cpu) cpu_isset((cpu), cpu_online_map)
#define cpu_possible(cpu) cpu_isset((cpu), cpu_possible_map)
#define cpu_present(cpu) cpu_isset((cpu), cpu_present_map)

#define for_each_possible_cpu(cpu) for_each_cpu_mask((cpu), cpu_possible_map)
#define for_each_online_cpu(cpu) for_each_cpu_mask((cpu), cpu_online_map)
#define for_each_present_cpu(cpu) for_each_cpu_mask((cpu), cpu_present_map)
