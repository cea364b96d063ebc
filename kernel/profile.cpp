// Kernel profiling. Scaffolding: the start-up entry points below are empty
// until profiling is built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void profile_init(void) {}
