// Cpusets. Scaffolding: the start-up entry points below are empty
// until cpusets are built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>
#include <kavix/mm.h>

KAPI void cpuset_init_early(void) {}
KAPI void cpuset_init(void) {}
KAPI void cpuset_init_smp(void) {}

// Filled in when cpusets are built: until then every task may use all
// memory, so the first task's allowed nodes need no setting.
KAPI void cpuset_init_current_mems_allowed(void) {}
