// Buses: /sys/bus/<bus> with its devices and drivers, the bus's part of
// adding and removing a device, driver registration, iteration, and the
// bind/unbind/probe controls. /sys/bus is shared by every environment, so
// only the host may use the controls that change bindings.
#include <kavix/module.h>
#include "base.h"
#include <kavix/ve.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/bug.h>

namespace {

// Ties devices and drivers to a bus through two klists and mirrors them in sysfs. buses_init and
// then bus_register must run first, as they build the set, directories and lists the rest relies
// on. A device is published by bus_add_device, then offered to drivers and listed by
// bus_attach_device; driver_register works from the other side, attaching a driver to waiting
// devices before listing it. The drivers_autoprobe flag decides whether either path binds at all.
// The sysfs controls look a device up by name on the same list and hold its parent's semaphore
// while they bind or unbind.
struct bus_type *to_bus(struct kobject *k) { return container_of(to_kset(k), struct bus_type, subsys); }
struct device_driver *to_drv(struct kobject *k) { return container_of(k, struct device_driver, kobj); }

// The generic attribute is embedded in a driver_attribute, so container_of recovers the typed
// handlers. A file without a show handler, such as bind, answers -EIO.
ssize_t drv_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *a = container_of(attr, struct driver_attribute, attr);
	return a->show ? a->show(to_drv(kobj), buf) : -EIO;
}

ssize_t drv_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *a = container_of(attr, struct driver_attribute, attr);
	return a->store ? a->store(to_drv(kobj), buf, count) : -EIO;
}

const struct sysfs_ops driver_sysfs_ops = {.show = drv_attr_show, .store = drv_attr_store};

// Drivers are static or freed by their owners.
void driver_release(struct kobject *) {}

struct kobj_type driver_ktype = {.release = driver_release, .sysfs_ops = &driver_sysfs_ops, .default_attrs = nullptr};

// Unlike the driver version, a missing handler yields 0, so the read looks empty instead of
// failing.
ssize_t bus_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *a = container_of(attr, struct bus_attribute, attr);
	return a->show ? a->show(to_bus(kobj), buf) : 0;
}

ssize_t bus_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *a = container_of(attr, struct bus_attribute, attr);
	return a->store ? a->store(to_bus(kobj), buf, count) : 0;
}

const struct sysfs_ops bus_sysfs_ops = {.show = bus_attr_show, .store = bus_attr_store};

// With no release hook, dropping the last reference frees nothing; the bus_type storage stays with
// whoever registered it. The address of this type also identifies buses in bus_uevent_filter.
struct kobj_type bus_ktype = {.release = nullptr, .sysfs_ops = &bus_sysfs_ops, .default_attrs = nullptr};

// A zero result suppresses the event, so of the objects that reach this filter only the buses
// themselves are announced.
int bus_uevent_filter(struct kset *, struct kobject *kobj) { return get_ktype(kobj) == &bus_ktype; }

const struct kset_uevent_ops bus_uevent_ops = {.filter = bus_uevent_filter, .name = nullptr, .uevent = nullptr};

// The binding controls act on the host's devices whoever writes them.
bool may_change_bindings() { return ve_is_super(get_exec_env()); }

// Each device on the bus list carries one reference, taken when its node is added and dropped once
// the node is deleted and no iterator still stands on it.
void klist_devices_get(struct klist_node *n) { get_device(container_of(n, struct device, knode_bus)); }
void klist_devices_put(struct klist_node *n) { put_device(container_of(n, struct device, knode_bus)); }

// The result is held only by the iterator, until the next step or klist_iter_exit. Code that keeps
// it longer must take its own reference.
struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	return n ? container_of(n, struct device, knode_bus) : nullptr;
}

struct device_driver *next_driver(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	return n ? container_of(n, struct device_driver, knode_bus) : nullptr;
}

int match_name(struct device *dev, void *data) { return !strcmp(dev->bus_id, (const char *)data); }

// A device name written by user space: the whole text, as it came.
struct device *find_written_device(struct bus_type *bus, const char *buf)
{
	// The device comes back with a reference that the caller must drop by put_device. The
	// comparison is exact, so "eth0\n" does not match a device named "eth0".
	return bus_find_device(bus, nullptr, (void *)buf, match_name);
}

ssize_t store_uevent_of(struct kobject *kobj, const char *buf, size_t count)
{
	enum kobject_action action;
	// Text that names no known action sends no event, yet the full count is still returned.
	if (kobject_action_type(buf, count, &action) == 0)
		kobject_uevent(kobj, action);
	return count;
}

