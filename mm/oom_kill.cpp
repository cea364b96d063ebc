// The out-of-memory killer.
#include <kavix/mm.h>

// Filled in when the out-of-memory killer is built: until then it kills
// nothing, and the allocator does not call it (reclaim_frees_memory in
// mm/page_alloc.cpp): a request nothing can satisfy fails instead. The zone
// lock is then always free.
KAPI void out_of_memory(struct zonelist *zonelist, gfp_t gfp_mask, int order) {}
KAPI int try_set_zone_oom(struct zonelist *zonelist) { return 1; }
KAPI void clear_zonelist_oom(struct zonelist *zonelist) {}
