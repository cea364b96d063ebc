// Read-copy update. Scaffolding: the start-up entry points below are empty
// until RCU is built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void rcu_init(void) {}
