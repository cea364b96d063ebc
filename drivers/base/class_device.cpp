// Class devices: the lighter members of a class, each a directory under
// /sys/class/<class> (or under its parent class device) with "uevent", "dev",
// the class's attributes and links to the physical device. Their uevents go
// through the class-object set, which has no directory of its own.
#include "base.h"
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/fs.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <asm/bug.h>
#include <stdarg.h>

namespace {

struct class_device *to_class_dev(struct kobject *k) { return container_of(k, struct class_device, kobj); }

ssize_t class_device_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *a = container_of(attr, struct class_device_attribute, attr);
	return a->show ? a->show(to_class_dev(kobj), buf) : 0;
}

ssize_t class_device_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *a = container_of(attr, struct class_device_attribute, attr);
	return a->store ? a->store(to_class_dev(kobj), buf, count) : 0;
}

const struct sysfs_ops class_dev_sysfs_ops = {.show = class_device_attr_show, .store = class_device_attr_store};

void class_dev_release(struct kobject *kobj)
{
	struct class_device *cd = to_class_dev(kobj);
	struct dev_class *cls = cd->cls;
	if (cd->release) {
		cd->release(cd);
	} else if (cls && cls->release) {
		cls->release(cd);
	} else {
		printk(KERN_ERR "Class Device '%s' does not have a release() function, it is broken and must be "
		       "fixed.\n",
		       cd->class_id);
		WARN_ON(1);
	}
}

struct kobj_type class_device_ktype = {
	.release = class_dev_release, .sysfs_ops = &class_dev_sysfs_ops, .default_attrs = nullptr};

int class_uevent_filter(struct kset *, struct kobject *kobj)
{
	return get_ktype(kobj) == &class_device_ktype && to_class_dev(kobj)->cls;
}

const char *class_uevent_name(struct kset *, struct kobject *kobj) { return to_class_dev(kobj)->cls->name; }

int class_uevent(struct kset *, struct kobject *kobj, struct kobj_uevent_env *env)
{
	struct class_device *cd = to_class_dev(kobj);
	if (MAJOR(cd->devt)) {
		add_uevent_var(env, "MAJOR=%u", MAJOR(cd->devt));
		add_uevent_var(env, "MINOR=%u", MINOR(cd->devt));
	}
	if (struct device *dev = cd->dev) {
		if (char *path = kobject_get_path(&dev->kobj, GFP_KERNEL)) {
			add_uevent_var(env, "PHYSDEVPATH=%s", path);
			kfree(path);
		}
		if (dev->bus)
			add_uevent_var(env, "PHYSDEVBUS=%s", dev->bus->name);
		if (dev->driver)
			add_uevent_var(env, "PHYSDEVDRIVER=%s", dev->driver->name);
	}
	if (cd->uevent)
		return cd->uevent(cd, env);
	if (cd->cls->uevent)
		return cd->cls->uevent(cd, env);
	return 0;
}

const struct kset_uevent_ops class_uevent_ops = {
	.filter = class_uevent_filter,
	.name = class_uevent_name,
	.uevent = class_uevent,
};

// Any write announces the class device again; the whole count is taken.
ssize_t store_uevent(struct class_device *cd, const char *, size_t count)
{
	kobject_uevent(&cd->kobj, KOBJ_ADD);
	return count;
}

ssize_t show_dev(struct class_device *cd, char *buf)
{
	return sprintf(buf, "%u:%u\n", MAJOR(cd->devt), MINOR(cd->devt));
}

const struct class_device_attribute uevent_attr = __ATTR(uevent, 0200, nullptr, store_uevent);
const struct class_device_attribute devt_attr = __ATTR(dev, 0444, show_dev, nullptr);

int add_class_dev_attrs(struct class_device *cd)
{
	struct class_device_attribute *attrs = cd->cls->class_dev_attrs;
	if (!attrs)
		return 0;
	for (int i = 0; attrs[i].attr.name; i++) {
		int error = class_device_create_file(cd, &attrs[i]);
		if (error) {
			while (--i >= 0)
				class_device_remove_file(cd, &attrs[i]);
			return error;
		}
	}
	return 0;
}

