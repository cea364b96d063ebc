// /sys/devices/system/clocksource/clocksource0: the clock source in use
// and the ones available, and the switch that overrides the choice.
#include <kavix/clocksource.h>
#include <kavix/sysdev.h>
#include <kavix/init.h>

namespace {

struct sysdev_class clocksource_sysclass = SYSDEV_CLASS_INIT("clocksource");
struct sys_device device_clocksource = {};

ssize_t show_current(struct sys_device *, char *buf) { return sysfs_show_current_clocksources(buf); }
ssize_t store_current(struct sys_device *, const char *buf, size_t count)
{
	// Success returns the count as passed in, newline included: "jiffies\n" yields 8, so the
	// writer sees it all consumed. 32 bytes or more yield -EINVAL.
	return sysfs_override_clocksource(buf, count);
}
ssize_t show_available(struct sys_device *, char *buf) { return sysfs_show_available_clocksources(buf); }

SYSDEV_ATTR(current_clocksource, 0644, show_current, store_current);
// Read-only: mode 0444 matches the null store handler.
SYSDEV_ATTR(available_clocksource, 0444, show_available, nullptr);

} // namespace

KAPI int __init init_clocksource_sysfs(void)
{
	device_clocksource.id = 0;
	device_clocksource.cls = &clocksource_sysclass;
	// Order matters: the device needs its class and the files need the device, so the first error
	// skips every later step and is returned.
	int error = sysdev_class_register(&clocksource_sysclass);
	if (!error)
		error = sysdev_register(&device_clocksource);
	if (!error)
		error = sysdev_create_file(&device_clocksource, &attr_current_clocksource);
	if (!error)
		error = sysdev_create_file(&device_clocksource, &attr_available_clocksource);
	return error;
}
// Runs after the core and fs initcalls, so the jiffies source is already registered and
// finished_booting set.
device_initcall(init_clocksource_sysfs);
