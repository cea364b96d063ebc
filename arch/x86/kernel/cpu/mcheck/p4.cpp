// Machine checks of the Pentium 4 and Xeon (family 15): all banks, the
// extended state registers when present, and the thermal monitor's
// interrupt on local-APIC vector 0xf0.
#include <asm/mce.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/apic.h>
#include <asm/atomic.h>
#include <kavix/hardirq.h>
#include <kavix/interrupt.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/smp.h>

// An interrupt on the vector before the monitor was set up: acknowledged, or
// the APIC would hold back every vector of its priority and below.
static void unexpected_thermal_interrupt(struct pt_regs *regs)
{
	printk(KERN_ERR "CPU%d: Unexpected LVT TMR interrupt!\n", smp_processor_id());
	add_taint(TAINT_MACHINE_CHECK);
	ack_APIC_irq();
}

void (*vendor_thermal_interrupt)(struct pt_regs *regs) = unexpected_thermal_interrupt;

KAPI void smp_thermal_interrupt(struct pt_regs *regs)
{
	irq_enter();
	vendor_thermal_interrupt(regs);
	irq_stat[smp_processor_id()].irq_thermal_count++;
	irq_exit();
}

KAPI void intel_thermal_interrupt(struct pt_regs *regs)
{
	u64 status;
	ack_APIC_irq();
	rdmsrl(MSR_IA32_THERM_STATUS, status);
	therm_throt_process(status & 1);
}

#define THERMAL_APIC_LVT_SMI (2u << 8) // delivery mode SMI

KAPI void intel_init_thermal(struct cpuinfo_x86 *c)
{
	u32 l, h;
	u64 misc;
	unsigned int cpu = smp_processor_id();
	if (!cpu_has(c, X86_FEATURE_ACPI) || !cpu_has(c, X86_FEATURE_ACC))
		return;

	// The firmware may route the monitor to SMI and handle it itself.
	rdmsrl(MSR_IA32_MISC_ENABLE, misc);
	l = (u32)misc;
	h = apic_read(APIC_LVTTHMR);
	if ((l & (1 << 3)) && (h & THERMAL_APIC_LVT_SMI)) {
		printk(KERN_DEBUG "CPU%d: Thermal monitoring handled by SMI\n", cpu);
		return;
	}
	if (h & 0xff) {
		printk(KERN_DEBUG "CPU%d: Thermal LVT vector (%#x) already installed\n", cpu, h & 0xff);
		return;
	}

	h = THERMAL_APIC_VECTOR | APIC_DM_FIXED | APIC_LVT_MASKED;
	apic_write(APIC_LVTTHMR, h);
	rdmsr(MSR_IA32_THERM_INTERRUPT, l, h);
	wrmsr(MSR_IA32_THERM_INTERRUPT, l | 0x03, h); // on high and low temperature
	vendor_thermal_interrupt = intel_thermal_interrupt;
	rdmsr(MSR_IA32_MISC_ENABLE, l, h);
	wrmsr(MSR_IA32_MISC_ENABLE, l | (1 << 3), h);
	l = apic_read(APIC_LVTTHMR);
	apic_write(APIC_LVTTHMR, l & ~APIC_LVT_MASKED);
	printk(KERN_INFO "CPU%d: Thermal monitoring enabled\n", cpu);
	therm_throt_en = 1;
}

static void intel_machine_check(struct pt_regs *regs, long error_code)
{
	if (mce_num_extended_msrs > 0) {
		u32 r[10];
		for (int i = 0; i < 10; i++) {
			u64 v;
			rdmsrl(MSR_IA32_MCG_EAX + i, v);
			r[i] = (u32)v;
		}
		int cpu = smp_processor_id();
		printk(KERN_DEBUG "CPU %d: EIP: %08x EFLAGS: %08x\n", cpu, r[9], r[8]);
		printk(KERN_DEBUG "\teax: %08x ebx: %08x ecx: %08x edx: %08x\n", r[0], r[1], r[2], r[3]);
		printk(KERN_DEBUG "\tesi: %08x edi: %08x ebp: %08x esp: %08x\n", r[4], r[5], r[6], r[7]);
	}
	mce_handle_banks(0, false);
}

static void p4_bank_setup(void)
{
	for (int i = 0; i < nr_mce_banks; i++) {
		wrmsr(MSR_IA32_MC0_CTL + 4 * i, 0xffffffff, 0xffffffff);
		wrmsr(MSR_IA32_MC0_STATUS + 4 * i, 0x0, 0x0);
	}
}

KAPI void intel_p4_mcheck_init(struct cpuinfo_x86 *c)
{
	u64 cap;
	mce_mca_enable(intel_machine_check, p4_bank_setup);
	rdmsrl(MSR_IA32_MCG_CAP, cap);
	u32 l = (u32)cap;
	if (l & MCG_EXT_P) {
		mce_num_extended_msrs = (l >> 16) & 0xff;
		printk(KERN_INFO "CPU%d: Intel P4/Xeon Extended MCE MSRs (%d) available\n", smp_processor_id(),
		       mce_num_extended_msrs);
	}
	intel_init_thermal(c);
}
