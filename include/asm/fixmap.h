// Fixed virtual slots at the top of the address space: slot i lives at
// FIXADDR_TOP - i * 4096, so its address is a constant for the running kernel.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/smp.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/mptable.h>

// Atomic kmap slot types, 13 per processor.
enum km_type {
	KM_BOUNCE_READ,
	KM_SKB_SUNRPC_DATA,
	KM_SKB_DATA_SOFTIRQ,
	KM_USER0,
	KM_USER1,
	KM_BIO_SRC_IRQ,
	KM_BIO_DST_IRQ,
	KM_PTE0,
	KM_PTE1,
	KM_IRQ0,
	KM_IRQ1,
	KM_SOFTIRQ0,
	KM_SOFTIRQ1,
	KM_TYPE_NR
};

#define FIX_ACPI_PAGES 4
#define FIX_BTMAPS_NESTING 16

enum fixed_addresses {
	FIX_HOLE,
	FIX_VDSO,
	FIX_DBGP_BASE,
	FIX_EARLYCON_MEM_BASE,
	FIX_APIC_BASE, // 4
	FIX_IO_APIC_BASE_0,
	FIX_IO_APIC_BASE_END = FIX_IO_APIC_BASE_0 + MAX_IO_APICS - 1,
	FIX_F00F_IDT,
	FIX_KMAP_BEGIN, // 70
	FIX_KMAP_END = FIX_KMAP_BEGIN + (KM_TYPE_NR * NR_CPUS) - 1,
	FIX_ACPI_BEGIN,
	FIX_ACPI_END = FIX_ACPI_BEGIN + FIX_ACPI_PAGES - 1,
	FIX_PCIE_MCFG,
	FIX_PARAVIRT_BOOTMAP,
	__end_of_permanent_fixed_addresses, // 492
	FIX_BTMAP_END = __end_of_permanent_fixed_addresses,
	FIX_BTMAP_BEGIN = FIX_BTMAP_END + FIX_BTMAPS_NESTING - 1, // 507
	FIX_WP_TEST,
	__end_of_fixed_addresses // 509
};
static_assert(FIX_APIC_BASE == 4 && FIX_KMAP_BEGIN == 70 && FIX_ACPI_END == 489);
static_assert(__end_of_permanent_fixed_addresses == 492 && FIX_BTMAP_BEGIN == 507);
static_assert(FIX_WP_TEST == 508 && __end_of_fixed_addresses == 509);

#define FIXADDR_TOP ((unsigned long)__FIXADDR_TOP)
#define __FIXADDR_SIZE (__end_of_permanent_fixed_addresses << PAGE_SHIFT)
#define __FIXADDR_BOOT_SIZE (__end_of_fixed_addresses << PAGE_SHIFT)
#define FIXADDR_START (FIXADDR_TOP - __FIXADDR_SIZE)
#define FIXADDR_BOOT_START (FIXADDR_TOP - __FIXADDR_BOOT_SIZE)
static_assert(__FIXADDR_SIZE == 0x1ec000);

static inline unsigned long fix_to_virt(unsigned int idx) { return FIXADDR_TOP - ((unsigned long)idx << PAGE_SHIFT); }
static inline unsigned int virt_to_fix(unsigned long vaddr) { return (unsigned int)((FIXADDR_TOP - (vaddr & PAGE_MASK)) >> PAGE_SHIFT); }

KAPI int fixmaps;
KAPI void __set_fixmap(enum fixed_addresses idx, unsigned long phys, pgprot_t flags);
#define set_fixmap(idx, phys) __set_fixmap(idx, phys, PAGE_KERNEL)
#define set_fixmap_nocache(idx, phys) __set_fixmap(idx, phys, PAGE_KERNEL_NOCACHE)
#define clear_fixmap(idx) __set_fixmap(idx, 0, __pgprot(0))
KAPI void reserve_top_address(unsigned long reserve);
