// Workqueues. Scaffolding: the start-up entry points below are empty
// until workqueues are built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void init_workqueues(void) {}
KAPI void flush_scheduled_work(void) {}
