// The NMI watchdog: a periodic NMI on every CPU (the timer's line on LINT0
// in IO-APIC mode, a performance counter's overflow in local-APIC mode)
// checks that the CPU still takes timer interrupts, and reports a lockup
// after five seconds without. Also its test at the end of boot, switching
// it on and off at run time, the all-CPU backtrace and the unknown-NMI hook.
#include <asm/nmi.h>
#include <asm/apic.h>
#include <asm/io.h>
#include <asm/smp.h>
#include <asm/traps.h>
#include <kavix/cmdline.h>
#include <kavix/sysctl.h>
#include <kavix/delay.h>
#include <kavix/hardirq.h>
#include <kavix/init.h>
#include <kavix/interrupt.h>
#include <kavix/jiffies.h>
#include <kavix/kdebug.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <asm/siginfo.h>
#include <kavix/slab.h>
#include <kavix/smp.h>
#include <kavix/sprintf.h>
#include <kavix/spinlock.h>
#include <kavix/sysdev.h>
#include <asm/ptrace.h>

int nmi_watchdog = NMI_DISABLED;
unsigned int nmi_hz = HZ;
atomic_t nmi_active = ATOMIC_INIT(0);
int unknown_nmi_panic;
int nmi_watchdog_enabled;

static DEFINE_PER_CPU(short, wd_enabled);
// Touched by their own CPU only, except alert_counter by touch_nmi_watchdog.
static unsigned int last_irq_sums[NR_CPUS];
static int alert_counter[NR_CPUS];
static cpumask_t backtrace_mask;
static int nmi_pm_active;

static int __init setup_nmi_watchdog(char *str)
{
	int nmi;
	if (!get_option(&str, &nmi))
		return 0;
	// 0 none, 1 IO-APIC, 2 local APIC; anything else leaves it off.
	if (nmi < NMI_NONE || nmi > NMI_LOCAL_APIC)
		return 0;
	nmi_watchdog = nmi;
	return 1;
}
__setup("nmi_watchdog=", setup_nmi_watchdog);

// ---- Per CPU ----

KAPI void setup_apic_nmi_watchdog(void *unused)
{
	if (__get_cpu_var(wd_enabled))
		return;
	// The boot CPU decides: if it has none, neither do the others.
	if (smp_processor_id() != 0 && atomic_read(&nmi_active) <= 0)
		return;
	switch (nmi_watchdog) {
	case NMI_LOCAL_APIC:
		// Marked first: an NMI may come as soon as the counter runs.
		__get_cpu_var(wd_enabled) = 1;
		if (lapic_watchdog_init(nmi_hz) < 0) {
			__get_cpu_var(wd_enabled) = 0;
			return;
		}
		atomic_inc(&nmi_active);
		break;
	case NMI_IO_APIC:
		__get_cpu_var(wd_enabled) = 1;
		atomic_inc(&nmi_active);
		break;
	}
}

KAPI void stop_apic_nmi_watchdog(void *unused)
{
	if (nmi_watchdog != NMI_LOCAL_APIC && nmi_watchdog != NMI_IO_APIC)
		return;
	if (!__get_cpu_var(wd_enabled))
		return;
	if (nmi_watchdog == NMI_LOCAL_APIC)
		lapic_watchdog_stop();
	__get_cpu_var(wd_enabled) = 0;
	atomic_dec(&nmi_active);
}

// ---- The check ----

KAPI int nmi_watchdog_tick(struct pt_regs *regs, unsigned reason)
{
	int touched = 0;
	int cpu = smp_processor_id();
	int rc = 0;

	if (notify_die(DIE_NMI, "nmi", regs, reason, 2, SIGINT) == NOTIFY_STOP) {
		rc = 1;
		touched = 1;
	}

	if (cpu_isset(cpu, backtrace_mask)) {
		static DEFINE_SPINLOCK(lock);
		SpinGuard guard(&lock);
		printk("NMI backtrace for cpu %d\n", cpu);
		dump_stack();
		cpu_clear(cpu, backtrace_mask);
	}

	// Whichever of the local timer and line 0 gives this CPU its tick.
	unsigned int sum = irq_stat[cpu].apic_timer_irqs + irq_stat[cpu].irq0_irqs;
	if (!touched && last_irq_sums[cpu] == sum) {
		alert_counter[cpu]++;
		if (alert_counter[cpu] == (int)(5 * nmi_hz))
			die_nmi(regs, "BUG: NMI Watchdog detected LOCKUP");
	} else {
		last_irq_sums[cpu] = sum;
		alert_counter[cpu] = 0;
	}

	if (!__get_cpu_var(wd_enabled))
		return rc;
	switch (nmi_watchdog) {
	case NMI_LOCAL_APIC:
		rc |= lapic_wd_event(nmi_hz);
		break;
	case NMI_IO_APIC:
		// Every such NMI is taken as the watchdog's.
		rc = 1;
		break;
	}
	return rc;
}

