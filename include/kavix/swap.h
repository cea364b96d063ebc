// The LRU lists and page release as the fault, unmap and reclaim paths see
// them, the swap hooks those paths call, and the swap areas: their table,
// slot counts, allocation and the map from slots to device blocks.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/gfp.h>
#include <kavix/spinlock.h>
#include <asm/pgtable.h> // swp_entry_t

struct page;
struct address_space;

KAPI void __page_cache_release(struct page *page);
KAPI void put_pages_list(struct list_head *pages);
KAPI void lru_cache_add(struct page *page);
KAPI void lru_cache_add_active(struct page *page);
KAPI void mark_page_accessed(struct page *page);
KAPI void activate_page(struct page *page);
KAPI int rotate_reclaimable_page(struct page *page);
KAPI void lru_add_drain(void);
KAPI int lru_add_drain_all(void);
KAPI void release_pages(struct page **pages, int nr, int cold);
KAPI void swap_setup(void);
KAPI int page_cluster;

// Pages leaving a user mapping: a swap copy only the cache still holds
// goes with them.
KAPI void free_page_and_swap_cache(struct page *page);
KAPI void free_pages_and_swap_cache(struct page **pages, int nr);

// Reclaim (mm/vmscan.cpp). Caches outside the LRU lists are trimmed through
// shrinkers in proportion to the LRU scanning: shrink(0, gfp) gives the
// number of objects, shrink(n, gfp) frees up to n and gives what is left, or
// -1 when it cannot work in this context.
struct shrinker {
	int (*shrink)(int nr_to_scan, gfp_t gfp_mask);
	int seeks; // cost of re-creating an object
	struct list_head list;
	long nr; // scan work carried over
};
#define DEFAULT_SEEKS 2
// A reclaiming task's count of the slab pages the object allocator freed
// while it trimmed caches: shrinkers count objects, progress is pages.
struct reclaim_state {
	unsigned long reclaimed_slab;
};
KAPI void register_shrinker(struct shrinker *shrinker);
KAPI void unregister_shrinker(struct shrinker *shrinker);
KAPI unsigned long shrink_slab(unsigned long scanned, gfp_t gfp_mask, unsigned long lru_pages);
KAPI unsigned long shrink_all_memory(unsigned long nr_pages);
KAPI int kswapd_run(int nid);
KAPI int vm_swappiness;

// ---- Swap areas ------------------------------------------------------------------------

struct file;
struct block_device;
struct user_beancounter;

constexpr int MAX_SWAPFILES = 32;
constexpr unsigned SWP_TYPE_SHIFT = 27;
constexpr unsigned long SWP_OFFSET_MASK = (1ul << SWP_TYPE_SHIFT) - 1;
// Only the low 24 bits of an offset fit into a page-table entry.
constexpr unsigned long SWAP_MAX_SLOTS = 0xfffffe;

static inline swp_entry_t swp_entry(unsigned long type, unsigned long offset)
{
	return swp_entry_t{(type << SWP_TYPE_SHIFT) | (offset & SWP_OFFSET_MASK)};
}
static inline unsigned swp_type(swp_entry_t entry) { return (unsigned)(entry.val >> SWP_TYPE_SHIFT); }
static inline unsigned long swp_offset(swp_entry_t entry) { return entry.val & SWP_OFFSET_MASK; }
// Between the page-table form of an entry and this one.
static inline swp_entry_t pte_to_swp_entry(pte_t pte)
{
	const swp_entry_t arch = __pte_to_swp_entry(pte);
	return swp_entry(__swp_type(arch), __swp_offset(arch));
}
static inline pte_t swp_entry_to_pte(swp_entry_t entry)
{
	return __swp_entry_to_pte(__swp_entry(swp_type(entry), swp_offset(entry)));
}

// Slot use counts.
constexpr unsigned short SWAP_MAP_MAX = 0x7ffe, SWAP_MAP_OVERFLOW = 0x7fff, SWAP_MAP_BAD = 0x8000;

enum : unsigned {
	SWP_USED = 1,
	SWP_WRITEOK = 2,  // slots may be allocated: on the priority list, in the totals
	SWP_NOALLOC = 4,  // searched, freed into and read, never allocated from
	SWP_SCANNING = 256, // one slot scan in progress, per unit
};

struct swap_extent {
	struct list_head list;
	u32 start_page;
	u32 nr_pages;
	u64 start_block; // in pages
};

struct swap_info_struct {
	unsigned flags;
	int prio;
	struct file *swap_file;
	struct block_device *bdev;
	struct list_head extent_list;
	struct swap_extent *curr_swap_extent;
	unsigned old_block_size;
	unsigned short *swap_map;
	unsigned lowest_bit, highest_bit;
	unsigned cluster_next, cluster_nr;
	unsigned pages, max, inuse_pages;
	int next; // next area on the priority list, -1 at its end
	struct user_beancounter **swap_ubs; // the owner of each slot, or null
};

struct swap_list_t {
	int head; // first area by priority, -1 when none
	int next; // where the next allocation starts
};

KAPI spinlock_t swap_lock;
KAPI struct swap_info_struct swap_info[MAX_SWAPFILES]; // its fields under swap_lock
KAPI struct swap_list_t swap_list __guarded_by(swap_lock);
KAPI unsigned nr_swapfiles;
KAPI int least_priority;
KAPI int swap_overflow;

// The swap header's fields, in page 0 of an area.
namespace swap_header {
constexpr unsigned version = 1024, last_page = 1028, nr_badpages = 1032, badpages = 1536, magic = 4086;
constexpr unsigned max_badpages = 637;
} // namespace swap_header

