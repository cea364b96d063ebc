// High-memory mappings. Scaffolding: the start-up entry points below are empty
// until high-memory mappings are built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void page_address_init(void) {}
