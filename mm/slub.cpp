// The SLUB object allocator: named caches, the general size classes plain and
// charged to beancounters, per-CPU active slabs with lock-free fast paths and
// the partial lists. Slab bookkeeping lives in the page record of the slab's
// first page (<kavix/slub_debug.h>); the checks of debug caches are in
// slub_debug.cpp.
#include <kavix/slab.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/init.h>
#include <kavix/cmdline.h>
#include <kavix/cpumask.h>
#include <kavix/smp.h>
#include <kavix/sched.h>
#include <kavix/swap.h>
#include <kavix/jiffies.h>
#include <kavix/rwsem.h>
#include <kavix/seq_file.h>
#include <kavix/fs.h>
#include <kavix/errno.h>
#include <kavix/notifier.h>
#include <kavix/rcupdate.h>
#include <kavix/beancounter.h>
#include <kavix/start_kernel.h>
#include <kavix/interrupt.h>
#include <asm/processor.h>
#include <asm/irqflags.h>
#include <kavix/slub_debug.h>

// ---- Tunables and global state -----------------------------------------------

#define MIN_PARTIAL 5
#define PERCPU_POOL 100
#define ARCH_KMALLOC_MINALIGN 8
#define ARCH_SLAB_MINALIGN 8
#define SLUB_MAX_ORDER (MAX_ORDER - 1)
#define GFP_SLAB_BUG_MASK 0xff800006u
#define GFP_SLAB_KEEP 0x71ef0u

enum { DOWN, PARTIAL, UP, SYSFS = SLAB_STATE_SYSFS };

static int slub_min_order;
static int slub_max_order = 1;
static int slub_min_objects = 4;
static int slub_nomerge;

int slab_state = DOWN;
LIST_HEAD(slab_caches);
// Guards slab_caches and merging: written by creation and destruction, read
// by walks of every cache.
DECLARE_RWSEM(slub_lock);
static int kmem_size = sizeof(struct kmem_cache);
// CPU ids that can exist: allocated cache records end after their pointers.
static int cpu_ids = NR_CPUS;

struct kmem_cache kmalloc_caches[KMALLOC_CACHES];
struct kmem_cache ub_kmalloc_caches[KMALLOC_CACHES];
static struct kmem_cache *kmalloc_caches_dma[KMALLOC_CACHES];

// Class of a 1..192-byte request, by (size - 1) / 8.
static s8 size_index[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};

static int cache_line_size(void)
{
	return boot_cpu_data.x86_cache_alignment > 0 ? boot_cpu_data.x86_cache_alignment : 64;
}

static int nr_cpu_ids_now(void)
{
	int n = 1;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_isset(cpu, cpu_possible_map))
			n = cpu + 1;
	return n;
}

static inline struct kmem_cache_cpu *get_cpu_slab(struct kmem_cache *s, int cpu) { return s->cpu_slab[cpu]; }

// ---- Slabs -------------------------------------------------------------------

static void setup_object(struct kmem_cache *s, struct page *page, void *object)
{
	setup_object_debug(s, page, object);
	if (unlikely(s->ctor))
		s->ctor(s, object);
}

