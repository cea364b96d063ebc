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

// ---- The address space ----------------------------------------------------------

#include <kavix/rwsem.h>
#include <kavix/spinlock.h>
#include <kavix/cpumask.h>
#include <asm/pgtable.h>

struct vm_area_struct;
struct task_struct;
struct completion;

// The tasks using an address space hold mm_users; mm_count keeps the record
// itself (all the users together hold one, lazy borrowers one each).
struct mm_struct {
	struct vm_area_struct *mmap; // mappings in address order
	struct vm_area_struct *mmap_cache; // last lookup
	unsigned long mmap_base;
	unsigned long free_area_cache; // where the next search for a free area starts
	unsigned long cached_hole_size; // largest hole below free_area_cache
	pgd_t *pgd;
	atomic_t mm_users;
	atomic_t mm_count;
	int map_count;
	struct rw_semaphore mmap_sem;
	spinlock_t page_table_lock;
	struct list_head mmlist; // on the swap-off list
	unsigned long flags; // core-dump filter bits
	int core_waiters;
	struct completion *core_startup_done, *core_done;
	unsigned long nr_ptes;
	unsigned long file_rss, anon_rss;
	unsigned long total_vm, locked_vm, shared_vm, exec_vm, stack_vm, reserved_vm;
	unsigned long hiwater_rss, hiwater_vm;
	cpumask_t cpu_vm_mask;
	unsigned long def_flags;
	unsigned int token_priority, last_interval;
	spinlock_t ioctx_list_lock;
	struct list_head ioctx_list;
	unsigned dumpable : 2;
	unsigned oom_killed : 1;
	struct user_beancounter *mm_ub;
};
