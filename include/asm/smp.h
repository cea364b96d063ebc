// Processor bring-up and cross-processor operations, replaceable as a table,
// and the records the bring-up keeps per CPU.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/cpumask.h>
#include <asm/percpu.h>

// Routes processor bring-up and cross-processor calls through one table of function pointers, so a
// platform can replace an operation without changing its callers. Four slots have native
// counterparts declared below with matching signatures, while smp_send_stop is an inline wrapper
// that jumps through its slot. The bring-up state shared between CPUs is kept as global CPU masks
// and per-CPU variables, followed by the interrupt senders and handlers.
struct smp_ops {
	void (*smp_prepare_boot_cpu)(void);
	void (*smp_prepare_cpus)(unsigned max_cpus);
	int (*cpu_up)(unsigned cpu);
	void (*smp_cpus_done)(unsigned max_cpus);
	void (*smp_send_stop)(void);
	void (*smp_send_reschedule)(int cpu);
	// The mask travels by value, so an implementation can strike CPUs from its copy without
	// changing the caller's.
	int (*smp_call_function_mask)(cpumask_t mask, void (*func)(void *info), void *info, int wait);
};

KAPI struct smp_ops smp_ops;

// The native operations of the table.
KAPI void native_smp_prepare_boot_cpu(void);
KAPI void native_smp_prepare_cpus(unsigned int max_cpus);
KAPI int native_cpu_up(unsigned int cpu);
KAPI void native_smp_cpus_done(unsigned int max_cpus);

// The slot is called without a null test, so it must be filled before the first call.
static inline void smp_send_stop(void) { smp_ops.smp_send_stop(); }

// ---- Bring-up records ----
KAPI cpumask_t cpu_callout_map;
KAPI cpumask_t cpu_callin_map;
KAPI cpumask_t smp_commenced_mask;
// One byte per CPU number, so an entry cannot hold an id above 255.
KAPI u8 x86_cpu_to_apicid[NR_CPUS];
KAPI int smp_b_stepping;
DECLARE_PER_CPU(int, cpu_state);
DECLARE_PER_CPU(cpumask_t, cpu_sibling_map);
DECLARE_PER_CPU(cpumask_t, cpu_core_map);
DECLARE_PER_CPU(u8, cpu_llc_id);
KAPI cpumask_t cpu_sibling_setup_map;

// The secondary entry code's stack and descriptor-table pointer.
struct __packed secondary_stack {
	// Packed to 6 bytes, offset first and selector at byte 4: the layout x86 loads as a far
	// pointer.
	unsigned long esp;
	unsigned short ss;
};
KAPI struct secondary_stack stack_start;
// The real-mode start-up code copied to low memory (trampoline.S).
KAPI const u8 trampoline_data[], trampoline_end[];

KAPI void initialize_secondary(void);
KAPI void smp_store_cpu_info(int id);
KAPI void set_cpu_sibling_map(int cpu);
KAPI cpumask_t cpu_coregroup_map(int cpu);
KAPI int __cpu_disable(void);
KAPI void __cpu_die(unsigned int cpu);
KAPI void cpu_exit_clear(void);
KAPI int __smp_prepare_cpu(int cpu);
KAPI void play_dead(void);

// ---- Inter-processor interrupts ----
#define NMI_VECTOR 0x02

KAPI void smp_intr_init(void);
KAPI void send_IPI_self(int vector);
KAPI void __send_IPI_shortcut(unsigned int shortcut, int vector);
KAPI void send_IPI_mask_bitmask(cpumask_t mask, int vector);
KAPI void send_IPI_mask_sequence(cpumask_t mask, int vector);
KAPI void lock_ipi_call_lock(void);
KAPI void unlock_ipi_call_lock(void);
KAPI int smp_call_function_mask(cpumask_t mask, void (*func)(void *info), void *info, int wait);
KAPI int smp_nmi_call_function(void (*func)(struct pt_regs *regs, void *info), void *info, int wait);
KAPI int safe_smp_processor_id(void);

struct pt_regs;
KAPI void smp_reschedule_interrupt(struct pt_regs *regs);
KAPI void smp_call_function_interrupt(struct pt_regs *regs);

// cpu_up and cpu_down: <kavix/cpu.h>.
