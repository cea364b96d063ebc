// Machine-check handling: the exception's handler pointer, the options, each
// CPU's set-up by vendor and family, the architectural set-up and handler
// the P6, P4 and K7 variants share, and the switch around text patching.
// Handlers run on the CPU that took the exception and take no locks: the
// bank registers are that CPU's own.
#include <asm/mce.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <asm/atomic.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/smp.h>

int mce_disabled;
int nr_mce_banks;
int mce_num_extended_msrs;

// Until a CPU's reporting is switched on, a machine check has nothing to
// decode.
static void unexpected_machine_check(struct pt_regs *regs, long error_code)
{
	printk(KERN_ERR "CPU#%d: Unexpected int18 (Machine Check).\n", smp_processor_id());
}

void (*machine_check_vector)(struct pt_regs *, long) = unexpected_machine_check;

KAPI void mcheck_init(struct cpuinfo_x86 *c)
{
	if (mce_disabled == 1)
		return;
	switch (c->x86_vendor) {
	case X86_VENDOR_AMD:
		amd_mcheck_init(c);
		break;
	case X86_VENDOR_INTEL:
		if (c->x86 == 5)
			intel_p5_mcheck_init(c);
		if (c->x86 == 6)
			intel_p6_mcheck_init(c);
		if (c->x86 == 15)
			intel_p4_mcheck_init(c);
		break;
	case X86_VENDOR_CENTAUR:
		if (c->x86 == 5)
			winchip_mcheck_init(c);
		break;
	}
}

KAPI void mce_mca_enable(void (*handler)(struct pt_regs *, long), void (*bank_setup)(void))
{
	u64 cap;
	machine_check_vector = handler;
	wmb();
	printk(KERN_INFO "Intel machine check architecture supported.\n");
	rdmsrl(MSR_IA32_MCG_CAP, cap);
	u32 l = (u32)cap;
	if (l & MCG_CTL_P)
		wrmsr(MSR_IA32_MCG_CTL, 0xffffffff, 0xffffffff);
	nr_mce_banks = l & 0xff;
	bank_setup();
	set_in_cr4(X86_CR4_MCE);
	printk(KERN_INFO "Intel machine check reporting enabled on CPU#%d.\n", smp_processor_id());
}

KAPI void mce_handle_banks(int first_bank, bool clear_as_printed)
{
	u32 mcgstl, mcgsth;
	rdmsr(MSR_IA32_MCG_STATUS, mcgstl, mcgsth);
	// Without RIPV the interrupted instruction cannot be restarted.
	bool cannot_continue = !(mcgstl & MCG_STATUS_RIPV);
	bool context_corrupt = false;
	printk(KERN_EMERG "CPU %d: Machine Check Exception: %08x%08x\n", smp_processor_id(), mcgsth, mcgstl);

	for (int i = first_bank; i < nr_mce_banks; i++) {
		u32 low, high, alow, ahigh;
		rdmsr(MSR_IA32_MC0_STATUS + i * 4, low, high);
		if (!(high & MCI_STATUS_VAL_HI))
			continue;
		if (high & MCI_STATUS_UC_HI)
			cannot_continue = true;
		if (high & MCI_STATUS_PCC_HI)
			context_corrupt = true;
		printk(KERN_EMERG "Bank %d: %08x%08x", i, high, low);
		if (high & MCI_STATUS_MISCV_HI) {
			rdmsr(MSR_IA32_MC0_MISC + i * 4, alow, ahigh);
			printk("[%08x%08x]", ahigh, alow);
		}
		if (high & MCI_STATUS_ADDRV_HI) {
			rdmsr(MSR_IA32_MC0_ADDR + i * 4, alow, ahigh);
			printk(" at %08x%08x", ahigh, alow);
		}
		printk("\n");
		if (clear_as_printed) {
			wrmsr(MSR_IA32_MC0_STATUS + i * 4, 0, 0);
			wmb();
			add_taint(TAINT_MACHINE_CHECK);
		}
	}

	if (context_corrupt)
		panic("CPU context corrupt");
	if (cannot_continue)
		panic("Unable to continue");

	printk(KERN_EMERG "Attempting to continue.\n");
	// Only now: on the way to a panic the status stays for the firmware.
	if (!clear_as_printed) {
		for (int i = 0; i < nr_mce_banks; i++) {
			u64 status;
			rdmsrl(MSR_IA32_MC0_STATUS + i * 4, status);
			if ((u32)(status >> 32) & MCI_STATUS_VAL_HI) {
				wrmsr(MSR_IA32_MC0_STATUS + i * 4, 0, 0);
				wmb();
				add_taint(TAINT_MACHINE_CHECK);
			}
		}
	}
	mcgstl &= ~MCG_STATUS_MCIP;
	wrmsr(MSR_IA32_MCG_STATUS, mcgstl, mcgsth);
}

// Boot-time text patching rewrites code a machine check could run.
static int cr4_mce_was_set;

KAPI void stop_mce(void)
{
	cr4_mce_was_set = (read_cr4() & X86_CR4_MCE) != 0;
	clear_in_cr4(X86_CR4_MCE);
}

KAPI void restart_mce(void)
{
	if (cr4_mce_was_set)
		set_in_cr4(X86_CR4_MCE);
}

static int __init mcheck_disable(char *)
{
	mce_disabled = 1;
	return 1;
}
__setup("nomce", mcheck_disable);

static int __init mcheck_enable(char *)
{
	mce_disabled = -1;
	return 1;
}
__setup("mce", mcheck_enable);
