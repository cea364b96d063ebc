// The platform bus: devices the platform code knows about (not found by
// probing a bus), with their resource tables, and drivers matched by name.
#include "base.h"
#include <kavix/platform_device.h>
#include <kavix/ioport.h>
#include <kavix/bootmem.h>
#include <kavix/bitops.h>
#include <asm/page.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/err.h>

namespace {

struct platform_object {
	struct platform_device pdev;
	char name[1];
};

struct platform_device *to_platform_device(struct device *dev) { return container_of(dev, struct platform_device, dev); }
struct platform_driver *to_platform_driver(struct device_driver *drv)
{
	return container_of(drv, struct platform_driver, driver);
}

void platform_device_release(struct device *dev)
{
	auto *pa = container_of(dev, struct platform_object, pdev.dev);
	kfree(pa->pdev.dev.platform_data);
	kfree(pa->pdev.resource);
	kfree(pa);
}

ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct platform_device *pdev = to_platform_device(dev);
	int len = snprintf(buf, PAGE_SIZE, "platform:%s\n", pdev->name);
	return len >= (int)PAGE_SIZE ? (int)PAGE_SIZE - 1 : len;
}

struct device_attribute platform_dev_attrs[] = {
	__ATTR(modalias, 0444, modalias_show, nullptr),
	{{nullptr, nullptr, 0}, nullptr, nullptr},
};

int platform_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	return add_uevent_var(env, "MODALIAS=platform:%s", to_platform_device(dev)->name);
}

int platform_match(struct device *dev, struct device_driver *drv)
{
	return strncmp(to_platform_device(dev)->name, drv->name, BUS_ID_SIZE) == 0;
}

int platform_suspend(struct device *dev, pm_message_t mesg)
{
	if (dev->driver && dev->driver->suspend)
		return dev->driver->suspend(dev, mesg);
	return 0;
}

int platform_suspend_late(struct device *dev, pm_message_t mesg)
{
	if (!dev->driver)
		return 0;
	struct platform_driver *drv = to_platform_driver(dev->driver);
	return drv->suspend_late ? drv->suspend_late(to_platform_device(dev), mesg) : 0;
}

int platform_resume_early(struct device *dev)
{
	if (!dev->driver)
		return 0;
	struct platform_driver *drv = to_platform_driver(dev->driver);
	return drv->resume_early ? drv->resume_early(to_platform_device(dev)) : 0;
}

int platform_resume(struct device *dev)
{
	if (dev->driver && dev->driver->resume)
		return dev->driver->resume(dev);
	return 0;
}

int platform_drv_probe(struct device *dev)
{
	return to_platform_driver(dev->driver)->probe(to_platform_device(dev));
}

int platform_drv_probe_fail(struct device *) { return -ENXIO; }

int platform_drv_remove(struct device *dev)
{
	return to_platform_driver(dev->driver)->remove(to_platform_device(dev));
}

void platform_drv_shutdown(struct device *dev)
{
	to_platform_driver(dev->driver)->shutdown(to_platform_device(dev));
}

int platform_drv_suspend(struct device *dev, pm_message_t state)
{
	return to_platform_driver(dev->driver)->suspend(to_platform_device(dev), state);
}

int platform_drv_resume(struct device *dev) { return to_platform_driver(dev->driver)->resume(to_platform_device(dev)); }

bool claimable(const struct resource *r) { return r->flags & (IORESOURCE_MEM | IORESOURCE_IO); }

} // namespace

struct device platform_bus = {};
struct bus_type platform_bus_type = {};

KAPI struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num)
{
	for (unsigned i = 0; i < dev->num_resources; i++) {
		struct resource *r = &dev->resource[i];
		if ((r->flags & (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_IRQ | IORESOURCE_DMA)) == type)
			if (num-- == 0)
				return r;
	}
	return nullptr;
}

KAPI int platform_get_irq(struct platform_device *dev, unsigned int num)
{
	struct resource *r = platform_get_resource(dev, IORESOURCE_IRQ, num);
	return r ? (int)r->start : -ENXIO;
}

KAPI struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name)
{
	for (unsigned i = 0; i < dev->num_resources; i++) {
		struct resource *r = &dev->resource[i];
		if ((r->flags & (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_IRQ | IORESOURCE_DMA)) == type &&
		    r->name && !strcmp(r->name, name))
			return r;
	}
	return nullptr;
}

KAPI int platform_get_irq_byname(struct platform_device *dev, const char *name)
{
	struct resource *r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
	return r ? (int)r->start : -ENXIO;
}

KAPI struct platform_device *platform_device_alloc(const char *name, int id)
{
	auto *pa = (struct platform_object *)kzalloc(sizeof(struct platform_object) + strlen(name), GFP_KERNEL);
	if (!pa)
		return nullptr;
	strcpy(pa->name, name);
	pa->pdev.name = pa->name;
	pa->pdev.id = id;
	device_initialize(&pa->pdev.dev);
	pa->pdev.dev.release = platform_device_release;
	return &pa->pdev;
}

KAPI int platform_device_add_resources(struct platform_device *pdev, struct resource *res, unsigned int num)
{
	auto *r = (struct resource *)kmalloc(sizeof(struct resource) * num, GFP_KERNEL);
	if (!r)
		return -ENOMEM;
	memcpy(r, res, sizeof(struct resource) * num);
	pdev->resource = r;
	pdev->num_resources = num;
	return 0;
}

KAPI int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size)
{
	void *d = kmalloc(size, GFP_KERNEL);
	if (!d)
		return -ENOMEM;
	memcpy(d, data, size);
	pdev->dev.platform_data = d;
	return 0;
}