void remove_class_dev_attrs(struct class_device *cd)
{
	if (struct class_device_attribute *attrs = cd->cls->class_dev_attrs)
		for (int i = 0; attrs[i].attr.name; i++)
			class_device_remove_file(cd, &attrs[i]);
}

int add_groups(struct class_device *cd)
{
	if (!cd->groups)
		return 0;
	for (int i = 0; cd->groups[i]; i++) {
		int error = sysfs_create_group(&cd->kobj, cd->groups[i]);
		if (error) {
			while (--i >= 0)
				sysfs_remove_group(&cd->kobj, cd->groups[i]);
			return error;
		}
	}
	return 0;
}

void remove_groups(struct class_device *cd)
{
	if (cd->groups)
		for (int i = 0; cd->groups[i]; i++)
			sysfs_remove_group(&cd->kobj, cd->groups[i]);
}

// The <class>:<class_id> link in the physical device's directory.
int physdev_link(struct class_device *cd, bool add)
{
	char *name = make_class_name(cd->cls->name, &cd->kobj);
	if (!name)
		return add ? -ENOMEM : 0;
	int error = 0;
	if (add)
		error = sysfs_create_link(&cd->dev->kobj, &cd->kobj, name);
	else
		sysfs_remove_link(&cd->dev->kobj, name);
	kfree(name);
	return error;
}

void class_device_create_release(struct class_device *cd) { kfree(cd); }

int class_device_create_uevent(struct class_device *, struct kobj_uevent_env *) { return 0; }

} // namespace

// Never registered: its kobject is its own parent, so it has no directory
// and only lends class devices its event operations.
decl_subsys(class_obj, &class_device_ktype, &class_uevent_ops);

KAPI void class_device_initialize(struct class_device *cd)
{
	cd->kobj.kset = get_exec_env()->class_obj_subsys;
	kobject_init(&cd->kobj);
	INIT_LIST_HEAD(&cd->node);
}

KAPI struct class_device *class_device_get(struct class_device *cd)
{
	return cd ? to_class_dev(kobject_get(&cd->kobj)) : nullptr;
}

KAPI void class_device_put(struct class_device *cd)
{
	if (cd)
		kobject_put(&cd->kobj);
}

KAPI int class_device_add(struct class_device *cd)
{
	cd = class_device_get(cd);
	if (!cd)
		return -EINVAL;
	if (!strlen(cd->class_id) || !class_get(cd->cls)) {
		class_device_put(cd);
		return -EINVAL;
	}
	struct dev_class *cls = cd->cls;
	struct class_device *parent = class_device_get(cd->parent);
	int error = kobject_set_name(&cd->kobj, "%s", cd->class_id);
	if (error)
		goto err_refs;
	cd->kobj.parent = parent ? &parent->kobj : class_dir_kobj(cls);
	error = kobject_add(&cd->kobj);
	if (error)
		goto err_refs;

	error = sysfs_create_link(&cd->kobj, class_dir_kobj(cls), "subsystem");
	if (error)
		goto err_del;
	error = class_device_create_file(cd, &uevent_attr);
	if (error)
		goto err_subsys;
	if (MAJOR(cd->devt)) {
		error = class_device_create_file(cd, &devt_attr);
		if (error)
			goto err_uevent;
	}
	error = add_class_dev_attrs(cd);
	if (error)
		goto err_devt;
	if (cd->dev) {
		error = sysfs_create_link(&cd->kobj, &cd->dev->kobj, "device");
		if (error)
			goto err_attrs;
	}
	error = add_groups(cd);
	if (error)
		goto err_device;
	if (cd->dev) {
		error = physdev_link(cd, true);
		if (error)
			goto err_groups;
	}
	kobject_uevent(&cd->kobj, KOBJ_ADD);

	down(&cls->sem);
	list_add_tail(&cd->node, &cls->children);
	for (struct class_interface *i : list_range<struct class_interface, &class_interface::node>(&cls->interfaces))
		if (i->add)
			i->add(cd, i);
	up(&cls->sem);
	class_device_put(cd);
	return 0;

err_groups:
	remove_groups(cd);
err_device:
	if (cd->dev)
		sysfs_remove_link(&cd->kobj, "device");
err_attrs:
	remove_class_dev_attrs(cd);
err_devt:
	if (MAJOR(cd->devt))
		class_device_remove_file(cd, &devt_attr);
err_uevent:
	class_device_remove_file(cd, &uevent_attr);
err_subsys:
	sysfs_remove_link(&cd->kobj, "subsystem");
err_del:
	kobject_del(&cd->kobj);
err_refs:
	class_device_put(parent);
	class_put(cls);
	class_device_put(cd);
	return error;
}

