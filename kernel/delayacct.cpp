// Delay accounting. Scaffolding: the start-up entry points below are empty
// until delay accounting is built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void delayacct_init(void) {}
