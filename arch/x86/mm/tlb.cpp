// TLB flushes that reach other CPUs, and the switch between address spaces.
// An address space is live on the CPUs in its cpu_vm_mask; a kernel thread
// keeps the previous task's address space loaded (lazy TLB) instead of
// switching to the kernel's own. A shootdown asks every other CPU of the
// mask to flush and waits until all did; one shootdown runs at a time. A CPU
// that only borrows the address space leaves it instead, so it receives no
// further flushes for it.
#include <asm/tlbflush.h>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/pgtable.h>
#include <asm/paravirt.h>
#include <asm/bug.h>
#include <kavix/hardirq.h>
#include <kavix/interrupt.h>
#include <kavix/mm_types.h>
#include <kavix/sched.h>
#include <kavix/smp.h>
#include <kavix/spinlock.h>
#include <kavix/mm.h>
#include <asm/mmu_context.h>
#include <asm/switch_mm.h>
#include <asm/desc.h>
#include <asm/processor.h>

DEFINE_PER_CPU(struct tlb_state, cpu_tlbstate);

static cpumask_t flush_cpumask;
static struct mm_struct *flush_mm;
static unsigned long flush_va;
static DEFINE_SPINLOCK(tlbstate_lock);

KAPI void leave_mm(int cpu)
{
	struct tlb_state *ts = &per_cpu(cpu_tlbstate, cpu);
	BUG_ON(ts->state == TLBSTATE_OK);
	if (ts->active_mm)
		cpu_clear(cpu, ts->active_mm->cpu_vm_mask);
	pv_mmu_ops.write_cr3(__pa(swapper_pg_dir));
}

KAPI void smp_invalidate_interrupt(struct pt_regs *regs)
{
	int cpu = smp_processor_id();
	if (cpu_isset(cpu, flush_cpumask)) {
		struct tlb_state *ts = &per_cpu(cpu_tlbstate, cpu);
		if (flush_mm == ts->active_mm) {
			if (ts->state == TLBSTATE_OK) {
				if (flush_va == FLUSH_ALL)
					local_flush_tlb();
				else
					__flush_tlb_one(flush_va);
			} else {
				leave_mm(cpu);
			}
		}
		ack_APIC_irq();
		smp_mb();
		cpu_clear(cpu, flush_cpumask);
		smp_mb();
	} else {
		// Not asked: still acknowledged, or the vector's priority class
		// would stay blocked on this CPU.
		ack_APIC_irq();
	}
	irq_stat[cpu].irq_tlb_count++;
}

KAPI void native_flush_tlb_others(const void *cpumaskp, struct mm_struct *mm, unsigned long va)
{
	cpumask_t cpumask = *(const cpumask_t *)cpumaskp;
	BUG_ON(cpus_empty(cpumask));
	BUG_ON(cpu_isset(smp_processor_id(), cpumask));
	BUG_ON(!mm);

	cpus_and(cpumask, cpumask, cpu_online_map);
	if (cpus_empty(cpumask))
		return;

	SpinGuard guard(&tlbstate_lock);
	flush_mm = mm;
	flush_va = va;
	cpus_or(flush_cpumask, cpumask, flush_cpumask);
	genapic->send_IPI_mask(cpumask, INVALIDATE_TLB_VECTOR);
	while (!cpus_empty(flush_cpumask))
		cpu_relax();
	flush_mm = nullptr;
	flush_va = 0;
}

static inline void flush_tlb_others(cpumask_t cpumask, struct mm_struct *mm, unsigned long va)
{
	pv_mmu_ops.flush_tlb_others(&cpumask, mm, va);
}

static cpumask_t other_cpus_of(struct mm_struct *mm)
{
	cpumask_t cpu_mask = mm->cpu_vm_mask;
	cpu_clear(smp_processor_id(), cpu_mask);
	return cpu_mask;
}

KAPI void flush_tlb_current_task(void)
{
	struct mm_struct *mm = current->mm;
	cpumask_t cpu_mask = other_cpus_of(mm);
	local_flush_tlb();
	if (!cpus_empty(cpu_mask))
		flush_tlb_others(cpu_mask, mm, FLUSH_ALL);
}

KAPI void flush_tlb_mm(struct mm_struct *mm)
{
	cpumask_t cpu_mask = other_cpus_of(mm);
	if (current->active_mm == mm) {
		if (current->mm)
			local_flush_tlb();
		else
			leave_mm(smp_processor_id());
	}
	if (!cpus_empty(cpu_mask))
		flush_tlb_others(cpu_mask, mm, FLUSH_ALL);
}

KAPI void flush_tlb_page(struct vm_area_struct *vma, unsigned long va)
{
	struct mm_struct *mm = vma->vm_mm;
	cpumask_t cpu_mask = other_cpus_of(mm);
	if (current->active_mm == mm) {
		if (current->mm)
			__flush_tlb_one(va);
		else
			leave_mm(smp_processor_id());
	}
	if (!cpus_empty(cpu_mask))
		flush_tlb_others(cpu_mask, mm, va);
}

KAPI void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	flush_tlb_mm(vma->vm_mm);
}

// Freed page tables are only reached through the directory, whose entry is
// cleared before the gather flushes the whole address space.
KAPI void flush_tlb_pgtables(struct mm_struct *mm, unsigned long start, unsigned long end) {}

static void do_flush_tlb_all(void *info)
{
	int cpu = smp_processor_id();
	__flush_tlb_all();
	if (per_cpu(cpu_tlbstate, cpu).state == TLBSTATE_LAZY)
		leave_mm(cpu);
}

KAPI void flush_tlb_all(void) { on_each_cpu(do_flush_tlb_all, nullptr, 1, 1); }

// ---- The switch between address spaces ----

KAPI void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
	switch_mm_on(smp_processor_id(), prev, next);
}

KAPI void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk)
{
	struct tlb_state *ts = &__get_cpu_var(cpu_tlbstate);
	if (ts->state == TLBSTATE_OK)
		ts->state = TLBSTATE_LAZY;
}

KAPI void activate_mm(struct mm_struct *prev, struct mm_struct *next)
{
	PVOP_VCALL(pv_mmu_ops.activate_mm, prev, next);
	switch_mm(prev, next, nullptr);
}