// The zone counter a cache's pages are counted in.
static inline enum zone_stat_item slab_stat_item(const struct kmem_cache *s)
{
	return (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE;
}

static struct page *allocate_slab(struct kmem_cache *s, gfp_t flags)
{
	if (s->order)
		flags |= __GFP_COMP;
	if (s->flags & SLAB_CACHE_DMA)
		flags |= __GFP_DMA;
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		flags |= __GFP_RECLAIMABLE;
	if (s->order > SLUB_MAX_ORDER)
		return nullptr;

	struct page *page = alloc_slab_block(flags, s->order, slab_stat_item(s));
	if (!page)
		return nullptr;
	atomic_inc(&s->grown);
	return page;
}

static void release_slab_pages(struct kmem_cache *s, struct page *page)
{
	page->private_ = 0;
	page->index = 0;
	free_slab_block(page, s->order, slab_stat_item(s));
	atomic_dec(&s->grown);
}

static void __free_slab(struct kmem_cache *s, struct page *page)
{
	if (unlikely(SlabDebug(page))) {
		char *p;
		slab_pad_check(s, page);
		for_each_object(p, s, (char *)slab_address(page))
			check_object(s, page, p, 0);
		ClearSlabDebug(page);
	}
	// The beancounter word must be clear again before the page allocator
	// sees the page: it would take the owner array for a charged block.
	BUG_ON(!!slab_owners(page) != !!(s->flags & SLAB_UBC));
	// Only a charged cache has the array: the others skip the call.
	if (struct user_beancounter **owners = slab_owners(page)) {
		kfree(owners);
		page->bc.page_bc_word = 0;
	}
	// Reclaim that trimmed a cache counts these pages as its progress.
	if (current->reclaim_state)
		current->reclaim_state->reclaimed_slab += 1UL << s->order;
	release_slab_pages(s, page);
}

// The RCU head of a slab freed after a grace period reuses its list link.
static_assert(sizeof(struct rcu_head) <= sizeof(struct list_head));
static void rcu_free_slab(struct rcu_head *h)
{
	struct page *page = container_of((struct list_head *)h, struct page, lru);
	__free_slab(page_cache(page), page);
}

static void free_slab(struct kmem_cache *s, struct page *page)
{
	if (unlikely(s->flags & SLAB_DESTROY_BY_RCU))
		call_rcu((struct rcu_head *)&page->lru, rcu_free_slab);
	else
		__free_slab(s, page);
}

static void discard_slab(struct kmem_cache *s, struct page *page)
{
	atomic_dec(&s->local_node.nr_slabs);
	set_slab_inuse(page, -1); // back to "not mapped" for the page allocator
	__ClearPageSlab(page);
	free_slab(s, page);
}

static struct page *new_slab(struct kmem_cache *s, gfp_t flags)
{
	BUG_ON(flags & GFP_SLAB_BUG_MASK);
	flags &= GFP_SLAB_KEEP;

	struct page *page = allocate_slab(s, flags);
	if (!page)
		return nullptr;

	if (s->flags & SLAB_UBC) {
		auto owners = (struct user_beancounter **)__kmalloc(s->objects * sizeof(void *), flags | __GFP_ZERO);
		if (!owners) {
			release_slab_pages(s, page);
			return nullptr;
		}
		page->bc.page_bc_word = (unsigned long)owners;
	}

	atomic_inc(&s->local_node.nr_slabs);
	page->private_ = (unsigned long)s;
	__SetPageSlab(page);
	if (s->flags & SLUB_DEBUG_FLAGS)
		SetSlabDebug(page);

	char *start = (char *)slab_address(page);
	if (unlikely(s->flags & SLAB_POISON))
		memset(start, POISON_INUSE, PAGE_SIZE << s->order);

	char *last = start + (s->objects - 1) * s->size;
	if (likely(!s->ctor && !object_debug_setup(s))) {
		// Nothing to set up in the objects themselves: only the chain,
		// with the layout read once (the stores could alias it).
		const int size = s->size, offset = s->offset;
		for (char *p = start; p < last; p += size)
			*(void **)(p + offset) = p + size;
	} else {
		for (char *p = start; p < last; p += s->size) {
			setup_object(s, page, p);
			set_freepointer(s, p, p + s->size);
		}
		setup_object(s, page, last);
	}
	set_freepointer(s, last, nullptr);

	set_slab_freelist(page, start);
	set_slab_inuse(page, 0);
	return page;
}

// ---- Partial lists -----------------------------------------------------------

static void add_partial(struct kmem_cache_node *n, struct page *page, int tail)
{
	SpinGuard guard(&n->list_lock);
	n->nr_partial++;
	if (tail)
		list_add_tail(&page->lru, &n->partial);
	else
		list_add(&page->lru, &n->partial);
}

static void remove_partial(struct kmem_cache *s, struct page *page)
{
	struct kmem_cache_node *n = &s->local_node;
	SpinGuard guard(&n->list_lock);
	list_del(&page->lru);
	n->nr_partial--;
}

// A look at the partial count without list_lock: enough to skip the lock
// when there is nothing to take; whoever acts on it takes the lock and looks
// again.
static inline unsigned long partial_peek(const struct kmem_cache_node *n) __no_lock_analysis
{
	return ACCESS_ONCE(n->nr_partial);
}

// Takes the first partial slab whose lock is free, frozen and still locked.
static struct page *get_partial(struct kmem_cache *s)
{
	struct kmem_cache_node *n = &s->local_node;
	struct page *page, *found = nullptr;

	if (!partial_peek(n))
		return nullptr;
	spin_lock(&n->list_lock);
	list_for_each_entry(page, &n->partial, lru) {
		if (slab_trylock(page)) {
			list_del(&page->lru);
			n->nr_partial--;
			SetSlabFrozen(page);
			found = page;
			break;
		}
	}
	spin_unlock(&n->list_lock);
	return found;
}

// A CPU gives the slab back (locked on entry, unlocked on return). Inline
// in the refill, which gives up a spent slab every time it runs.
static __always_inline void unfreeze_slab(struct kmem_cache *s, struct page *page)
{
	struct kmem_cache_node *n = &s->local_node;

	ClearSlabFrozen(page);
	if (slab_inuse(page)) {
		if (slab_freelist(page))
			add_partial(n, page, 0);
		else if (SlabDebug(page) && (s->flags & SLAB_STORE_USER))
			add_full(n, page);
		slab_unlock(page);
	} else if (partial_peek(n) < MIN_PARTIAL) {
		// Keep a few empty slabs to spare the page allocator.
		add_partial(n, page, 1);
		slab_unlock(page);
	} else {
		slab_unlock(page);
		discard_slab(s, page);
	}
}

// Inline: the slow allocation gives up a spent slab at every refill (a
// stream's 2 KB areas every fourth buffer), and the call was a quarter
// of the giving up.
static __always_inline void deactivate_slab(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
	struct page *page = c->page;

	// Merge the CPU's private chain back into the slab's own.
	while (unlikely(c->freelist)) {
		void **object = c->freelist;
		c->freelist = (void **)object[c->offset];
		object[c->offset] = slab_freelist(page);
		set_slab_freelist(page, object);
		set_slab_inuse(page, slab_inuse(page) - 1);
	}
	c->page = nullptr;
	unfreeze_slab(s, page);
}

static inline void flush_slab(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
	slab_lock(c->page);
	deactivate_slab(s, c);
}

static inline void __flush_cpu_slab(struct kmem_cache *s, int cpu)
{
	struct kmem_cache_cpu *c = get_cpu_slab(s, cpu);
	if (likely(c && c->page))
		flush_slab(s, c);
}

static void flush_cpu_slab(void *d)
{
	__flush_cpu_slab((struct kmem_cache *)d, smp_processor_id());
}

KAPI void flush_all(struct kmem_cache *s)
{
	on_each_cpu(flush_cpu_slab, s, 1, 1);
}

// ---- Allocation and free -----------------------------------------------------

// A spent slab given back by the refill, locked on entry, unlocked on
// return: its freelist was found empty under the lock and the CPU's chain
// is empty on entry to the refill, so every object is out and the slab
// goes on no partial list; deactivate_slab's merge and its tests of the
// count and the freelist would find just that, every fourth buffer of a
// stream.
static __always_inline void give_up_spent_slab(struct kmem_cache *s, struct page *page)
{
	ClearSlabFrozen(page);
	if (unlikely(SlabDebug(page)) && (s->flags & SLAB_STORE_USER))
		add_full(&s->local_node, page);
	slab_unlock(page);
}

// Interrupts are off; the CPU's chain is empty or its slab is a debug slab.
static void *__slab_alloc(struct kmem_cache *s, gfp_t gfpflags, void *addr, struct kmem_cache_cpu *c)
{
	void **object;
	struct page *page;

	if (!c->page)
		goto new_slab;
	slab_lock(c->page);
	object = slab_freelist(c->page);
	if (likely(!object)) {
		give_up_spent_slab(s, c->page);
		c->page = nullptr;
		goto new_slab;
	}
have_object:
	// The slab in a local: the stores below could alias c->page.
	page = c->page;
	if (unlikely(SlabDebug(page)))
		goto debug;
	c->freelist = (void **)object[c->offset];
	set_slab_inuse(page, s->objects);
	set_slab_freelist(page, nullptr);
	c->node = 0;
unlock_out:
	slab_unlock(page);
	return object;

load_freelist:
	object = slab_freelist(c->page);
	if (likely(object))
		goto have_object;
another_slab:
	deactivate_slab(s, c);
new_slab:
	page = get_partial(s);
	if (page) {
		c->page = page;
		goto load_freelist;
	}
	if (gfpflags & __GFP_WAIT)
		local_irq_enable();
	page = new_slab(s, gfpflags);
	if (gfpflags & __GFP_WAIT)
		local_irq_disable();
	if (!page)
		return nullptr;
	c = get_cpu_slab(s, smp_processor_id()); // the task may have moved
	if (c->page)
		flush_slab(s, c);
	SetSlabFrozen(page);
	c->page = page;
	if (unlikely(SlabDebug(page))) {
		slab_lock(page);
		goto load_freelist;
	}
	// A new slab is on no list and has no object out, so nobody else can
	// reach it: it goes to the CPU whole without the lock, its chain from
	// the first object new_slab gave it (a stream's 2 KB areas take one
	// every fourth buffer while their old slabs go back).
	object = slab_freelist(page);
	c->freelist = (void **)object[c->offset];
	set_slab_inuse(page, s->objects);
	set_slab_freelist(page, nullptr);
	c->node = 0;
	return object;

debug:
	if (!alloc_debug_processing(s, page, object, addr))
		goto another_slab;
	set_slab_inuse(page, slab_inuse(page) + 1);
	set_slab_freelist(page, object[c->offset]);
	c->node = -1;
	goto unlock_out;
}

static inline int slab_wants_charge(struct kmem_cache *s, gfp_t gfpflags)
{
	return (s->flags & SLAB_UBC) && (!(s->flags & SLAB_NO_CHARGE) || (gfpflags & __GFP_UBC));
}

// Refused: the owner slot is still empty, so the free uncharges nothing.
static noinline void refused_charge(struct kmem_cache *s, void *object) { kmem_cache_free(s, object); }

// The caller's address is for the debug tracks of the slow paths. A null addr
// stands for the return address of the function this is inlined into, read
// only when a slow path needs it: read up front it would have to come before
// the interrupt-flag sites and take a register through the fast path.
#define SLAB_OWN_CALLER nullptr
#define slab_caller(addr) ((addr) ? (addr) : __builtin_return_address(0))

static __always_inline void *slab_alloc(struct kmem_cache *s, gfp_t gfpflags, void *addr)
{
	void **object;
	unsigned long flags;

	local_irq_save(flags);
	struct kmem_cache_cpu *c = get_cpu_slab(s, smp_processor_id());
	object = c->freelist;
	if (unlikely(!object)) {
		object = (void **)__slab_alloc(s, gfpflags, slab_caller(addr), c);
		if (unlikely(!object)) {
			local_irq_restore(flags);
			return nullptr;
		}
		c = get_cpu_slab(s, smp_processor_id());
	} else {
		c->freelist = (void **)object[c->offset];
	}
	// The object came from the CPU's active slab, whatever path it took.
	if (slab_wants_charge(s, gfpflags) &&
	    unlikely(ub_slab_charge_owner([&] { return slab_owner_slot(s, c->page, object); }, s->objuse,
					  gfpflags))) {
		refused_charge(s, object);
		local_irq_restore(flags);
		return nullptr;
	}
	unsigned int objsize = c->objsize;
	local_irq_restore(flags);

	if (unlikely(gfpflags & __GFP_ZERO))
		memset(object, 0, objsize);
	return object;
}

KAPI void *kmem_cache_alloc(struct kmem_cache *s, gfp_t gfpflags)
{
	return slab_alloc(s, gfpflags, SLAB_OWN_CALLER);
}

KAPI void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t gfpflags)
{
	return slab_alloc(s, gfpflags | __GFP_ZERO, SLAB_OWN_CALLER);
}

