// Super blocks and unnamed devices. Scaffolding: the start-up entry points below are empty
// until super blocks are built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void unnamed_dev_init(void) {}
