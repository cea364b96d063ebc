// Classes: /sys/class/<name>, the class's devices and interfaces, and the
// links between a device of a class and its parent. The lighter class
// devices live in class_device.cpp.
#include "base.h"
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/err.h>

namespace {

// Registers device classes and keeps each class's devices and interfaces informed of each other.
// class_register prepares the lists, the semaphore and the directory; after that, device_class_add
// and class_interface_register each join a list under the class semaphore and call back for what
// the other list already holds. The symlink and attribute functions give a device its class links
// and files and take them away again. For the host, classes_init must come first, since
// registration looks up the set it prepares.
struct dev_class *to_class(struct kobject *k) { return container_of(to_kset(k), struct dev_class, subsys); }

ssize_t class_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *a = container_of(attr, struct class_attribute, attr);
	return a->show ? a->show(to_class(kobj), buf) : -EIO;
}

ssize_t class_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *a = container_of(attr, struct class_attribute, attr);
	return a->store ? a->store(to_class(kobj), buf, count) : -EIO;
}

const struct sysfs_ops class_sysfs_ops = {.show = class_attr_show, .store = class_attr_store};

// Runs when the last reference goes. For classes from class_create the hook frees the record, so
// nothing may touch cls after the call; a class with no hook is left to its owner.
void class_release(struct kobject *kobj)
{
	struct dev_class *cls = to_class(kobj);
	if (cls->class_release)
		cls->class_release(cls);
}

struct kobj_type class_ktype = {.release = class_release, .sysfs_ops = &class_sysfs_ops, .default_attrs = nullptr};

// Creates all files or none: if entry 2 fails, entries 1 and 0 are removed. A null name ends the
// table.
int add_class_attrs(struct dev_class *cls)
{
	if (!cls->class_attrs)
		return 0;
	for (int i = 0; cls->class_attrs[i].attr.name; i++) {
		int error = class_create_file(cls, &cls->class_attrs[i]);
		if (error) {
			while (--i >= 0)
				class_remove_file(cls, &cls->class_attrs[i]);
			return error;
		}
	}
	return 0;
}

void remove_class_attrs(struct dev_class *cls)
{
	if (cls->class_attrs)
		for (int i = 0; cls->class_attrs[i].attr.name; i++)
			class_remove_file(cls, &cls->class_attrs[i]);
}

void class_create_release(struct dev_class *cls) { kfree(cls); }

} // namespace

decl_subsys(class, &class_ktype, nullptr);

KAPI struct kobject *class_dir_kobj(struct dev_class *cls) { return &cls->subsys.kobj; }

KAPI char *make_class_name(const char *name, struct kobject *kobj)
{
	// The extra 2 covers the colon and the terminating zero: "net" and "eth0" need 3 + 4 + 2 = 9
	// bytes for "net:eth0". The caller frees the result with kfree and must expect null.
	int size = strlen(name) + strlen(kobject_name(kobj)) + 2;
	auto *class_name = (char *)kmalloc(size, GFP_KERNEL);
	if (!class_name)
		return nullptr;
	strcpy(class_name, name);
	strcat(class_name, ":");
	strcat(class_name, kobject_name(kobj));
	return class_name;
}

KAPI struct dev_class *class_get(struct dev_class *cls)
{
	return cls ? container_of(kset_get(&cls->subsys), struct dev_class, subsys) : nullptr;
}

KAPI void class_put(struct dev_class *cls)
{
	if (cls)
		kset_put(&cls->subsys);
}

// Takes no reference of its own, unlike bus_create_file, so the caller must keep the class alive
// during the call.
KAPI int class_create_file(struct dev_class *cls, const struct class_attribute *attr)
{
	return cls ? sysfs_create_file(&cls->subsys.kobj, &attr->attr) : -EINVAL;
}

KAPI void class_remove_file(struct dev_class *cls, const struct class_attribute *attr)
{
	if (cls)
		sysfs_remove_file(&cls->subsys.kobj, &attr->attr);
}

