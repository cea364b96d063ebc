// The NMI watchdog at work: every CPU takes watchdog NMIs, and a CPU that
// spins with interrupts off is reported as locked up. The report goes to a
// die notifier here, which stops it there, so the spinning thread can end.
#include <kavix/selftest.h>
#include <kavix/kdebug.h>
#include <kavix/kthread.h>
#include <kavix/notifier.h>
#include <kavix/sched.h>
#include <kavix/jiffies.h>
#include <kavix/delay.h>
#include <kavix/err.h>
#include <kavix/printk.h>
#include <kavix/smp.h>
#include <asm/irqflags.h>
#include <asm/nmi.h>
#include <asm/processor.h>
#include <asm/tsc.h>
#include <asm/msr.h>
#include <asm/cpufeature.h>

namespace {

volatile int lockup_cpu = -1;
volatile bool spinning;

int lockup_notify(struct notifier_block *, unsigned long val, void *)
{
	if (val != DIE_NMIWATCHDOG || !spinning)
		return NOTIFY_DONE;
	lockup_cpu = smp_processor_id();
	return NOTIFY_STOP;
}
struct notifier_block lockup_nb = {lockup_notify, nullptr, 0};

// Spins with interrupts off until the watchdog has spoken, at most about
// 20 seconds of TSC time (the watchdog needs five).
int lock_up(void *)
{
	local_irq_disable();
	spinning = true;
	u64 start = read_tsc(), limit = (u64)cpu_khz * 20000;
	while (lockup_cpu < 0 && read_tsc() - start < limit)
		cpu_relax();
	spinning = false;
	local_irq_enable();
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

} // namespace

KSELFTEST_THREADS(nmi)
{
	if (atomic_read(&nmi_active) <= 0 || num_online_cpus() < 2 || !cpu_has_tsc) {
		KT_SKIP("no working NMI watchdog on two CPUs with a TSC");
		return;
	}

	// Every CPU counts watchdog NMIs.
	unsigned int before[NR_CPUS];
	int cpu;
	for_each_online_cpu(cpu)
		before[cpu] = nmi_count(cpu);
	schedule_timeout_uninterruptible(HZ / 2);
	int counting = 0;
	for_each_online_cpu(cpu)
		counting += nmi_count(cpu) > before[cpu];
	KT_EXPECT_EQ(counting, (int)num_online_cpus());

	// A CPU that spins with interrupts off is caught, that CPU. Not the
	// boot CPU: in IO-APIC mode its timer interrupt is what lets the next
	// watchdog NMI through.
	cpumask_t saved = current->cpus_allowed;
	set_cpus_allowed(current, cpumask_of_cpu(0));
	int victim = next_cpu(0, cpu_online_map);
	KT_EXPECT_EQ(register_die_notifier(&lockup_nb), 0);
	struct task_struct *t = kthread_create(lock_up, nullptr, "nmilockup");
	KT_EXPECT(!IS_ERR(t));
	if (!IS_ERR(t)) {
		kthread_bind(t, victim);
		wake_up_process(t);
		unsigned long until = jiffies + 30 * HZ;
		while (lockup_cpu < 0 && time_before(jiffies, until))
			schedule_timeout_uninterruptible(HZ / 10);
		KT_EXPECT_EQ(lockup_cpu, victim);
		kthread_stop(t);
	}
	unregister_die_notifier(&lockup_nb);
	set_cpus_allowed(current, saved);
}
