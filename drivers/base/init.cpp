// Driver-model start-up: the roots of /sys/devices, /sys/bus, /sys/class,
// /sys/firmware, the platform and system devices and the attribute
// containers, in that order.
#include "base.h"
#include <kavix/start_kernel.h>
#include <kavix/init.h>
#include <kavix/attribute_container.h>

KAPI void __init driver_init(void)
{
	// Each root stands by itself: a failure leaves the others to come up.
	devices_init();
	buses_init();
	classes_init();
	firmware_init();
	platform_bus_init();
	system_bus_init();
	cpu_dev_init();
	attribute_container_init();
}
