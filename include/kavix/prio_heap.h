// Bounded priority heap: keeps the max smallest of a stream of elements, the
// greatest of them at ptrs[0] so it is the one dropped next.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct ptr_heap {
	void **ptrs;
	int size;
	int max;
	int (*gt)(void *, void *);
};

KAPI [[nodiscard]] int heap_init(struct ptr_heap *heap, size_t size, gfp_t gfp_mask, int (*gt)(void *, void *));
KAPI void heap_free(struct ptr_heap *heap);
KAPI void *heap_insert(struct ptr_heap *heap, void *p);
