// The fair-share CPU scheduler. Scaffolding: the start-up entry points below are empty
// until the fair-share scheduler is built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void fairsched_init_late(void) {}
KAPI void fairsched_init_early(void) {}