KAPI int class_register(struct dev_class *cls)
{
	// Lists and semaphore are ready before the class becomes visible, as devices and interfaces
	// may use them from then on.
	INIT_LIST_HEAD(&cls->children);
	INIT_LIST_HEAD(&cls->devices);
	INIT_LIST_HEAD(&cls->interfaces);
	kset_init(&cls->class_dirs);
	init_MUTEX(&cls->sem);
	int error = kobject_set_name(&cls->subsys.kobj, "%s", cls->name);
	if (error)
		return error;
	// The set comes from the environment the caller runs in, so that environment decides where the
	// class appears.
	cls->subsys.kobj.kset = get_exec_env()->class_subsys;
	error = subsystem_register(&cls->subsys);
	if (error)
		return error;
	error = add_class_attrs(class_get(cls));
	class_put(cls);
	return error;
}

KAPI void class_unregister(struct dev_class *cls)
{
	remove_class_attrs(cls);
	subsystem_unregister(&cls->subsys);
}

KAPI struct dev_class *class_create(struct module *owner, const char *name)
{
	auto *cls = (struct dev_class *)kzalloc(sizeof(struct dev_class), GFP_KERNEL);
	if (!cls)
		return (struct dev_class *)ERR_PTR(-ENOMEM);
	// Only the pointer is kept, so the string must outlive the class.
	cls->name = name;
	cls->owner = owner;
	// Set before registering, because the failure path below may drop the last reference and then
	// depends on this hook to free the record.
	cls->class_release = class_create_release;
	int retval = class_register(cls);
	if (retval) {
		// Once the set was initialised its last reference frees the
		// record through class_release; before that it is freed here.
		if (cls->subsys.kobj.kset)
			kset_put(&cls->subsys);
		else
			kfree(cls);
		return (struct dev_class *)ERR_PTR(retval);
	}
	return cls;
}

// Ignores null and error pointers, so a result of class_create can be passed in untested. The
// record is freed when its last reference goes.
KAPI void class_destroy(struct dev_class *cls)
{
	if (!cls || IS_ERR(cls))
		return;
	class_unregister(cls);
}

KAPI int class_interface_register(struct class_interface *iface)
{
	if (!iface || !iface->cls)
		return -ENODEV;
	// This reference is held until class_interface_unregister, so a class outlives its interfaces.
	struct dev_class *parent = class_get(iface->cls);
	if (!parent)
		return -EINVAL;
	// Held over both the list change and the callbacks. A device added at the same moment is
	// therefore announced exactly once, here or by device_class_add. Callbacks must not take this
	// semaphore themselves.
	down(&parent->sem);
	list_add_tail(&iface->node, &parent->interfaces);
	if (iface->add)
		for (struct class_device *cd : list_range<struct class_device, &class_device::node>(&parent->children))
			iface->add(cd, iface);
	if (iface->add_dev)
		for (struct device *dev : list_range<struct device, &device::node>(&parent->devices))
			iface->add_dev(dev, iface);
	up(&parent->sem);
	return 0;
}

KAPI void class_interface_unregister(struct class_interface *iface)
{
	struct dev_class *parent = iface->cls;
	if (!parent)
		return;
	down(&parent->sem);
	// Unlinked under the same semaphore as the remove callbacks, so no device can be announced to
	// the interface once it has begun to leave.
	list_del_init(&iface->node);
	if (iface->remove)
		for (struct class_device *cd : list_range<struct class_device, &class_device::node>(&parent->children))
			iface->remove(cd, iface);
	if (iface->remove_dev)
		for (struct device *dev : list_range<struct device, &device::node>(&parent->devices))
			iface->remove_dev(dev, iface);
	up(&parent->sem);
	class_put(parent);
}

// ---- The class side of device registration ----

