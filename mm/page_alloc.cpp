// The zoned page allocator. Scaffolding until zones and the buddy allocator
// are built.
#include <kavix/start_kernel.h>

KAPI void build_all_zonelists(void) {}
KAPI void page_alloc_init(void) {}

#include <kavix/gfp.h>

// Until zones exist every page request fails; callers handle it as exhaustion.
KAPI unsigned long get_zeroed_page(gfp_t gfp_mask) { return 0; }
KAPI unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order) { return 0; }
KAPI void free_pages(unsigned long addr, unsigned int order) {}
