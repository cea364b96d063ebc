// Block devices.
#include <kavix/mm.h>

// Filled in when block devices are built: until then no block device caches
// pages, so none count as buffers.
KAPI long nr_blockdev_pages(void) { return 0; }
