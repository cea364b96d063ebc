// TLB flushes of user address spaces and the switch between address
// spaces. An address space is live on the CPUs in its cpu_vm_mask; a kernel
// thread keeps the previous task's address space loaded (lazy TLB) instead
// of switching to the kernel's own. Only this CPU's TLB is flushed here: the
// CPUs of the mask are the ones a cross-CPU flush has to reach.
#include <kavix/mm.h>
#include <kavix/sched.h>
#include <kavix/smp.h>
#include <asm/tlbflush.h>
#include <asm/mmu_context.h>
#include <asm/desc.h>
#include <asm/processor.h>

KAPI void flush_tlb_mm(struct mm_struct *mm)
{
	if (current->active_mm == mm)
		__flush_tlb();
}

KAPI void flush_tlb_page(struct vm_area_struct *vma, unsigned long addr)
{
	if (current->active_mm == vma->vm_mm)
		__flush_tlb_one(addr);
}

KAPI void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	flush_tlb_mm(vma->vm_mm);
}

// Freed page tables are only reached through the directory, whose entry is
// cleared before the gather flushes the whole address space.
KAPI void flush_tlb_pgtables(struct mm_struct *mm, unsigned long start, unsigned long end) {}

static void load_cr3_of(struct mm_struct *mm) { write_cr3(__pa(mm->pgd)); }

KAPI void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
	int cpu = smp_processor_id();
	if (likely(prev != next)) {
		cpu_clear(cpu, prev->cpu_vm_mask);
		cpu_set(cpu, next->cpu_vm_mask);
		load_cr3_of(next);
		// The LDT belongs to the address space.
		if (unlikely(prev->context.ldt != next->context.ldt))
			load_LDT(&next->context);
	} else {
		// Back from a kernel thread that borrowed this address space:
		// it stayed loaded, but this CPU may have been dropped from its
		// mask by a flush that skipped lazy CPUs.
		if (!cpu_test_and_set(cpu, next->cpu_vm_mask)) {
			load_cr3_of(next);
			load_LDT(&next->context);
		}
	}
}

KAPI void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk) {}

KAPI void activate_mm(struct mm_struct *prev, struct mm_struct *next)
{
	pv_mmu_ops.activate_mm(prev, next);
	switch_mm(prev, next, nullptr);
}
