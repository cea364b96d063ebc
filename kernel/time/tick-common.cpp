// The periodic tick of the clock-event devices. Scaffolding: the start-up entry points below are empty
// until clock events and the tick is built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void tick_init(void) {}
