// The deterministic cache parameters of a processor (CPUID leaf 4, emulated
// on AMD from the extended leaves) and their export under each processor's
// "cache" directory in sysfs.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/cpumask.h>

// One cache as leaf 4 describes it: the three registers, the total size in
// bytes and the processors sharing it.
struct _cpuid4_info {
	u32 eax; // 0-4 type, 5-7 level, 8 self-init, 9 fully assoc., 14-25 threads - 1, 26-31 cores - 1
	u32 ebx; // 0-11 line size - 1, 12-21 partitions - 1, 22-31 ways - 1
	u32 ecx; // sets - 1
	unsigned long size;
	cpumask_t shared_cpu_map;
};
static_assert(sizeof(struct _cpuid4_info) == 20);

enum _cache_type { CACHE_TYPE_NULL = 0, CACHE_TYPE_DATA = 1, CACHE_TYPE_INST = 2, CACHE_TYPE_UNIFIED = 3 };

static inline unsigned cpuid4_type(u32 eax) { return eax & 0x1f; }
static inline unsigned cpuid4_level(u32 eax) { return (eax >> 5) & 7; }
static inline unsigned cpuid4_threads_sharing(u32 eax) { return ((eax >> 14) & 0xfff) + 1; }
static inline unsigned cpuid4_line_size(u32 ebx) { return (ebx & 0xfff) + 1; }
static inline unsigned cpuid4_partitions(u32 ebx) { return ((ebx >> 12) & 0x3ff) + 1; }
static inline unsigned cpuid4_ways(u32 ebx) { return ((ebx >> 22) & 0x3ff) + 1; }

// Leaf 4 of index `leaf` (0 L1 data, 1 L1 instruction, 2 L2, 3 L3) built
// from AMD's leaves 0x80000005 and 0x80000006 of the calling processor.
KAPI void amd_cpuid4(int leaf, u32 *eax, u32 *ebx, u32 *ecx);
// One description of the calling processor: -EIO when the index holds no
// cache.
KAPI int cpuid4_cache_lookup(int index, struct _cpuid4_info *this_leaf) __must_check;

KAPI int cache_sysfs_init(void);