static noinline void *alloc_pair_slow(struct kmem_cache *s, struct kmem_cache *t, gfp_t gfpflags, void **second,
				     void *addr)
{
	void *first = slab_alloc(s, gfpflags, addr);
	*second = slab_alloc(t, gfpflags, addr);
	return first;
}

// Interrupts off: the next object of the CPU's chain, or the chain empty,
// one from the slow path of this cache alone. caller as addr of
// slab_caller.
static __always_inline void *chain_pop_irqoff(struct kmem_cache *s, gfp_t gfpflags, void *caller)
{
	struct kmem_cache_cpu *c = get_cpu_slab(s, smp_processor_id());
	void **object = c->freelist;
	if (likely(object))
		c->freelist = (void **)object[c->offset];
	else
		object = (void **)__slab_alloc(s, gfpflags, slab_caller(caller), c);
	return object;
}

// An object of s and one of t with interrupts off once when neither is
// charged nor zeroed, each from its CPU's chain or, that chain empty, from
// the slow path of its own cache alone: a stream's 2 KB areas empty their
// chain every fourth buffer, and the other object need not pay for it
// (the same cache twice pops two objects). Anything else takes the general
// path for each. s_plain, t_plain: the caller vouches that s, or t, has no
// SLAB_UBC and so never charges (t a plain general class, say).
template <bool s_plain, bool t_plain>
static __always_inline void *alloc_two(struct kmem_cache *s, struct kmem_cache *t, gfp_t gfpflags, void **second,
				       void *caller)
{
	unsigned long flags;
	if (unlikely((gfpflags & __GFP_ZERO) || (!s_plain && slab_wants_charge(s, gfpflags)) ||
		     (!t_plain && slab_wants_charge(t, gfpflags)))) {
		// Through a local: the caller's slot would otherwise escape
		// into the call and live in memory on the fast path too.
		void *b;
		void *a = alloc_pair_slow(s, t, gfpflags, &b, slab_caller(caller));
		*second = b;
		return a;
	}
	local_irq_save(flags);
	void *a = chain_pop_irqoff(s, gfpflags, caller);
	// The slow path may have let the task move: t's chain is looked up
	// on the CPU it runs on now.
	void *b = chain_pop_irqoff(t, gfpflags, caller);
	local_irq_restore(flags);
	*second = b;
	return a;
}

KAPI void *kmem_cache_alloc_pair(struct kmem_cache *s, struct kmem_cache *t, gfp_t gfpflags, void **second)
{
	return alloc_two<false, false>(s, t, gfpflags, second, __builtin_return_address(0));
}

// Out of line: the report's calls would crowd the inlined free paths.
static noinline __cold void report_double_free(struct kmem_cache *s, struct page *page, void *x)
{
	object_err(s, page, (u8 *)x, "Object already free");
	slab_fix(s, "Object at 0x%p not freed", x);
}

// An object freed while its own chain head already points at it is a double
// free that would loop the chain; refuse it with the debug report.
static inline int chain_double_free(struct kmem_cache *s, struct page *page, void *x, void *head)
{
	if (likely(x != head))
		return 0;
	report_double_free(s, page, x);
	return 1;
}

// Slab locked by nobody; interrupts off; addr as for slab_caller. Inline in
// the free paths, whose frames hold its arguments already: the frees that
// miss the CPU slab (the batched ones of a grace period) are common enough
// to pay for a second frame.
static __always_inline void __slab_free(struct kmem_cache *s, struct page *page, void *x, void *addr, unsigned int offset)
{
	void *prior;
	void **object = (void **)x;
	int inuse;

	slab_lock(page);
	if (unlikely(SlabDebug(page)) && !free_debug_processing(s, page, x, slab_caller(addr)))
		goto out_unlock;
	if (chain_double_free(s, page, x, slab_freelist(page)))
		goto out_unlock;

	prior = object[offset] = slab_freelist(page);
	set_slab_freelist(page, object);
	// The count is the map count's volatile word: read it once.
	inuse = slab_inuse(page) - 1;
	set_slab_inuse(page, inuse);

	// A slab that had free objects and still has some in use stays where
	// it is, frozen or not: the common free of a stream's buffers, which
	// skips the frozen test.
	if (likely(prior && inuse))
		goto out_unlock;
	if (unlikely(SlabFrozen(page)))
		goto out_unlock;
	if (unlikely(!inuse))
		goto slab_empty;
	// A full slab that got a free object goes back where allocations look.
	add_partial(&s->local_node, page, 1);
out_unlock:
	slab_unlock(page);
	return;

slab_empty:
	if (prior)
		remove_partial(s, page);
	slab_unlock(page);
	discard_slab(s, page);
}

// Interrupts off, the charge (if any) already returned; c is this CPU's
// record of s.
static __always_inline void free_uncharged_irqoff(struct kmem_cache *s, struct kmem_cache_cpu *c, struct page *page,
						  void *x, void *addr)
{
	void **object = (void **)x;

	if (likely(page == c->page && c->node >= 0)) {
		if (!chain_double_free(s, page, x, c->freelist)) {
			object[c->offset] = c->freelist;
			c->freelist = object;
		}
	} else {
		__slab_free(s, page, x, addr, c->offset);
	}
}

