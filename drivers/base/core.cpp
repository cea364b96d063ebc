// The device core: registering and removing devices, the files and links
// every registered device has in sysfs, and the uevent variables that
// describe it.
#include "base.h"
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/pm.h>
#include <kavix/start_kernel.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/fs.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <asm/bug.h>
#include <stdarg.h>

int (*platform_notify)(struct device *dev);
int (*platform_notify_remove)(struct device *dev);

KAPI const char *dev_driver_string(struct device *dev)
{
	if (dev->driver)
		return dev->driver->name;
	if (dev->bus)
		return dev->bus->name;
	if (dev->cls)
		return dev->cls->name;
	return "";
}

namespace {

struct device_attribute *to_dev_attr(struct attribute *a) { return container_of(a, struct device_attribute, attr); }

ssize_t dev_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct device_attribute *dev_attr = to_dev_attr(attr);
	return dev_attr->show ? dev_attr->show(kobj_to_dev(kobj), dev_attr, buf) : -EIO;
}

ssize_t dev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct device_attribute *dev_attr = to_dev_attr(attr);
	return dev_attr->store ? dev_attr->store(kobj_to_dev(kobj), dev_attr, buf, count) : -EIO;
}

const struct sysfs_ops dev_sysfs_ops = {.show = dev_attr_show, .store = dev_attr_store};

void device_release(struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	if (dev->release) {
		dev->release(dev);
	} else if (dev->type && dev->type->release) {
		dev->type->release(dev);
	} else if (dev->cls && dev->cls->dev_release) {
		dev->cls->dev_release(dev);
	} else {
		printk(KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed.\n",
		       dev->bus_id);
		WARN_ON(1);
	}
}

int dev_uevent_filter(struct kset *, struct kobject *kobj)
{
	if (get_ktype(kobj) != &device_ktype)
		return 0;
	struct device *dev = kobj_to_dev(kobj);
	if (dev->uevent_suppress)
		return 0;
	return dev->bus || dev->cls;
}

const char *dev_uevent_name(struct kset *, struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	if (dev->bus)
		return dev->bus->name;
	if (dev->cls)
		return dev->cls->name;
	return nullptr;
}

int dev_uevent(struct kset *, struct kobject *kobj, struct kobj_uevent_env *env)
{
	struct device *dev = kobj_to_dev(kobj);
	int retval = 0;
	if (MAJOR(dev->devt)) {
		add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
		add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
		// A node maker scanning /sys/dev reaches the device by its number
		// only: the "uevent" file gives it the node's name.
		add_uevent_var(env, "DEVNAME=%s", dev->bus_id);
	}
	if (dev->type && dev->type->name)
		add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
	if (dev->driver)
		add_uevent_var(env, "DRIVER=%s", dev->driver->name);
	if (dev->cls) {
		struct device *parent = dev->parent;
		while (parent && !parent->bus)
			parent = parent->parent;
		if (parent && parent->bus) {
			if (char *path = kobject_get_path(&parent->kobj, GFP_KERNEL)) {
				add_uevent_var(env, "PHYSDEVPATH=%s", path);
				kfree(path);
			}
			add_uevent_var(env, "PHYSDEVBUS=%s", parent->bus->name);
			if (parent->driver)
				add_uevent_var(env, "PHYSDEVDRIVER=%s", parent->driver->name);
		}
	} else if (dev->bus) {
		add_uevent_var(env, "PHYSDEVBUS=%s", dev->bus->name);
		if (dev->driver)
			add_uevent_var(env, "PHYSDEVDRIVER=%s", dev->driver->name);
	}
	if (dev->bus && dev->bus->uevent)
		retval = dev->bus->uevent(dev, env);
	if (dev->cls && dev->cls->dev_uevent)
		retval = dev->cls->dev_uevent(dev, env);
	if (dev->type && dev->type->uevent)
		retval = dev->type->uevent(dev, env);
	return retval;
}

const struct kset_uevent_ops device_uevent_ops = {
	.filter = dev_uevent_filter,
	.name = dev_uevent_name,
	.uevent = dev_uevent,
};

ssize_t show_uevent(struct device *dev, struct device_attribute *, char *buf)
{
	struct kobject *top_kobj = &dev->kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset)
		return 0;
	struct kset *kset = top_kobj->kset;
	if (!kset->uevent_ops || !kset->uevent_ops->uevent)
		return 0;
	if (kset->uevent_ops->filter && !kset->uevent_ops->filter(kset, &dev->kobj))
		return 0;
	auto *env = (struct kobj_uevent_env *)kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL);
	if (!env)
		return -ENOMEM;
	size_t count = 0;
	if (!kset->uevent_ops->uevent(kset, &dev->kobj, env)) {
		// Each variable is short against the page, but a set may add many:
		// never write past the page.
		for (int i = 0; i < env->envp_idx; i++)
			count += scnprintf(buf + count, PAGE_SIZE - count, "%s\n", env->envp[i]);
	}
	kfree(env);
	return count;
}

