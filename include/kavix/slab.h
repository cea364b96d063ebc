// The object allocator: named caches of fixed-size objects and the general
// allocator over a ladder of size classes, each class twice (plain and charged
// to the allocating task's beancounter). Slab bookkeeping lives in the page
// record of the slab's first page; objects start at the slab's first byte.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/gfp.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <asm/atomic.h>
#include <kavix/kobject.h>

// Cache flags.
#define SLAB_DEBUG_FREE 0x00000100UL	  // extra consistency checks on free
#define SLAB_RED_ZONE 0x00000400UL	  // red zone after each object
#define SLAB_POISON 0x00000800UL	  // poison free objects and new slabs
#define SLAB_HWCACHE_ALIGN 0x00002000UL	  // align objects to the cache line
#define SLAB_CACHE_DMA 0x00004000UL	  // slab pages from the DMA zone
#define SLAB_STORE_USER 0x00010000UL	  // last allocation and free track per object
#define SLAB_RECLAIM_ACCOUNT 0x00020000UL // slab pages count as reclaimable
#define SLAB_PANIC 0x00040000UL		  // failure to create the cache stops the machine
#define SLAB_DESTROY_BY_RCU 0x00080000UL  // pages go back only after a grace period
#define SLAB_TRACE 0x00200000UL		  // print every allocation and free
#define SLAB_UBC 0x10000000UL		  // objects are charged to beancounters
#define SLAB_NO_CHARGE 0x20000000UL	  // with SLAB_UBC: charge only on __GFP_UBC requests
#define SLAB_SYSFS_DEFERRED 0x40000000UL  // sysfs directory still to be created
#define SLAB_OBJECT_POISON 0x80000000UL	  // internal: the object body itself is poisoned

// New slabs of caches with any of these take the checked paths.
#define SLUB_DEBUG_FLAGS (SLAB_DEBUG_FREE | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_TRACE)
// Caches with any of these are never shared with another creator.
#define SLUB_NEVER_MERGE \
	(SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_DESTROY_BY_RCU | SLAB_TRACE | SLAB_UBC)
// Caches may be shared only when they agree on these.
#define SLUB_MERGE_SAME (SLAB_DEBUG_FREE | SLAB_CACHE_DMA | SLAB_RECLAIM_ACCOUNT)
// What a bare "slub_debug" turns on.
#define DEBUG_DEFAULT_FLAGS (SLAB_DEBUG_FREE | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER)

static_assert(SLUB_DEBUG_FLAGS == 0x210d00UL);
static_assert(SLUB_NEVER_MERGE == 0x10290c00UL);
static_assert(SLUB_MERGE_SAME == 0x24100UL);
static_assert(DEBUG_DEFAULT_FLAGS == 0x10d00UL);

#ifndef NR_CPUS
#define NR_CPUS 32
#endif

struct page;
struct kmem_cache;
struct user_beancounter;

// One CPU's view of a cache: its private chain of free objects taken from
// the active slab. Touched only by its CPU with interrupts off.
struct kmem_cache_cpu {
	void **freelist;   // next free object of the private chain
	struct page *page; // the active slab, or null
	int node;	   // 0: fast paths allowed; -1: every operation goes slow (debug slabs)
	unsigned int offset; // free-pointer offset in words
	unsigned int objsize; // bytes cleared by a zeroing allocation
};

struct kmem_cache_node {
	spinlock_t list_lock;
	unsigned long nr_partial __guarded_by(list_lock);
	atomic_t nr_slabs;
	struct list_head partial __guarded_by(list_lock);
	struct list_head full __guarded_by(list_lock); // only for debug caches with SLAB_STORE_USER
};

struct kmem_cache {
	unsigned long flags;
	int size;    // bytes per slot, metadata and padding included
	int objsize; // the creator's object size (raised by merging)
	int offset;  // free-pointer offset inside a free slot
	int order;   // page order of a slab
	unsigned long slab_mask; // a slab's bytes less one: an address's offset in its slab
	struct kmem_cache_node local_node;
	int objects;  // slots per slab
	int refcount; // creators sharing the cache; negative: never mergeable
	void (*ctor)(struct kmem_cache *, void *);
	int inuse; // offset of the metadata behind the object
	int align; // the creator's alignment
	const char *name;
	struct list_head list; // on slab_caches, newest first
	atomic_t grown;	       // slabs currently allocated
	int objuse;	       // beancounter charge of one object
	struct kobject kobj;    // the directory under /sys/slab
	struct kmem_cache_cpu *cpu_slab[NR_CPUS]; // cut after nr_cpu_ids in allocated records
};

// General size classes: index 1 is 96 bytes, 2 is 192, i for 3..11 is 2^i.
#define KMALLOC_SHIFT_LOW 3
#define KMALLOC_SHIFT_HIGH 11
#define KMALLOC_MAX_CACHE_SIZE (1UL << KMALLOC_SHIFT_HIGH)
#define KMALLOC_CACHES (KMALLOC_SHIFT_HIGH + 1)
#define KMALLOC_MIN_SIZE 8
#define KMALLOC_MAX_SIZE (1UL << (KMALLOC_SHIFT_HIGH + 10)) // largest page block, order 10

