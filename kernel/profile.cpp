// Kernel profiling. Scaffolding: the start-up entry points below are empty
// until profiling is built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>
#include <kavix/profile.h>

KAPI void profile_init(void) {}

// Filled in when profiling is built: until then no profile buffer exists, so
// the tick's sample is dropped.
KAPI void profile_tick(int type) {}
