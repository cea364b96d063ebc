// Loader test: a module registering a driver, which the driver core links
// with the module's directory.
#include <kavix/module.h>
#include <kavix/init.h>
#include <kavix/platform_device.h>

namespace {

struct platform_driver drvmod_driver;

} // namespace

static int __init drvmod_init(void)
{
	drvmod_driver.driver.name = "drvmod";
	drvmod_driver.driver.owner = THIS_MODULE;
	return platform_driver_register(&drvmod_driver);
}

static void drvmod_exit(void) { platform_driver_unregister(&drvmod_driver); }

module_init(drvmod_init);
module_exit(drvmod_exit);