// Interrupts off.
static __always_inline void slab_free_irqoff(struct kmem_cache *s, struct page *page, void *x, void *addr)
{
	if (s->flags & SLAB_UBC) {
		struct user_beancounter **slot = slab_owner_slot(s, page, x);
		if (*slot)
			ub_slab_uncharge_owner(slot, *slot, s->objuse);
	}
	free_uncharged_irqoff(s, get_cpu_slab(s, smp_processor_id()), page, x, addr);
}

static __always_inline void slab_free(struct kmem_cache *s, struct page *page, void *x, void *addr)
{
	unsigned long flags;

	local_irq_save(flags);
	slab_free_irqoff(s, page, x, addr);
	local_irq_restore(flags);
}

// An object handed to the wrong cache, or an address outside every slab, is
// reported and left alone: freeing it would corrupt both caches. (Interior
// pointers are caught by the slot check of debug caches.)
static int free_target_ok(struct kmem_cache *s, struct page *page, const void *x)
{
	if (likely(PageSlab(page) && page_cache(page) == s))
		return 1;
	if (!PageSlab(page))
		slab_err(s, page, "Attempt to free object(0x%p) outside of slab", x);
	else
		object_err(s, page, (u8 *)x, "page slab pointer corrupt.");
	slab_fix(s, "Object at 0x%p not freed", x);
	return 0;
}

KAPI void kmem_cache_free(struct kmem_cache *s, void *x)
{
	struct page *page = virt_to_head_page(x);
	if (unlikely(!free_target_ok(s, page, x)))
		return;
	slab_free(s, page, x, SLAB_OWN_CALLER);
}

// ---- Per-CPU records -----------------------------------------------------------

// Each CPU keeps a static pool of records so that opening the general caches
// at boot needs no allocator.
static struct kmem_cache_cpu kmem_cache_cpu_pool[NR_CPUS][PERCPU_POOL];
static struct kmem_cache_cpu *kmem_cache_cpu_free[NR_CPUS];
static unsigned long kmem_cach_cpu_free_init_once[(NR_CPUS + 31) / 32];

static void init_kmem_cache_cpu(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
	c->page = nullptr;
	c->freelist = nullptr;
	c->node = 0;
	c->offset = s->offset / sizeof(void *);
	c->objsize = s->objsize;
}

static struct kmem_cache_cpu *alloc_kmem_cache_cpu(struct kmem_cache *s, int cpu, gfp_t flags)
{
	struct kmem_cache_cpu *c = kmem_cache_cpu_free[cpu];
	if (c)
		kmem_cache_cpu_free[cpu] = (struct kmem_cache_cpu *)c->freelist;
	else
		c = (struct kmem_cache_cpu *)__kmalloc(ALIGN(sizeof(struct kmem_cache_cpu), cache_line_size()), flags);
	if (c)
		init_kmem_cache_cpu(s, c);
	return c;
}

static void free_kmem_cache_cpu(struct kmem_cache_cpu *c, int cpu)
{
	if (c < kmem_cache_cpu_pool[cpu] || c >= kmem_cache_cpu_pool[cpu] + PERCPU_POOL) {
		kfree(c);
		return;
	}
	c->freelist = (void **)kmem_cache_cpu_free[cpu];
	kmem_cache_cpu_free[cpu] = c;
}

static void init_alloc_cpu_cpu(int cpu)
{
	if (test_and_set_bit(cpu, kmem_cach_cpu_free_init_once))
		return;
	for (int i = PERCPU_POOL - 1; i >= 0; i--)
		free_kmem_cache_cpu(&kmem_cache_cpu_pool[cpu][i], cpu);
}

static void free_kmem_cache_cpus(struct kmem_cache *s)
{
	for (int cpu = 0; cpu < cpu_ids; cpu++) {
		struct kmem_cache_cpu *c = s->cpu_slab[cpu];
		if (c) {
			s->cpu_slab[cpu] = nullptr;
			free_kmem_cache_cpu(c, cpu);
		}
	}
}

static int alloc_kmem_cache_cpus(struct kmem_cache *s, gfp_t flags)
{
	for (int cpu = 0; cpu < cpu_ids; cpu++) {
		if (!cpu_online(cpu) && cpu != (int)smp_processor_id())
			continue;
		if (s->cpu_slab[cpu])
			continue;
		struct kmem_cache_cpu *c = alloc_kmem_cache_cpu(s, cpu, flags);
		if (!c) {
			free_kmem_cache_cpus(s);
			return 0;
		}
		s->cpu_slab[cpu] = c;
	}
	return 1;
}

// ---- Cache geometry --------------------------------------------------------------

static int slab_order(int size, int min_objects, int max_order, int fract_leftover)
{
	int order;
	for (order = max(slub_min_order, fls(min_objects * size - 1) - PAGE_SHIFT); order <= max_order; order++) {
		unsigned long slab_size = PAGE_SIZE << order;
		if (slab_size < (unsigned long)(min_objects * size))
			continue;
		if (slab_size % size <= slab_size / fract_leftover)
			break;
	}
	return order;
}

static int calculate_order(int size)
{
	int order;
	for (int min_objects = slub_min_objects; min_objects > 1; min_objects /= 2) {
		for (int fraction = 8; fraction >= 4; fraction /= 2) {
			order = slab_order(size, min_objects, slub_max_order, fraction);
			if (order <= slub_max_order)
				return order;
		}
	}
	// Not even a few objects fit well: settle for one object a slab.
	order = slab_order(size, 1, slub_max_order, 1);
	if (order <= slub_max_order)
		return order;
	order = slab_order(size, 1, SLUB_MAX_ORDER, 1);
	if (order <= SLUB_MAX_ORDER)
		return order;
	return -ENOSYS;
}

static unsigned long calculate_alignment(unsigned long flags, unsigned long align, unsigned long size)
{
	if ((flags & SLAB_HWCACHE_ALIGN) && size > (unsigned long)cache_line_size() / 2)
		return max(align, (unsigned long)cache_line_size());
	if (align < ARCH_SLAB_MINALIGN)
		align = ARCH_SLAB_MINALIGN;
	return ALIGN(align, sizeof(void *));
}

KAPI int calculate_sizes(struct kmem_cache *s)
{
	unsigned long flags = s->flags;
	unsigned long size = s->objsize;

	if ((flags & SLAB_POISON) && !(flags & SLAB_DESTROY_BY_RCU) && !s->ctor)
		s->flags |= SLAB_OBJECT_POISON;
	else
		s->flags &= ~SLAB_OBJECT_POISON;

	size = ALIGN(size, sizeof(void *));
	// Red zoning needs at least one byte behind the object.
	if ((flags & SLAB_RED_ZONE) && size == (unsigned long)s->objsize)
		size += sizeof(void *);
	s->inuse = size;

	// Where the object's bytes must survive while it is free (RCU readers,
	// poison checks, constructed state) the free pointer goes behind it.
	if ((flags & (SLAB_DESTROY_BY_RCU | SLAB_POISON)) || s->ctor) {
		s->offset = size;
		size += sizeof(void *);
	}
	if (flags & SLAB_STORE_USER)
		size += 2 * sizeof(struct track);
	if (flags & SLAB_RED_ZONE)
		size += sizeof(void *);

	unsigned long align = calculate_alignment(flags, s->align, s->objsize);
	size = ALIGN(size, align);
	s->size = size;

	int order = calculate_order(size);
	if (order < 0)
		return 0;
	s->order = order;
	s->slab_mask = (PAGE_SIZE << order) - 1;
	s->objects = (PAGE_SIZE << order) / size;
	return s->objects != 0;
}

