// Per-CPU variables. The linker gathers them into .data.percpu, the template
// that the start-up copies once per possible processor; __per_cpu_offset[cpu]
// is the distance from the template to that processor's copy. Each processor
// runs with FS = 0xd8, a data segment based at its own offset, so its own copy
// is reached in one instruction.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

#define NR_CPUS_PERCPU 32

KAPI unsigned long __per_cpu_offset[NR_CPUS_PERCPU];

#define DEFINE_PER_CPU(type, name) __section(".data.percpu") __typeof__(type) per_cpu__##name
#define DECLARE_PER_CPU(type, name) extern __typeof__(type) per_cpu__##name
#define DEFINE_PER_CPU_SHARED_ALIGNED(type, name) \
	__section(".data.percpu.shared_aligned") __typeof__(type) per_cpu__##name __aligned(64)

#define RELOC_HIDE(ptr, off)                                        \
	({                                                          \
		unsigned long __ptr;                                \
		__asm__("" : "=r"(__ptr) : "0"(ptr));               \
		(__typeof__(ptr))(__ptr + (off));                   \
	})

#define per_cpu_offset(cpu) (__per_cpu_offset[cpu])
#define per_cpu(var, cpu) (*RELOC_HIDE(&per_cpu__##var, per_cpu_offset(cpu)))

// This processor's distance from the template, kept in its own copy.
DECLARE_PER_CPU(unsigned long, this_cpu_off);

#ifndef __KAVIX_HOSTED_TEST
// One-instruction access through the per-CPU segment.
#define x86_read_percpu(var)                                                   \
	({                                                                     \
		static_assert(sizeof(per_cpu__##var) == 4);                    \
		__typeof__(per_cpu__##var) __ret;                              \
		__asm__("movl %%fs:%1, %0" : "=r"(__ret) : "m"(per_cpu__##var)); \
		__ret;                                                         \
	})
#define x86_write_percpu(var, val)                                                  \
	do {                                                                        \
		static_assert(sizeof(per_cpu__##var) == 4);                         \
		__typeof__(per_cpu__##var) __val = (val);                           \
		__asm__ __volatile__("movl %1, %%fs:%0" : "+m"(per_cpu__##var) : "ri"(__val)); \
	} while (0)
#define __my_cpu_offset x86_read_percpu(this_cpu_off)

// The same for a member of this processor's copy, named through the
// template (per_cpu__var.member, packed members too): no register then
// holds the copy's address. Four-byte members; the 16 form reads a
// two-byte one zero-extended.
#define x86_read_percpu_member(m)                                                \
	({                                                                       \
		static_assert(sizeof(m) == 4);                                   \
		__typeof__(m) __ret;                                             \
		__asm__ __volatile__("movl %%fs:%1, %0" : "=r"(__ret) : "m"(m)); \
		__ret;                                                           \
	})
#define x86_read_percpu_member16(m)                                                \
	({                                                                         \
		static_assert(sizeof(m) == 2);                                     \
		unsigned int __ret;                                                \
		__asm__ __volatile__("movzwl %%fs:%1, %0" : "=r"(__ret) : "m"(m)); \
		__ret;                                                             \
	})
#define x86_write_percpu_member(m, val)                                               \
	do {                                                                          \
		static_assert(sizeof(m) == 4);                                        \
		__typeof__(m) __val = (val);                                          \
		__asm__ __volatile__("movl %1, %%fs:%0" : "=m"(m) : "ri"(__val));     \
	} while (0)
#else
// Unit tests have no per-CPU segment: they run as processor 0.
#define __my_cpu_offset per_cpu_offset(0)
#define x86_read_percpu(var) per_cpu(var, 0)
#define x86_write_percpu(var, val) (per_cpu(var, 0) = (val))
#define x86_read_percpu_member(m) (*RELOC_HIDE(&(m), per_cpu_offset(0)))
#define x86_read_percpu_member16(m) ((unsigned int)*RELOC_HIDE(&(m), per_cpu_offset(0)))
#define x86_write_percpu_member(m, val) (*RELOC_HIDE(&(m), per_cpu_offset(0)) = (val))
#endif

#define __get_cpu_var(var) (*RELOC_HIDE(&per_cpu__##var, __my_cpu_offset))
#define __raw_get_cpu_var(var) __get_cpu_var(var)