KAPI int class_device_register(struct class_device *cd)
{
	class_device_initialize(cd);
	return class_device_add(cd);
}

KAPI void class_device_del(struct class_device *cd)
{
	struct dev_class *cls = cd->cls;
	struct class_device *parent = cd->parent;
	down(&cls->sem);
	list_del_init(&cd->node);
	for (struct class_interface *i : list_range<struct class_interface, &class_interface::node>(&cls->interfaces))
		if (i->remove)
			i->remove(cd, i);
	up(&cls->sem);
	if (cd->dev) {
		physdev_link(cd, false);
		sysfs_remove_link(&cd->kobj, "device");
	}
	sysfs_remove_link(&cd->kobj, "subsystem");
	class_device_remove_file(cd, &uevent_attr);
	if (MAJOR(cd->devt))
		class_device_remove_file(cd, &devt_attr);
	remove_class_dev_attrs(cd);
	remove_groups(cd);
	kobject_uevent(&cd->kobj, KOBJ_REMOVE);
	kobject_del(&cd->kobj);
	class_device_put(parent);
	class_put(cls);
}

KAPI void class_device_unregister(struct class_device *cd)
{
	class_device_del(cd);
	class_device_put(cd);
}

KAPI struct class_device *class_device_create(struct dev_class *cls, struct class_device *parent, dev_t devt,
					      struct device *device, const char *fmt, ...)
{
	if (!cls || IS_ERR(cls))
		return (struct class_device *)ERR_PTR(-ENODEV);
	auto *cd = (struct class_device *)kzalloc(sizeof(struct class_device), GFP_KERNEL);
	if (!cd)
		return (struct class_device *)ERR_PTR(-ENOMEM);
	cd->devt = devt;
	cd->dev = device;
	cd->cls = cls;
	cd->parent = parent;
	cd->release = class_device_create_release;
	cd->uevent = class_device_create_uevent;
	va_list args;
	va_start(args, fmt);
	vsnprintf(cd->class_id, BUS_ID_SIZE, fmt, args);
	va_end(args);
	int error = class_device_register(cd);
	if (error) {
		// Registration took one reference and failed before anything
		// else held it: dropping it frees the record.
		class_device_put(cd);
		return (struct class_device *)ERR_PTR(error);
	}
	return cd;
}

KAPI void class_device_destroy(struct dev_class *cls, dev_t devt)
{
	struct class_device *found = nullptr;
	down(&cls->sem);
	for (struct class_device *cd : list_range<struct class_device, &class_device::node>(&cls->children)) {
		if (cd->devt == devt) {
			found = cd;
			break;
		}
	}
	up(&cls->sem);
	if (found)
		class_device_unregister(found);
}

KAPI int class_device_create_file(struct class_device *cd, const struct class_device_attribute *attr)
{
	return cd ? sysfs_create_file(&cd->kobj, &attr->attr) : -EINVAL;
}

KAPI void class_device_remove_file(struct class_device *cd, const struct class_device_attribute *attr)
{
	if (cd)
		sysfs_remove_file(&cd->kobj, &attr->attr);
}

KAPI int class_device_create_bin_file(struct class_device *cd, struct bin_attribute *attr)
{
	return cd ? sysfs_create_bin_file(&cd->kobj, attr) : -EINVAL;
}

KAPI void class_device_remove_bin_file(struct class_device *cd, struct bin_attribute *attr)
{
	if (cd)
		(void)sysfs_remove_bin_file(&cd->kobj, attr);
}
