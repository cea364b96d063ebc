// System-device registration for units tested without the driver core: it
// keeps the last class and device registered, so a test can run the
// operations the unit gave them.
#include "hosted.h"
#include "stubs.h"
#include <kavix/sysdev.h>

namespace stubs {
struct sysdev_class *last_sysdev_class;
struct sys_device *last_sysdev;
} // namespace stubs

extern "C" int sysdev_class_register(struct sysdev_class *cls)
{
	stubs::last_sysdev_class = cls;
	return 0;
}

extern "C" int sysdev_register(struct sys_device *dev)
{
	stubs::last_sysdev = dev;
	return 0;
}
