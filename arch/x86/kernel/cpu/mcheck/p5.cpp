// The Pentium's machine check: two MSRs, not the architectural banks, and
// off unless "mce" asks for it.
#include <asm/mce.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/traps.h>
#include <asm/atomic.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/smp.h>

// Reports a machine check from two registers and returns, tainting the kernel but not stopping it.
// The set-up function installs that handler, empties both registers and only then turns the
// exception on. The handler runs on the CPU that faulted and takes no lock.
static void pentium_machine_check(struct pt_regs *regs, long error_code)
{
	u64 addr, type;
	rdmsrl(MSR_IA32_P5_MC_ADDR, addr);
	rdmsrl(MSR_IA32_P5_MC_TYPE, type);
	u32 loaddr = (u32)addr, lotype = (u32)type;
	printk(KERN_EMERG "CPU#%d: Machine Check Exception:  0x%8X (type 0x%8X).\n", smp_processor_id(), loaddr, lotype);
	if (lotype & (1 << 5))
		printk(KERN_EMERG "CPU#%d: Possible thermal failure (CPU on fire ?).\n", smp_processor_id());
	add_taint(TAINT_MACHINE_CHECK);
}

KAPI void intel_p5_mcheck_init(struct cpuinfo_x86 *c)
{
	u64 v;
	// A plain boot leaves mce_disabled at 0 and stops here; only the value -1 goes on.
	if (mce_disabled != -1 || !cpu_has(c, X86_FEATURE_MCE))
		return;
	// The pointer must be visible before CR4.MCE is set, since an exception may arrive from then
	// on.
	machine_check_vector = pentium_machine_check;
	wmb();
	// Reading them clears them.
	rdmsrl(MSR_IA32_P5_MC_ADDR, v);
	rdmsrl(MSR_IA32_P5_MC_TYPE, v);
	(void)v;
	printk(KERN_INFO "Intel old style machine check architecture supported.\n");
	set_in_cr4(X86_CR4_MCE);
	printk(KERN_INFO "Intel old style machine check reporting enabled on CPU#%d.\n", smp_processor_id());
}
