// Per-CPU descriptor tables and the identification records. The boot entry
// loads the template GDT below before start_kernel; identification of each
// processor and cpu_init arrive with the processor set-up.
#include <asm/processor.h>
#include <asm/asm-offsets.h>
#include <kavix/compiler.h>

static_assert(__builtin_offsetof(cpuinfo_x86, x86) == CPUINFO_x86);
static_assert(__builtin_offsetof(cpuinfo_x86, x86_vendor) == CPUINFO_x86_vendor);
static_assert(__builtin_offsetof(cpuinfo_x86, x86_model) == CPUINFO_x86_model);
static_assert(__builtin_offsetof(cpuinfo_x86, x86_mask) == CPUINFO_x86_mask);
static_assert(__builtin_offsetof(cpuinfo_x86, hard_math) == CPUINFO_hard_math);
static_assert(__builtin_offsetof(cpuinfo_x86, cpuid_level) == CPUINFO_cpuid_level);
static_assert(__builtin_offsetof(cpuinfo_x86, x86_capability) == CPUINFO_x86_capability);
static_assert(__builtin_offsetof(cpuinfo_x86, x86_vendor_id) == CPUINFO_x86_vendor_id);

// Filled by the entry code before the zero-initialised data is set up, so it
// must live in initialised data.
__section(".data") struct cpuinfo_x86 new_cpu_data = {};
struct cpuinfo_x86 boot_cpu_data;
__section(".data") unsigned long mmu_cr4_features = 0;

// A flat segment descriptor: base, limit (4 KB units) and the access/flag bits.
static constexpr u64 gdt_entry(u32 flags, u32 base, u32 limit)
{
	return ((u64)(base & 0xff000000) << 32) | ((u64)(flags & 0xf0ff) << 40) |
	       ((u64)(limit & 0x000f0000) << 32) | ((u64)(base & 0x00ffffff) << 16) | (limit & 0x0000ffff);
}

struct gdt_page {
	u64 gdt[32];
} __aligned(4096);

// The template the per-CPU areas are copied from: 12 kernel code (0x60),
// 13 kernel data (0x68), 14 user code (0x73), 15 user data (0x7b),
// 27 per-CPU data (0xd8).
static constexpr gdt_page boot_gdt_template()
{
	gdt_page g = {};
	g.gdt[12] = gdt_entry(0xc09a, 0, 0xfffff);
	g.gdt[13] = gdt_entry(0xc092, 0, 0xfffff);
	g.gdt[14] = gdt_entry(0xc0fa, 0, 0xfffff);
	g.gdt[15] = gdt_entry(0xc0f2, 0, 0xfffff);
	g.gdt[27] = gdt_entry(0xc092, 0, 0xfffff);
	return g;
}

KAPI __section(".data.percpu") __aligned(4096) struct gdt_page gdt_page = boot_gdt_template();
static_assert(sizeof(struct gdt_page) == 4096);
