// The address-space half of a task switch, inline in schedule(), which has
// the CPU number at hand and would otherwise pay a call for a few stores;
// switch_mm (<asm/mmu_context.h>) is the same body for every other caller.
#pragma once

#include <kavix/compiler.h>
#include <kavix/cpumask.h>
#include <kavix/mm_types.h>
#include <asm/bug.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/percpu.h>
#include <asm/tlbflush.h>
#include <asm/mmu_context.h>

static __always_inline void switch_mm_on(int cpu, struct mm_struct *prev, struct mm_struct *next)
{
	struct tlb_state *ts = &per_cpu(cpu_tlbstate, cpu);
	if (likely(prev != next)) {
		cpu_clear(cpu, prev->cpu_vm_mask);
		ts->state = TLBSTATE_OK;
		ts->active_mm = next;
		cpu_set(cpu, next->cpu_vm_mask);
		write_cr3(__pa(next->pgd));
		// The LDT belongs to the address space.
		if (unlikely(prev->context.ldt != next->context.ldt))
			load_LDT(&next->context);
	} else {
		ts->state = TLBSTATE_OK;
		BUG_ON(ts->active_mm != next);
		// Back from a kernel thread that borrowed this address space:
		// it stayed loaded, unless a shootdown made this CPU leave it
		// (leave_mm dropped it from the mask and loaded the kernel's).
		if (!cpu_test_and_set(cpu, next->cpu_vm_mask)) {
			write_cr3(__pa(next->pgd));
			load_LDT(&next->context);
		}
	}
}
