// CPU hotplug: taking processors offline and bringing them back while the
// system runs, the notifier chain that tells every interested subsystem (and
// may veto a preparation), and stop_machine, which runs a function on one
// CPU while every other online CPU spins with interrupts off.
#pragma once

#include <kavix/compiler.h>
#include <kavix/cpumask.h>
#include <kavix/notifier.h>

KAPI void unregister_cpu_notifier(struct notifier_block *nb);
KAPI int cpu_up(unsigned int cpu);
KAPI int cpu_down(unsigned int cpu);
KAPI int disable_nonboot_cpus(void);
KAPI void enable_nonboot_cpus(void);
KAPI void lock_cpu_hotplug(void);
KAPI void unlock_cpu_hotplug(void);

// fn(data) on cpu (NR_CPUS: the calling CPU) while every other online CPU
// is held with interrupts off; fn's result, or the error of starting.
KAPI int stop_machine_run(int (*fn)(void *), void *data, unsigned int cpu);
struct task_struct;
KAPI struct task_struct *__stop_machine_run(int (*fn)(void *), void *data, unsigned int cpu);
