// The NMI watchdog (IO-APIC and local-APIC modes) and the system-wide
// reservation of performance-counter registers.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/nmi.h>
#include <asm/atomic.h>
#include <asm/traps.h>

#define NMI_DISABLED -1
#define NMI_NONE 0
#define NMI_IO_APIC 1
#define NMI_LOCAL_APIC 2

KAPI int nmi_watchdog;
KAPI unsigned int nmi_hz;
KAPI atomic_t nmi_active;
KAPI int unknown_nmi_panic;
KAPI int nmi_watchdog_enabled;

struct pt_regs;
KAPI int reserve_perfctr_nmi(unsigned int msr);
KAPI void release_perfctr_nmi(unsigned int msr);
KAPI int reserve_evntsel_nmi(unsigned int msr);
KAPI void release_evntsel_nmi(unsigned int msr);
KAPI int avail_to_resrv_perfctr_nmi(unsigned int msr);
KAPI int avail_to_resrv_perfctr_nmi_bit(unsigned int bit);

KAPI void setup_apic_nmi_watchdog(void *unused);
KAPI void stop_apic_nmi_watchdog(void *unused);
KAPI int lapic_watchdog_init(unsigned nmi_hz);
KAPI void lapic_watchdog_stop(void);
KAPI unsigned lapic_adjust_nmi_hz(unsigned hz);
KAPI int lapic_wd_event(unsigned nmi_hz);
KAPI int lapic_watchdog_ok(void);
KAPI int lapic_watchdog_reserve(void);
KAPI void lapic_watchdog_unreserve(void);
KAPI int nmi_watchdog_switch(int enable);
struct ctl_table;
struct file;
KAPI int proc_nmi_enabled(struct ctl_table *table, int write, struct file *file, void *buffer, size_t *lenp,
			      loff_t *ppos);
KAPI void enable_lapic_nmi_watchdog(void);
KAPI void disable_lapic_nmi_watchdog(void);
// nmi_watchdog_tick and do_nmi_callback: <asm/traps.h>.
KAPI void smp_show_regs(struct pt_regs *regs, void *unused);
KAPI void __trigger_all_cpu_backtrace(void);
KAPI void acpi_nmi_enable(void);
KAPI void acpi_nmi_disable(void);
KAPI int check_nmi_watchdog(void);
