// Reverse mapping of anonymous and file pages. Scaffolding: the start-up entry points below are empty
// until reverse mapping is built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void anon_vma_init(void) {}
