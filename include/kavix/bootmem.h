// The boot-time memory allocator, used until the page allocator takes over.
#pragma once

#include <kavix/compiler.h>

KAPI unsigned long min_low_pfn, max_low_pfn, max_pfn;
KAPI void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
KAPI void *alloc_bootmem(unsigned long size);
#define alloc_bootmem_pages(x) __alloc_bootmem(x, 4096, 0)
