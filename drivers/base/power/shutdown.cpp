// Before a restart or power-off every device of the host is told to stop,
// the last added first, so children stop before their parents.
#include <kavix/pm.h>

// Callbacks may sleep, so the set's list lock is not held; nothing
// registers or removes devices this late in a shutdown.
KAPI void device_shutdown(void)
{
	struct list_head *head = &devices_subsys.list;
	for (struct list_head *p = head->prev, *prev = p->prev; p != head; p = prev, prev = p->prev) {
		struct device *dev = kobj_to_dev(container_of(p, struct kobject, entry));
		if (dev->bus && dev->bus->shutdown)
			dev->bus->shutdown(dev);
		else if (dev->driver && dev->driver->shutdown)
			dev->driver->shutdown(dev);
	}
}
