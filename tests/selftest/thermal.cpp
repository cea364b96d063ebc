// Thermal throttling on a processor without a thermal monitor: the MSR read
// is swapped to report throttling, the monitor's handler installed, and the
// processor interrupts itself on the thermal vector. Events are counted
// every time, reported once in five minutes, and read back through the
// "thermal_throttle/count" file.
#include <kavix/selftest.h>
#include "kfile.h"
#include <asm/mce.h>
#include <asm/apic.h>
#include <asm/smp.h>
#include <asm/processor.h>
#include <asm/paravirt.h>
#include <asm/cpufeature.h>
#include <asm/alternative.h>
#include <kavix/cpu.h>
#include <kavix/sched.h>
#include <asm/uaccess.h>
#include <kavix/sprintf.h>
#include <kavix/kernel_stat.h>
#include <kavix/hardirq.h>
#include <kavix/printk.h>
#include <kavix/smp.h>
#include <kavix/string.h>
#include <kavix/errno.h>

namespace {

bool throttling;
u64(__pvregs *native_read)(unsigned int, int *);

u64 __pvregs read_msr_throttled(unsigned int msr, int *err)
{
	if (msr == MSR_IA32_THERM_STATUS) {
		*err = 0;
		return throttling ? 1 : 0;
	}
	return native_read(msr, err);
}

// The MSR-read sites were patched into direct calls at boot: they are
// patched again, with the other processors held, to whatever the slot holds.
int repatch_msr_reads(void *)
{
	for (struct paravirt_patch_site *p = __parainstructions; p < __parainstructions_end; p++)
		if (p->instrtype == PARAVIRT_PATCH(pv_cpu_ops.read_msr))
			apply_paravirt(p, p + 1);
	return 0;
}

void swap_msr_read(u64(__pvregs *fn)(unsigned int, int *))
{
	pv_cpu_ops.read_msr = fn;
	stop_machine_run(repatch_msr_reads, nullptr, NR_CPUS);
}

// One interrupt on the thermal vector, taken before this returns.
void thermal_event(bool hot)
{
	unsigned before = irq_stat[smp_processor_id()].irq_thermal_count;
	throttling = hot;
	send_IPI_self(THERMAL_APIC_VECTOR);
	while (irq_stat[smp_processor_id()].irq_thermal_count == before)
		cpu_relax();
}

} // namespace

KSELFTEST_THREADS(thermal)
{
	if (!cpu_has_apic)
		return KT_SKIP("no local APIC");
	// Held on one processor: the one that takes and counts the events.
	cpumask_t oldmask = current->cpus_allowed;
	unsigned int cpu = smp_processor_id();
	KT_EXPECT_EQ(set_cpus_allowed(current, cpumask_of_cpu(cpu)), 0);
	unsigned long count = thermal_throttle_count_of(cpu);
	native_read = pv_cpu_ops.read_msr;
	swap_msr_read(read_msr_throttled);
	void (*old_handler)(struct pt_regs *) = vendor_thermal_interrupt;
	vendor_thermal_interrupt = intel_thermal_interrupt;

	thermal_event(true);
	KT_EXPECT_EQ(thermal_throttle_count_of(cpu), count + 1);
	thermal_event(true);
	thermal_event(false);
	// Throttled twice, then back to normal: counted twice, said once.
	KT_EXPECT_EQ(thermal_throttle_count_of(cpu), count + 2);
	KT_EXPECT_EQ(therm_throt_process(1), 0);
	KT_EXPECT_EQ(thermal_throttle_count_of(cpu), count + 3);

	vendor_thermal_interrupt = old_handler;
	swap_msr_read(native_read);
	(void)set_cpus_allowed(current, oldmask);

	// The files appear once some processor's monitor is on.
	if (!therm_throt_en) {
		therm_throt_en = 1;
		KT_EXPECT_EQ(thermal_throttle_init_device(), 0);
	}
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_mkdir("/syst", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"sysfs", (char *)"/syst", (char *)"sysfs", 0, nullptr), 0);
	char path[64], buf[32], want[32];
	snprintf(path, sizeof(path), "/syst/devices/system/cpu/cpu%u/thermal_throttle/count", cpu);
	snprintf(want, sizeof(want), "%lu\n", count + 3);
	KT_EXPECT(kt_read_file(path, buf, sizeof(buf)) > 0);
	KT_EXPECT(!strcmp(buf, want));
	KT_EXPECT_EQ(kt_write_file(path, "0"), -EACCES);
	KT_EXPECT_EQ(sys_umount((char *)"/syst", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/syst"), 0);
	set_fs(old_fs);
}
