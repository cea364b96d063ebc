// The root of /proc. Scaffolding: the start-up entry points below are empty
// until /proc is built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void proc_root_init(void) {}
