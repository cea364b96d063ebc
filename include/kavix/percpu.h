// Per-CPU objects allocated at run time: a handle is the complement of the
// address of an array of per-CPU pointers, so it cannot be dereferenced by
// mistake; percpu_ptr reaches one CPU's copy.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/cpumask.h>
#include <kavix/gfp.h>
#include <asm/percpu.h>

// Each CPU's copy of the static per-CPU data is followed by the room the
// module loader hands out to modules' per-CPU data.
#define PERCPU_AREA_SIZE 0x9000
#define PERCPU_MODULE_RESERVE 8192

struct percpu_data {
	void *ptrs[1]; // nr_cpu_ids entries in an allocated record
};

#define __percpu_disguise(pdata) ((struct percpu_data *)~(unsigned long)(pdata))
#define percpu_ptr(ptr, cpu) ((__typeof__(ptr))(__percpu_disguise(ptr)->ptrs[(cpu)]))

KAPI void *percpu_populate(void *__pdata, size_t size, gfp_t gfp, int cpu);
KAPI void percpu_depopulate(void *__pdata, int cpu);
KAPI int __percpu_populate_mask(void *__pdata, size_t size, gfp_t gfp, cpumask_t *mask);
KAPI void __percpu_depopulate_mask(void *__pdata, cpumask_t *mask);
KAPI void *__percpu_alloc_mask(size_t size, gfp_t gfp, cpumask_t *mask);
KAPI void percpu_free(void *__pdata);

#define percpu_populate_mask(pdata, size, gfp, mask) __percpu_populate_mask((pdata), (size), (gfp), &(mask))
#define percpu_depopulate_mask(pdata, mask) __percpu_depopulate_mask((pdata), &(mask))
#define percpu_alloc_mask(size, gfp, mask) __percpu_alloc_mask((size), (gfp), &(mask))
#define percpu_alloc(size, gfp) percpu_alloc_mask((size), (gfp), cpu_possible_map)
#define __alloc_percpu(size) percpu_alloc_mask((size), GFP_KERNEL, cpu_possible_map)
#define alloc_percpu(type) ((type *)__alloc_percpu(sizeof(type)))
#define free_percpu(ptr) percpu_free((ptr))
