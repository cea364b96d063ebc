// Processor errata checks at the end of the boot processor's early set-up:
// full identification, refusal of processors the kernel cannot run on, the
// FDIV and HLT tests, the machine name, and the text patching for this
// processor.
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/paravirt.h>
#include <asm/irqflags.h>
#include <asm/alternative.h>
#include <asm/i387.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/jiffies.h>
#include <kavix/delay.h>
#include <kavix/start_kernel.h>
#include <kavix/utsname.h>

static int __init no_halt(char *s)
{
	boot_cpu_data.hlt_works_ok = 0;
	return 1;
}
__setup("no-hlt", no_halt);

int mca_pentium_flag;

static int __init mca_pentium(char *s)
{
	mca_pentium_flag = 1;
	return 1;
}
__setup("mca-pentium", mca_pentium);

static int __init no_387(char *s)
{
	boot_cpu_data.hard_math = 0;
	write_cr0(0xE | read_cr0());
	return 1;
}
__setup("no387", no_387);

static void __init check_config(void)
{
	// invlpg and the other 486 instructions are used unconditionally.
	if (boot_cpu_data.x86 == 3)
		panic("Kernel requires i486+ for 'invlpg' and other features");

	// The TSC set-up has marked a missing TSC unusable before this runs.
	if (!cpu_has_tsc && !tsc_disable)
		panic("Kernel compiled for Pentium+, requires TSC feature!");

	// Early P54C local APICs lose writes that are not preceded by a read.
	if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && cpu_has_apic && boot_cpu_data.x86 == 5 &&
	    boot_cpu_data.x86_model == 2 && (boot_cpu_data.x86_mask < 6 || boot_cpu_data.x86_mask == 11))
		panic("Kernel compiled for PMMX+, assumes a local APIC without the read-before-write bug!");
}

// 4195835 / 3145727 exposes the Pentium's division table erratum.
static const u64 fdiv_x __initconst = 0x4150017ec0000000ULL; // 4195835.0
static const u64 fdiv_y __initconst = 0x4147ffff80000000ULL; // 3145727.0

static void __init check_fpu(void)
{
	if (!boot_cpu_data.hard_math) {
		printk(KERN_EMERG "No coprocessor found and no math emulation present.\n");
		printk(KERN_EMERG "Giving up.\n");
		for (;;)
			;
	}

	// The kernel's own FPU use, not the boot task's: as a trap-and-restore
	// it would leave the boot task with an FPU state that every kernel
	// thread then inherits and copies at each fork.
	int fdiv_bug;
	kernel_fpu_begin();
	__asm__ __volatile__("fninit\n\t"
			     "fldl %1\n\t"
			     "fdivl %2\n\t"
			     "fmull %2\n\t"
			     "fsubrl %1\n\t"
			     "fistpl %0\n\t"
			     "fwait\n\t"
			     "fninit"
			     : "=m"(fdiv_bug)
			     : "m"(fdiv_x), "m"(fdiv_y));
	kernel_fpu_end();
	boot_cpu_data.fdiv_bug = fdiv_bug != 0;
	if (boot_cpu_data.fdiv_bug)
		printk("Hmm, FPU with FDIV bug.\n");
}

// HLT returns at the next interrupt: only try it once the tick is running,
// or the boot would stop here for good.
static bool __init tick_is_running(void)
{
	unsigned long j = jiffies;
	for (int i = 0; i < 50 && j == jiffies; i++)
		mdelay(1);
	return j != jiffies;
}

static void __init check_hlt(void)
{
	if (paravirt_enabled())
		return;

	printk(KERN_INFO "Checking 'hlt' instruction... ");
	if (!boot_cpu_data.hlt_works_ok) {
		printk("disabled\n");
		return;
	}
	if (!tick_is_running()) {
		printk("no timer tick yet, not tried.\n");
		return;
	}
	for (int i = 0; i < 4; i++)
		safe_halt();
	printk("OK.\n");
}

void __init check_bugs(void)
{
	identify_boot_cpu();
	check_config();
	check_fpu();
	check_hlt();

	init_utsname()->machine[1] = '0' + (boot_cpu_data.x86 > 6 ? 6 : boot_cpu_data.x86);

	alternative_instructions();
}
