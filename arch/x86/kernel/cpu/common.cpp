// Per-CPU descriptor tables and the identification records. The boot entry
// loads the template GDT below before start_kernel; identification of each
// processor and cpu_init arrive with the processor set-up.
#include <asm/processor.h>
#include <asm/desc.h>
#include <asm/percpu.h>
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
static constexpr desc_struct gdt_entry(u32 flags, u32 base, u32 limit)
{
	return desc_struct{((base & 0xffff) << 16) | (limit & 0xffff),
			   (base & 0xff000000) | ((flags & 0xf0ff) << 8) | (limit & 0x000f0000) | ((base >> 16) & 0xff)};
}

// The template the per-CPU areas are copied from: 12 kernel code (0x60),
// 13 kernel data (0x68), 14 user code (0x73), 15 user data (0x7b),
// 27 per-CPU data (0xd8, based at the processor's per-CPU offset).
static constexpr gdt_page boot_gdt_template()
{
	gdt_page g = {};
	g.gdt[GDT_ENTRY_KERNEL_CS] = gdt_entry(0xc09a, 0, 0xfffff);
	g.gdt[GDT_ENTRY_KERNEL_DS] = gdt_entry(0xc092, 0, 0xfffff);
	g.gdt[GDT_ENTRY_DEFAULT_USER_CS] = gdt_entry(0xc0fa, 0, 0xfffff);
	g.gdt[GDT_ENTRY_DEFAULT_USER_DS] = gdt_entry(0xc0f2, 0, 0xfffff);
	g.gdt[GDT_ENTRY_PERCPU] = gdt_entry(0xc092, 0, 0xfffff);
	return g;
}

// The boot entry loads this template by its plain name.
__section(".data.percpu") __aligned(4096) struct gdt_page per_cpu__gdt_page __asm__("gdt_page") = boot_gdt_template();
static_assert(boot_gdt_template().gdt[GDT_ENTRY_KERNEL_CS].a == 0x0000ffff &&
	      boot_gdt_template().gdt[GDT_ENTRY_KERNEL_CS].b == 0x00cf9a00);

DEFINE_PER_CPU(unsigned long, this_cpu_off) = 0;
