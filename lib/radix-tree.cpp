// Radix trees. Scaffolding: the start-up entry points below are empty
// until the radix tree is built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void radix_tree_init(void) {}
