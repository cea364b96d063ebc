// What the SLUB allocator (mm/slub.cpp), its debug checks
// (mm/slub_debug.cpp) and its sysfs directories (mm/slub_sysfs.cpp) share: the slab state kept in the page record of a
// slab's first page, the debug layout's constants, and the checks the
// allocator calls on debug caches. The area code reads an object's owner
// slot through it too.
#pragma once

#include <kavix/slab.h>
#include <kavix/mm.h>
#include <kavix/bitops.h>
#include <asm/processor.h>

// ---- Slab state in the page record -----------------------------------------
// The slab's first page lends its words: the map count holds `inuse`, the
// private word the owning cache, the index word the slab's free chain, and the
// beancounter word the owner array of a charged cache. The page lock bit is
// the slab lock, the active bit marks a frozen (CPU-owned) slab, the error bit
// a debug slab.

static inline int slab_inuse(const struct page *page) { return page->_mapcount.counter; }
static inline void set_slab_inuse(struct page *page, int n) { page->_mapcount.counter = n; }
static inline struct kmem_cache *page_cache(const struct page *page) { return (struct kmem_cache *)page->private_; }
static inline void **slab_freelist(const struct page *page) { return (void **)page->index; }
static inline void set_slab_freelist(struct page *page, void *p) { page->index = (unsigned long)p; }
static inline struct user_beancounter **slab_owners(const struct page *page)
{
	return (struct user_beancounter **)page->bc.page_bc_word;
}

static inline int SlabFrozen(const struct page *page) { return page->flags & (1UL << PG_active); }
static inline void SetSlabFrozen(struct page *page) { __set_bit(PG_active, &page->flags); }
static inline void ClearSlabFrozen(struct page *page) { __clear_bit(PG_active, &page->flags); }
static inline int SlabDebug(const struct page *page) { return page->flags & (1UL << PG_error); }
static inline void SetSlabDebug(struct page *page) { __set_bit(PG_error, &page->flags); }
static inline void ClearSlabDebug(struct page *page) { __clear_bit(PG_error, &page->flags); }

static inline void slab_lock(struct page *page)
{
	while (unlikely(test_and_set_bit(PG_locked, &page->flags)))
		cpu_relax();
}
static inline int slab_trylock(struct page *page) { return !test_and_set_bit(PG_locked, &page->flags); }
static inline void slab_unlock(struct page *page)
{
	barrier();
	clear_bit(PG_locked, &page->flags);
}

// The owner slot of an object of a charged cache in its slab (the head
// page). A slab is one block of the page allocator, aligned to its own size
// in the direct mapping, so the object's offset comes from the address alone.
static inline struct user_beancounter **slab_owner_slot(const struct kmem_cache *s, const struct page *page,
							const void *object)
{
	unsigned long offset = (unsigned long)object & s->slab_mask;
	return slab_owners(page) + offset / (unsigned int)s->size;
}

// The same by the object's address alone: the slab's first page comes from
// the object's offset in its slab.
static inline struct user_beancounter **slab_object_owner_slot(const struct kmem_cache *s, const void *object)
{
	unsigned long offset = (unsigned long)object & s->slab_mask;
	return slab_owner_slot(s, virt_to_page((unsigned long)object - offset), object);
}

// The beancounter an object is charged to, null for a cache that charges
// nobody. Inline for the owner test of an object a caller keeps for reuse
// (the address space's spare area record).
static inline struct user_beancounter *slab_object_owner(const struct kmem_cache *s, const void *object)
{
	return (s->flags & SLAB_UBC) ? *slab_object_owner_slot(s, object) : nullptr;
}

static inline struct page *virt_to_head_page(const void *x) { return compound_head(virt_to_page(x)); }
// Slab pages always come from directly mapped memory.
static inline void *slab_address(struct page *page) { return lowmem_page_address(page); }

static inline void *get_freepointer(struct kmem_cache *s, void *object)
{
	return *(void **)((char *)object + s->offset);
}
static inline void set_freepointer(struct kmem_cache *s, void *object, void *fp)
{
	*(void **)((char *)object + s->offset) = fp;
}

