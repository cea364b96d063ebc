// What processor identification touches in other units (the TSC, the idle
// routines, the double-fault task, the user-copy tuning, the address-space
// randomisation switch, the local APIC's boot id and timer switch, the core
// sibling maps, the kernel's address space), for tests of identification
// alone.
#include "hosted.h"
#include <asm/apic.h>
#include <asm/mmu_context.h>
#include <kavix/mm_types.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/tsc.h>
#include <asm/uaccess.h>
#include <kavix/mm.h>

extern "C" {
unsigned int cpu_khz;
int tsc_disable;
void mark_tsc_unstable(const char *reason) {}
int force_mwait;
void select_idle_routine(const struct cpuinfo_x86 *c) {}
struct tss_struct doublefault_tss;
struct movsl_mask movsl_mask;
int randomize_va_space;
int boot_cpu_physical_apicid = -1;
int local_apic_timer_disabled;
struct mm_struct init_mm;
void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk) {}
}
// One processor, its own only core.
DEFINE_PER_CPU(cpumask_t, cpu_core_map) = CPU_MASK_CPU0;
