// The machine's half of a crash: the other processors are stopped by NMI,
// each saving its registers for the dump, and the interrupt controllers go
// quiet, so that the crash kernel starts on a machine where only the
// crashing processor runs.
#include <kavix/kexec.h>
#include <kavix/kdebug.h>
#include <kavix/notifier.h>
#include <kavix/cpumask.h>
#include <kavix/delay.h>
#include <kavix/smp.h>
#include <kavix/string.h>
#include <kavix/bitops.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/hpet.h>
#include <asm/genapic.h>
#include <asm/smp.h>
#include <asm/irqflags.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/atomic.h>
#include <asm/ptrace.h>

static int crashing_cpu;
static atomic_t waiting_for_crash_ipi;

static int crash_nmi_callback(struct notifier_block *, unsigned long val, void *data)
{
	if (val != DIE_NMI_IPI)
		return NOTIFY_OK;
	int cpu = raw_smp_processor_id();
	// The crashing processor's own late NMIs end here too.
	if (cpu == crashing_cpu)
		return NOTIFY_STOP;
	local_irq_disable();

	struct pt_regs *regs = ((struct die_args *)data)->regs;
	struct pt_regs fixed_regs;
	// A kernel-mode frame ends before its esp and ss slots: the
	// interrupted stack continues where the esp slot would be.
	if (!user_mode_vm(regs)) {
		memcpy(&fixed_regs, regs, sizeof(*regs));
		fixed_regs.esp = (long)&regs->esp;
		unsigned long ss;
		__asm__ __volatile__("movl %%ss, %0" : "=r"(ss));
		fixed_regs.xss = (int)(ss & 0xffff);
		regs = &fixed_regs;
	}
	crash_save_cpu(regs, cpu);
	disable_local_APIC();
	atomic_dec(&waiting_for_crash_ipi);
	halt();
	for (;;)
		cpu_relax();
	return NOTIFY_STOP;
}

static struct notifier_block crash_nmi_nb = {.notifier_call = crash_nmi_callback};

static void nmi_shootdown_cpus(void)
{
	atomic_set(&waiting_for_crash_ipi, (int)hweight32(cpus_addr(cpu_online_map)[0]) - 1);
	// Without the notifier the others cannot be stopped: they run on.
	if (register_die_notifier(&crash_nmi_nb))
		return;
	smp_mb();
	cpumask_t mask = cpu_online_map;
	cpu_clear(safe_smp_processor_id(), mask);
	if (!cpus_empty(mask))
		genapic->send_IPI_mask(mask, NMI_VECTOR);
	for (int msecs = 1000; atomic_read(&waiting_for_crash_ipi) > 0 && msecs > 0; msecs--)
		mdelay(1);
	disable_local_APIC();
}

KAPI void machine_crash_shutdown(struct pt_regs *regs)
{
	local_irq_disable();
	crashing_cpu = safe_smp_processor_id();
	nmi_shootdown_cpus();
	lapic_shutdown();
	disable_IO_APIC();
	hpet_disable();
	crash_save_cpu(regs, safe_smp_processor_id());
}