ssize_t store_uevent(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	enum kobject_action action;
	if (kobject_action_type(buf, count, &action) == 0) {
		kobject_uevent(&dev->kobj, action);
		return count;
	}
	printk(KERN_ERR "%s %s: uevent: unsupported action-string; this will be ignored in a future kernel "
	       "version\n", dev_driver_string(dev), dev->bus_id);
	kobject_uevent(&dev->kobj, KOBJ_ADD);
	return count;
}

ssize_t show_dev(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

struct device_attribute uevent_attr = __ATTR(uevent, 0644, show_uevent, store_uevent);
struct device_attribute devt_attr = __ATTR(dev, 0444, show_dev, nullptr);

void klist_children_get(struct klist_node *n) { get_device(container_of(n, struct device, knode_parent)); }
void klist_children_put(struct klist_node *n) { put_device(container_of(n, struct device, knode_parent)); }

int device_add_groups(struct device *dev, struct attribute_group **groups)
{
	if (!groups)
		return 0;
	for (int i = 0; groups[i]; i++) {
		int error = sysfs_create_group(&dev->kobj, groups[i]);
		if (error) {
			while (--i >= 0)
				sysfs_remove_group(&dev->kobj, groups[i]);
			return error;
		}
	}
	return 0;
}

void device_remove_groups(struct device *dev, struct attribute_group **groups)
{
	if (groups)
		for (int i = 0; groups[i]; i++)
			sysfs_remove_group(&dev->kobj, groups[i]);
}

int device_add_attrs(struct device *dev)
{
	int error = device_add_class_attrs(dev);
	if (error)
		return error;
	if (dev->type) {
		error = device_add_groups(dev, dev->type->groups);
		if (error)
			goto err_class;
	}
	error = device_add_groups(dev, dev->groups);
	if (error)
		goto err_type;
	return 0;
err_type:
	if (dev->type)
		device_remove_groups(dev, dev->type->groups);
err_class:
	device_remove_class_attrs(dev);
	return error;
}

void device_remove_attrs(struct device *dev)
{
	device_remove_groups(dev, dev->groups);
	if (dev->type)
		device_remove_groups(dev, dev->type->groups);
	device_remove_class_attrs(dev);
}

// Where the device's directory goes: in its class's directory when its
// parent is of another class (or absent), else in the parent's.
struct kobject *get_device_parent(struct device *dev, struct device *parent)
{
	if (dev->cls && (!parent || parent->cls != dev->cls))
		return class_dir_kobj(dev->cls);
	if (parent)
		return &parent->kobj;
	return nullptr;
}

void bus_notify(struct device *dev, unsigned long event)
{
	if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->bus_notifier, event, dev);
}

// /sys/dev: a "MAJOR:MINOR" link in "char" to each of the host's devices
// with a number, so that a device-node maker finds every node by scanning
// one directory instead of walking each class. Block devices are not
// devices of this core; their directory stays empty here.
decl_subsys(dev, nullptr, nullptr);
struct kobject *sysfs_dev_char_kobj;

// Only the host's devices: the directory is in the host's tree.
bool has_sys_dev_entry(struct device *dev)
{
	return MAJOR(dev->devt) && sysfs_dev_char_kobj && dev->kobj.kset == &devices_subsys;
}

void format_sys_dev_name(struct device *dev, char (&name)[24])
{
	snprintf(name, sizeof(name), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
}

int device_create_sys_dev_entry(struct device *dev)
{
	if (!has_sys_dev_entry(dev))
		return 0;
	char name[24];
	format_sys_dev_name(dev, name);
	return sysfs_create_link(sysfs_dev_char_kobj, &dev->kobj, name);
}

void device_remove_sys_dev_entry(struct device *dev)
{
	if (!has_sys_dev_entry(dev))
		return;
	char name[24];
	format_sys_dev_name(dev, name);
	sysfs_remove_link(sysfs_dev_char_kobj, name);
}

} // namespace

struct kobj_type device_ktype = {.release = device_release, .sysfs_ops = &dev_sysfs_ops, .default_attrs = nullptr};

decl_subsys(devices, &device_ktype, &device_uevent_ops);

KAPI void device_initialize(struct device *dev)
{
	dev->kobj.kset = get_exec_env()->devices_subsys;
	kobject_init(&dev->kobj);
	klist_init(&dev->klist_children, klist_children_get, klist_children_put);
	INIT_LIST_HEAD(&dev->dma_pools);
	INIT_LIST_HEAD(&dev->node);
	init_MUTEX(&dev->sem);
	spin_lock_init(&dev->devres_lock);
	INIT_LIST_HEAD(&dev->devres_head);
	dev->power.can_wakeup = 0;
	dev->power.should_wakeup = 0;
	INIT_LIST_HEAD(&dev->power.entry);
}