ssize_t bus_uevent_store(struct bus_type *bus, const char *buf, size_t count)
{
	return store_uevent_of(&bus->subsys.kobj, buf, count);
}

ssize_t driver_uevent_store(struct device_driver *drv, const char *buf, size_t count)
{
	return store_uevent_of(&drv->kobj, buf, count);
}

int bus_rescan_devices_helper(struct device *dev, void *)
{
	int ret = 0;
	if (!dev->driver) {
		// The parent is locked before anything is done to the child, the same order driver_bind
		// uses. Callers must not already hold the parent's semaphore, because it is not recursive.
		if (dev->parent)
			down(&dev->parent->sem);
		ret = device_attach(dev);
		if (dev->parent)
			up(&dev->parent->sem);
	}
	// As a bus_for_each_dev callback, a nonzero result would end the walk. So 1 (bound) and 0 (no
	// driver found) both become 0, and only a negative error such as -ENOMEM is passed on.
	return ret < 0 ? ret : 0;
}

ssize_t store_drivers_probe(struct bus_type *bus, const char *buf, size_t count)
{
	if (!may_change_bindings())
		return -EPERM;
	struct device *dev = find_written_device(bus, buf);
	if (!dev)
		return -ENODEV;
	// A device that is already bound, or finds no driver, counts as success because the helper
	// returns 0 for both. Real errors are folded into -EINVAL.
	ssize_t ret = bus_rescan_devices_helper(dev, nullptr) ? -EINVAL : (ssize_t)count;
	put_device(dev);
	return ret;
}

ssize_t show_drivers_autoprobe(struct bus_type *bus, char *buf) { return sprintf(buf, "%d\n", bus->drivers_autoprobe); }

ssize_t store_drivers_autoprobe(struct bus_type *bus, const char *buf, size_t count)
{
	if (!may_change_bindings())
		return -EPERM;
	// Only the first character counts: "0" turns probing off, "1" or "yes" turns it on. The flag
	// is read when a device or driver is registered, so existing bindings stay as they are.
	bus->drivers_autoprobe = buf[0] != '0';
	return count;
}

ssize_t driver_unbind(struct device_driver *drv, const char *buf, size_t count)
{
	if (!may_change_bindings())
		return -EPERM;
	struct device *dev = find_written_device(drv->bus, buf);
	ssize_t err = -ENODEV;
	// A device that exists but is bound to another driver, or to none, gives the same -ENODEV as
	// an unknown name.
	if (dev && dev->driver == drv) {
		if (dev->parent)
			down(&dev->parent->sem);
		device_release_driver(dev);
		if (dev->parent)
			up(&dev->parent->sem);
		err = count;
	}
	put_device(dev);
	return err;
}

ssize_t driver_bind(struct device_driver *drv, const char *buf, size_t count)
{
	if (!may_change_bindings())
		return -EPERM;
	struct device *dev = find_written_device(drv->bus, buf);
	ssize_t err = -ENODEV;
	if (dev && dev->driver == nullptr) {
		if (dev->parent)
			down(&dev->parent->sem);
		// driver_probe_device is called with both semaphores held, taken parent first and released
		// in the reverse order.
		down(&dev->sem);
		err = driver_probe_device(drv, dev);
		up(&dev->sem);
		if (dev->parent)
			up(&dev->parent->sem);
		// A store must return the bytes it consumed. For a write of 4 bytes, a probe result of 1
		// becomes 4, a result of 0 (the driver did not take the device) becomes -ENODEV, and a
		// negative error is returned as it is.
		if (err > 0)
			err = count;
		else if (err == 0)
			err = -ENODEV;
	}
	put_device(dev);
	return err;
}

struct bus_attribute bus_attr_uevent = __ATTR(uevent, 0200, nullptr, bus_uevent_store);
struct bus_attribute bus_attr_drivers_probe = __ATTR(drivers_probe, 0200, nullptr, store_drivers_probe);
struct bus_attribute bus_attr_drivers_autoprobe =
	__ATTR(drivers_autoprobe, 0644, show_drivers_autoprobe, store_drivers_autoprobe);
struct driver_attribute driver_attr_uevent = __ATTR(uevent, 0200, nullptr, driver_uevent_store);
struct driver_attribute driver_attr_unbind = __ATTR(unbind, 0200, nullptr, driver_unbind);
struct driver_attribute driver_attr_bind = __ATTR(bind, 0200, nullptr, driver_bind);

