// /sys/firmware and /sys/devices/system. System devices and the CPU
// devices below them are filled in when system devices are built.
#include "base.h"
#include <kavix/init.h>

decl_subsys(firmware, nullptr, nullptr);
decl_subsys(system, nullptr, nullptr);

KAPI int __init firmware_init(void) { return subsystem_register(&firmware_subsys); }

KAPI int __init system_bus_init(void)
{
	system_subsys.kobj.parent = &devices_subsys.kobj;
	return subsystem_register(&system_subsys);
}

// Filled in when system devices are built.
KAPI int __init cpu_dev_init(void) { return 0; }
