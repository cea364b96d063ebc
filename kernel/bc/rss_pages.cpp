// Page beancounters: which beancounters map a user page, and each one's
// share of it. The owners of a page form a ring; adding an owner halves the
// share of the ring's head and gives the newcomer the same share, removing
// one hands its share back to one or two others, so that the shares of a
// page (powers of two in units of 1/2^24 page) always add up to one page.
// The sums are the beancounters' held_pages.
#include <kavix/shmem_fs.h>
#include <kavix/beancounter.h>
#include <kavix/mm.h>
#include <kavix/slab.h>
#include <kavix/vmalloc.h>
#include <kavix/string.h>
#include <kavix/init.h>
#include <kavix/start_kernel.h>
#include <kavix/printk.h>
#include <asm/bug.h>

static struct kmem_cache *pb_cachep;
static struct page_beancounter **pb_hash_table;
static unsigned long pb_hash_mask;
DEFINE_SPINLOCK(pb_lock); // the table, every ring, every refcnt_shift word and the I/O records

#define PB_COUNT_MASK 0xffffffUL

static inline unsigned long pb_count(const struct page_beancounter *pb) { return pb->refcnt_shift & PB_COUNT_MASK; }
static inline unsigned int pb_shift(const struct page_beancounter *pb) { return pb->refcnt_shift >> 24; }
static inline void pb_set_shift(struct page_beancounter *pb, unsigned int shift)
{
	pb->refcnt_shift = (pb->refcnt_shift & PB_COUNT_MASK) | ((unsigned long)shift << 24);
}
static inline long long pb_share(unsigned int shift) { return (long long)(PB_PAGE >> shift); }

static inline unsigned long pb_hash(struct user_beancounter *ub, struct page *page)
{
	return (((unsigned long)ub->id << 10) + page_to_pfn(page)) & pb_hash_mask;
}

static inline struct page_beancounter *ring_next(struct page_beancounter *pb)
{
	return list_entry(pb->page_list.next, struct page_beancounter, page_list);
}
static inline struct page_beancounter *ring_prev(struct page_beancounter *pb)
{
	return list_entry(pb->page_list.prev, struct page_beancounter, page_list);
}

// A dirty page's I/O record takes over its slot (tagged with bit 0) and
// keeps the ring head it displaced.
KAPI struct page_beancounter **page_pblist(struct page *page)
{
	if (page->bc.page_bc_word & 1)
		return &((struct io_record *)(page->bc.page_bc_word & ~1UL))->pblist;
	return &page->bc.page_pb;
}

static void held_pages_add(struct user_beancounter *ub, long long value)
{
	for (struct user_beancounter *p = ub; p; p = p->parent) {
		SpinIrqSaveGuard guard(&p->lock);
		p->held_pages += (u64)value;
		ub_update_resources_locked(p);
	}
}

KAPI void inc_held_pages(struct user_beancounter *ub, long long value) { held_pages_add(ub, value); }
KAPI void dec_held_pages(struct user_beancounter *ub, long long value) { held_pages_add(ub, -value); }

// Shared-memory file pages are counted once, as the tmpfs resident pages of
// their file's beancounter, however many address spaces map them.
static inline bool pb_skip_page(struct page *page)
{
	return !PageAnon(page) && is_shmem_mapping(page->mapping);
}

static struct page_beancounter *pb_lookup(struct page *page, struct user_beancounter *bc, unsigned long bucket)
{
	for (struct page_beancounter *pb = pb_hash_table[bucket]; pb; pb = pb->next_hash)
		if (pb->page == page && pb->bc == bc)
			return pb;
	return nullptr;
}

// With pb_lock held: takes the first entry of the chain as a new owner.
static void __pb_add_ref(struct page *page, struct user_beancounter *bc, struct page_beancounter **chain,
			 unsigned long bucket)
{
	struct page_beancounter *pb = *chain;
	BUG_ON(!pb || pb == PBC_COPY_SAME || pb->magic != PB_MAGIC);
	*chain = pb->next_hash;

	pb->page = page;
	pb->bc = get_beancounter(bc);
	pb->next_hash = pb_hash_table[bucket];
	pb_hash_table[bucket] = pb;
	pb->refcnt_shift = 1;

	struct page_beancounter **head_slot = page_pblist(page);
	struct page_beancounter *h = *head_slot;
	if (!h) {
		INIT_LIST_HEAD(&pb->page_list);
		*head_slot = pb;
		inc_held_pages(bc, PB_PAGE);
		return;
	}
	BUG_ON(h->magic != PB_MAGIC);
	struct page_beancounter *new_head = ring_next(h);
	*head_slot = new_head;
	unsigned int shift = pb_shift(h) + 1;
	pb_set_shift(h, shift);
	dec_held_pages(h->bc, pb_share(shift));
	list_add_tail(&pb->page_list, &new_head->page_list);
	pb_set_shift(pb, shift);
	inc_held_pages(bc, pb_share(shift));
}

KAPI void pb_add_ref(struct page *page, struct mm_struct *mm, struct page_beancounter **pbc)
{
	struct user_beancounter *bc = mm->mm_ub;
	if (!bc || pb_skip_page(page))
		return;
	unsigned long bucket = pb_hash(bc, page);
	SpinGuard guard(&pb_lock);
	struct page_beancounter *pb = pb_lookup(page, bc, bucket);
	if (pb)
		pb->refcnt_shift++;
	else
		__pb_add_ref(page, bc, pbc, bucket);
}

