// The dentry and inode caches. Scaffolding: the start-up entry points below are empty
// until the VFS caches are built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void vfs_caches_init_early(void) {}
KAPI void vfs_caches_init(unsigned long mempages) {}
