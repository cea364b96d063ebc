// The "cpu" class of system devices: one directory per processor, with the
// "online" switch for those that may be taken off line and the address of
// its crash notes. Taking a processor down stops host work, so only the
// host environment may use the switch, whoever can reach the file.
#include "base.h"
#include <kavix/cpu.h>
#include <kavix/kexec.h>
#include <kavix/percpu.h>
#include <kavix/sched.h>
#include <kavix/sched_rq.h>
#include <kavix/sprintf.h>
#include <kavix/init.h>
#include <kavix/ve.h>
#include <kavix/errno.h>
#include <asm/page.h>

struct sysdev_class cpu_sysdev_class = SYSDEV_CLASS_INIT("cpu");

namespace {

struct sys_device *cpu_sys_devices[NR_CPUS];

struct cpu *to_cpu(struct sys_device *dev) { return container_of(dev, struct cpu, sysdev); }

ssize_t show_online(struct sys_device *dev, char *buf)
{
	return sprintf(buf, "%u\n", !!cpu_online(to_cpu(dev)->sysdev.id));
}

ssize_t store_online(struct sys_device *dev, const char *buf, size_t count)
{
	if (!ve_is_super(get_exec_env()))
		return -EPERM;
	struct cpu *cpu = to_cpu(dev);
	int ret;
	enum kobject_action action;
	switch (count ? buf[0] : 0) {
	case '0':
		ret = cpu_down(cpu->sysdev.id);
		action = KOBJ_OFFLINE;
		break;
	case '1':
		ret = cpu_up(cpu->sysdev.id);
		action = KOBJ_ONLINE;
		break;
	default:
		return -EINVAL;
	}
	if (ret < 0)
		return ret;
	kobject_uevent(&dev->kobj, action);
	return count;
}

SYSDEV_ATTR(online, 0644, show_online, store_online);

ssize_t show_crash_notes(struct sys_device *dev, char *buf)
{
	if (!crash_notes)
		return -EIO;
	unsigned long long addr = __pa(percpu_ptr(crash_notes, dev->id));
	return sprintf(buf, "%Lx\n", addr);
}

SYSDEV_ATTR(crash_notes, 0400, show_crash_notes, nullptr);

} // namespace

KAPI int register_cpu(struct cpu *cpu, int num)
{
	cpu->node_id = 0;
	cpu->sysdev.id = num;
	cpu->sysdev.cls = &cpu_sysdev_class;
	int error = sysdev_register(&cpu->sysdev);
	if (error)
		return error;
	if (cpu->hotpluggable)
		error = sysdev_create_file(&cpu->sysdev, &attr_online);
	if (!error)
		cpu_sys_devices[num] = &cpu->sysdev;
	if (!error)
		error = sysdev_create_file(&cpu->sysdev, &attr_crash_notes);
	return error;
}

KAPI void unregister_cpu(struct cpu *cpu)
{
	int num = cpu->sysdev.id;
	sysdev_remove_file(&cpu->sysdev, &attr_online);
	sysdev_unregister(&cpu->sysdev);
	cpu_sys_devices[num] = nullptr;
}

KAPI struct sys_device *get_cpu_sysdev(unsigned cpu)
{
	return cpu < NR_CPUS ? cpu_sys_devices[cpu] : nullptr;
}

KAPI int __init cpu_dev_init(void)
{
	int err = sysdev_class_register(&cpu_sysdev_class);
	if (!err)
		err = sched_create_sysfs_power_savings_entries(&cpu_sysdev_class);
	return err;
}