// Other CPUs may spin on locks the caller holds: nobody counts meanwhile.
KAPI void touch_nmi_watchdog(void)
{
	if (nmi_watchdog == NMI_NONE)
		return;
	int cpu;
	for_each_present_cpu(cpu) {
		if (alert_counter[cpu])
			alert_counter[cpu] = 0;
	}
}

// ---- The boot test ----

static volatile int endflag;

// Cycle counters count only while the CPU works: keep it busy.
static void nmi_cpu_busy(void *data)
{
	local_irq_enable();
	while (!endflag)
		mb();
}

KAPI int __init check_nmi_watchdog(void)
{
	if (nmi_watchdog == NMI_NONE || nmi_watchdog == NMI_DISABLED)
		return 0;
	if (!atomic_read(&nmi_active))
		return 0;

	unsigned int *prev_nmi_count = (unsigned int *)kmalloc(NR_CPUS * sizeof(int), GFP_KERNEL);
	if (!prev_nmi_count)
		return -1;

	printk(KERN_INFO "Testing NMI watchdog ... ");
	endflag = 0;
	if (nmi_watchdog == NMI_LOCAL_APIC)
		(void)smp_call_function(nmi_cpu_busy, nullptr, 0, 0);

	int cpu;
	for_each_possible_cpu(cpu)
		prev_nmi_count[cpu] = nmi_count(cpu);
	local_irq_enable();
	mdelay((20 * 1000) / nmi_hz);

	for_each_possible_cpu(cpu) {
		if (!cpu_isset(cpu, cpu_callin_map))
			continue;
		if (!per_cpu(wd_enabled, cpu))
			continue;
		if (nmi_count(cpu) - prev_nmi_count[cpu] <= 5) {
			printk(KERN_WARNING "WARNING: CPU#%d: NMI appears to be stuck (%d->%d)!\n", cpu,
			       prev_nmi_count[cpu], nmi_count(cpu));
			per_cpu(wd_enabled, cpu) = 0;
			atomic_dec(&nmi_active);
		}
	}
	endflag = 1;
	if (!atomic_read(&nmi_active)) {
		kfree(prev_nmi_count);
		atomic_set(&nmi_active, -1);
		return -1;
	}
	printk("OK.\n");
	// It works: one NMI a second is enough.
	if (nmi_watchdog == NMI_LOCAL_APIC)
		nmi_hz = lapic_adjust_nmi_hz(1);
	kfree(prev_nmi_count);
	return 0;
}
late_initcall(check_nmi_watchdog);

// ---- Run-time switch ----

KAPI void enable_lapic_nmi_watchdog(void)
{
	if (atomic_read(&nmi_active) != 0)
		return;
	if (nmi_watchdog != NMI_LOCAL_APIC || !lapic_watchdog_ok())
		return;
	if (!lapic_watchdog_reserve()) {
		printk(KERN_ERR "NMI watchdog: cannot reserve perfctrs\n");
		return;
	}
	on_each_cpu(setup_apic_nmi_watchdog, nullptr, 0, 1);
	touch_nmi_watchdog();
}

KAPI void disable_lapic_nmi_watchdog(void)
{
	if (atomic_read(&nmi_active) <= 0)
		return;
	on_each_cpu(stop_apic_nmi_watchdog, nullptr, 0, 1);
	lapic_watchdog_unreserve();
	BUG_ON(atomic_read(&nmi_active) != 0);
}