KAPI struct device *get_device(struct device *dev)
{
	return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr;
}

KAPI void put_device(struct device *dev)
{
	if (dev)
		kobject_put(&dev->kobj);
}

KAPI int device_add(struct device *dev)
{
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	if (!strlen(dev->bus_id)) {
		put_device(dev);
		return -EINVAL;
	}
	struct device *parent = get_device(dev->parent);
	int error;
	dev->kobj.parent = get_device_parent(dev, parent);
	error = kobject_set_name(&dev->kobj, "%s", dev->bus_id);
	if (!error)
		error = kobject_add(&dev->kobj);
	if (error)
		goto err_parent;

	if (platform_notify)
		platform_notify(dev);
	bus_notify(dev, BUS_NOTIFY_ADD_DEVICE);

	error = device_create_file(dev, &uevent_attr);
	if (error)
		goto err_del;
	if (MAJOR(dev->devt)) {
		error = device_create_file(dev, &devt_attr);
		if (error)
			goto err_uevent;
		error = device_create_sys_dev_entry(dev);
		if (error) {
			device_remove_file(dev, &devt_attr);
			goto err_uevent;
		}
	}
	error = device_add_class_symlinks(dev);
	if (error)
		goto err_devt;
	error = device_add_attrs(dev);
	if (error)
		goto err_links;
	error = dpm_sysfs_add(dev);
	if (error)
		goto err_attrs;
	device_pm_add(dev);
	error = bus_add_device(dev);
	if (error) {
		device_pm_remove(dev);
		goto err_attrs;
	}
	kobject_uevent(&dev->kobj, KOBJ_ADD);
	bus_attach_device(dev);
	if (parent)
		klist_add_tail(&dev->knode_parent, &parent->klist_children);
	device_class_add(dev);
	put_device(dev);
	return 0;

err_attrs:
	bus_notify(dev, BUS_NOTIFY_DEL_DEVICE);
	device_remove_attrs(dev);
err_links:
	device_remove_class_symlinks(dev);
err_devt:
	if (MAJOR(dev->devt)) {
		device_remove_sys_dev_entry(dev);
		device_remove_file(dev, &devt_attr);
	}
err_uevent:
	device_remove_file(dev, &uevent_attr);
err_del:
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	kobject_del(&dev->kobj);
err_parent:
	put_device(parent);
	put_device(dev);
	return error;
}

KAPI int device_register(struct device *dev)
{
	device_initialize(dev);
	return device_add(dev);
}

KAPI void device_del(struct device *dev)
{
	struct device *parent = dev->parent;
	if (parent)
		klist_del(&dev->knode_parent);
	if (MAJOR(dev->devt)) {
		device_remove_sys_dev_entry(dev);
		device_remove_file(dev, &devt_attr);
	}
	if (dev->cls) {
		device_remove_class_symlinks(dev);
		device_class_del(dev);
	}
	device_remove_file(dev, &uevent_attr);
	device_remove_attrs(dev);
	bus_remove_device(dev);
	devres_release_all(dev);
	if (platform_notify_remove)
		platform_notify_remove(dev);
	bus_notify(dev, BUS_NOTIFY_DEL_DEVICE);
	device_pm_remove(dev);
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	kobject_del(&dev->kobj);
	put_device(parent);
}

KAPI void device_unregister(struct device *dev)
{
	device_del(dev);
	put_device(dev);
}

KAPI int device_create_file(struct device *dev, struct device_attribute *attr)
{
	int error = 0;
	if (get_device(dev)) {
		error = sysfs_create_file(&dev->kobj, &attr->attr);
		put_device(dev);
	}
	return error;
}

KAPI void device_remove_file(struct device *dev, struct device_attribute *attr)
{
	if (get_device(dev)) {
		sysfs_remove_file(&dev->kobj, &attr->attr);
		put_device(dev);
	}
}

KAPI int device_create_bin_file(struct device *dev, struct bin_attribute *attr)
{
	return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

KAPI void device_remove_bin_file(struct device *dev, struct bin_attribute *attr)
{
	if (dev)
		(void)sysfs_remove_bin_file(&dev->kobj, attr);
}

KAPI int device_schedule_callback_owner(struct device *dev, void (*func)(struct device *), struct module *owner)
{
	return sysfs_schedule_callback(&dev->kobj, (void (*)(void *))func, dev, owner);
}

KAPI int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data))
{
	int error = 0;
	struct klist_iter i;
	klist_iter_init(&parent->klist_children, &i);
	while (struct klist_node *n = klist_next(&i)) {
		error = fn(container_of(n, struct device, knode_parent), data);
		if (error)
			break;
	}
	klist_iter_exit(&i);
	return error;
}

