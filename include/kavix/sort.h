// In-place heapsort: no allocation, no recursion, bounded stack; not stable.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

// Sorts count elements of size bytes at base in ascending cmp order. A null
// swap exchanges 4-byte elements as words and any other size byte by byte.
KAPI void sort(void *base, size_t count, size_t size, int (*cmp)(const void *, const void *),
	       void (*swap)(void *, void *, int size));
