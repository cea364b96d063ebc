// Binding drivers to devices: match, probe, bound, and the release that
// undoes it; synchronous, under the device's semaphore.
#include "base.h"
#include <kavix/wait.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/bug.h>

namespace {

atomic_t probe_count = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);

void driver_bound(struct device *dev)
{
	if (klist_node_attached(&dev->knode_driver)) {
		printk(KERN_WARNING "%s: device %s already bound\n", "driver_bound", kobject_name(&dev->kobj));
		return;
	}
	if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->bus_notifier, BUS_NOTIFY_BOUND_DRIVER, dev);
	klist_add_tail(&dev->knode_driver, &dev->driver->klist_devices);
}

int driver_sysfs_add(struct device *dev)
{
	int ret = sysfs_create_link(&dev->driver->kobj, &dev->kobj, kobject_name(&dev->kobj));
	if (ret == 0) {
		ret = sysfs_create_link(&dev->kobj, &dev->driver->kobj, "driver");
		if (ret)
			sysfs_remove_link(&dev->driver->kobj, kobject_name(&dev->kobj));
	}
	return ret;
}

void driver_sysfs_remove(struct device *dev)
{
	if (struct device_driver *drv = dev->driver) {
		sysfs_remove_link(&drv->kobj, kobject_name(&dev->kobj));
		sysfs_remove_link(&dev->kobj, "driver");
	}
}

int really_probe(struct device *dev, struct device_driver *drv)
{
	int ret = 0;
	atomic_inc(&probe_count);
	WARN_ON(!list_empty(&dev->devres_head));
	dev->driver = drv;
	if (driver_sysfs_add(dev)) {
		printk(KERN_ERR "%s: driver_sysfs_add(%s) failed\n", "really_probe", dev->bus_id);
		goto probe_failed;
	}
	if (dev->bus->probe) {
		ret = dev->bus->probe(dev);
		if (ret)
			goto probe_failed;
	} else if (drv->probe) {
		ret = drv->probe(dev);
		if (ret)
			goto probe_failed;
	}
	driver_bound(dev);
	ret = 1;
	goto done;

probe_failed:
	// Whatever the probe acquired through managed resources goes with it.
	devres_release_all(dev);
	driver_sysfs_remove(dev);
	dev->driver = nullptr;
	if (ret != -ENODEV && ret != -ENXIO)
		printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev->bus_id, ret);
	ret = 0;
done:
	atomic_dec(&probe_count);
	wake_up(&probe_waitqueue);
	return ret;
}

int __device_attach(struct device_driver *drv, void *data) { return driver_probe_device(drv, (struct device *)data); }

int __driver_attach(struct device *dev, void *data)
{
	auto *drv = (struct device_driver *)data;
	if (dev->parent)
		down(&dev->parent->sem);
	down(&dev->sem);
	if (!dev->driver)
		(void)driver_probe_device(drv, dev);
	up(&dev->sem);
	if (dev->parent)
		up(&dev->parent->sem);
	return 0;
}

void __device_release_driver(struct device *dev)
{
	struct device_driver *drv = dev->driver;
	if (!drv)
		return;
	get_driver(drv);
	driver_sysfs_remove(dev);
	klist_remove(&dev->knode_driver);
	if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->bus_notifier, BUS_NOTIFY_UNBIND_DRIVER, dev);
	if (dev->bus && dev->bus->remove)
		dev->bus->remove(dev);
	else if (drv->remove)
		drv->remove(dev);
	devres_release_all(dev);
	dev->driver = nullptr;
	put_driver(drv);
}

} // namespace

KAPI int driver_probe_done(void) { return atomic_read(&probe_count) ? -EBUSY : 0; }

KAPI int driver_probe_device(struct device_driver *drv, struct device *dev)
{
	if (!dev->is_registered)
		return -ENODEV;
	if (drv->bus->match && !drv->bus->match(dev, drv))
		return 0;
	return really_probe(dev, drv);
}

KAPI int device_bind_driver(struct device *dev)
{
	int ret = driver_sysfs_add(dev);
	if (!ret)
		driver_bound(dev);
	return ret;
}

KAPI int device_attach(struct device *dev)
{
	int ret;
	down(&dev->sem);
	if (dev->driver) {
		ret = device_bind_driver(dev);
		if (ret == 0) {
			ret = 1;
		} else {
			dev->driver = nullptr;
			ret = 0;
		}
	} else {
		ret = bus_for_each_drv(dev->bus, nullptr, dev, __device_attach);
	}
	up(&dev->sem);
	return ret;
}

KAPI int driver_attach(struct device_driver *drv) { return bus_for_each_dev(drv->bus, nullptr, drv, __driver_attach); }

KAPI void device_release_driver(struct device *dev)
{
	down(&dev->sem);
	__device_release_driver(dev);
	up(&dev->sem);
}

KAPI void driver_detach(struct device_driver *drv)
{
	for (;;) {
		struct device *dev;
		spin_lock(&drv->klist_devices.k_lock);
		if (list_empty(&drv->klist_devices.k_list)) {
			spin_unlock(&drv->klist_devices.k_lock);
			break;
		}
		dev = list_entry(drv->klist_devices.k_list.prev, struct device, knode_driver.n_node);
		get_device(dev);
		spin_unlock(&drv->klist_devices.k_lock);
		if (dev->parent)
			down(&dev->parent->sem);
		down(&dev->sem);
		if (dev->driver == drv)
			__device_release_driver(dev);
		up(&dev->sem);
		if (dev->parent)
			up(&dev->parent->sem);
		put_device(dev);
	}
}
