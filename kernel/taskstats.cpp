// Task statistics. Scaffolding: the start-up entry points below are empty
// until task statistics are built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void taskstats_init_early(void) {}
