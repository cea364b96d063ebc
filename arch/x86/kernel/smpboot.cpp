// Processor bring-up. Scaffolding: only the boot processor runs until the
// secondary-processor start-up (trampoline, APIC start-up IPIs) is built; the
// operations below keep the start-up sequence's calls in place meanwhile.
#include <asm/smp.h>
#include <asm/processor.h>
#include <kavix/errno.h>

// The per-CPU areas exist now: the boot processor moves from the template
// to its own copy (its GDT and per-CPU segment) before anything uses them.
static void native_smp_prepare_boot_cpu(void)
{
	init_gdt(0);
	switch_to_new_gdt();
}
static void native_smp_prepare_cpus(unsigned max_cpus) {}
static int native_cpu_up(unsigned cpu) { return -ENOSYS; }
static void native_smp_cpus_done(unsigned max_cpus) {}
static void native_smp_send_stop(void) {}
static void native_smp_send_reschedule(int cpu) {}

struct smp_ops smp_ops = {
	native_smp_prepare_boot_cpu,
	native_smp_prepare_cpus,
	native_cpu_up,
	native_smp_cpus_done,
	native_smp_send_stop,
	native_smp_send_reschedule,
};

KAPI int cpu_up(unsigned int cpu) { return smp_ops.cpu_up(cpu); }

// The entry code sends secondary processors here; none is started yet.
KAPI void initialize_secondary(void)
{
	for (;;)
		__asm__ __volatile__("hlt");
}
