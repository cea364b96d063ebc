// Signal queues and delivery. Scaffolding: the start-up entry points below are empty
// until signals are built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void signals_init(void) {}