// Checks page 0 of an area named path: signature, version and size; the
// slot count in *maxpages, or -EINVAL after the reason is logged. file_pages
// is the area's size in pages (0 when unknown), regular_file whether it is
// a file rather than a device.
KAPI int swap_header_check(const unsigned char *page, const char *path, unsigned long file_pages, bool regular_file,
			   unsigned *maxpages);
// Marks the header's bad pages in map (maxpages zeroed counts) and slot 0:
// the number of good slots, or -EINVAL.
KAPI int swap_header_badpages(const unsigned char *page, unsigned short *map, unsigned maxpages);

// Puts a prepared area (map, pages, max, extents set) on the priority list
// as writable, counting its slots.
KAPI void enable_swap_info(struct swap_info_struct *p, int prio, bool noalloc) __requires(swap_lock);
// Takes an area off the priority list and out of the totals.
KAPI void disable_swap_info(struct swap_info_struct *p) __requires(swap_lock);
// The number of extents a block device or file area maps, and the span of
// device pages in *span; a negative error for holes or no memory.
KAPI int setup_swap_extents(struct swap_info_struct *sis, unsigned long long *span);
KAPI void destroy_swap_extents(struct swap_info_struct *sis);
KAPI int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page, unsigned long nr_pages,
			 unsigned long long start_block);

// The area of an entry with swap_lock held, or null (lock not held) after
// logging what is wrong with it.
KAPI struct swap_info_struct *swap_info_get(swp_entry_t entry);
// Drops one use of a slot: the count left.
KAPI int swap_entry_free(struct swap_info_struct *p, unsigned long offset) __requires(swap_lock);
KAPI swp_entry_t get_swap_page(struct user_beancounter *ub);
KAPI swp_entry_t get_swap_page_of_type(int type);
KAPI int swap_duplicate(swp_entry_t entry);
KAPI void swap_free(swp_entry_t entry);
KAPI unsigned long long map_swap_page(struct swap_info_struct *sis, unsigned long offset);
KAPI struct swap_info_struct *get_swap_info_struct(unsigned type);
KAPI unsigned long count_swap_pages(int type, int free);
KAPI int swap_type_of(dev_t device, unsigned long long offset, struct block_device **bdev_p);
KAPI unsigned long long swapdev_block(int type, unsigned long offset);

KAPI asmlinkage long sys_swapon(const char *specialfile, int swap_flags);
KAPI asmlinkage long sys_swapoff(const char *specialfile);

// Pulls every page of an area back into memory and the page tables of its
// users: 0, -EINTR (a signal), -ENOMEM or -EIO.
KAPI int try_to_unuse(unsigned type);

// Dropping the swap copy of a page: a slot use a page-table entry or tmpfs
// gave up, and pages whose only other holder is the swap cache.
KAPI void free_swap_and_cache(swp_entry_t entry);
KAPI int can_share_swap_page(struct page *page);
KAPI int remove_exclusive_swap_page(struct page *page);
KAPI int try_to_remove_exclusive_swap_page(struct page *page);
KAPI int valid_swaphandles(swp_entry_t entry, unsigned long *offset);

// ---- The swap cache and swap I/O ----------------------------------------------------------

struct writeback_control;
struct rw_semaphore;
struct vm_area_struct;
struct mm_struct;

struct swap_cache_stats {
	unsigned long add_total, del_total, find_success, find_total;
	unsigned long noent_race, exist_race, remove_race;
};
KAPI struct swap_cache_stats swap_cache_info;

KAPI int __add_to_swap_cache(struct page *page, swp_entry_t entry, gfp_t gfp_mask);
KAPI int add_to_swap_cache(struct page *page, swp_entry_t entry);
KAPI int add_to_swap(struct page *page, gfp_t gfp_mask);
KAPI void __delete_from_swap_cache(struct page *page);
KAPI void delete_from_swap_cache(struct page *page);
// tmpfs write-out and swap-in: a locked page moves between a file's page
// cache and the swap cache; the file's index holds its own use of the slot.
KAPI int move_to_swap_cache(struct page *page, swp_entry_t entry);
KAPI int move_from_swap_cache(struct page *page, unsigned long index, struct address_space *mapping);
KAPI struct page *lookup_swap_cache(swp_entry_t entry);
KAPI struct page *read_swap_cache_async(swp_entry_t entry, struct vm_area_struct *vma, unsigned long addr);
KAPI void swapin_readahead(swp_entry_t entry, unsigned long addr, struct vm_area_struct *vma);
KAPI void show_swap_cache_info(void);

KAPI int swap_writepage(struct page *page, struct writeback_control *wbc);
// Held for reading while a swap device's queue is unplugged for a waiter;
// swapoff takes it for writing before the device goes.
KAPI struct rw_semaphore swap_unplug_sem;
KAPI int swap_readpage(struct file *file, struct page *page);

// The swap token shields one thrashing address space's pages from reclaim.
KAPI struct mm_struct *swap_token_mm;
KAPI spinlock_t swap_token_lock;
KAPI void grab_swap_token(void);
KAPI void __put_swap_token(struct mm_struct *mm);
static inline int has_swap_token(struct mm_struct *mm) { return mm == swap_token_mm; }
static inline void put_swap_token(struct mm_struct *mm)
{
	if (has_swap_token(mm))
		__put_swap_token(mm);
}
static inline void disable_swap_token(void) { put_swap_token(swap_token_mm); }

// Address spaces that may hold swap entries, on init_mm's list.
KAPI spinlock_t mmlist_lock;