KAPI int platform_device_add(struct platform_device *pdev)
{
	if (!pdev)
		return -EINVAL;
	if (!pdev->dev.parent)
		pdev->dev.parent = &platform_bus;
	pdev->dev.bus = &platform_bus_type;
	if (pdev->id != -1)
		snprintf(pdev->dev.bus_id, BUS_ID_SIZE, "%s.%d", pdev->name, pdev->id);
	else
		strlcpy(pdev->dev.bus_id, pdev->name, BUS_ID_SIZE);
	unsigned i;
	int ret = 0;
	for (i = 0; i < pdev->num_resources; i++) {
		struct resource *r = &pdev->resource[i];
		if (!r->name)
			r->name = pdev->dev.bus_id;
		struct resource *p = r->parent;
		if (!p) {
			if (r->flags & IORESOURCE_MEM)
				p = &iomem_resource;
			else if (r->flags & IORESOURCE_IO)
				p = &ioport_resource;
		}
		if (p && insert_resource(p, r)) {
			printk(KERN_ERR "%s: failed to claim resource %d\n", pdev->dev.bus_id, i);
			ret = -EBUSY;
			goto failed;
		}
	}
	ret = device_add(&pdev->dev);
	if (ret == 0)
		return 0;
failed:
	while (i-- > 0) {
		struct resource *r = &pdev->resource[i];
		if (claimable(r))
			release_resource(r);
	}
	return ret;
}

KAPI int platform_device_register(struct platform_device *pdev)
{
	device_initialize(&pdev->dev);
	return platform_device_add(pdev);
}

KAPI void platform_device_del(struct platform_device *pdev)
{
	if (!pdev)
		return;
	device_del(&pdev->dev);
	for (unsigned i = 0; i < pdev->num_resources; i++)
		if (claimable(&pdev->resource[i]))
			release_resource(&pdev->resource[i]);
}

KAPI void platform_device_put(struct platform_device *pdev)
{
	if (pdev)
		put_device(&pdev->dev);
}

KAPI void platform_device_unregister(struct platform_device *pdev)
{
	platform_device_del(pdev);
	platform_device_put(pdev);
}

KAPI struct platform_device *platform_device_register_simple(const char *name, int id, struct resource *res,
							      unsigned int num)
{
	struct platform_device *pdev = platform_device_alloc(name, id);
	if (!pdev)
		return (struct platform_device *)ERR_PTR(-ENOMEM);
	int retval = 0;
	if (num)
		retval = platform_device_add_resources(pdev, res, num);
	if (!retval)
		retval = platform_device_add(pdev);
	if (retval) {
		platform_device_put(pdev);
		return (struct platform_device *)ERR_PTR(retval);
	}
	return pdev;
}

KAPI int platform_add_devices(struct platform_device **devs, int num)
{
	for (int i = 0; i < num; i++) {
		int ret = platform_device_register(devs[i]);
		if (ret) {
			while (--i >= 0)
				platform_device_unregister(devs[i]);
			return ret;
		}
	}
	return 0;
}

KAPI int platform_driver_register(struct platform_driver *drv)
{
	drv->driver.bus = &platform_bus_type;
	if (drv->probe)
		drv->driver.probe = platform_drv_probe;
	if (drv->remove)
		drv->driver.remove = platform_drv_remove;
	if (drv->shutdown)
		drv->driver.shutdown = platform_drv_shutdown;
	if (drv->suspend)
		drv->driver.suspend = platform_drv_suspend;
	if (drv->resume)
		drv->driver.resume = platform_drv_resume;
	return driver_register(&drv->driver);
}

KAPI void platform_driver_unregister(struct platform_driver *drv) { driver_unregister(&drv->driver); }

KAPI int platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *))
{
	drv->probe = probe;
	int retval = platform_driver_register(drv);
	int code = retval;
	spin_lock(&platform_bus_type.klist_drivers.k_lock);
	drv->probe = nullptr;
	if (code == 0 && list_empty(&drv->driver.klist_devices.k_list))
		retval = -ENODEV;
	drv->driver.probe = platform_drv_probe_fail;
	spin_unlock(&platform_bus_type.klist_drivers.k_lock);
	if (code != retval)
		platform_driver_unregister(drv);
	return retval;
}

KAPI u64 dma_get_required_mask(struct device *)
{
	u32 low_totalram = ((max_pfn - 1) << PAGE_SHIFT);
	u32 high_totalram = ((max_pfn - 1) >> (32 - PAGE_SHIFT));
	u64 mask;
	if (!high_totalram) {
		low_totalram = (1U << (fls(low_totalram) - 1));
		low_totalram += low_totalram - 1;
		mask = low_totalram;
	} else {
		high_totalram = (1U << (fls(high_totalram) - 1));
		high_totalram += high_totalram - 1;
		mask = (((u64)high_totalram) << 32) + 0xffffffff;
	}
	return mask;
}

KAPI int __init platform_bus_init(void)
{
	strlcpy(platform_bus.bus_id, "platform", BUS_ID_SIZE);
	platform_bus_type.name = "platform";
	platform_bus_type.dev_attrs = platform_dev_attrs;
	platform_bus_type.match = platform_match;
	platform_bus_type.uevent = platform_uevent;
	platform_bus_type.suspend = platform_suspend;
	platform_bus_type.suspend_late = platform_suspend_late;
	platform_bus_type.resume_early = platform_resume_early;
	platform_bus_type.resume = platform_resume;
	int error = device_register(&platform_bus);
	if (error)
		return error;
	error = bus_register(&platform_bus_type);
	if (error)
		device_unregister(&platform_bus);
	return error;
}
