// Time keeping. Scaffolding: the start-up entry points below are empty
// until time keeping is built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void timekeeping_init(void) {}
