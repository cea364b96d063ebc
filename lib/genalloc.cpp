// The generic special-memory pool: chunks with an allocation bitmap each,
// first-fit search over the chunks. Allocation and free may run in interrupt
// context: the pool's lock is only read there, each chunk's lock is taken
// with interrupts off.
#include <kavix/genalloc.h>
#include <kavix/bitops.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <asm/bug.h>

KAPI struct gen_pool *gen_pool_create(int min_alloc_order, [[maybe_unused]] int nid)
{
	// One memory node: nid only names where the caller would like the record.
	struct gen_pool *pool = (struct gen_pool *)kmalloc(sizeof(*pool), GFP_KERNEL);
	if (pool) {
		rwlock_init(&pool->lock);
		INIT_LIST_HEAD(&pool->chunks);
		pool->min_alloc_order = min_alloc_order;
	}
	return pool;
}

KAPI int gen_pool_add(struct gen_pool *pool, unsigned long addr, size_t size, [[maybe_unused]] int nid)
{
	unsigned long nbits = size >> pool->min_alloc_order;
	// Whole words: the bit searches read the bitmap a word at a time.
	size_t nbytes = sizeof(struct gen_pool_chunk) + BITS_TO_LONGS(nbits) * sizeof(unsigned long);

	struct gen_pool_chunk *chunk = (struct gen_pool_chunk *)kmalloc(nbytes, GFP_KERNEL);
	if (unlikely(!chunk))
		return -1;
	memset(chunk, 0, nbytes);
	spin_lock_init(&chunk->lock);
	chunk->start_addr = addr;
	chunk->end_addr = addr + size;

	// Interrupts off: an allocation from an interrupt on this CPU would
	// otherwise spin on the read side while we hold the write side.
	WriteIrqSaveGuard guard(&pool->lock);
	list_add(&chunk->next_chunk, &pool->chunks);
	return 0;
}

// First run of nbits clear bits starting below end_bit, or -1.
static long find_free_run(const unsigned long *bits, long end_bit, long nbits)
{
	long bit = -1;
	while (bit + 1 < end_bit) {
		bit = (long)find_next_zero_bit(bits, end_bit, bit + 1);
		if (bit >= end_bit)
			break;
		long start = bit;
		if (nbits > 1) {
			bit = (long)find_next_bit(bits, start + nbits, start + 1);
			if (bit - start < nbits)
				continue; // the run is cut short; search on past the set bit
		}
		return start;
	}
	return -1;
}

KAPI unsigned long gen_pool_alloc(struct gen_pool *pool, size_t size)
{
	if (size == 0)
		return 0;

	int order = pool->min_alloc_order;
	long nbits = (long)((size + (1UL << order) - 1) >> order);

	ReadIrqSaveGuard pool_guard(&pool->lock);
	struct gen_pool_chunk *chunk;
	list_for_each_entry(chunk, &pool->chunks, next_chunk) {
		// A block never starts in the last nbits + 1 units of a chunk.
		long end_bit = (long)((chunk->end_addr - chunk->start_addr) >> order) - nbits - 1;

		SpinIrqSaveGuard chunk_guard(&chunk->lock);
		long start = find_free_run(chunk->bits, end_bit, nbits);
		if (start < 0)
			continue;
		for (long k = 0; k < nbits; k++)
			__set_bit((int)(start + k), chunk->bits);
		return chunk->start_addr + ((unsigned long)start << order);
	}
	return 0;
}

KAPI void gen_pool_free(struct gen_pool *pool, unsigned long addr, size_t size)
{
	int order = pool->min_alloc_order;
	unsigned long nbits = (size + (1UL << order) - 1) >> order;

	ReadIrqSaveGuard pool_guard(&pool->lock);
	struct gen_pool_chunk *chunk;
	list_for_each_entry(chunk, &pool->chunks, next_chunk) {
		if (addr < chunk->start_addr || addr >= chunk->end_addr)
			continue;
		BUG_ON(size > chunk->end_addr - addr); // the block runs past its chunk
		SpinIrqSaveGuard chunk_guard(&chunk->lock);
		unsigned long bit = (addr - chunk->start_addr) >> order;
		for (unsigned long k = 0; k < nbits; k++)
			__clear_bit((int)(bit + k), chunk->bits);
		return;
	}
	BUG(); // the address belongs to no chunk of this pool
}

KAPI void gen_pool_destroy(struct gen_pool *pool)
{
	int order = pool->min_alloc_order;
	struct gen_pool_chunk *chunk, *next;
	list_for_each_entry_safe(chunk, next, &pool->chunks, next_chunk) {
		list_del(&chunk->next_chunk);
		unsigned long end_bit = (chunk->end_addr - chunk->start_addr) >> order;
		BUG_ON(find_next_bit(chunk->bits, end_bit, 0) < end_bit); // still allocated
		kfree(chunk);
	}
	kfree(pool);
}