#define for_each_object(p, s, addr) \
	for (p = (addr); p < (char *)(addr) + (s)->objects * (s)->size; p += (s)->size)

// A pointer that lies in the slab at a slot boundary (null counts as valid:
// it ends a chain).
static inline int check_valid_pointer(struct kmem_cache *s, struct page *page, const void *object)
{
	if (!object)
		return 1;
	char *base = (char *)slab_address(page);
	if ((const char *)object < base || (const char *)object >= base + s->objects * s->size ||
	    ((const char *)object - base) % s->size)
		return 0;
	return 1;
}

// ---- Debug caches ------------------------------------------------------------

struct track {
	unsigned long addr; // caller; 0 when empty
	int cpu;
	int pid;
	unsigned long when;
};
enum track_item { TRACK_ALLOC, TRACK_FREE };

#define SLUB_RED_INACTIVE 0xbb
#define SLUB_RED_ACTIVE 0xcc
#define POISON_INUSE 0x5a
#define POISON_FREE 0x6b
#define POISON_END 0xa5

// Objects of caches with any of these get their debug initialisation when
// their slab is made.
static inline bool object_debug_setup(const struct kmem_cache *s)
{
	return s->flags & (SLAB_STORE_USER | SLAB_RED_ZONE | SLAB_OBJECT_POISON);
}

KAPI unsigned long kmem_cache_flags(unsigned long objsize, unsigned long flags, const char *name,
				   void (*ctor)(struct kmem_cache *, void *));
KAPI void setup_object_debug(struct kmem_cache *s, struct page *page, void *object);
KAPI int alloc_debug_processing(struct kmem_cache *s, struct page *page, void *object, void *addr);
KAPI int free_debug_processing(struct kmem_cache *s, struct page *page, void *object, void *addr);
KAPI int check_object(struct kmem_cache *s, struct page *page, void *object, int active);
KAPI int slab_pad_check(struct kmem_cache *s, struct page *page);
KAPI void add_full(struct kmem_cache_node *n, struct page *page);
KAPI void object_err(struct kmem_cache *s, struct page *page, u8 *object, const char *reason);
KAPI void slab_err(struct kmem_cache *s, struct page *page, const char *fmt, ...) __printf(3, 4);
// Reports what was done to keep going after a finding.
KAPI void slab_fix(struct kmem_cache *s, const char *fmt, ...) __printf(2, 3);
// Checks every partial slab (and every full one of a cache that keeps
// tracks): the number of slabs visited, or -ENOMEM.
KAPI long validate_slab_cache(struct kmem_cache *s);
// The allocation or free sites of the cache's objects in use, one line each,
// into a page.
KAPI int list_locations(struct kmem_cache *s, char *buf, enum track_item alloc);

// ---- The allocator's state and the sysfs directories -------------------------

constexpr int SLAB_STATE_SYSFS = 3; // slab_state once /sys/slab exists
struct rw_semaphore;
KAPI struct rw_semaphore slub_lock;
KAPI int slab_unmergeable(struct kmem_cache *s);
// Deactivates every CPU's active slab of the cache, waiting for all.
KAPI void flush_all(struct kmem_cache *s);
// Slot size, layout and order from the cache's flags and sizes; 0 when no
// order fits.
KAPI int calculate_sizes(struct kmem_cache *s);

static inline int is_static_cache(const struct kmem_cache *s)
{
	return (s >= kmalloc_caches && s < kmalloc_caches + KMALLOC_CACHES) ||
	       (s >= ub_kmalloc_caches && s < ub_kmalloc_caches + KMALLOC_CACHES);
}

KAPI int sysfs_slab_add(struct kmem_cache *s);
KAPI void sysfs_slab_remove(struct kmem_cache *s);
KAPI int sysfs_slab_alias(struct kmem_cache *s, const char *name);
// Adds the directories of caches marked SLAB_SYSFS_DEFERRED from a work item.
KAPI void sysfs_slab_add_deferred(void);
KAPI int slab_sysfs_init(void);
