// Machine checks of AMD processors (the K7 handler): each valid bank is
// cleared as it is printed; a family-6 boot CPU keeps bank 0's control.
#include <asm/mce.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>

static void k7_machine_check(struct pt_regs *regs, long error_code) { mce_handle_banks(1, true); }

static void k7_bank_setup(void)
{
	int first = 0;
	if (boot_cpu_data.x86 == 6) {
		// Bank 0 of the K7 reports spurious errors when enabled.
		wrmsr(MSR_IA32_MC0_STATUS, 0x0, 0x0);
		first = 1;
	}
	for (int i = first; i < nr_mce_banks; i++) {
		wrmsr(MSR_IA32_MC0_CTL + 4 * i, 0xffffffff, 0xffffffff);
		wrmsr(MSR_IA32_MC0_STATUS + 4 * i, 0x0, 0x0);
	}
}

KAPI void amd_mcheck_init(struct cpuinfo_x86 *c)
{
	if (!cpu_has(c, X86_FEATURE_MCE))
		return;
	mce_mca_enable(k7_machine_check, k7_bank_setup);
}