// Before the cache is in use: nothing else reaches the node yet.
static __no_lock_analysis void init_kmem_cache_node(struct kmem_cache_node *n)
{
	n->nr_partial = 0;
	atomic_set(&n->nr_slabs, 0);
	spin_lock_init(&n->list_lock);
	INIT_LIST_HEAD(&n->partial);
	INIT_LIST_HEAD(&n->full);
}

static int kmem_cache_open(struct kmem_cache *s, gfp_t gfpflags, const char *name, size_t size, size_t align,
			   unsigned long flags, void (*ctor)(struct kmem_cache *, void *))
{
	memset(s, 0, kmem_size);
	s->name = name;
	s->ctor = ctor;
	s->objsize = size;
	s->align = align;
	s->flags = kmem_cache_flags(size, flags, name, ctor);

	if (!calculate_sizes(s))
		goto error;
	s->refcount = 1;
	s->objuse = s->size + sizeof(struct page) / s->objects;
	init_kmem_cache_node(&s->local_node);
	if (alloc_kmem_cache_cpus(s, gfpflags & ~__GFP_DMA))
		return 1;
error:
	// The caller's name: the record being opened may be what is broken.
	if (flags & SLAB_PANIC)
		panic("Cannot create slab %s size=%lu realsize=%u order=%u offset=%u flags=%lx\n", name,
		      (unsigned long)size, s->size, s->order, s->offset, flags);
	return 0;
}

// Discards every empty partial slab; 1 when slabs remain. The per-CPU
// records go only with the last slab: a cache kept because objects are still
// out must take their frees, which start at the per-CPU record.
static int kmem_cache_close(struct kmem_cache *s)
{
	struct kmem_cache_node *n = &s->local_node;
	struct page *page, *h;

	flush_all(s);

	{
		SpinIrqSaveGuard guard(&n->list_lock);
		list_for_each_entry_safe(page, h, &n->partial, lru) {
			if (!slab_inuse(page)) {
				list_del(&page->lru);
				n->nr_partial--;
				discard_slab(s, page);
			}
		}
	}
	if (atomic_read(&n->nr_slabs))
		return 1;
	free_kmem_cache_cpus(s);
	return 0;
}

// ---- Caches ----------------------------------------------------------------------

KAPI int slab_unmergeable(struct kmem_cache *s)
{
	return slub_nomerge || (s->flags & SLUB_NEVER_MERGE) || s->ctor || s->refcount < 0;
}

static struct kmem_cache *find_mergeable(size_t size, size_t align, unsigned long flags, const char *name,
					 void (*ctor)(struct kmem_cache *, void *))
{
	struct kmem_cache *s;

	if (slub_nomerge || (flags & SLUB_NEVER_MERGE) || ctor)
		return nullptr;

	size = ALIGN(size, sizeof(void *));
	align = calculate_alignment(flags, align, size);
	size = ALIGN(size, align);
	flags = kmem_cache_flags(size, flags, name, nullptr);

	list_for_each_entry(s, &slab_caches, list) {
		if (slab_unmergeable(s))
			continue;
		if (size > (size_t)s->size)
			continue;
		if ((flags & SLUB_MERGE_SAME) != (s->flags & SLUB_MERGE_SAME))
			continue;
		if ((s->size & ~(align - 1)) != (size_t)s->size)
			continue;
		if (s->size - size >= sizeof(void *))
			continue;
		return s;
	}
	return nullptr;
}

KAPI struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
					  void (*ctor)(struct kmem_cache *, void *))
{
	struct kmem_cache *s;

	down_write(&slub_lock);
	s = find_mergeable(size, align, flags, name, ctor);
	if (s) {
		s->refcount++;
		s->objsize = max(s->objsize, (int)size);
		for (int cpu = 0; cpu < cpu_ids; cpu++)
			if (s->cpu_slab[cpu])
				s->cpu_slab[cpu]->objsize = s->objsize;
		s->inuse = max_t(int, s->inuse, ALIGN(size, sizeof(void *)));
		up_write(&slub_lock);
		if (!sysfs_slab_alias(s, name))
			return s;
		kmem_cache_destroy(s); // the reference taken above
		goto failed;
	}
	s = (struct kmem_cache *)__kmalloc(kmem_size, GFP_KERNEL);
	if (s) {
		if (kmem_cache_open(s, GFP_KERNEL, name, size, align, flags, ctor)) {
			list_add(&s->list, &slab_caches);
			up_write(&slub_lock);
			if (!sysfs_slab_add(s))
				return s;
			// No directory: the cache never existed.
			down_write(&slub_lock);
			list_del(&s->list);
			up_write(&slub_lock);
			(void)kmem_cache_close(s);
			kfree(s);
			goto failed;
		}
		kfree(s);
	}
	up_write(&slub_lock);
failed:
	if (flags & SLAB_PANIC)
		panic("Cannot create slabcache %s\n", name);
	return nullptr;
}

KAPI void kmem_cache_destroy(struct kmem_cache *s)
{
	down_write(&slub_lock);
	s->refcount--;
	if (s->refcount) {
		up_write(&slub_lock);
		return;
	}
	list_del(&s->list);
	up_write(&slub_lock);
	// Slabs still in use point at the record: keep it rather than let them
	// point into freed memory.
	if (WARN_ON(kmem_cache_close(s)))
		return;
	// With a directory the record goes when its last reference does.
	if (s->kobj.sd)
		sysfs_slab_remove(s);
	else if (!is_static_cache(s))
		kfree(s);
}

KAPI unsigned int kmem_cache_size(struct kmem_cache *s) { return s->objsize; }
KAPI const char *kmem_cache_name(struct kmem_cache *s) { return s->name; }

KAPI int kmem_ptr_validate(struct kmem_cache *s, const void *object)
{
	if (!virt_addr_valid(object))
		return 0;
	struct page *page = virt_to_head_page(object);
	if (!PageSlab(page) || page_cache(page) != s)
		return 0;
	return check_valid_pointer(s, page, object);
}

KAPI int kmem_cache_shrink(struct kmem_cache *s)
{
	struct kmem_cache_node *n = &s->local_node;
	struct page *page, *t;
	unsigned long flags;
	auto slabs_by_inuse = (struct list_head *)__kmalloc(sizeof(struct list_head) * s->objects, GFP_KERNEL);
	if (!slabs_by_inuse)
		return -ENOMEM;

	flush_all(s);
	if (partial_peek(n)) {
		for (int i = 0; i < s->objects; i++)
			INIT_LIST_HEAD(slabs_by_inuse + i);
		spin_lock_irqsave(&n->list_lock, flags);
		// Empty slabs go back to the page allocator, the rest are sorted by
		// use so that the fullest are allocated from first.
		list_for_each_entry_safe(page, t, &n->partial, lru) {
			if (!slab_inuse(page) && slab_trylock(page)) {
				list_del(&page->lru);
				n->nr_partial--;
				slab_unlock(page);
				discard_slab(s, page);
			} else {
				list_move(&page->lru, slabs_by_inuse + slab_inuse(page));
			}
		}
		for (int i = s->objects - 1; i >= 0; i--)
			list_splice(slabs_by_inuse + i, n->partial.prev);
		spin_unlock_irqrestore(&n->list_lock, flags);
	}
	kfree(slabs_by_inuse);
	return 0;
}

