// The page record: one per physical frame, in `mem_map` indexed by frame
// number. Its words are shared by the allocator, the page cache, the object
// allocator and the beancounters, each in the states it owns.
#pragma once

#include <kavix/types.h>
#include <kavix/list.h>
#include <asm/atomic.h>

struct address_space;
struct user_beancounter;
struct page_beancounter;

struct page {
	unsigned long flags;   // PG_* bits 0-21, zone index in bits 30-31
	atomic_t _count;       // users; 0 while free
	atomic_t _mapcount;    // page-table mappings - 1; -1 unmapped
	unsigned long private_; // `private` (a C++ keyword). Free block: order; per-CPU list: migrate type; tail: head page
	struct address_space *mapping; // bit 0 set: anonymous-memory record
	unsigned long index;   // page offset within the mapping
	struct list_head lru;  // free list, per-CPU list or LRU link
	union {                // the beancounter owner word
		struct user_beancounter *page_ub;
		struct page_beancounter *page_pb;
		unsigned long page_bc_word;
	} bc;
};

static_assert(sizeof(struct page) == 36, "page records are nine words");
