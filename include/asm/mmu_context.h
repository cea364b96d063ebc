// Switching the processor between address spaces: CR3, the LDT and the set
// of CPUs an address space is live on. Kernel threads borrow the previous
// address space ("lazy TLB") instead of switching.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <asm/mmu.h>

struct mm_struct;
struct task_struct;

KAPI int init_new_context(struct task_struct *tsk, struct mm_struct *mm);
KAPI void destroy_context(struct mm_struct *mm);
KAPI void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk);
KAPI void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk);
// Makes mm the current task's own address space on this CPU (exec and the
// kernel's first user task).
KAPI void activate_mm(struct mm_struct *prev, struct mm_struct *next);
KAPI void load_LDT(mm_context_t *pc);
