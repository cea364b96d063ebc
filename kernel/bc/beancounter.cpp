// Beancounters: the resource accountant of tasks and environments. Scaffolding: the start-up entry points below are empty
// until the beancounter core is built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void ub_init_early(void) {}
KAPI void ub_init_late(void) {}
KAPI void ub_init_pbc(void) {}
