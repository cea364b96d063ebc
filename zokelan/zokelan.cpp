// The hardening feature set. Scaffolding: the start-up entry points below are empty
// until the hardening set is built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void zokelan_init(void) {}
