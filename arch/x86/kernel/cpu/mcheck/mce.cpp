// Machine-check handling: the exception's handler pointer and each CPU's
// reporting set-up.
#include <asm/processor.h>
#include <asm/traps.h>
#include <kavix/printk.h>
#include <kavix/smp.h>

// Until a CPU's reporting is switched on, a machine check has nothing to
// decode.
static void unexpected_machine_check(struct pt_regs *regs, long error_code)
{
	printk(KERN_ERR "CPU#%d: Unexpected int18 (Machine Check).\n", smp_processor_id());
}

void (*machine_check_vector)(struct pt_regs *, long) = unexpected_machine_check;

// Filled in when the vendor machine-check handlers are built: until then no
// CPU switches reporting on, so there is nothing to set up, hold off around
// text patching or restore.
KAPI void mcheck_init(struct cpuinfo_x86 *c) {}
KAPI void stop_mce(void) {}
KAPI void restart_mce(void) {}
