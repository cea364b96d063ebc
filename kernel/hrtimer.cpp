// High-resolution timers. Scaffolding: the start-up entry points below are empty
// until high-resolution timers are built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void hrtimers_init(void) {}

#include <kavix/ktime.h>
#include <kavix/sched.h>

// The monotonic clock; until time keeping exists it advances with the tick.
KAPI ktime_t ktime_get(void) { return (ktime_t)sched_clock(); }