// What the "nmi_watchdog" sysctl does with a value written to it.
KAPI int nmi_watchdog_switch(int enable)
{
	int old = atomic_read(&nmi_active) > 0;
	nmi_watchdog_enabled = enable;
	if (!!enable == old)
		return 0;
	if (atomic_read(&nmi_active) < 0 || nmi_watchdog == NMI_DISABLED) {
		printk(KERN_WARNING "NMI watchdog is permanently disabled\n");
		return -EIO;
	}
	if (nmi_watchdog == NMI_LOCAL_APIC) {
		if (enable)
			enable_lapic_nmi_watchdog();
		else
			disable_lapic_nmi_watchdog();
		return 0;
	}
	printk(KERN_WARNING "NMI watchdog doesn't know what hardware to touch\n");
	return -EIO;
}

// The sysctl shows whether the watchdog runs now, whatever was last written.
KAPI int proc_nmi_enabled(struct ctl_table *table, int write, struct file *file, void *buffer, size_t *lenp,
			  loff_t *ppos)
{
	nmi_watchdog_enabled = atomic_read(&nmi_active) > 0 ? 1 : 0;
	int err = proc_dointvec(table, write, file, buffer, lenp, ppos);
	if (err || !write)
		return err;
	return nmi_watchdog_switch(nmi_watchdog_enabled);
}

static void __acpi_nmi_enable(void *unused) { apic_write_atomic(APIC_LVT0, APIC_DM_NMI); }
static void __acpi_nmi_disable(void *unused) { apic_write_atomic(APIC_LVT0, APIC_DM_NMI | APIC_LVT_MASKED); }

KAPI void acpi_nmi_enable(void)
{
	if (atomic_read(&nmi_active) && nmi_watchdog == NMI_IO_APIC)
		on_each_cpu(__acpi_nmi_enable, nullptr, 0, 1);
}

KAPI void acpi_nmi_disable(void)
{
	if (atomic_read(&nmi_active) && nmi_watchdog == NMI_IO_APIC)
		on_each_cpu(__acpi_nmi_disable, nullptr, 0, 1);
}

// Suspend runs on one CPU after the others went offline.
static int lapic_nmi_suspend(struct sys_device *, pm_message_t)
{
	nmi_pm_active = atomic_read(&nmi_active);
	stop_apic_nmi_watchdog(nullptr);
	BUG_ON(atomic_read(&nmi_active) != 0);
	return 0;
}

static int lapic_nmi_resume(struct sys_device *)
{
	if (nmi_pm_active > 0) {
		setup_apic_nmi_watchdog(nullptr);
		touch_nmi_watchdog();
	}
	return 0;
}

static struct sysdev_class nmi_sysclass = SYSDEV_CLASS_INIT("lapic_nmi");
static struct sys_device device_lapic_nmi = {.id = 0, .cls = &nmi_sysclass, .kobj = {}};

// Only the local-APIC watchdog has per-processor state to stop and restart.
static int __init init_lapic_nmi_sysfs(void)
{
	if (nmi_watchdog != NMI_LOCAL_APIC || atomic_read(&nmi_active) < 0)
		return 0;
	nmi_sysclass.suspend = lapic_nmi_suspend;
	nmi_sysclass.resume = lapic_nmi_resume;
	int error = sysdev_class_register(&nmi_sysclass);
	if (!error)
		error = sysdev_register(&device_lapic_nmi);
	return error;
}
late_initcall(init_lapic_nmi_sysfs);

// ---- Reports ----

KAPI void __trigger_all_cpu_backtrace(void)
{
	backtrace_mask = cpu_online_map;
	for (int i = 0; i < 10 * 1000; i++) {
		if (cpus_empty(backtrace_mask))
			break;
		mdelay(1);
	}
}

KAPI int do_nmi_callback(struct pt_regs *regs, int cpu)
{
	if (unknown_nmi_panic) {
		char buf[64];
		snprintf(buf, sizeof(buf), "NMI received for unknown reason %02x\n", inb(0x61));
		die_nmi(regs, buf);
	}
	return 0;
}

KAPI void smp_show_regs(struct pt_regs *regs, void *unused)
{
	static DEFINE_SPINLOCK(show_regs_lock);
	if (!regs)
		return;
	SpinGuard guard(&show_regs_lock);
	bust_spinlocks(1);
	printk("----------- IPI show regs -----------");
	show_regs(regs);
	bust_spinlocks(0);
}