// The table ends at the entry whose name is null. Files are created all or none: if entry 2 fails,
// the countdown removes entries 1 and 0 and leaves the failed one alone.
int device_add_attrs(struct bus_type *bus, struct device *dev)
{
	if (!bus->dev_attrs)
		return 0;
	for (int i = 0; bus->dev_attrs[i].attr.name; i++) {
		int error = device_create_file(dev, &bus->dev_attrs[i]);
		if (error) {
			while (--i >= 0)
				device_remove_file(dev, &bus->dev_attrs[i]);
			return error;
		}
	}
	return 0;
}

void device_remove_attrs(struct bus_type *bus, struct device *dev)
{
	if (bus->dev_attrs)
		for (int i = 0; bus->dev_attrs[i].attr.name; i++)
			device_remove_file(dev, &bus->dev_attrs[i]);
}

// Rolls back like device_add_attrs, so bus_register needs no cleanup of its own for a partly
// created table.
int add_bus_attrs(struct bus_type *bus)
{
	if (!bus->bus_attrs)
		return 0;
	for (int i = 0; bus->bus_attrs[i].attr.name; i++) {
		int error = bus_create_file(bus, &bus->bus_attrs[i]);
		if (error) {
			while (--i >= 0)
				bus_remove_file(bus, &bus->bus_attrs[i]);
			return error;
		}
	}
	return 0;
}

void remove_bus_attrs(struct bus_type *bus)
{
	if (bus->bus_attrs)
		for (int i = 0; bus->bus_attrs[i].attr.name; i++)
			bus_remove_file(bus, &bus->bus_attrs[i]);
}

int driver_add_attrs(struct bus_type *bus, struct device_driver *drv)
{
	if (!bus->drv_attrs)
		return 0;
	for (int i = 0; bus->drv_attrs[i].attr.name; i++) {
		int error = driver_create_file(drv, &bus->drv_attrs[i]);
		if (error) {
			while (--i >= 0)
				driver_remove_file(drv, &bus->drv_attrs[i]);
			return error;
		}
	}
	return 0;
}

void driver_remove_attrs(struct bus_type *bus, struct device_driver *drv)
{
	if (bus->drv_attrs)
		for (int i = 0; bus->drv_attrs[i].attr.name; i++)
			driver_remove_file(drv, &bus->drv_attrs[i]);
}

} // namespace

// Defines bus_subsys, the set that bus_register puts each bus into and buses_init registers.
decl_subsys(bus, &bus_ktype, &bus_uevent_ops);

// Null passes straight through, so callers such as bus_add_device can test for a missing bus and
// take the reference in one step.
KAPI struct bus_type *bus_get(struct bus_type *bus)
{
	return bus ? container_of(kset_get(&bus->subsys), struct bus_type, subsys) : nullptr;
}

KAPI void bus_put(struct bus_type *bus)
{
	if (bus)
		kset_put(&bus->subsys);
}

// The bus is pinned for the length of the sysfs call only; the file itself keeps no reference
// taken here.
KAPI int bus_create_file(struct bus_type *bus, struct bus_attribute *attr)
{
	if (!bus_get(bus))
		return -EINVAL;
	int error = sysfs_create_file(&bus->subsys.kobj, &attr->attr);
	bus_put(bus);
	return error;
}

KAPI void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr)
{
	if (bus_get(bus)) {
		sysfs_remove_file(&bus->subsys.kobj, &attr->attr);
		bus_put(bus);
	}
}

