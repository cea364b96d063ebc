// The general-purpose kernel allocator: blocks of any size up to the largest
// cache, zero-filled on request.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/gfp.h>

KAPI void *kmalloc(size_t size, gfp_t flags);
KAPI void *kzalloc(size_t size, gfp_t flags);
KAPI void kfree(const void *ptr);
