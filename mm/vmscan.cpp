// Page reclaim and the reclaim daemon.
#include <kavix/mm.h>

// Filled in when reclaim is built: until then no daemon runs to wake and a
// direct reclaim frees nothing (the allocator knows, see
// reclaim_frees_memory in mm/page_alloc.cpp).
KAPI void wakeup_kswapd(struct zone *zone, int order) {}
KAPI unsigned long try_to_free_pages(struct zone **zones, int order, gfp_t gfp_mask) { return 0; }