KAPI int device_add_class_symlinks(struct device *dev)
{
	if (!dev->cls)
		return 0;
	int error = sysfs_create_link(&dev->kobj, &dev->cls->subsys.kobj, "subsystem");
	if (error)
		return error;
	// A device placed directly in the class directory already appears there under its own name, so
	// a link would clash with it.
	bool in_class_dir = dev->kobj.parent == &dev->cls->subsys.kobj;
	if (!in_class_dir) {
		error = sysfs_create_link(&dev->cls->subsys.kobj, &dev->kobj, dev->bus_id);
		if (error)
			goto out_subsys;
	}
	if (dev->parent) {
		struct device *parent = dev->parent;
		// The "device" link names the real device behind a chain of
		// class devices.
		while (parent->cls && !parent->bus && parent->parent)
			parent = parent->parent;
		// The walk passes parents that have a class but no bus. With a class device above a class
		// device above a bus device, it stops at the bus device.
		error = sysfs_create_link(&dev->kobj, &parent->kobj, "device");
		if (error)
			goto out_busid;
		if (char *class_name = make_class_name(dev->cls->name, &dev->kobj)) {
			// This link goes into the immediate parent, not the device found by the walk, under a
			// name such as "net:eth0".
			error = sysfs_create_link(&dev->parent->kobj, &dev->kobj, class_name);
			kfree(class_name);
			if (error)
				goto out_device;
		}
	}
	return 0;
out_device:
	sysfs_remove_link(&dev->kobj, "device");
out_busid:
	if (!in_class_dir)
		sysfs_remove_link(&dev->cls->subsys.kobj, dev->bus_id);
out_subsys:
	sysfs_remove_link(&dev->kobj, "subsystem");
	return error;
}

// Works out again which links exist from the class, parent and bus_id, so these must not have
// changed since the links were made.
KAPI void device_remove_class_symlinks(struct device *dev)
{
	if (!dev->cls)
		return;
	if (dev->parent) {
		if (char *class_name = make_class_name(dev->cls->name, &dev->kobj)) {
			sysfs_remove_link(&dev->parent->kobj, class_name);
			kfree(class_name);
		}
		sysfs_remove_link(&dev->kobj, "device");
	}
	if (dev->kobj.parent != &dev->cls->subsys.kobj)
		sysfs_remove_link(&dev->cls->subsys.kobj, dev->bus_id);
	sysfs_remove_link(&dev->kobj, "subsystem");
}

KAPI void device_class_add(struct device *dev)
{
	struct dev_class *cls = dev->cls;
	if (!cls)
		return;
	down(&cls->sem);
	// Listed before the callbacks and under the semaphore, so an interface that registers next
	// finds the device already there.
	list_add_tail(&dev->node, &cls->devices);
	for (struct class_interface *i : list_range<struct class_interface, &class_interface::node>(&cls->interfaces))
		if (i->add_dev)
			i->add_dev(dev, i);
	up(&cls->sem);
}

KAPI void device_class_del(struct device *dev)
{
	struct dev_class *cls = dev->cls;
	if (!cls)
		return;
	down(&cls->sem);
	// Interfaces are told while the device is still on the list, the reverse of device_class_add.
	for (struct class_interface *i : list_range<struct class_interface, &class_interface::node>(&cls->interfaces))
		if (i->remove_dev)
			i->remove_dev(dev, i);
	list_del_init(&dev->node);
	up(&cls->sem);
}

// Adds the files that the class defines for its devices, undoing a partial set on error. A device
// with no class, or a class with no table, succeeds with 0.
KAPI int device_add_class_attrs(struct device *dev)
{
	struct dev_class *cls = dev->cls;
	if (!cls || !cls->dev_attrs)
		return 0;
	for (int i = 0; cls->dev_attrs[i].attr.name; i++) {
		int error = device_create_file(dev, &cls->dev_attrs[i]);
		if (error) {
			while (--i >= 0)
				device_remove_file(dev, &cls->dev_attrs[i]);
			return error;
		}
	}
	return 0;
}

KAPI void device_remove_class_attrs(struct device *dev)
{
	struct dev_class *cls = dev->cls;
	if (cls && cls->dev_attrs)
		for (int i = 0; cls->dev_attrs[i].attr.name; i++)
			device_remove_file(dev, &cls->dev_attrs[i]);
}

KAPI void __init prepare_sysfs_classes(void)
{
	get_ve0()->class_subsys = &class_subsys;
	get_ve0()->class_obj_subsys = &class_obj_subsys;
}

// The host's pointers are set first because class_register reads class_subsys from the
// environment.
KAPI int __init classes_init(void)
{
	prepare_sysfs_classes();
	int error = subsystem_register(&class_subsys);
	if (error)
		return error;
	// The class-object set stays unregistered: being its own parent gives
	// it no directory, and class devices still find their event
	// operations through it.
	kset_init(&class_obj_subsys);
	if (!class_obj_subsys.kobj.parent)
		class_obj_subsys.kobj.parent = &class_obj_subsys.kobj;
	return 0;
}
