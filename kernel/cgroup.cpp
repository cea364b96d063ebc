// Control groups. Scaffolding: the start-up entry points below are empty
// until control groups are built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void cgroup_init_early(void) {}
KAPI void cgroup_init(void) {}
