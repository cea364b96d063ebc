// The ISA bus. Candidate devices point at their driver through
// platform_data while they are candidates or bound; a match that refuses
// clears it, and the registration then drops the device again.
#include "base.h"
#include <kavix/isa.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/init.h>
#include <kavix/errno.h>

namespace {

struct isa_dev {
	struct device dev;
	struct device *next;
	unsigned int id;
};

struct isa_dev *to_isa_dev(struct device *dev) { return container_of(dev, struct isa_dev, dev); }
struct isa_driver *to_isa_driver(struct device_driver *drv) { return container_of(drv, struct isa_driver, driver); }
struct isa_driver *driver_of(struct device *dev) { return (struct isa_driver *)dev->platform_data; }

void isa_bus_release(struct device *) {}

struct device isa_bus = {};

int isa_bus_match(struct device *dev, struct device_driver *driver)
{
	struct isa_driver *isa_driver = to_isa_driver(driver);
	if (dev->platform_data == isa_driver) {
		if (!isa_driver->match || isa_driver->match(dev, to_isa_dev(dev)->id))
			return 1;
		dev->platform_data = nullptr;
	}
	return 0;
}

int isa_bus_probe(struct device *dev)
{
	struct isa_driver *isa_driver = driver_of(dev);
	return isa_driver->probe ? isa_driver->probe(dev, to_isa_dev(dev)->id) : 0;
}

int isa_bus_remove(struct device *dev)
{
	struct isa_driver *isa_driver = driver_of(dev);
	return isa_driver->remove ? isa_driver->remove(dev, to_isa_dev(dev)->id) : 0;
}

void isa_bus_shutdown(struct device *dev)
{
	struct isa_driver *isa_driver = driver_of(dev);
	if (isa_driver->shutdown)
		isa_driver->shutdown(dev, to_isa_dev(dev)->id);
}

int isa_bus_suspend(struct device *dev, pm_message_t state)
{
	struct isa_driver *isa_driver = driver_of(dev);
	return isa_driver->suspend ? isa_driver->suspend(dev, to_isa_dev(dev)->id, state) : 0;
}

int isa_bus_resume(struct device *dev)
{
	struct isa_driver *isa_driver = driver_of(dev);
	return isa_driver->resume ? isa_driver->resume(dev, to_isa_dev(dev)->id) : 0;
}

void isa_dev_release(struct device *dev) { kfree(to_isa_dev(dev)); }

} // namespace

struct bus_type isa_bus_type = {};

KAPI void isa_unregister_driver(struct isa_driver *isa_driver)
{
	struct device *dev = isa_driver->devices;
	while (dev) {
		struct device *next = to_isa_dev(dev)->next;
		device_unregister(dev);
		dev = next;
	}
	isa_driver->devices = nullptr;
	driver_unregister(&isa_driver->driver);
}

KAPI int isa_register_driver(struct isa_driver *isa_driver, unsigned int ndev)
{
	isa_driver->driver.bus = &isa_bus_type;
	isa_driver->devices = nullptr;
	int error = driver_register(&isa_driver->driver);
	if (error)
		return error;

	for (unsigned int id = 0; id < ndev; id++) {
		auto *isa_dev = (struct isa_dev *)kzalloc(sizeof(struct isa_dev), GFP_KERNEL);
		if (!isa_dev) {
			error = -ENOMEM;
			break;
		}
		isa_dev->dev.parent = &isa_bus;
		isa_dev->dev.bus = &isa_bus_type;
		snprintf(isa_dev->dev.bus_id, BUS_ID_SIZE, "%s.%u", isa_driver->driver.name, id);
		isa_dev->dev.platform_data = isa_driver;
		isa_dev->dev.release = isa_dev_release;
		isa_dev->id = id;
		error = device_register(&isa_dev->dev);
		if (error) {
			put_device(&isa_dev->dev);
			break;
		}
		if (isa_dev->dev.platform_data) {
			isa_dev->next = isa_driver->devices;
			isa_driver->devices = &isa_dev->dev;
		} else {
			device_unregister(&isa_dev->dev);
		}
	}
	if (!error && !isa_driver->devices)
		error = -ENODEV;
	if (error)
		isa_unregister_driver(isa_driver);
	return error;
}

KAPI int __init isa_bus_init(void)
{
	isa_bus_type.name = "isa";
	isa_bus_type.match = isa_bus_match;
	isa_bus_type.probe = isa_bus_probe;
	isa_bus_type.remove = isa_bus_remove;
	isa_bus_type.shutdown = isa_bus_shutdown;
	isa_bus_type.suspend = isa_bus_suspend;
	isa_bus_type.resume = isa_bus_resume;
	strlcpy(isa_bus.bus_id, "isa", BUS_ID_SIZE);
	isa_bus.release = isa_bus_release;
	int error = bus_register(&isa_bus_type);
	if (!error) {
		error = device_register(&isa_bus);
		if (error)
			bus_unregister(&isa_bus_type);
	}
	return error;
}
device_initcall(isa_bus_init);
