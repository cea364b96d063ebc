// Kernel memory set-up after the allocators exist. Scaffolding until memory
// management is built: nothing is handed to the page allocator, and the
// boot-only sections stay in place.
#include <kavix/start_kernel.h>

KAPI void mem_init(void) {}
KAPI void pgtable_cache_init(void) {}
KAPI void free_initmem(void) {}
