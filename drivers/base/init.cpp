// Driver-model start-up: the roots of /sys/devices, /sys/bus, /sys/class,
// /sys/firmware and the platform and system devices, in that order.
#include "base.h"
#include <kavix/start_kernel.h>
#include <kavix/init.h>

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
}