// Builds from the outside in: the bus directory, then the files and sets inside it. Each failure
// label undoes exactly the steps finished before the jump, newest first, so a new step needs its
// label at the matching place in the chain.
KAPI int bus_register(struct bus_type *bus)
{
	BLOCKING_INIT_NOTIFIER_HEAD(&bus->bus_notifier);
	int retval = kobject_set_name(&bus->subsys.kobj, "%s", bus->name);
	if (retval)
		return retval;
	// The name and the set must be in place before subsystem_register, which creates the directory
	// from them.
	bus->subsys.kobj.kset = &bus_subsys;
	retval = subsystem_register(&bus->subsys);
	if (retval)
		return retval;
	retval = bus_create_file(bus, &bus_attr_uevent);
	if (retval)
		goto bus_uevent_fail;
	kobject_set_name(&bus->devices.kobj, "devices");
	bus->devices.kobj.parent = &bus->subsys.kobj;
	retval = kset_register(&bus->devices);
	if (retval)
		goto bus_devices_fail;
	kobject_set_name(&bus->drivers.kobj, "drivers");
	bus->drivers.kobj.parent = &bus->subsys.kobj;
	// bus_add_driver gives a driver's kobject only its set, so this is where drivers get their
	// type. Without it their files would not reach driver_sysfs_ops.
	bus->drivers.ktype = &driver_ktype;
	retval = kset_register(&bus->drivers);
	if (retval)
		goto bus_drivers_fail;
	// Both lists must be ready before the probe file below appears, since a write to it walks
	// klist_devices at once. The driver list takes no references for its nodes, unlike the device
	// list.
	klist_init(&bus->klist_devices, klist_devices_get, klist_devices_put);
	klist_init(&bus->klist_drivers, nullptr, nullptr);
	bus->drivers_autoprobe = 1;
	retval = bus_create_file(bus, &bus_attr_drivers_probe);
	if (retval)
		goto bus_probe_files_fail;
	retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
	if (retval)
		goto bus_autoprobe_fail;
	retval = add_bus_attrs(bus);
	if (retval)
		goto bus_attrs_fail;
	return 0;

bus_attrs_fail:
	bus_remove_file(bus, &bus_attr_drivers_autoprobe);
bus_autoprobe_fail:
	bus_remove_file(bus, &bus_attr_drivers_probe);
bus_probe_files_fail:
	kset_unregister(&bus->drivers);
bus_drivers_fail:
	kset_unregister(&bus->devices);
bus_devices_fail:
	bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
	subsystem_unregister(&bus->subsys);
	return retval;
}

// Runs bus_register backwards, so everything inside the bus directory is gone before the directory
// itself.
KAPI void bus_unregister(struct bus_type *bus)
{
	remove_bus_attrs(bus);
	bus_remove_file(bus, &bus_attr_drivers_autoprobe);
	bus_remove_file(bus, &bus_attr_drivers_probe);
	kset_unregister(&bus->drivers);
	kset_unregister(&bus->devices);
	bus_remove_file(bus, &bus_attr_uevent);
	subsystem_unregister(&bus->subsys);
}

// The chain head is initialised by bus_register, so notifiers can be added only after it. The
// chain is a blocking one: its callbacks may sleep.
KAPI int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&bus->bus_notifier, nb);
}

KAPI int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&bus->bus_notifier, nb);
}

// On success the bus reference taken here is kept until bus_remove_device drops it; on failure it
// is dropped at once. A device without a bus is accepted and returns 0.
KAPI int bus_add_device(struct device *dev)
{
	struct bus_type *bus = bus_get(dev->bus);
	if (!bus)
		return 0;
	int error = device_add_attrs(bus, dev);
	if (error)
		goto out_put;
	// Devices live elsewhere in sysfs; the bus's devices directory holds only links to them, named
	// by bus_id.
	error = sysfs_create_link(&bus->devices.kobj, &dev->kobj, dev->bus_id);
	if (error)
		goto out_id;
	error = sysfs_create_link(&dev->kobj, &dev->bus->subsys.kobj, "subsystem");
	if (error)
		goto out_subsys;
	error = sysfs_create_link(&dev->kobj, &dev->bus->subsys.kobj, "bus");
	if (error)
		goto out_deprecated;
	return 0;
out_deprecated:
	sysfs_remove_link(&dev->kobj, "subsystem");
out_subsys:
	sysfs_remove_link(&bus->devices.kobj, dev->bus_id);
out_id:
	device_remove_attrs(bus, dev);
out_put:
	bus_put(dev->bus);
	return error;
}

// Second step after bus_add_device. A result of 0 from device_attach means no driver fits yet, and
// the device is still listed so that a driver registered later can find it. Only a negative result
// keeps it off the list.
KAPI void bus_attach_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	if (!bus)
		return;
	int ret = 0;
	// Ends up as 1 exactly when knode_bus was put on the list. bus_remove_device relies on this,
	// since deleting a node that was never added would corrupt the list.
	dev->is_registered = 1;
	if (bus->drivers_autoprobe)
		ret = device_attach(dev);
	if (ret >= 0) {
		klist_add_tail(&dev->knode_bus, &bus->klist_devices);
	} else {
		WARN_ON(1);
		dev->is_registered = 0;
	}
}