KAPI int slab_is_available(void) { return slab_state >= UP; }

// ---- The general allocator ---------------------------------------------------------

static struct kmem_cache *create_kmalloc_cache(struct kmem_cache *s, const char *name, int size, gfp_t gfp_flags)
{
	unsigned long flags = 0;
	if (gfp_flags & __GFP_DMA)
		flags = SLAB_CACHE_DMA;
	else if (gfp_flags & __GFP_UBC)
		flags = SLAB_UBC | SLAB_NO_CHARGE;

	down_write(&slub_lock);
	if (!kmem_cache_open(s, gfp_flags & ~__GFP_UBC, name, size, ARCH_KMALLOC_MINALIGN, flags, nullptr)) {
		up_write(&slub_lock);
		panic("Creation of kmalloc slab %s size=%d failed.\n", name, size);
	}
	list_add(&s->list, &slab_caches);
	up_write(&slub_lock);
	return s;
}

// Rare, and kept out of the general allocator's fast path.
static noinline __cold struct kmem_cache *dma_kmalloc_cache(int index, gfp_t flags)
{
	struct kmem_cache *s = kmalloc_caches_dma[index];
	if (s)
		return s;

	if (flags & __GFP_WAIT)
		down_write(&slub_lock);
	else if (!down_write_trylock(&slub_lock))
		return kmalloc_caches_dma[index];

	s = kmalloc_caches_dma[index];
	if (s)
		goto unlock_out;

	{
		int realsize = kmalloc_caches[index].objsize;
		char *text = (char *)__kmalloc(24, flags & ~__GFP_DMA);
		s = (struct kmem_cache *)__kmalloc(kmem_size, flags & ~__GFP_DMA);
		if (!s || !text) {
			kfree(text);
			kfree(s);
			s = nullptr;
			goto unlock_out;
		}
		snprintf(text, 24, "kmalloc_dma-%d", realsize);
		if (!kmem_cache_open(s, flags, text, realsize, ARCH_KMALLOC_MINALIGN,
				     SLAB_CACHE_DMA | SLAB_SYSFS_DEFERRED, nullptr)) {
			kfree(s);
			kfree(text);
			s = nullptr;
			goto unlock_out;
		}
		list_add(&s->list, &slab_caches);
		kmalloc_caches_dma[index] = s;
		// The directory needs a sleeping context; before sysfs is up its
		// start-up adds it.
		if (slab_state >= SYSFS)
			sysfs_slab_add_deferred();
	}
unlock_out:
	up_write(&slub_lock);
	return s;
}

// Inline: the class lookup is a table read on the general allocator's fast path.
// Size 1 to 2048.
static __always_inline struct kmem_cache *get_slab(size_t size, gfp_t flags)
{
	int index = size <= 192 ? size_index[(size - 1) / 8] : fls(size - 1);
	if (unlikely(flags & __GFP_DMA)) {
		BUG_ON(flags & __GFP_UBC);
		return dma_kmalloc_cache(index, flags);
	}
	return (flags & __GFP_UBC) ? &ub_kmalloc_caches[index] : &kmalloc_caches[index];
}

static void *kmalloc_large(size_t size, gfp_t flags)
{
	// Checked first: above 2 GiB the block size the search doubles wraps
	// to 0 and the search would never end.
	if (size > (PAGE_SIZE << SLUB_MAX_ORDER))
		return nullptr;
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return (void *)__get_free_pages(flags | __GFP_COMP, order);
}

static __always_inline void *do_kmalloc(size_t size, gfp_t flags, void *caller)
{
	struct kmem_cache *s;
	// The common request, small and not for the DMA zone, takes one test of
	// each (a zero size wraps round to the other branch).
	if (likely(size - 1 < 192 && !(flags & __GFP_DMA))) {
		int index = size_index[(size - 1) / 8];
		s = unlikely(flags & __GFP_UBC) ? &ub_kmalloc_caches[index] : &kmalloc_caches[index];
	} else {
		if (unlikely(size > KMALLOC_MAX_CACHE_SIZE))
			return kmalloc_large(size, flags);
		if (unlikely(!size))
			return ZERO_SIZE_PTR;
		s = get_slab(size, flags);
		if (unlikely(!s))
			return nullptr;
	}
	// Before the general caches are open every request fails as on exhaustion.
	if (unlikely(!s->objects))
		return nullptr;
	return slab_alloc(s, flags, caller);
}

// The class of each small size, by (size - 1) / 8: the plain caches only,
// for the general allocator's fast path.
static struct kmem_cache *const small_kmalloc_cache[24] = {
#define C(i) &kmalloc_caches[i]
	C(3), C(4), C(5), C(5), C(6), C(6), C(6), C(6), C(1), C(1), C(1), C(1),
	C(7), C(7), C(7), C(7), C(2), C(2), C(2), C(2), C(2), C(2), C(2), C(2),
#undef C
};

static noinline void *kmalloc_slow(size_t size, gfp_t flags, void *caller) { return do_kmalloc(size, flags, caller); }

// A plain request of 1..2048 bytes pairs with the object in one frame and
// one section with interrupts off, its class read from the ladder; any
// other request takes the general allocator after the object.
//
// This and kmem_cache_free_block have one caller each, the socket
// buffer's allocation and its free, which every segment and ACK of a
// stream take: the link-time optimiser inlines them there (their frames
// cost each segment some 40 instructions), and the exported copies serve
// everyone else.
LINK_INLINE_BEGIN
KAPI __link_inline void *kmem_cache_alloc_block(struct kmem_cache *s, size_t size, gfp_t gfpflags, void **block,
						  void *caller)
{
	if (likely(size - 1 < KMALLOC_MAX_CACHE_SIZE && !(gfpflags & (__GFP_DMA | __GFP_UBC)))) {
		int index = size <= 192 ? size_index[(size - 1) / 8] : fls((int)size - 1);
		// Before the general caches are open the block fails as on exhaustion.
		if (likely(kmalloc_caches[index].objects))
			return alloc_two<false, true>(s, &kmalloc_caches[index], gfpflags, block, caller);
	}
	void *object = slab_alloc(s, gfpflags & ~__GFP_DMA, caller);
	*block = do_kmalloc(size, gfpflags, caller);
	return object;
}

// Inlined at link time into its one caller, the socket buffer's
// allocation, as kmem_cache_alloc_block is.
KAPI __link_inline void *kmem_cache_alloc_block_in(struct kmem_cache *s, struct kmem_cache *t, gfp_t gfpflags,
						     void **block, void *caller)
{
	return alloc_two<true, true>(s, t, gfpflags, block, caller);
}
LINK_INLINE_END

