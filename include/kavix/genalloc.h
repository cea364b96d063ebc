// Generic allocator for special memory ranges (on-chip SRAM, uncached buffers
// and the like): a pool of address chunks, each with a bitmap of fixed-size
// units. Addresses are plain numbers; the pool never touches the memory.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>

struct gen_pool {
	rwlock_t lock;		// readers: alloc and free; writer: adding a chunk
	struct list_head chunks; // gen_pool_chunk.next_chunk, most recently added first
	int min_alloc_order;	// one unit is 2^order bytes
};

struct gen_pool_chunk {
	spinlock_t lock; // guards bits; taken with interrupts off
	struct list_head next_chunk;
	unsigned long start_addr;
	unsigned long end_addr;	 // first address past the chunk
	unsigned long bits[0];	 // one bit per unit, set = allocated
};

KAPI struct gen_pool *gen_pool_create(int min_alloc_order, int nid);
// 0, or -1 when the chunk's record cannot be allocated.
KAPI [[nodiscard]] int gen_pool_add(struct gen_pool *pool, unsigned long addr, size_t size, int nid);
// The start of a free block of at least size bytes, or 0.
KAPI unsigned long gen_pool_alloc(struct gen_pool *pool, size_t size);
KAPI void gen_pool_free(struct gen_pool *pool, unsigned long addr, size_t size);
KAPI void gen_pool_destroy(struct gen_pool *pool);
