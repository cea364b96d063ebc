// /sys/slab for the allocator tested without sysfs: no cache ever gets a
// directory, so adding and naming succeed without doing anything.
#include "hosted.h"
#include <kavix/slub_debug.h>

int sysfs_slab_add(struct kmem_cache *) { return 0; }
void sysfs_slab_remove(struct kmem_cache *) {}
int sysfs_slab_alias(struct kmem_cache *, const char *) { return 0; }
void sysfs_slab_add_deferred(void) {}