KAPI void pb_dup_ref(struct page *page, struct mm_struct *mm, struct page_beancounter **pbc)
{
	struct user_beancounter *bc = mm->mm_ub;
	if (!bc || pb_skip_page(page))
		return;
	unsigned long bucket = pb_hash(bc, page);
	SpinGuard guard(&pb_lock);
	if (!*page_pblist(page))
		return;
	struct page_beancounter *pb = pb_lookup(page, bc, bucket);
	if (pb) {
		pb->refcnt_shift++;
		return;
	}
	// The parent's copy of the page is owned by the same beancounter: an
	// entry must exist.
	if (WARN_ON(*pbc == PBC_COPY_SAME))
		return;
	__pb_add_ref(page, bc, pbc, bucket);
}

KAPI void pb_remove_ref(struct page *page, struct mm_struct *mm)
{
	struct user_beancounter *bc = mm->mm_ub;
	if (!bc || pb_skip_page(page))
		return;
	unsigned long bucket = pb_hash(bc, page);
	struct page_beancounter *pb;
	{
		SpinGuard guard(&pb_lock);
		struct page_beancounter **link = &pb_hash_table[bucket];
		for (pb = *link; pb; link = &pb->next_hash, pb = *link)
			if (pb->page == page && pb->bc == bc)
				break;
		if (!pb)
			return;
		if (--pb->refcnt_shift & PB_COUNT_MASK)
			return;
		*link = pb->next_hash;
		unsigned int s = pb_shift(pb);
		dec_held_pages(pb->bc, pb_share(s));

		struct page_beancounter **head_slot = page_pblist(page);
		if (*head_slot == pb) {
			if (list_empty(&pb->page_list)) {
				*head_slot = nullptr;
				goto out;
			}
			*head_slot = ring_next(pb);
		}
		list_del(&pb->page_list);
		// Hand the share back: each step doubles one owner's share.
		for (int step = 0; step < 2; step++) {
			struct page_beancounter *e = ring_prev(*head_slot);
			*head_slot = e;
			unsigned int old = pb_shift(e);
			pb_set_shift(e, old - 1);
			inc_held_pages(e->bc, pb_share(old));
			if (old <= s)
				break;
		}
	}
out:
	put_beancounter(pb->bc);
	kmem_cache_free(pb_cachep, pb);
}

KAPI struct user_beancounter *pb_grab_page_ub(struct page *page)
{
	SpinGuard guard(&pb_lock);
	struct page_beancounter *pb = *page_pblist(page);
	if (!pb)
		return (struct user_beancounter *)(long)-EINVAL;
	return get_beancounter(pb->bc);
}

// ---- preallocation -------------------------------------------------------------

static struct page_beancounter *pb_new(void)
{
	struct page_beancounter *pb = (struct page_beancounter *)kmem_cache_alloc(pb_cachep, GFP_KERNEL);
	if (pb) {
		pb->magic = PB_MAGIC;
		pb->next_hash = nullptr;
	}
	return pb;
}

KAPI int pb_alloc(struct page_beancounter **pbc)
{
	*pbc = pb_new();
	return *pbc == nullptr;
}

KAPI void pb_free(struct page_beancounter **pbc)
{
	if (*pbc)
		kmem_cache_free(pb_cachep, *pbc);
	*pbc = nullptr;
}

KAPI void pb_free_list(struct page_beancounter **pbc)
{
	if (*pbc == PBC_COPY_SAME) {
		*pbc = nullptr;
		return;
	}
	while (*pbc) {
		struct page_beancounter *pb = *pbc;
		*pbc = pb->next_hash;
		kmem_cache_free(pb_cachep, pb);
	}
}

KAPI int pb_alloc_list(struct page_beancounter **pbc, int num)
{
	for (struct page_beancounter *pb = *pbc; pb && num; pb = pb->next_hash)
		num--;
	while (num-- > 0) {
		struct page_beancounter *pb = pb_new();
		if (!pb) {
			pb_free_list(pbc);
			return -ENOMEM;
		}
		pb->next_hash = *pbc;
		*pbc = pb;
	}
	return 0;
}

KAPI int pb_alloc_all(struct page_beancounter **pbc)
{
	int n = 0;
	struct user_beancounter *ub;
	list_for_each_entry(ub, &ub_list_head, list)
		n++;
	return pb_alloc_list(pbc, n);
}

KAPI void __init ub_init_pbc(void)
{
	pb_cachep = kmem_cache_create("page_beancounter", sizeof(struct page_beancounter), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	unsigned long b = num_physpages / 4;
	pb_hash_mask = 1;
	while ((b & pb_hash_mask) != b)
		pb_hash_mask = (pb_hash_mask << 1) | 1;
	pb_hash_table = (struct page_beancounter **)vmalloc((pb_hash_mask + 1) * sizeof(*pb_hash_table));
	BUG_ON(!pb_hash_table);
	memset(pb_hash_table, 0, (pb_hash_mask + 1) * sizeof(*pb_hash_table));
	printk(KERN_INFO "Page beancounter hash is %lu entries.\n", pb_hash_mask + 1);
	ub_init_io(pb_cachep);
}
