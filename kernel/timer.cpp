// The timer wheel and the tick counter. Scaffolding: the start-up entry points below are empty
// until the timer wheel is built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void init_timers(void) {}

#include <kavix/jiffies.h>

// jiffies is the low word of this, aliased by the linker script.
u64 jiffies_64 __aligned(8) = INITIAL_JIFFIES;