KAPI struct kmem_cache *kmalloc_block_cache(size_t size)
{
	if (size - 1 >= KMALLOC_MAX_CACHE_SIZE)
		return nullptr;
	int index = size <= 192 ? size_index[(size - 1) / 8] : fls((int)size - 1);
	return kmalloc_caches[index].objects ? &kmalloc_caches[index] : nullptr;
}

// The common request, small, plain and not zeroed, is served from the CPU's
// chain in a frame of its own; everything else, and an empty chain, takes the
// full path. The plain classes never charge (their flags have no SLAB_UBC),
// and a class not opened yet has no per-CPU record.
KAPI void *__kmalloc(size_t size, gfp_t flags)
{
	if (likely(size - 1 < 192 && !(flags & (__GFP_DMA | __GFP_UBC | __GFP_ZERO)))) {
		struct kmem_cache *s = small_kmalloc_cache[(size - 1) / 8];
		unsigned long irqflags;

		local_irq_save(irqflags);
		struct kmem_cache_cpu *c = get_cpu_slab(s, smp_processor_id());
		void **object = likely(c) ? c->freelist : nullptr;
		if (likely(object)) {
			c->freelist = (void **)object[c->offset];
			local_irq_restore(irqflags);
			return object;
		}
		local_irq_restore(irqflags);
	}
	return kmalloc_slow(size, flags, __builtin_return_address(0));
}

KAPI void *__kmalloc_track_caller(size_t size, gfp_t flags, void *caller) { return do_kmalloc(size, flags, caller); }

KAPI void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, void *caller)
{
	return do_kmalloc(size, flags, caller);
}

// A jump to the same code: the caller the debug records see stays the
// allocation's own.
KAPI void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }

KAPI void *kzalloc(size_t size, gfp_t flags)
{
	return do_kmalloc(size, flags | __GFP_ZERO, __builtin_return_address(0));
}

// The slab of an object in a tail page, or nothing once the pages of a
// large allocation are put.
static noinline struct page *kfree_head_page(struct page *page)
{
	page = compound_head(page);
	if (likely(PageSlab(page)))
		return page;
	put_page(page);
	return nullptr;
}

// An object of a slab's first page (the slab bit without the tail mark, both
// read in one word) goes straight to the free; one in a tail page finds its
// slab through the head first and comes back to the same free: half the
// objects of every two-page slab (the 2 KB blocks of a stream's segments)
// live there. A page that is no slab was a large allocation. The cache comes
// from the slab page itself, so there is nothing to check it against
// (kmem_cache_free's wrong-cache test).
static __always_inline bool slab_first_page(const struct page *page)
{
	return (page->flags & ((1UL << PG_slab) | (1UL << PG_reclaim))) == (1UL << PG_slab);
}

KAPI void kfree(const void *x)
{
	if (unlikely(ZERO_OR_NULL_PTR(x)))
		return;
	struct page *page = virt_to_page(x);
	if (unlikely(!slab_first_page(page))) {
		page = kfree_head_page(page);
		if (unlikely(!page))
			return;
	}
	slab_free(page_cache(page), page, (void *)x, SLAB_OWN_CALLER);
}

// A block that came from the page allocator (no slab holds it), then the
// object.
static noinline void free_large_then_object(struct kmem_cache *s, void *x, const void *block)
{
	kfree(block);
	kmem_cache_free(s, x);
}

// The block first, as kfree would, then the object, with interrupts off
// once: a socket buffer's data area and descriptor go together at the end
// of nearly every buffer.
LINK_INLINE_BEGIN
KAPI __link_inline void kmem_cache_free_block(struct kmem_cache *s, void *x, const void *block)
{
	if (unlikely(ZERO_OR_NULL_PTR(block))) {
		kmem_cache_free(s, x);
		return;
	}
	// The slab bit without the tail mark, read in one word, and the
	// page's cache stand for the head lookup and the target check of an
	// object of s in a slab's first page: every socket buffer's
	// descriptor (their slabs are single pages).
	struct page *page = virt_to_page(x);
	// Half a stream's 2 KB areas lie in the second page of their slab:
	// the head is found here, not in kfree's call.
	struct page *bpage = virt_to_head_page(block);
	unsigned long flags;

	// A block that is no slab at all goes first, as it always did, and
	// the object after it by the plain free: from here on the block is a
	// slab's.
	if (unlikely(!PageSlab(bpage))) {
		free_large_then_object(s, x, block);
		return;
	}
	if (unlikely(!slab_first_page(page) || page_cache(page) != s)) {
		page = compound_head(page);
		if (unlikely(!free_target_ok(s, page, x))) {
			slab_free(page_cache(bpage), bpage, (void *)block, SLAB_OWN_CALLER);
			return;
		}
	}
	local_irq_save(flags);
	// A socket buffer's descriptor and data area come, but for a charged
	// request, from caches that never charge: one test of both caches'
	// flags spares them the owner slots, and with interrupts off the task
	// stays on the CPU read once.
	if (likely(!((s->flags | page_cache(bpage)->flags) & SLAB_UBC))) {
		const int cpu = smp_processor_id();
		free_uncharged_irqoff(page_cache(bpage), get_cpu_slab(page_cache(bpage), cpu), bpage, (void *)block,
				      SLAB_OWN_CALLER);
		free_uncharged_irqoff(s, get_cpu_slab(s, cpu), page, x, SLAB_OWN_CALLER);
	} else {
		slab_free_irqoff(page_cache(bpage), bpage, (void *)block, SLAB_OWN_CALLER);
		slab_free_irqoff(s, page, x, SLAB_OWN_CALLER);
	}
	local_irq_restore(flags);
}
LINK_INLINE_END

KAPI size_t ksize(const void *object)
{
	BUG_ON(!object);
	if (unlikely(object == ZERO_SIZE_PTR))
		return 0;
	struct page *page = virt_to_head_page(object);
	if (unlikely(!PageSlab(page)))
		return PAGE_SIZE << compound_order(page);
	struct kmem_cache *s = page_cache(page);
	if (s->flags & (SLAB_RED_ZONE | SLAB_POISON))
		return s->objsize;
	if (s->flags & (SLAB_DESTROY_BY_RCU | SLAB_STORE_USER))
		return s->inuse;
	return s->size;
}

// ---- Beancounter accessors ---------------------------------------------------------

KAPI int kmem_cache_objuse(struct kmem_cache *cachep) { return cachep->objuse; }

KAPI int kmem_obj_objuse(void *obj) { return page_cache(virt_to_head_page(obj))->objuse; }

KAPI int kmem_dname_objuse(void *obj)
{
	struct page *page = virt_to_head_page(obj);
	if (!PageSlab(page))
		return PAGE_SIZE;
	return page_cache(page)->objuse;
}

KAPI struct user_beancounter **ub_slab_ptr(struct kmem_cache *s, void *obj)
{
	BUG_ON(!(s->flags & SLAB_UBC));
	return slab_object_owner_slot(s, obj);
}

KAPI struct user_beancounter *slab_ub(void *obj)
{
	return *ub_slab_ptr(page_cache(virt_to_head_page(obj)), obj);
}

