// The irq directory of /proc. Scaffolding: the start-up entry points below are empty
// until /proc/irq is built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void init_irq_proc(void) {}
