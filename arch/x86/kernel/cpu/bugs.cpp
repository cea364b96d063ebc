// Processor errata checks. Scaffolding: the start-up entry points below are empty
// until the errata checks are built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void check_bugs(void) {}
