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
#include <kavix/rbtree.h>
#include <kavix/completion.h>
#include <kavix/prio_tree.h>
#include <asm/pgtable.h>
#include <asm/mmu.h>

struct vm_area_struct;
struct task_struct;
struct completion;
struct file;
struct inode;
struct anon_vma;
struct mm_struct;

// A fault request handed to an area's fault operation.
struct vm_fault {
	unsigned int flags;    // FAULT_FLAG_*
	unsigned long pgoff;   // page offset in the file
	void *virtual_address; // the faulting address, page aligned
	struct page *page;     // set by the operation: the page, with a reference
};

// The operations of an area; the slot order is fixed for drivers.
struct vm_operations_struct {
	void (*open)(struct vm_area_struct *area);
	void (*close)(struct vm_area_struct *area);
	int (*fault)(struct vm_area_struct *vma, struct vm_fault *vmf);
	struct page *(*nopage)(struct vm_area_struct *area, unsigned long address, int *type);
	unsigned long (*nopfn)(struct vm_area_struct *area, unsigned long address);
	int (*page_mkwrite)(struct vm_area_struct *vma, struct page *page);
};

// One page-aligned range of user addresses with the same flags and backing.
struct vm_area_struct {
	struct mm_struct *vm_mm;
	unsigned long vm_start;
	unsigned long vm_end; // first address after the area
	struct vm_area_struct *vm_next;
	pgprot_t vm_page_prot;
	unsigned long vm_flags;
	struct rb_node vm_rb;
	// A file area is a node of its file's priority tree, or a member of the
	// list of areas with the same range hanging off such a node (then
	// parent, shared with the node's parent word, is null); a nonlinear
	// area is on its file's nonlinear list through vm_set.list.
	union {
		struct {
			struct list_head list;
			void *parent;
			struct vm_area_struct *head;
		} vm_set;
		struct raw_prio_tree_node prio_tree_node;
	} shared;
	struct list_head anon_vma_node; // in anon_vma->head, under its lock
	struct anon_vma *anon_vma;
	const struct vm_operations_struct *vm_ops;
	unsigned long vm_pgoff; // file offset of vm_start in pages (anonymous: its page number at creation)
	struct file *vm_file;
	void *vm_private_data;
	unsigned long vm_truncate_count;
};
static_assert(__builtin_offsetof(struct vm_area_struct, shared.vm_set.parent) ==
	      __builtin_offsetof(struct vm_area_struct, shared.prio_tree_node.node.parent));

// The tasks using an address space hold mm_users; mm_count keeps the record
// itself (all the users together hold one, lazy borrowers one each).
struct mm_struct {
	struct vm_area_struct *mmap; // mappings in address order
	struct rb_root mm_rb;
	struct vm_area_struct *mmap_cache; // last lookup
	unsigned long (*get_unmapped_area)(struct file *filp, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags);
	void (*unmap_area)(struct mm_struct *mm, unsigned long addr);
	unsigned long mmap_base;
	unsigned long task_size; // not used by the area code
	unsigned long cached_hole_size; // largest hole below free_area_cache
	unsigned long free_area_cache; // where the next search for a free area starts
	pgd_t *pgd;
	atomic_t mm_users;
	atomic_t mm_count;
	int map_count; // number of areas
	struct rw_semaphore mmap_sem;
	spinlock_t page_table_lock; // installs page tables; the areas' anon_vma pointers
	struct list_head mmlist; // on init_mm's list of address spaces with swap entries
	atomic_t _file_rss, _anon_rss;
	unsigned long hiwater_rss, hiwater_vm;
	unsigned long total_vm, locked_vm, shared_vm, exec_vm, stack_vm, reserved_vm; // pages
	unsigned long def_flags; // added to every new area
	unsigned long nr_ptes;
	unsigned long start_code, end_code, start_data, end_data;
	unsigned long start_brk, brk, start_stack;
	unsigned long arg_start, arg_end, env_start, env_end;
	unsigned long saved_auxv[44];
	cpumask_t cpu_vm_mask; // CPUs that have run it (and may hold its TLB entries)
	mm_context_t context;
	unsigned long flags; // core-dump filter bits
	// A core dump under way: the users still to reach their exit path
	// (under mmap_sem), the dumper's completion the last of them signals,
	// and the one they all wait on until the dump is written.
	int core_waiters;
	struct completion *core_startup_done;
	struct completion core_done;
	unsigned int faultstamp, token_priority, last_interval; // the swap token's bookkeeping
	spinlock_t ioctx_list_lock;
	struct list_head ioctx_list;
	unsigned dumpable : 2;
	// The OOM victim that exited from the space (referenced): its last
	// release may come later from another task, and is reported as the
	// victim's.
	struct task_struct *oom_victim;
	// The record of the last area munmap freed, kept (still charged to
	// its allocator's kmemsize) for the next mmap or heap area; under
	// mmap_sem, freed with the mappings.
	struct vm_area_struct *vma_spare;
	struct user_beancounter *mm_ub;
};

#define get_mm_counter(mm, member) ((unsigned long)atomic_read(&(mm)->member))
#define set_mm_counter(mm, member, value) atomic_set(&(mm)->member, (value))
#define add_mm_counter(mm, member, value) atomic_add((value), &(mm)->member)
#define inc_mm_counter(mm, member) atomic_inc(&(mm)->member)
#define dec_mm_counter(mm, member) atomic_dec(&(mm)->member)
#define get_mm_rss(mm) (get_mm_counter(mm, _file_rss) + get_mm_counter(mm, _anon_rss))
#define update_hiwater_rss(mm)                                   \
	do {                                                     \
		unsigned long _rss = get_mm_rss(mm);             \
		if ((mm)->hiwater_rss < _rss)                    \
			(mm)->hiwater_rss = _rss;                \
	} while (0)
#define update_hiwater_vm(mm)                                    \
	do {                                                     \
		if ((mm)->hiwater_vm < (mm)->total_vm)           \
			(mm)->hiwater_vm = (mm)->total_vm;       \
	} while (0)

// The kernel's own address space: the master page directory, borrowed by
// kernel threads before any user address space exists.
KAPI struct mm_struct init_mm;
