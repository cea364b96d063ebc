// Driver-core start-up. Scaffolding: the start-up entry points below are empty
// until the driver core is built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void driver_init(void) {}
