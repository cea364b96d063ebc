// CPU hotplug: cpu_up and cpu_down with the notifier chain around them, the
// hotplug lock that keeps the online set stable, and taking all CPUs but the
// first down for suspend and back. All additions and removals are serialised
// by cpu_add_remove_lock; the online map changes only under cpu_bitmask_lock.
#include <kavix/cpu.h>
#include <kavix/cpumask.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/kthread.h>
#include <kavix/mutex.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/pid.h>
#include <kavix/list.h>
#include <kavix/smp.h>
#include <asm/smp.h>
#include <asm/bug.h>

static DEFINE_MUTEX(cpu_add_remove_lock);
static DEFINE_MUTEX(cpu_bitmask_lock);
static RAW_NOTIFIER_HEAD(cpu_chain);
// Set while suspend holds the non-boot CPUs down.
static int cpu_hotplug_disabled;
static cpumask_t frozen_cpus;

// The owner of lock_cpu_hotplug may take it again (with a complaint).
static struct task_struct *recursive;
static int recursive_depth;

KAPI void lock_cpu_hotplug(void)
{
	struct task_struct *tsk = current;
	if (tsk == recursive) {
		static int warnings = 10;
		if (warnings) {
			printk(KERN_ERR "Lukewarm IQ detected in hotplug locking\n");
			WARN_ON(1);
			warnings--;
		}
		recursive_depth++;
		return;
	}
	mutex_lock(&cpu_bitmask_lock);
	recursive = tsk;
}

KAPI void unlock_cpu_hotplug(void)
{
	WARN_ON(recursive != current);
	if (recursive_depth) {
		recursive_depth--;
		return;
	}
	recursive = nullptr;
	mutex_unlock(&cpu_bitmask_lock);
}

KAPI int register_cpu_notifier(struct notifier_block *nb)
{
	MutexGuard guard(&cpu_add_remove_lock);
	return raw_notifier_chain_register(&cpu_chain, nb);
}

KAPI void unregister_cpu_notifier(struct notifier_block *nb)
{
	MutexGuard guard(&cpu_add_remove_lock);
	(void)raw_notifier_chain_unregister(&cpu_chain, nb);
}

static inline void *hcpu_of(unsigned int cpu) { return (void *)(long)cpu; }

// ---- Up ----

static int _cpu_up(unsigned int cpu, int tasks_frozen)
{
	void *hcpu = hcpu_of(cpu);
	unsigned long mod = tasks_frozen ? CPU_TASKS_FROZEN : 0;
	int nr_calls = 0;

	if (cpu_online(cpu) || !cpu_present(cpu))
		return -EINVAL;

	raw_notifier_call_chain(&cpu_chain, CPU_LOCK_ACQUIRE, hcpu);
	int ret = __raw_notifier_call_chain(&cpu_chain, CPU_UP_PREPARE | mod, hcpu, -1, &nr_calls);
	if (ret == NOTIFY_BAD) {
		// The block that refused is not told of the cancellation.
		nr_calls--;
		printk("%s: attempt to bring up CPU %u failed\n", "_cpu_up", cpu);
		ret = -EINVAL;
	} else {
		{
			MutexGuard guard(&cpu_bitmask_lock);
			ret = smp_ops.cpu_up(cpu);
		}
		if (!ret) {
			BUG_ON(!cpu_online(cpu));
			raw_notifier_call_chain(&cpu_chain, CPU_ONLINE | mod, hcpu);
		}
	}
	if (ret)
		__raw_notifier_call_chain(&cpu_chain, CPU_UP_CANCELED | mod, hcpu, nr_calls, nullptr);
	raw_notifier_call_chain(&cpu_chain, CPU_LOCK_RELEASE, hcpu);
	return ret;
}

KAPI int cpu_up(unsigned int cpu)
{
	if (cpu >= NR_CPUS || !cpu_possible(cpu)) {
		printk(KERN_ERR "can't online cpu %d because it is not configured as may-hotadd at boot time\n", cpu);
		return -EINVAL;
	}
	MutexGuard guard(&cpu_add_remove_lock);
	if (cpu_hotplug_disabled)
		return -EBUSY;
	return _cpu_up(cpu, 0);
}

// ---- Down ----

struct take_cpu_down_param {
	unsigned long mod;
	void *hcpu;
};

// On the dying CPU, with every other CPU held by stop_machine.
static int take_cpu_down(void *_param)
{
	struct take_cpu_down_param *param = (struct take_cpu_down_param *)_param;
	raw_notifier_call_chain(&cpu_chain, CPU_DYING | param->mod, param->hcpu);
	int err = __cpu_disable();
	if (err < 0)
		return err;
	// The idle task runs next there, and finds its CPU offline.
	sched_idle_next();
	return 0;
}