KAPI struct kmem_cache *kmem_mark_nocharge(struct kmem_cache *cachep)
{
	cachep->flags |= SLAB_NO_CHARGE;
	return cachep;
}

KAPI unsigned long ub_cache_growth(struct kmem_cache *cachep)
{
	return (unsigned long)atomic_read(&cachep->grown) << cachep->order;
}

KAPI void show_slab_info(void) {}

// ---- CPU hotplug -------------------------------------------------------------------

#define CPU_UP_PREPARE 0x0003
#define CPU_UP_CANCELED 0x0004
#define CPU_DEAD 0x0007
#define CPU_TASKS_FROZEN 0x0010

static int slab_cpuup_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	long cpu = (long)hcpu;
	struct kmem_cache *s;
	unsigned long flags;

	if (cpu >= cpu_ids) // records have no pointer for it
		return NOTIFY_OK;
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE:
		init_alloc_cpu_cpu(cpu);
		down_read(&slub_lock);
		list_for_each_entry(s, &slab_caches, list)
			if (!s->cpu_slab[cpu])
				s->cpu_slab[cpu] = alloc_kmem_cache_cpu(s, cpu, GFP_KERNEL);
		up_read(&slub_lock);
		break;
	case CPU_UP_CANCELED:
	case CPU_DEAD:
		down_read(&slub_lock);
		list_for_each_entry(s, &slab_caches, list) {
			struct kmem_cache_cpu *c = get_cpu_slab(s, cpu);
			local_irq_save(flags);
			__flush_cpu_slab(s, cpu);
			local_irq_restore(flags);
			if (c)
				free_kmem_cache_cpu(c, cpu);
			s->cpu_slab[cpu] = nullptr;
		}
		up_read(&slub_lock);
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block slab_notifier = {slab_cpuup_callback, nullptr, 0};

// ---- Boot ----------------------------------------------------------------------------

KAPI void __init kmem_cache_init(void)
{
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu) || cpu == (int)smp_processor_id())
			init_alloc_cpu_cpu(cpu);
	slab_state = PARTIAL;

	create_kmalloc_cache(&kmalloc_caches[1], "kmalloc-96", 96, GFP_KERNEL);
	create_kmalloc_cache(&ub_kmalloc_caches[1], "kmalloc-96-ubc", 96, GFP_KERNEL_UBC);
	create_kmalloc_cache(&kmalloc_caches[2], "kmalloc-192", 192, GFP_KERNEL);
	create_kmalloc_cache(&ub_kmalloc_caches[2], "kmalloc-192-ubc", 192, GFP_KERNEL_UBC);
	for (int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++) {
		create_kmalloc_cache(&kmalloc_caches[i], "kmalloc", 1 << i, GFP_KERNEL);
		create_kmalloc_cache(&ub_kmalloc_caches[i], "kmalloc-ubc", 1 << i, GFP_KERNEL_UBC);
	}
	slab_state = UP;

	// Now the classes can name themselves.
	for (int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++) {
		char *name = kasprintf(GFP_KERNEL, "kmalloc-%d", 1 << i);
		char *ub_name = kasprintf(GFP_KERNEL, "kmalloc-%d-ubc", 1 << i);
		BUG_ON(!name || !ub_name);
		kmalloc_caches[i].name = name;
		ub_kmalloc_caches[i].name = ub_name;
	}

	register_cpu_notifier(&slab_notifier);

	cpu_ids = nr_cpu_ids_now();
	kmem_size = offsetof(struct kmem_cache, cpu_slab) + cpu_ids * sizeof(struct kmem_cache_cpu *);

	printk(KERN_INFO "SLUB: Genslabs=%d, HWalign=%d, Order=%d-%d, MinObjects=%d, CPUs=%d, Nodes=%d\n",
	       KMALLOC_SHIFT_HIGH, cache_line_size(), slub_min_order, slub_max_order, slub_min_objects, cpu_ids, 1);
}

// ---- Boot options ----------------------------------------------------------------------

static int __init setup_slub_min_order(char *str)
{
	get_option(&str, &slub_min_order);
	return 1;
}
__setup("slub_min_order=", setup_slub_min_order);

static int __init setup_slub_max_order(char *str)
{
	get_option(&str, &slub_max_order);
	return 1;
}
__setup("slub_max_order=", setup_slub_max_order);

static int __init setup_slub_min_objects(char *str)
{
	get_option(&str, &slub_min_objects);
	return 1;
}
__setup("slub_min_objects=", setup_slub_min_objects);

static int __init setup_slub_nomerge(char *str)
{
	slub_nomerge = 1;
	return 1;
}
__setup("slub_nomerge", setup_slub_nomerge);

// ---- /proc/slabinfo ----------------------------------------------------------------------

// slub_lock is held for reading from start to stop, so no cache leaves the
// list while a read walks it.
static void *slabinfo_start(struct seq_file *m, loff_t *pos)
{
	down_read(&slub_lock);
	if (!*pos)
		seq_puts(m, "slabinfo - version: 2.1\n"
			    "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>"
			    " : tunables <limit> <batchcount> <sharedfactor>"
			    " : slabdata <active_slabs> <num_slabs> <sharedavail>\n");
	return seq_list_start(&slab_caches, *pos);
}

static void *slabinfo_next(struct seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &slab_caches, pos); }

static void slabinfo_stop(struct seq_file *, void *) { up_read(&slub_lock); }

// CPU slabs are counted as full: their in-use counts change without a lock.
static int slabinfo_show(struct seq_file *m, void *v)
{
	struct kmem_cache *s = list_entry((struct list_head *)v, struct kmem_cache, list);
	struct kmem_cache_node *n = &s->local_node;
	unsigned long partial_inuse = 0, nr_partial;
	{
		SpinIrqSaveGuard guard(&n->list_lock);
		struct page *page;
		list_for_each_entry(page, &n->partial, lru)
			partial_inuse += (unsigned long)slab_inuse(page);
		nr_partial = n->nr_partial;
	}
	unsigned long nr_slabs = (unsigned long)atomic_read(&n->nr_slabs);
	unsigned long nr_objs = nr_slabs * (unsigned long)s->objects;
	unsigned long nr_inuse = partial_inuse + (nr_slabs - nr_partial) * (unsigned long)s->objects;
	seq_printf(m, "%-17s %6lu %6lu %6u %4u %4d", s->name, nr_inuse, nr_objs, (unsigned int)s->size,
		   (unsigned int)s->objects, 1 << s->order);
	seq_printf(m, " : tunables %4u %4u %4u", 0U, 0U, 0U);
	seq_printf(m, " : slabdata %6lu %6lu %6lu\n", nr_slabs, nr_slabs, 0UL);
	return 0;
}

static const struct seq_operations slabinfo_op = {slabinfo_start, slabinfo_stop, slabinfo_next, slabinfo_show};

static int slabinfo_open(struct inode *, struct file *file) { return seq_open(file, &slabinfo_op); }

// There is nothing to tune.
static ssize_t slabinfo_write(struct file *, const char *, size_t, loff_t *) { return -EINVAL; }

const struct file_operations proc_slabinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = slabinfo_write,
	.open = slabinfo_open,
	.release = seq_release,
};
