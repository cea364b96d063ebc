// System devices under /sys/devices/system and the /sys/firmware root.
// Classes live in system_subsys in registration order and devices in their
// class's set in registration order: shutdown and suspend walk the classes
// newest first, resume oldest first, so what came up last goes down first.
#include "base.h"
#include <kavix/sysdev.h>
#include <kavix/init.h>
#include <kavix/mutex.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/bug.h>

namespace {

struct sys_device *to_sysdev(struct kobject *k) { return container_of(k, struct sys_device, kobj); }
struct sysdev_class *to_sysdev_class(struct kobject *k) { return container_of(k, struct sysdev_class, kset.kobj); }

ssize_t sysdev_show(struct kobject *kobj, struct attribute *attr, char *buffer)
{
	auto *a = container_of(attr, struct sysdev_attribute, attr);
	return a->show ? a->show(to_sysdev(kobj), buffer) : -EIO;
}

ssize_t sysdev_store(struct kobject *kobj, struct attribute *attr, const char *buffer, size_t count)
{
	auto *a = container_of(attr, struct sysdev_attribute, attr);
	return a->store ? a->store(to_sysdev(kobj), buffer, count) : -EIO;
}

const struct sysfs_ops sysdev_sysfs_ops = {.show = sysdev_show, .store = sysdev_store};

// The record belongs to its registrant (most are static): going away
// frees only the name the registration gave it.
void sysdev_release(struct kobject *) {}

struct kobj_type ktype_sysdev = {.release = sysdev_release, .sysfs_ops = &sysdev_sysfs_ops, .default_attrs = nullptr};

ssize_t sysdev_class_show(struct kobject *kobj, struct attribute *attr, char *buffer)
{
	auto *a = container_of(attr, struct sysdev_class_attribute, attr);
	return a->show ? a->show(to_sysdev_class(kobj), buffer) : -EIO;
}

ssize_t sysdev_class_store(struct kobject *kobj, struct attribute *attr, const char *buffer, size_t count)
{
	auto *a = container_of(attr, struct sysdev_class_attribute, attr);
	return a->store ? a->store(to_sysdev_class(kobj), buffer, count) : -EIO;
}

const struct sysfs_ops sysdev_class_ops = {.show = sysdev_class_show, .store = sysdev_class_store};

struct kobj_type ktype_sysdev_class = {.release = nullptr, .sysfs_ops = &sysdev_class_ops, .default_attrs = nullptr};

// Guards every class's driver list, and the class and device lists while
// they are walked with calls out: registration holds it throughout, so a
// walk never meets a half-added device.
DEFINE_MUTEX(sysdev_drivers_lock);

using class_list = list_range<struct kobject, &kobject::entry>;

struct sysdev_class *class_of(struct kobject *k) { return to_sysdev_class(k); }

void __sysdev_resume(struct sys_device *dev)
{
	struct sysdev_class *cls = dev->cls;
	if (cls->resume)
		cls->resume(dev);
	for (struct sysdev_driver *drv : list_range<struct sysdev_driver, &sysdev_driver::entry>(&cls->drivers))
		if (drv->resume)
			drv->resume(dev);
}

// Resumes the devices of cls from the first up to (not including) stop.
void resume_class_until(struct sysdev_class *cls, struct kobject *stop)
{
	for (struct kobject *k : class_list(&cls->kset.list)) {
		if (k == stop)
			break;
		__sysdev_resume(to_sysdev(k));
	}
}

} // namespace

decl_subsys(firmware, nullptr, nullptr);
decl_subsys(system, &ktype_sysdev_class, nullptr);

KAPI int __init firmware_init(void) { return subsystem_register(&firmware_subsys); }

KAPI int firmware_register(struct kset *s)
{
	s->kobj.kset = &firmware_subsys;
	return subsystem_register(s);
}

KAPI void firmware_unregister(struct kset *s) { subsystem_unregister(s); }

KAPI int __init system_bus_init(void)
{
	system_subsys.kobj.parent = &devices_subsys.kobj;
	return subsystem_register(&system_subsys);
}

// ---- classes -------------------------------------------------------------------------

KAPI int sysdev_class_register(struct sysdev_class *cls)
{
	INIT_LIST_HEAD(&cls->drivers);
	cls->kset.kobj.parent = &system_subsys.kobj;
	cls->kset.kobj.kset = &system_subsys;
	MutexGuard g(&sysdev_drivers_lock);
	return kset_register(&cls->kset);
}

KAPI void sysdev_class_unregister(struct sysdev_class *cls)
{
	MutexGuard g(&sysdev_drivers_lock);
	kset_unregister(&cls->kset);
}

KAPI int sysdev_class_create_file(struct sysdev_class *cls, struct sysdev_class_attribute *attr)
{
	return sysfs_create_file(&cls->kset.kobj, &attr->attr);
}

KAPI void sysdev_class_remove_file(struct sysdev_class *cls, struct sysdev_class_attribute *attr)
{
	sysfs_remove_file(&cls->kset.kobj, &attr->attr);
}

// ---- auxiliary drivers ---------------------------------------------------------------