KAPI void bus_remove_device(struct device *dev)
{
	if (!dev->bus)
		return;
	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_remove_link(&dev->kobj, "bus");
	sysfs_remove_link(&dev->bus->devices.kobj, dev->bus_id);
	device_remove_attrs(dev->bus, dev);
	if (dev->is_registered) {
		dev->is_registered = 0;
		// Off the list before the driver is released, so later walks of the bus no longer come
		// across a device that is going away.
		klist_del(&dev->knode_bus);
	}
	device_release_driver(dev);
	// Balances the reference that bus_add_device kept.
	bus_put(dev->bus);
}

// Stops at the first nonzero value from fn and returns it; an empty list gives 0. With a start
// device, which must be on this bus, the walk begins after it, not with it.
KAPI int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data, int (*fn)(struct device *, void *))
{
	if (!bus)
		return -EINVAL;
	struct klist_iter i;
	klist_iter_init_node(&bus->klist_devices, &i, start ? &start->knode_bus : nullptr);
	int error = 0;
	while (struct device *dev = next_device(&i)) {
		error = fn(dev, data);
		if (error)
			break;
	}
	klist_iter_exit(&i);
	return error;
}

KAPI struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
				    int (*match)(struct device *, void *))
{
	if (!bus)
		return nullptr;
	struct klist_iter i;
	klist_iter_init_node(&bus->klist_devices, &i, start ? &start->knode_bus : nullptr);
	struct device *dev;
	// Taking the reference is part of the condition, while the iterator still holds the device.
	// The caller therefore owns any non-null result and must call put_device; when the list runs
	// out, dev is null.
	while ((dev = next_device(&i)))
		if (match(dev, data) && get_device(dev))
			break;
	klist_iter_exit(&i);
	return dev;
}

// Follows the rules of bus_for_each_dev, except that listed drivers are not referenced: a callback
// that keeps drv must call get_driver.
KAPI int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
			  int (*fn)(struct device_driver *, void *))
{
	if (!bus)
		return -EINVAL;
	struct klist_iter i;
	klist_iter_init_node(&bus->klist_drivers, &i, start ? &start->knode_bus : nullptr);
	int error = 0;
	while (struct device_driver *drv = next_driver(&i)) {
		error = fn(drv, data);
		if (error)
			break;
	}
	klist_iter_exit(&i);
	return error;
}

// Devices that already have a driver are passed over, and the first attach error ends the scan.
KAPI int bus_rescan_devices(struct bus_type *bus) { return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_devices_helper); }

// Unbinds first because the helper skips any device that has a driver. The parent's semaphore is
// let go in between, as the helper takes it again.
KAPI int device_reprobe(struct device *dev)
{
	if (dev->driver) {
		if (dev->parent)
			down(&dev->parent->sem);
		device_release_driver(dev);
		if (dev->parent)
			up(&dev->parent->sem);
	}
	return bus_rescan_devices_helper(dev, nullptr);
}

KAPI struct device_driver *get_driver(struct device_driver *drv)
{
	return drv ? to_drv(kobject_get(&drv->kobj)) : nullptr;
}

// Makes no null check of its own, unlike get_driver.
KAPI void put_driver(struct device_driver *drv) { kobject_put(&drv->kobj); }

KAPI int driver_create_file(struct device_driver *drv, struct driver_attribute *attr)
{
	if (!get_driver(drv))
		return -EINVAL;
	int error = sysfs_create_file(&drv->kobj, &attr->attr);
	put_driver(drv);
	return error;
}

KAPI void driver_remove_file(struct device_driver *drv, struct driver_attribute *attr)
{
	if (get_driver(drv)) {
		sysfs_remove_file(&drv->kobj, &attr->attr);
		put_driver(drv);
	}
}

// kset_find_obj takes a reference on the match, which the caller gives back with put_driver.
KAPI struct device_driver *driver_find(const char *name, struct bus_type *bus)
{
	struct kobject *k = kset_find_obj(&bus->drivers, name);
	return k ? to_drv(k) : nullptr;
}

