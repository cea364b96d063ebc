// The general allocator for units that allocate through kmalloc: the C
// library's heap.
#include <cstdlib>
#include "hosted.h"
#include <kavix/slab.h>

extern "C" void *__kmalloc(size_t size, gfp_t flags) { return malloc(size); }