KAPI int sysdev_driver_register(struct sysdev_class *cls, struct sysdev_driver *drv)
{
	MutexGuard g(&sysdev_drivers_lock);
	// A class that was never registered (or is gone) holds no reference.
	if (!cls || !atomic_read(&cls->kset.kobj.kref.refcount)) {
		printk(KERN_ERR "%s: invalid device class\n", "sysdev_driver_register");
		WARN_ON(1);
		return -EINVAL;
	}
	kset_get(&cls->kset);
	list_add_tail(&drv->entry, &cls->drivers);
	if (drv->add)
		for (struct kobject *k : class_list(&cls->kset.list))
			drv->add(to_sysdev(k));
	return 0;
}

KAPI void sysdev_driver_unregister(struct sysdev_class *cls, struct sysdev_driver *drv)
{
	MutexGuard g(&sysdev_drivers_lock);
	list_del_init(&drv->entry);
	if (!cls)
		return;
	if (drv->remove)
		for (struct kobject *k : class_list(&cls->kset.list))
			drv->remove(to_sysdev(k));
	kset_put(&cls->kset);
}

// ---- devices -------------------------------------------------------------------------

KAPI int sysdev_register(struct sys_device *dev)
{
	struct sysdev_class *cls = dev->cls;
	if (!cls)
		return -EINVAL;
	dev->kobj.kset = &cls->kset;
	dev->kobj.ktype = &ktype_sysdev;
	int error = kobject_set_name(&dev->kobj, "%s%d", kobject_name(&cls->kset.kobj), (int)dev->id);
	if (error)
		return error;
	MutexGuard g(&sysdev_drivers_lock);
	error = kobject_register(&dev->kobj);
	if (error) {
		kobject_put(&dev->kobj); // the name and the class reference
		return error;
	}
	for (struct sysdev_driver *drv : list_range<struct sysdev_driver, &sysdev_driver::entry>(&cls->drivers))
		if (drv->add)
			drv->add(dev);
	return 0;
}

KAPI void sysdev_unregister(struct sys_device *dev)
{
	MutexGuard g(&sysdev_drivers_lock);
	for (struct sysdev_driver *drv : list_range<struct sysdev_driver, &sysdev_driver::entry>(&dev->cls->drivers))
		if (drv->remove)
			drv->remove(dev);
	kobject_unregister(&dev->kobj);
}

KAPI int sysdev_create_file(struct sys_device *dev, struct sysdev_attribute *a)
{
	return sysfs_create_file(&dev->kobj, &a->attr);
}

KAPI void sysdev_remove_file(struct sys_device *dev, struct sysdev_attribute *a)
{
	sysfs_remove_file(&dev->kobj, &a->attr);
}

// ---- shutdown, suspend, resume -------------------------------------------------------

KAPI void sysdev_shutdown(void)
{
	MutexGuard g(&sysdev_drivers_lock);
	struct kobject *ck;
	list_for_each_entry_reverse(ck, &system_subsys.list, entry) {
		struct sysdev_class *cls = class_of(ck);
		for (struct kobject *k : class_list(&cls->kset.list)) {
			struct sys_device *dev = to_sysdev(k);
			for (struct sysdev_driver *drv :
			     list_range<struct sysdev_driver, &sysdev_driver::entry>(&cls->drivers))
				if (drv->shutdown)
					drv->shutdown(dev);
			if (cls->shutdown)
				cls->shutdown(dev);
		}
	}
}

// Runs with the other processors stopped and interrupts off: no lock.
KAPI int sysdev_suspend(pm_message_t state)
{
	struct kobject *ck;
	list_for_each_entry_reverse(ck, &system_subsys.list, entry) {
		struct sysdev_class *cls = class_of(ck);
		for (struct kobject *k : class_list(&cls->kset.list)) {
			struct sys_device *dev = to_sysdev(k);
			struct sysdev_driver *failed = nullptr;
			int ret = 0;
			for (struct sysdev_driver *drv :
			     list_range<struct sysdev_driver, &sysdev_driver::entry>(&cls->drivers)) {
				if (drv->suspend && (ret = drv->suspend(dev, state))) {
					printk(KERN_ERR "Class driver suspend failed for %s\n", kobject_name(&dev->kobj));
					failed = drv;
					break;
				}
			}
			if (!ret && cls->suspend && (ret = cls->suspend(dev, state)))
				printk(KERN_ERR "Class suspend failed for %s\n", kobject_name(&dev->kobj));
			if (!ret)
				continue;

			// Undo in reverse: this device's drivers that suspended it (all
			// of them when the class failed), the earlier devices of this
			// class, then every device of the classes already done.
			for (struct sysdev_driver *drv :
			     list_range<struct sysdev_driver, &sysdev_driver::entry>(&cls->drivers)) {
				if (drv == failed)
					break;
				if (drv->resume)
					drv->resume(dev);
			}
			resume_class_until(cls, k);
			for (ck = list_entry(ck->entry.next, struct kobject, entry); &ck->entry != &system_subsys.list;
			     ck = list_entry(ck->entry.next, struct kobject, entry))
				resume_class_until(class_of(ck), nullptr);
			return ret;
		}
	}
	return 0;
}

KAPI int sysdev_resume(void)
{
	for (struct kobject *ck : class_list(&system_subsys.list))
		resume_class_until(class_of(ck), nullptr);
	return 0;
}
