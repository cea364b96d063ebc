// The PC speaker as the platform device "pcspkr": every PC has one at the
// timer's channel 2, so the platform code announces it for a driver to bind.
#include <kavix/platform_device.h>
#include <kavix/init.h>
#include <kavix/errno.h>

static int __init add_pcspkr(void)
{
	struct platform_device *pd = platform_device_alloc("pcspkr", -1);
	if (!pd)
		return -ENOMEM;
	int ret = platform_device_add(pd);
	if (ret)
		platform_device_put(pd);
	return ret;
}
device_initcall(add_pcspkr);
