// Delay accounting. Scaffolding: the start-up entry points below are empty
// until delay accounting is built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>
#include <kavix/sched.h>

KAPI void delayacct_init(void) {}

// Whether the scheduler keeps per-task delay records; off until delay
// accounting is built and switched on.
int delayacct_on;
