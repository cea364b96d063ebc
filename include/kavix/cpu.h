// CPU hotplug: taking processors offline and bringing them back while the
// system runs, the notifier chain that tells every interested subsystem (and
// may veto a preparation), and stop_machine, which runs a function on one
// CPU while every other online CPU spins with interrupts off.
#pragma once

#include <kavix/compiler.h>
#include <kavix/cpumask.h>
#include <kavix/notifier.h>
#include <kavix/sysdev.h>

// A processor as a system device: /sys/devices/system/cpu/cpu<N>.
struct cpu {
	int node_id;
	int hotpluggable; // non-zero: it may be taken off line ("online" file)
	struct sys_device sysdev;
};

KAPI struct sysdev_class cpu_sysdev_class;
KAPI int register_cpu(struct cpu *cpu, int num) __must_check;
KAPI void unregister_cpu(struct cpu *cpu);
KAPI struct sys_device *get_cpu_sysdev(unsigned cpu);
// The architecture's registration of every present processor.
KAPI int arch_register_cpu(int num) __must_check;
KAPI void arch_unregister_cpu(int num);

// Each processor's "topology" group, kept in step with hotplug.
KAPI int topology_add_dev(unsigned int cpu);
KAPI void topology_remove_dev(unsigned int cpu);
KAPI int topology_cpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu);
KAPI int topology_sysfs_init(void);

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
