// Small processor helpers used everywhere: the spin-wait hint and port I/O.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

static inline void cpu_relax(void) { __asm__ __volatile__("rep; nop" ::: "memory"); }
static inline void rep_nop(void) { cpu_relax(); }

// Per-processor identification record; the entry code fills the first fields
// of the boot processor's copy before anything else runs, so its layout is
// fixed (see asm-offsets.h).
struct cpuinfo_x86 {
	u8 x86;        // family
	u8 x86_vendor; // 255 = unknown
	u8 x86_model;
	u8 x86_mask;   // stepping
	char wp_works_ok;
	char hlt_works_ok;
	char hard_math;
	char rfu;
	int cpuid_level; // -1 when there is no CPUID
	u32 x86_capability[8];
	char x86_vendor_id[16];
	char x86_model_id[64];
	int x86_cache_size;
	int x86_cache_alignment;
	char fdiv_bug;
	char f00f_bug;
	char coma_bug;
	char pad0;
	u32 x86_power;
	unsigned long loops_per_jiffy;
	u32 llc_shared_map; // CPU mask of the CPUs sharing the last-level cache
	u8 x86_max_cores;
	u8 apicid;
	u16 x86_clflush_size;
	u8 booted_cores;
	u8 phys_proc_id;
	u8 cpu_core_id;
	u8 cpu_index;
};

KAPI struct cpuinfo_x86 new_cpu_data;
KAPI struct cpuinfo_x86 boot_cpu_data;
KAPI unsigned long mmu_cr4_features;
