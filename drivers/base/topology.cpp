// Each processor's "topology" directory: its package and core numbers and
// the masks of the processors that share its core and its package. The
// group follows the processor: made before it comes up, gone once it died.
#include "base.h"
#include <kavix/cpu.h>
#include <kavix/cpumask.h>
#include <kavix/notifier.h>
#include <kavix/sprintf.h>
#include <kavix/init.h>
#include <kavix/errno.h>
#include <asm/topology.h>
#include <asm/page.h>

namespace {

// Publishes read-only text attributes for a processor, each read looking the value up afresh
// through the device's id. The group is attached by two routes that share topology_add_dev: the
// init function covers processors already online, and the hotplug callback covers those brought up
// afterwards. Removal happens only from the callback.
unsigned cpu_of(struct sys_device *dev) { return dev->id; }

ssize_t show_physical_package_id(struct sys_device *dev, char *buf)
{
	return sprintf(buf, "%d\n", (int)topology_physical_package_id(cpu_of(dev)));
}
ssize_t show_core_id(struct sys_device *dev, char *buf)
{
	return sprintf(buf, "%d\n", (int)topology_core_id(cpu_of(dev)));
}

ssize_t show_mask(char *buf, cpumask_t mask)
{
	// The two bytes held back leave room for the newline, which overwrites the formatter's
	// terminator, and a new zero. With two characters of mask text, the newline lands at buf[2],
	// the zero at buf[3], and 3 is returned.
	int n = cpumask_scnprintf(buf, PAGE_SIZE - 2, mask);
	buf[n++] = '\n';
	buf[n] = 0;
	return n;
}
ssize_t show_thread_siblings(struct sys_device *dev, char *buf)
{
	return show_mask(buf, topology_thread_siblings(cpu_of(dev)));
}
ssize_t show_core_siblings(struct sys_device *dev, char *buf)
{
	return show_mask(buf, topology_core_siblings(cpu_of(dev)));
}

SYSDEV_ATTR(physical_package_id, 0444, show_physical_package_id, nullptr);
SYSDEV_ATTR(core_id, 0444, show_core_id, nullptr);
SYSDEV_ATTR(thread_siblings, 0444, show_thread_siblings, nullptr);
SYSDEV_ATTR(core_siblings, 0444, show_core_siblings, nullptr);

// The closing null ends the list, so new attributes must go before it.
struct attribute *default_attrs[] = {&attr_physical_package_id.attr, &attr_core_id.attr,
				     &attr_thread_siblings.attr, &attr_core_siblings.attr, nullptr};

const struct attribute_group topology_attr_group = {.name = "topology", .attrs = default_attrs};

} // namespace

KAPI int topology_add_dev(unsigned int cpu)
{
	struct sys_device *dev = get_cpu_sysdev(cpu);
	return dev ? sysfs_create_group(&dev->kobj, &topology_attr_group) : -ENODEV;
}

KAPI void topology_remove_dev(unsigned int cpu)
{
	if (struct sys_device *dev = get_cpu_sysdev(cpu))
		sysfs_remove_group(&dev->kobj, &topology_attr_group);
}

KAPI int topology_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	// The pointer argument carries the processor number itself and is never dereferenced.
	unsigned int cpu = (unsigned long)hcpu;
	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE_FROZEN:
		// Any error, including -ENODEV for a processor without a device, becomes NOTIFY_BAD, which
		// vetoes the bring-up.
		return topology_add_dev(cpu) ? NOTIFY_BAD : NOTIFY_OK;
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED_FROZEN:
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		topology_remove_dev(cpu);
		break;
	}
	return NOTIFY_OK;
}

namespace {
struct notifier_block topology_cpu_notifier = {.notifier_call = topology_cpu_callback, .next = nullptr, .priority = 0};
} // namespace

KAPI int __init topology_sysfs_init(void)
{
	int cpu;
	for_each_online_cpu(cpu) {
		int rc = topology_add_dev(cpu);
		// The first failure ends initialisation before the notifier is registered.
		if (rc)
			return rc;
	}
	register_cpu_notifier(&topology_cpu_notifier);
	return 0;
}
device_initcall(topology_sysfs_init);
