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

// cpu is the calling CPU's own number, as both callers pass it: its TLB
// state is written through the per-CPU segment, with no address of it
// built.
static __always_inline void switch_mm_on(int cpu, struct mm_struct *prev, struct mm_struct *next)
{
	struct tlb_state &ts = per_cpu__cpu_tlbstate;
	if (likely(prev != next)) {
		cpu_clear(cpu, prev->cpu_vm_mask);
		x86_write_percpu_member(ts.state, TLBSTATE_OK);
		x86_write_percpu_member(ts.active_mm, next);
		cpu_set(cpu, next->cpu_vm_mask);
		write_cr3(__pa(next->pgd));
		// The LDT belongs to the address space.
		if (unlikely(prev->context.ldt != next->context.ldt))
			load_LDT(&next->context);
	} else {
		x86_write_percpu_member(ts.state, TLBSTATE_OK);
		BUG_ON(x86_read_percpu_member(ts.active_mm) != next);
		// Back from a kernel thread that borrowed this address space:
		// it stayed loaded, unless a shootdown made this CPU leave it
		// (leave_mm dropped it from the mask and loaded the kernel's).
		if (!cpu_test_and_set(cpu, next->cpu_vm_mask)) {
			write_cr3(__pa(next->pgd));
			load_LDT(&next->context);
		}
	}
}