// Tasks still assigned to a dead CPU that ever ran are a migration bug.
static void check_for_tasks(int cpu)
{
	WriteIrqSaveGuard guard(&tasklist_lock);
	for (struct task_struct *p : list_range<struct task_struct, &task_struct::tasks>(&init_task.tasks)) {
		if (task_cpu(p) == (unsigned)cpu && (p->utime || p->stime))
			printk(KERN_WARNING "Task %s (pid = %d) is on cpu %d\t\t\t\t(state = %ld, flags = %x) \n", p->comm,
			       task_pid_nr(p), cpu, p->state, p->flags);
	}
}

static int _cpu_down(unsigned int cpu, int tasks_frozen)
{
	void *hcpu = hcpu_of(cpu);
	unsigned long mod = tasks_frozen ? CPU_TASKS_FROZEN : 0;
	struct take_cpu_down_param tcd_param = {mod, hcpu};
	int nr_calls = 0;
	int err = 0;

	if (num_online_cpus() == 1)
		return -EBUSY;
	if (!cpu_online(cpu))
		return -EINVAL;

	raw_notifier_call_chain(&cpu_chain, CPU_LOCK_ACQUIRE, hcpu);
	err = __raw_notifier_call_chain(&cpu_chain, CPU_DOWN_PREPARE | mod, hcpu, -1, &nr_calls);
	if (err == NOTIFY_BAD) {
		nr_calls--;
		__raw_notifier_call_chain(&cpu_chain, CPU_DOWN_FAILED | mod, hcpu, nr_calls, nullptr);
		printk("%s: attempt to take down CPU %u failed\n", "_cpu_down", cpu);
		err = -EINVAL;
		goto out_release;
	}

	{
		// The caller must not be running on the CPU it takes away.
		cpumask_t old_allowed = current->cpus_allowed;
		cpumask_t tmp = CPU_MASK_ALL;
		cpu_clear(cpu, tmp);
		(void)set_cpus_allowed(current, tmp);

		struct task_struct *p;
		{
			MutexGuard guard(&cpu_bitmask_lock);
			p = __stop_machine_run(take_cpu_down, &tcd_param, cpu);
		}

		if (IS_ERR(p) || cpu_online(cpu)) {
			if (raw_notifier_call_chain(&cpu_chain, CPU_DOWN_FAILED | mod, hcpu) == NOTIFY_BAD)
				BUG();
			if (IS_ERR(p))
				err = PTR_ERR(p);
			else
				err = kthread_stop(p);
		} else {
			// Its idle task takes over and finishes it off.
			while (!idle_cpu(cpu))
				yield();
			__cpu_die(cpu);
			if (raw_notifier_call_chain(&cpu_chain, CPU_DEAD | mod, hcpu) == NOTIFY_BAD)
				BUG();
			check_for_tasks(cpu);
			err = kthread_stop(p);
		}
		(void)set_cpus_allowed(current, old_allowed);
	}
out_release:
	raw_notifier_call_chain(&cpu_chain, CPU_LOCK_RELEASE, hcpu);
	return err;
}

KAPI int cpu_down(unsigned int cpu)
{
	MutexGuard guard(&cpu_add_remove_lock);
	if (cpu_hotplug_disabled)
		return -EBUSY;
	return _cpu_down(cpu, 0);
}

// ---- Suspend ----

KAPI int disable_nonboot_cpus(void)
{
	MutexGuard guard(&cpu_add_remove_lock);
	int first_cpu = first_cpu(cpu_online_map);
	int error = 0;
	cpus_clear(frozen_cpus);
	printk("Disabling non-boot CPUs ...\n");
	int cpu;
	for_each_online_cpu(cpu) {
		if (cpu == first_cpu)
			continue;
		error = _cpu_down(cpu, 1);
		if (!error) {
			cpu_set(cpu, frozen_cpus);
			printk("CPU%d is down\n", cpu);
		} else {
			printk(KERN_ERR "Error taking CPU%d down: %d\n", cpu, error);
			break;
		}
	}
	if (!error) {
		BUG_ON(num_online_cpus() > 1);
		cpu_hotplug_disabled = 1;
	} else {
		printk(KERN_ERR "Non-boot CPUs are not disabled\n");
	}
	return error;
}

KAPI void enable_nonboot_cpus(void)
{
	MutexGuard guard(&cpu_add_remove_lock);
	cpu_hotplug_disabled = 0;
	if (cpus_empty(frozen_cpus))
		return;
	printk("Enabling non-boot CPUs ...\n");
	int cpu;
	for_each_cpu_mask(cpu, frozen_cpus) {
		int error = _cpu_up(cpu, 1);
		if (!error)
			printk("CPU%d is up\n", cpu);
		else
			printk(KERN_WARNING "Error taking CPU%d up: %d\n", cpu, error);
	}
	cpus_clear(frozen_cpus);
}
