// Thermal-throttle bookkeeping: each CPU counts its throttle events and
// reports them at most once in five minutes; the count is
// /sys/devices/system/cpu/cpuN/thermal_throttle/count. Counter and report
// time are touched only by their CPU's interrupt; therm_cpu_lock
// serialises the sysfs group changes of hot-plug.
#include <asm/mce.h>
#include <asm/percpu.h>
#include <kavix/cpu.h>
#include <kavix/init.h>
#include <kavix/jiffies.h>
#include <kavix/kernel.h>
#include <kavix/mutex.h>
#include <kavix/notifier.h>
#include <kavix/printk.h>
#include <kavix/smp.h>
#include <kavix/sprintf.h>
#include <kavix/sysdev.h>
#include <kavix/sysfs.h>

// Turns thermal interrupts into a per-CPU event count and rate-limited messages, and exposes the
// count through sysfs. The interrupt handler passes the current throttle state to
// therm_throt_process, which works on the calling CPU's own counters. This flag is raised when the
// thermal interrupt is set up; if it is still zero at device init, neither the notifier nor the
// sysfs groups are registered.
int therm_throt_en;

namespace {

constexpr u64 CHECK_INTERVAL = 300 * HZ;

DEFINE_PER_CPU(unsigned long, thermal_throttle_count);
// Starting at the initial tick value, not zero, lets the first event after boot be reported at
// once.
DEFINE_PER_CPU(u64, next_check) = INITIAL_JIFFIES;
DEFINE_MUTEX(therm_cpu_lock);

ssize_t show_count(struct sys_device *dev, char *buf)
{
	// An offline CPU reads as an empty file, not as a count of zero.
	if (!cpu_online(dev->id))
		return 0;
	return sprintf(buf, "%lu\n", per_cpu(thermal_throttle_count, dev->id));
}

SYSDEV_ATTR(count, 0444, show_count, nullptr);

struct attribute *thermal_throttle_attrs[] = {&attr_count.attr, nullptr};
const struct attribute_group thermal_throttle_attr_group = {.name = "thermal_throttle", .attrs = thermal_throttle_attrs};

int thermal_throttle_add_dev(struct sys_device *sys_dev)
{
	return sysfs_create_group(&sys_dev->kobj, &thermal_throttle_attr_group);
}

void thermal_throttle_remove_dev(struct sys_device *sys_dev)
{
	sysfs_remove_group(&sys_dev->kobj, &thermal_throttle_attr_group);
}

// The standard warning report, naming this unit as its callers know it.
void therm_warn(int line, const char *fn)
{
	printk("WARNING: at %s:%d %s()\n", "arch/x86/kernel/cpu/mcheck/therm_throt", line, fn);
	dump_stack();
}

// Creates the group before a CPU comes up and removes it when the bring-up is cancelled or the CPU
// is dead. A failed creation returns NOTIFY_BAD, which vetoes the bring-up; a CPU without a sysdev
// is let through.
int thermal_throttle_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned long)hcpu;
	struct sys_device *sys_dev = get_cpu_sysdev(cpu);
	int err = 0;
	if (!sys_dev)
		return NOTIFY_OK;
	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE_FROZEN: {
		MutexGuard g(&therm_cpu_lock);
		err = thermal_throttle_add_dev(sys_dev);
		if (err)
			therm_warn(143, "thermal_throttle_cpu_callback");
		break;
	}
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED_FROZEN:
	case CPU_DEAD:
	case CPU_DEAD_FROZEN: {
		MutexGuard g(&therm_cpu_lock);
		thermal_throttle_remove_dev(sys_dev);
		break;
	}
	}
	return err ? NOTIFY_BAD : NOTIFY_OK;
}

struct notifier_block thermal_throttle_cpu_notifier = {.notifier_call = thermal_throttle_cpu_callback, .next = nullptr,
						       .priority = 0};

} // namespace

KAPI int therm_throt_process(int curr)
{
	unsigned int cpu = smp_processor_id();
	u64 now = get_jiffies_64();
	// Counted before the time check, so events whose message is suppressed still show in the
	// total.
	if (curr)
		__get_cpu_var(thermal_throttle_count)++;
	// The signed difference stays right if the counter wraps. With HZ at 250 the interval is 75000
	// ticks: a report at tick 1000 blocks until 76000, and tick 75999 gives -1 and returns 0. Both
	// messages share this window, so a "normal" report also silences a throttle event that follows
	// it closely.
	if ((s64)(now - __get_cpu_var(next_check)) < 0)
		return 0;
	__get_cpu_var(next_check) = now + CHECK_INTERVAL;
	if (curr) {
		printk(KERN_CRIT "CPU%d: Temperature above threshold, cpu clock throttled (total events = %lu)\n", cpu,
		       __get_cpu_var(thermal_throttle_count));
		add_taint(TAINT_MACHINE_CHECK);
	} else {
		printk(KERN_CRIT "CPU%d: Temperature/speed normal\n", cpu);
	}
	return 1;
}

KAPI unsigned long thermal_throttle_count_of(unsigned int cpu) { return per_cpu(thermal_throttle_count, cpu); }

KAPI int __init thermal_throttle_init_device(void)
{
	if (!therm_throt_en)
		return 0;
	register_cpu_notifier(&thermal_throttle_cpu_notifier);
	MutexGuard g(&therm_cpu_lock);
	unsigned int cpu;
	// CPUs already online had their CPU_UP_PREPARE before the notifier existed, so their groups
	// are made here. One failure is only warned about and the loop goes on.
	for_each_online_cpu(cpu) {
		struct sys_device *sys_dev = get_cpu_sysdev(cpu);
		if (!sys_dev || thermal_throttle_add_dev(sys_dev))
			therm_warn(178, "thermal_throttle_init_device");
	}
	return 0;
}
device_initcall(thermal_throttle_init_device);
