// Platform devices: known to the platform code rather than found by a bus
// probe, each with a name, an instance number and a table of resources.
#pragma once

#include <kavix/device.h>

struct resource;

struct platform_device {
	const char *name;
	int id; // -1: the only instance
	// Embedded by value, so code handed only this struct device can reach the platform_device
	// around it by subtracting the member's offset.
	struct device dev;
	// Length of the array at resource, which carries no bound of its own; change the two together.
	u32 num_resources;
	struct resource *resource;
};

// The callbacks take the platform_device itself, while the embedded driver is the generic record
// the driver core works with.
struct platform_driver {
	int (*probe)(struct platform_device *);
	int (*remove)(struct platform_device *);
	void (*shutdown)(struct platform_device *);
	int (*suspend)(struct platform_device *, pm_message_t state);
	int (*suspend_late)(struct platform_device *, pm_message_t state);
	int (*resume_early)(struct platform_device *);
	int (*resume)(struct platform_device *);
	struct device_driver driver;
};

KAPI struct device platform_bus;
KAPI struct bus_type platform_bus_type;

KAPI struct platform_device *platform_device_alloc(const char *name, int id);
KAPI int platform_device_add_resources(struct platform_device *pdev, struct resource *res, unsigned int num);
KAPI int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size);
KAPI int platform_device_add(struct platform_device *pdev);
KAPI int platform_device_register(struct platform_device *pdev);
KAPI void platform_device_del(struct platform_device *pdev);
KAPI void platform_device_put(struct platform_device *pdev);
KAPI void platform_device_unregister(struct platform_device *pdev);
KAPI struct platform_device *platform_device_register_simple(const char *name, int id, struct resource *res,
							      unsigned int num);
KAPI int platform_add_devices(struct platform_device **devs, int num);
// num counts from 0 among the entries of the given type, not over the whole table: with memory,
// interrupt, memory, asking for memory 1 gives the third entry.
KAPI struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num);
KAPI int platform_get_irq(struct platform_device *dev, unsigned int num);
KAPI struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name);
KAPI int platform_get_irq_byname(struct platform_device *dev, const char *name);
KAPI int platform_driver_register(struct platform_driver *drv);
KAPI void platform_driver_unregister(struct platform_driver *drv);
// Binds only to devices already registered, so probe, passed apart from drv, may be init code that
// is discarded later.
KAPI int platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *));
// A u64 so that the mask can cover memory above 4 GiB where a long has 32 bits.
KAPI u64 dma_get_required_mask(struct device *dev);
