// TLB flushes: the local ones, and the entry points that also reach the
// other CPUs holding entries of an address space (the shootdown) or of the
// kernel's mappings. Every flush of a user mapping goes through
// flush_tlb_mm, flush_tlb_page, flush_tlb_range or flush_tlb_pgtables. Each
// CPU records which address space its page tables belong to and whether it
// really uses it or only borrows it (lazy TLB): the address-space switch
// keeps that record, the shootdown reads it.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/cpumask.h>
#include <asm/paravirt.h>
#include <asm/percpu.h>
#include <asm/pgtable.h>

struct mm_struct;
struct vm_area_struct;

// Through the operation tables: a hypervisor keeps the translations.
static inline void __flush_tlb(void) { PVOP_VCALL(pv_mmu_ops.flush_tlb_user); }
static inline void __flush_tlb_one(unsigned long addr) { PVOP_VCALL(pv_mmu_ops.flush_tlb_single, addr); }
#define local_flush_tlb() __flush_tlb()
static inline void __flush_tlb_all(void) { PVOP_VCALL(pv_mmu_ops.flush_tlb_kernel); } // global entries too

#define TLBSTATE_OK 1   // the CPU runs a task of the active address space
#define TLBSTATE_LAZY 2 // a kernel thread borrows it
#define FLUSH_ALL 0xffffffffUL

struct tlb_state {
	struct mm_struct *active_mm;
	int state;
};
DECLARE_PER_CPU(struct tlb_state, cpu_tlbstate);

KAPI void leave_mm(int cpu);
// The whole address space, one page of an area, a range of an area, and a
// range of kernel page tables of the user part (the page tables themselves
// freed): on this CPU and on the others that run the address space.
KAPI void flush_tlb_mm(struct mm_struct *mm);
KAPI void flush_tlb_page(struct vm_area_struct *vma, unsigned long addr);
KAPI void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
KAPI void flush_tlb_pgtables(struct mm_struct *mm, unsigned long start, unsigned long end);
KAPI void flush_tlb_current_task(void);
// The kernel's mappings, everywhere.
KAPI void flush_tlb_all(void);
// native_flush_tlb_others: <asm/paravirt.h>.
static inline void flush_tlb_kernel_range(unsigned long, unsigned long) { flush_tlb_all(); }

struct pt_regs;
KAPI void smp_invalidate_interrupt(struct pt_regs *regs);