namespace {

int bus_add_driver(struct device_driver *drv)
{
	struct bus_type *bus = bus_get(drv->bus);
	if (!bus)
		return -EINVAL;
	int error = kobject_set_name(&drv->kobj, "%s", drv->name);
	if (error)
		goto out_put_bus;
	// Membership of this set places the driver under the bus's drivers directory, so it comes
	// before kobject_register.
	drv->kobj.kset = &bus->drivers;
	error = kobject_register(&drv->kobj);
	if (error)
		goto out_put_bus;
	// Offers the new driver to devices already on the bus. An error here withdraws the kobject
	// again, before the driver has joined klist_drivers.
	if (drv->bus->drivers_autoprobe) {
		error = driver_attach(drv);
		if (error)
			goto out_unregister;
	}
	klist_add_tail(&drv->knode_bus, &bus->klist_drivers);
	module_add_driver(drv->owner, drv);
	error = driver_create_file(drv, &driver_attr_uevent);
	if (error)
		printk(KERN_ERR "%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
	error = driver_add_attrs(bus, drv);
	if (error)
		printk(KERN_ERR "%s: driver_add_attrs(%s) failed\n", "bus_add_driver", drv->name);
	error = driver_create_file(drv, &driver_attr_unbind);
	// The two controls exist as a pair: if bind cannot be created, unbind is removed too.
	if (!error) {
		error = driver_create_file(drv, &driver_attr_bind);
		if (error)
			driver_remove_file(drv, &driver_attr_unbind);
	}
	if (error)
		printk(KERN_ERR "%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
	return error;
out_unregister:
	kobject_unregister(&drv->kobj);
out_put_bus:
	bus_put(bus);
	return error;
}

void bus_remove_driver(struct device_driver *drv)
{
	if (!drv->bus)
		return;
	// The bind controls go first, so user space cannot hand the driver another device through them
	// while it is being detached.
	driver_remove_file(drv, &driver_attr_bind);
	driver_remove_file(drv, &driver_attr_unbind);
	driver_remove_attrs(drv->bus, drv);
	driver_remove_file(drv, &driver_attr_uevent);
	// klist_remove waits until no iterator stands on the node, which klist_del does not. Driver
	// nodes take no reference, so a walk could otherwise still be using this driver.
	klist_remove(&drv->knode_bus);
	module_remove_driver(drv);
	driver_detach(drv);
	kobject_unregister(&drv->kobj);
	bus_put(drv->bus);
}

// Bound devices sit on a second list through knode_driver, apart from knode_bus, and hold a
// separate reference for it.
void klist_driver_devices_get(struct klist_node *n) { get_device(container_of(n, struct device, knode_driver)); }
void klist_driver_devices_put(struct klist_node *n) { put_device(container_of(n, struct device, knode_driver)); }

} // namespace

KAPI int driver_register(struct device_driver *drv)
{
	// drv->bus must be set, as it is read right here. A method supplied by both bus and driver
	// only draws a warning, and registration goes on.
	if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
	    (drv->bus->shutdown && drv->shutdown))
		printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n", drv->name);
	// Must precede bus_add_driver, which may bind devices to this driver straight away.
	klist_init(&drv->klist_devices, klist_driver_devices_get, klist_driver_devices_put);
	return bus_add_driver(drv);
}

KAPI void driver_unregister(struct device_driver *drv) { bus_remove_driver(drv); }

// Visits only devices bound to this driver, so start must be one of them; the walk begins after it
// and ends at the first nonzero result.
KAPI int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
				int (*fn)(struct device *, void *))
{
	if (!drv)
		return -EINVAL;
	struct klist_iter i;
	klist_iter_init_node(&drv->klist_devices, &i, start ? &start->knode_driver : nullptr);
	int error = 0;
	while (struct klist_node *n = klist_next(&i)) {
		error = fn(container_of(n, struct device, knode_driver), data);
		if (error)
			break;
	}
	klist_iter_exit(&i);
	return error;
}

KAPI struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
				       int (*match)(struct device *, void *))
{
	if (!drv)
		return nullptr;
	struct klist_iter i;
	klist_iter_init_node(&drv->klist_devices, &i, start ? &start->knode_driver : nullptr);
	struct device *found = nullptr;
	while (struct klist_node *n = klist_next(&i)) {
		struct device *dev = container_of(n, struct device, knode_driver);
		// As in bus_find_device, a result is returned only with a reference that the caller must
		// drop.
		if (match(dev, data) && get_device(dev)) {
			found = dev;
			break;
		}
	}
	klist_iter_exit(&i);
	return found;
}

// Has to run before the first bus_register, whose buses become members of this set.
KAPI int __init buses_init(void) { return subsystem_register(&bus_subsys); }
