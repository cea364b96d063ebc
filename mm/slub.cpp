// The SLUB object allocator. Scaffolding: the start-up entry points below are empty
// until the slab allocator is built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void kmem_cache_init(void) {}

#include <kavix/slab.h>

// Until the allocator exists every request fails; callers see NULL as they
// would on exhaustion.
KAPI void *kmalloc(size_t size, gfp_t flags) { return nullptr; }
KAPI void *kzalloc(size_t size, gfp_t flags) { return nullptr; }
KAPI void kfree(const void *ptr) {}