KAPI struct device *device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data))
{
	if (!parent)
		return nullptr;
	struct device *found = nullptr;
	struct klist_iter i;
	klist_iter_init(&parent->klist_children, &i);
	while (struct klist_node *n = klist_next(&i)) {
		struct device *child = container_of(n, struct device, knode_parent);
		if (match(child, data) && get_device(child)) {
			found = child;
			break;
		}
	}
	klist_iter_exit(&i);
	return found;
}

namespace {
void device_create_release(struct device *dev) { kfree(dev); }
} // namespace

KAPI struct device *device_create(struct dev_class *cls, struct device *parent, dev_t devt, const char *fmt, ...)
{
	if (!cls || IS_ERR(cls))
		return (struct device *)ERR_PTR(-ENODEV);
	auto *dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
	if (!dev)
		return (struct device *)ERR_PTR(-ENOMEM);
	dev->devt = devt;
	dev->cls = cls;
	dev->parent = parent;
	dev->release = device_create_release;
	va_list args;
	va_start(args, fmt);
	vsnprintf(dev->bus_id, BUS_ID_SIZE, fmt, args);
	va_end(args);
	int retval = device_register(dev);
	if (retval) {
		// The registration's reference is the last: the record goes with it.
		put_device(dev);
		return (struct device *)ERR_PTR(retval);
	}
	return dev;
}

KAPI void device_destroy(struct dev_class *cls, dev_t devt)
{
	struct device *dev = nullptr;
	down(&cls->sem);
	for (struct device *d : list_range<struct device, &device::node>(&cls->devices)) {
		if (d->devt == devt) {
			dev = d;
			break;
		}
	}
	up(&cls->sem);
	if (dev)
		device_unregister(dev);
}

KAPI int device_rename(struct device *dev, const char *new_name)
{
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	char *old_class_name = nullptr;
	if (dev->cls && dev->parent)
		old_class_name = make_class_name(dev->cls->name, &dev->kobj);
	int error = -ENOMEM;
	auto *old_id = (char *)kmalloc(BUS_ID_SIZE, GFP_KERNEL);
	if (old_id) {
		strlcpy(old_id, dev->bus_id, BUS_ID_SIZE);
		strlcpy(dev->bus_id, new_name, BUS_ID_SIZE);
		error = kobject_rename(&dev->kobj, new_name);
		if (error)
			strlcpy(dev->bus_id, old_id, BUS_ID_SIZE);
	}
	if (!error && old_class_name) {
		char *new_class_name = make_class_name(dev->cls->name, &dev->kobj);
		if (new_class_name) {
			error = sysfs_create_link(&dev->parent->kobj, &dev->kobj, new_class_name);
			if (!error)
				sysfs_remove_link(&dev->parent->kobj, old_class_name);
		}
		kfree(new_class_name);
	}
	kfree(old_class_name);
	kfree(old_id);
	put_device(dev);
	return error;
}

KAPI int device_move(struct device *dev, struct device *new_parent)
{
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	new_parent = get_device(new_parent);
	struct kobject *new_parent_kobj = get_device_parent(dev, new_parent);
	int error = kobject_move(&dev->kobj, new_parent_kobj);
	if (error) {
		put_device(new_parent);
		put_device(dev);
		return error;
	}
	struct device *old_parent = dev->parent;
	dev->parent = new_parent;
	if (old_parent)
		klist_remove(&dev->knode_parent);
	if (new_parent)
		klist_add_tail(&dev->knode_parent, &new_parent->klist_children);
	if (dev->cls) {
		char *class_name = make_class_name(dev->cls->name, &dev->kobj);
		if (class_name) {
			if (old_parent) {
				sysfs_remove_link(&dev->kobj, "device");
				sysfs_remove_link(&old_parent->kobj, class_name);
			}
			if (new_parent) {
				error = sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
				if (!error) {
					error = sysfs_create_link(&new_parent->kobj, &dev->kobj, class_name);
					if (error)
						sysfs_remove_link(&dev->kobj, "device");
				}
			}
			kfree(class_name);
		} else {
			error = -ENOMEM;
		}
		// Rolling a failed link move back is left to the caller's retry:
		// the device stays under its new parent with what links it got.
	}
	put_device(old_parent);
	put_device(dev);
	return error;
}

KAPI int __init devices_init(void)
{
	get_ve0()->devices_subsys = &devices_subsys;
	int error = subsystem_register(&devices_subsys);
	if (error)
		return error;
	// Without /sys/dev the devices still register, only without its links.
	if (subsystem_register(&dev_subsys) == 0) {
		sysfs_dev_char_kobj = kobject_add_dir(&dev_subsys.kobj, "char");
		(void)kobject_add_dir(&dev_subsys.kobj, "block");
	}
	return 0;
}
