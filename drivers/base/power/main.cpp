// Device power management: every registered device is on one of three
// lists by how far it has been suspended. Suspend takes the newest device
// first and resume the oldest, so children go down before their parents
// and come back after them. The list lock is dropped around each callback,
// so devices may come and go while a pass runs; one that goes is unlinked
// (its link points at itself) and the pass leaves it alone.
#include <kavix/pm.h>
#include <kavix/sysdev.h>
#include <kavix/kallsyms.h>
#include <kavix/kernel.h>
#include <kavix/sched.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/irqflags.h>
#include <asm/bug.h>

LIST_HEAD(dpm_active);
LIST_HEAD(dpm_off);
LIST_HEAD(dpm_off_irq);
DEFINE_MUTEX(dpm_mtx);
DEFINE_MUTEX(dpm_list_mtx);

KAPI void device_pm_add(struct device *dev)
{
	MutexGuard g(&dpm_list_mtx);
	list_add_tail(&dev->power.entry, &dpm_active);
}

KAPI void device_pm_remove(struct device *dev)
{
	MutexGuard g(&dpm_list_mtx);
	dpm_sysfs_remove(dev);
	list_del_init(&dev->power.entry);
}

KAPI void __suspend_report_result(const char *function, void *fn, int ret)
{
	if (!ret)
		return;
	char name[KSYM_NAME_LEN];
	if (lookup_symbol_name((unsigned long)fn, name))
		snprintf(name, sizeof(name), "%p", fn);
	printk(KERN_ERR "%s(): %s() returns %d\n", function, name, ret);
}

namespace {

struct device *dpm_entry(struct list_head *link) { return container_of(link, struct device, power.entry); }

int suspend_device(struct device *dev, pm_message_t state)
{
	cond_resched();
	down(&dev->sem);
	int error = 0;
	if (dev->cls && dev->cls->suspend) {
		error = dev->cls->suspend(dev, state);
		suspend_report_result(dev->cls->suspend, error);
	}
	if (!error && dev->type && dev->type->suspend) {
		error = dev->type->suspend(dev, state);
		suspend_report_result(dev->type->suspend, error);
	}
	if (!error && dev->bus && dev->bus->suspend) {
		error = dev->bus->suspend(dev, state);
		suspend_report_result(dev->bus->suspend, error);
	}
	up(&dev->sem);
	return error;
}

int resume_device(struct device *dev)
{
	cond_resched();
	down(&dev->sem);
	int error = 0;
	if (dev->bus && dev->bus->resume)
		error = dev->bus->resume(dev);
	if (!error && dev->type && dev->type->resume)
		error = dev->type->resume(dev);
	if (!error && dev->cls && dev->cls->resume)
		error = dev->cls->resume(dev);
	up(&dev->sem);
	return error;
}

int suspend_device_late(struct device *dev, pm_message_t state)
{
	int error = 0;
	if (dev->bus && dev->bus->suspend_late) {
		error = dev->bus->suspend_late(dev, state);
		suspend_report_result(dev->bus->suspend_late, error);
	}
	return error;
}

int resume_device_early(struct device *dev)
{
	return dev->bus && dev->bus->resume_early ? dev->bus->resume_early(dev) : 0;
}

// Everything suspended comes back, the last one suspended first; errors
// are not the caller's to handle. The caller holds dpm_mtx.
void dpm_resume()
{
	mutex_lock(&dpm_list_mtx);
	while (!list_empty(&dpm_off)) {
		struct device *dev = get_device(dpm_entry(dpm_off.next));
		list_move_tail(&dev->power.entry, &dpm_active);
		mutex_unlock(&dpm_list_mtx);
		(void)resume_device(dev);
		mutex_lock(&dpm_list_mtx);
		put_device(dev);
	}
	mutex_unlock(&dpm_list_mtx);
}

// Interrupts are off and other processors stopped: no lock is taken.
void dpm_power_up()
{
	while (!list_empty(&dpm_off_irq)) {
		struct device *dev = dpm_entry(dpm_off_irq.next);
		list_move_tail(&dev->power.entry, &dpm_off);
		(void)resume_device_early(dev);
	}
}

} // namespace

KAPI int device_suspend(pm_message_t state)
{
	cond_resched();
	MutexGuard pass(&dpm_mtx);
	int error = 0;
	mutex_lock(&dpm_list_mtx);
	while (!list_empty(&dpm_active) && !error) {
		struct device *dev = get_device(dpm_entry(dpm_active.prev));
		mutex_unlock(&dpm_list_mtx);
		error = suspend_device(dev, state);
		mutex_lock(&dpm_list_mtx);
		if (error)
			printk(KERN_ERR "Could not suspend device %s: error %d%s\n", kobject_name(&dev->kobj), error,
			       error == -EAGAIN ? " (please convert to suspend_late)" : "");
		else if (!list_empty(&dev->power.entry))
			list_move(&dev->power.entry, &dpm_off);
		put_device(dev);
	}
	mutex_unlock(&dpm_list_mtx);
	if (error)
		dpm_resume();
	return error;
}

KAPI void device_resume(void)
{
	cond_resched();
	MutexGuard pass(&dpm_mtx);
	dpm_resume();
}

KAPI int device_power_down(pm_message_t state)
{
	WARN_ON(!irqs_disabled());
	while (!list_empty(&dpm_off)) {
		struct device *dev = dpm_entry(dpm_off.prev);
		int error = suspend_device_late(dev, state);
		if (error) {
			printk(KERN_ERR "Could not power down device %s: error %d\n", kobject_name(&dev->kobj), error);
			dpm_power_up();
			return error;
		}
		list_move(&dev->power.entry, &dpm_off_irq);
	}
	// The callers do not power up after a failure here, so the devices
	// already late-suspended are brought back now, as after a late failure.
	int error = sysdev_suspend(state);
	if (error)
		dpm_power_up();
	return error;
}

KAPI void device_power_up(void)
{
	WARN_ON(!irqs_disabled());
	(void)sysdev_resume();
	dpm_power_up();
}
