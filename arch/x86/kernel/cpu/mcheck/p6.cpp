// Machine checks of the P6 family (Pentium Pro to Core): architectural
// banks, bank 0's control left as the firmware set it.
#include <asm/mce.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>

static void intel_machine_check(struct pt_regs *regs, long error_code) { mce_handle_banks(0, false); }

static void p6_bank_setup(void)
{
	for (int i = 1; i < nr_mce_banks; i++)
		wrmsr(MSR_IA32_MC0_CTL + 4 * i, 0xffffffff, 0xffffffff);
	for (int i = 0; i < nr_mce_banks; i++)
		wrmsr(MSR_IA32_MC0_STATUS + 4 * i, 0x0, 0x0);
}

KAPI void intel_p6_mcheck_init(struct cpuinfo_x86 *c)
{
	if (!cpu_has(c, X86_FEATURE_MCE) || !cpu_has(c, X86_FEATURE_MCA))
		return;
	mce_mca_enable(intel_machine_check, p6_bank_setup);
}
