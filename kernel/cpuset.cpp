// Cpusets. Scaffolding: the start-up entry points below are empty
// until cpusets are built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void cpuset_init_early(void) {}
KAPI void cpuset_init(void) {}
KAPI void cpuset_init_smp(void) {}
