// For self-tests of work a processor leaves behind when it goes off line:
// take the last processor on line down, running a function there in its
// dying step (interrupts off) and taking one of its softirqs as never
// having come round, so that what the function queued waits on that
// processor when it dies.
#pragma once

#include <kavix/cpu.h>
#include <kavix/notifier.h>
#include <kavix/hardirq.h>
#include <kavix/interrupt.h>

struct cpu_dying_work {
	void (*fn)();
	int softirq;
	long cpu;
};

inline cpu_dying_work *cpu_dying_current;

inline int cpu_dying_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	cpu_dying_work *w = cpu_dying_current;
	if ((action & ~CPU_TASKS_FROZEN) == CPU_DYING && (long)hcpu == w->cpu) {
		w->fn();
		irq_stat[w->cpu].__softirq_pending &= ~(1u << w->softirq);
	}
	return NOTIFY_OK;
}

// cpu_down's result; the processor taken down is in w.cpu.
inline int down_last_cpu_after(cpu_dying_work &w)
{
	static struct notifier_block nb = {cpu_dying_notify, nullptr, 0};
	int cpu;
	for_each_online_cpu(cpu)
		w.cpu = cpu;
	cpu_dying_current = &w;
	register_cpu_notifier(&nb);
	int err = cpu_down((unsigned)w.cpu);
	unregister_cpu_notifier(&nb);
	cpu_dying_current = nullptr;
	return err;
}