// What a zero-byte request returns: not null, but faults on any access.
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

KAPI struct kmem_cache kmalloc_caches[KMALLOC_CACHES];
KAPI struct kmem_cache ub_kmalloc_caches[KMALLOC_CACHES];
KAPI struct list_head slab_caches;
KAPI int slab_state; // 0 down, 1 partial, 2 up, 3 sysfs
struct file_operations;
KAPI const struct file_operations proc_slabinfo_operations;

// Size class of a request of 1..2048 bytes; 0 for size 0.
static constexpr int kmalloc_index(size_t size)
{
	if (!size)
		return 0;
	if (size <= KMALLOC_MIN_SIZE)
		return KMALLOC_SHIFT_LOW;
	if (size > 64 && size <= 96)
		return 1;
	if (size > 128 && size <= 192)
		return 2;
	int i = KMALLOC_SHIFT_LOW;
	while ((1UL << i) < size)
		i++;
	return i;
}
static_assert(kmalloc_index(8) == 3 && kmalloc_index(9) == 4 && kmalloc_index(96) == 1 && kmalloc_index(97) == 7 &&
	      kmalloc_index(192) == 2 && kmalloc_index(193) == 8 && kmalloc_index(2048) == 11);

// Caches.
KAPI struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
					  void (*ctor)(struct kmem_cache *, void *));
KAPI void kmem_cache_destroy(struct kmem_cache *s);
KAPI void *kmem_cache_alloc(struct kmem_cache *s, gfp_t gfpflags);
KAPI void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t gfpflags);
// An object of each of two caches, for records always taken together: the
// one from s is returned, the one from t stored in *second. Either may be
// null (its cache failed) while the other is not.
KAPI void *kmem_cache_alloc_pair(struct kmem_cache *s, struct kmem_cache *t, gfp_t gfpflags, void **second);
// An object of s and a general block of size bytes stored in *block, for
// records that always come with a block of their own; the object is never
// from the DMA zone. Either may be null while the other is not. The debug
// records of the slow paths name caller; a null one stands for the return
// address of the function the call sits in (the link-time optimiser puts
// it in line, so that is the caller's caller), read only on a slow path.
KAPI void *kmem_cache_alloc_block(struct kmem_cache *s, size_t size, gfp_t gfpflags, void **block, void *caller);
// The plain general class that holds a block of size bytes, or null when
// none does or the general classes are not open yet: for a caller that
// looks its block's class up once and then allocates with
// kmem_cache_alloc_block_in.
KAPI struct kmem_cache *kmalloc_block_cache(size_t size);
// As kmem_cache_alloc_block, with the block from t, a class that
// kmalloc_block_cache returned; gfpflags carry neither __GFP_DMA nor
// __GFP_UBC, and s was created without SLAB_UBC (which no merge adds: a
// cache with it is never shared), so neither object is charged.
KAPI void *kmem_cache_alloc_block_in(struct kmem_cache *s, struct kmem_cache *t, gfp_t gfpflags, void **block,
				     void *caller);
KAPI void kmem_cache_free(struct kmem_cache *s, void *x);
// Frees a general block (as kfree) and an object of s together.
KAPI void kmem_cache_free_block(struct kmem_cache *s, void *x, const void *block);
KAPI unsigned int kmem_cache_size(struct kmem_cache *s);
KAPI const char *kmem_cache_name(struct kmem_cache *s);
KAPI int kmem_ptr_validate(struct kmem_cache *s, const void *ptr);
KAPI int kmem_cache_shrink(struct kmem_cache *s);
KAPI int slab_is_available(void);

// The general allocator. The duplication helpers allocate through it
// recording their own caller.
KAPI void *__kmalloc(size_t size, gfp_t flags);
KAPI void *__kmalloc_track_caller(size_t size, gfp_t flags, void *caller);
KAPI void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, void *caller);
KAPI void *kmalloc(size_t size, gfp_t flags);
KAPI void *kzalloc(size_t size, gfp_t flags);
KAPI void kfree(const void *ptr);
KAPI size_t ksize(const void *ptr);
KAPI char *kstrdup(const char *s, gfp_t gfp);
KAPI char *kstrndup(const char *s, size_t max, gfp_t gfp);
KAPI void *kmemdup(const void *src, size_t len, gfp_t gfp);
KAPI void *krealloc(const void *p, size_t new_size, gfp_t flags);
KAPI char *strndup_user(const char *s, long n); // an error pointer on failure

// Beancounter accessors.
KAPI int kmem_cache_objuse(struct kmem_cache *cachep);
KAPI int kmem_obj_objuse(void *obj);
KAPI int kmem_dname_objuse(void *obj);
KAPI struct user_beancounter **ub_slab_ptr(struct kmem_cache *cachep, void *obj);
KAPI struct user_beancounter *slab_ub(void *obj);
KAPI struct kmem_cache *kmem_mark_nocharge(struct kmem_cache *cachep);
KAPI unsigned long ub_cache_growth(struct kmem_cache *cachep);
KAPI void show_slab_info(void);
