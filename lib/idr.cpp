// The idr and ida id allocators. A layer's bitmap marks full slots, so the
// search for the lowest free id skips whole full subtrees; layers come only
// from the per-idr spare list, which idr_pre_get fills outside the caller's
// lock, and go back to it zeroed.
#include <kavix/idr.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/bitops.h>
#include <kavix/printk.h>
#include <asm/bug.h>

// Ids are looked up in a radix tree whose layers each consume IDR_BITS of the id, and the leaf
// slots hold the caller's pointers. An allocation takes a path from idr_get_empty_slot, stores
// into its leaf and then marks fullness upwards. The ida calls reuse the same tree with a bitmap
// of many ids in each leaf slot. The lock inside the idr covers only the spare layers and the
// ida's spare bitmap, so callers must serialize changes to the tree themselves. The pre_get calls
// come before an allocation, and again after -EAGAIN.
static struct kmem_cache *idr_layer_cache;

namespace {

constexpr int IDR_NEED_TO_GROW = -2;

// Spare layers are chained through ary[0], which is cleared here so that the layer leaves the list
// all zero. An empty list gives null; no memory is allocated.
idr_layer *alloc_layer(idr *idp)
{
	SpinIrqSaveGuard g(&idp->lock);
	idr_layer *p = idp->id_free;
	if (p) {
		idp->id_free = p->ary[0];
		idp->id_free_cnt--;
		p->ary[0] = nullptr;
	}
	return p;
}

// The caller holds idp->lock and passes a layer that is already zeroed, as nothing clears it
// later.
void __free_layer(idr *idp, idr_layer *p)
{
	p->ary[0] = idp->id_free;
	idp->id_free = p;
	idp->id_free_cnt++;
}

void free_layer(idr *idp, idr_layer *p)
{
	SpinIrqSaveGuard g(&idp->lock);
	__free_layer(idp, p);
}

void idr_layer_ctor(struct kmem_cache *, void *obj) { memset(obj, 0, sizeof(idr_layer)); }

// Marks id's leaf slot full and carries fullness up the path pa.
void idr_mark_full(idr_layer **pa, int id)
{
	idr_layer *p = pa[0];
	int l = 0;
	__set_bit(id & IDR_MASK, &p->bitmap);
	// A layer that has just become full sets its bit in the parent; the null that ends pa stops
	// the climb above the root.
	while (p->bitmap == IDR_FULL) {
		if (!(p = pa[++l]))
			break;
		id >>= IDR_BITS;
		__set_bit(id & IDR_MASK, &p->bitmap);
	}
}

// Finds the lowest id >= *starting_id whose leaf slot is not full, creating
// layers on the way; pa[] receives the path (pa[0] the leaf). Returns the
// id, IDR_NEED_TO_GROW with *starting_id advanced, -EAGAIN or -ENOSPC.
int sub_alloc(idr *idp, int *starting_id, idr_layer **pa)
{
	int id = *starting_id;
restart:
	if (id >> (IDR_BITS * idp->layers)) { // past what this height can hold
		*starting_id = id;
		return IDR_NEED_TO_GROW;
	}
	idr_layer *p = idp->top;
	int l = idp->layers;
	// The null above the root ends the path, both for the climb below and for idr_mark_full.
	pa[l--] = nullptr;
	for (;;) {
		int n = (id >> (IDR_BITS * l)) & IDR_MASK;
		unsigned long free = ~p->bitmap;
		int m = (int)find_next_bit(&free, IDR_SIZE, n);
		if (m == IDR_SIZE) {
			// Nothing free here from id on: the next subtree of the parent.
			l++;
			int oid = id;
			// Rounds up to the first id of the next subtree. If IDR_BITS is 5 and l is now 1, id
			// 37 becomes 63 + 1 = 64.
			id = (id | ((1 << (IDR_BITS * l)) - 1)) + 1;
			if (!(p = pa[l])) {
				*starting_id = id;
				return IDR_NEED_TO_GROW;
			}
			int sh = IDR_BITS * (l + 1);
			// While the higher digits are unchanged the parent still covers the new id; after a
			// carry the walk has to start again from the root.
			if (oid >> sh == id >> sh)
				continue;
			goto restart;
		}
		if (m != n) {
			int sh = IDR_BITS * l;
			// Swaps digit n for m and zeroes the digits below. With 5 bits per level, l = 1, id 37
			// and m = 3, this gives 3 << 5 = 96.
			id = ((id >> sh) ^ n ^ m) << sh;
		}
		if (id < 0 || (unsigned)id >= MAX_ID_BIT)
			return -ENOSPC;
		if (l == 0)
			break;
		if (!p->ary[m]) {
			idr_layer *fresh = alloc_layer(idp);
			// Layers linked before this point stay in the tree, and a retry walks through them.
			if (!fresh)
				return -EAGAIN;
			p->ary[m] = fresh;
			p->count++;
		}
		pa[l--] = p;
		p = p->ary[m];
	}
	pa[l] = p;
	return id;
}

// Makes the tree tall enough for the id and returns a slot that is not yet claimed: the caller
// fills it and marks it full.
int idr_get_empty_slot(idr *idp, int starting_id, idr_layer **pa)
{
	int id = starting_id;
	if (id < 0 || id >= 1 << (IDR_BITS * IDR_MAX_LAYERS))
		return -ENOSPC;
build_up:
	idr_layer *p = idp->top;
	int layers = idp->layers;
	if (!p) {
		if (!(p = alloc_layer(idp)))
			return -EAGAIN;
		layers = 1;
	}
	while (layers < IDR_MAX_LAYERS && id >= 1 << (layers * IDR_BITS)) {
		layers++;
		if (!p->count)
			continue; // an empty root just stands for more levels
		idr_layer *fresh = alloc_layer(idp);
		if (!fresh) {
			// Undo the roots added by this call, down to the old one.
			for (fresh = p; p && p != idp->top; fresh = p) {
				p = p->ary[0];
				fresh->ary[0] = nullptr;
				fresh->bitmap = 0;
				fresh->count = 0;
				free_layer(idp, fresh);
			}
			return -EAGAIN;
		}
		// The old root goes into slot 0, because its ids have a zero digit at the new level. Its
		// fullness must be carried over too, or the search would enter a full subtree.
		fresh->ary[0] = p;
		fresh->count = 1;
		if (p->bitmap == IDR_FULL)
			__set_bit(0, &fresh->bitmap);
		p = fresh;
	}
	// The new root is installed only once all the levels exist, so a failed growth leaves the old
	// tree in place.
	idp->top = p;
	idp->layers = layers;
	int v = sub_alloc(idp, &id, pa);
	if (v == IDR_NEED_TO_GROW) {
		if (id >= 1 << (IDR_BITS * IDR_MAX_LAYERS))
			return -ENOSPC;
		goto build_up;
	}
	return v;
}

// level is the height of p, with 0 for a leaf, whose entries belong to the caller and are not
// followed. Children go first because the memset drops the pointers to them.
void free_subtree(idr *idp, idr_layer *p, int level)
{
	if (level > 0)
		for (int i = 0; i < IDR_SIZE; i++)
			if (p->ary[i])
				free_subtree(idp, p->ary[i], level - 1);
	memset(p->ary, 0, sizeof(p->ary));
	p->bitmap = 0;
	p->count = 0;
	free_layer(idp, p);
}

int for_each_in(idr_layer *p, int level, int base, int (*fn)(int, void *, void *), void *data)
{
	for (int i = 0; i < IDR_SIZE; i++) {
		if (!p->ary[i])
			continue;
		// base holds the digits of the levels above: with 5 bits per level, base 96 and leaf slot
		// 4 give id 100.
		int id = base | i << (IDR_BITS * level);
		int r = level ? for_each_in(p->ary[i], level - 1, id, fn, data) : fn(id, p->ary[i], data);
		if (r)
			return r;
	}
	return 0;
}

} // namespace

KAPI void idr_init(struct idr *idp)
{
	if (!idr_layer_cache)
		idr_layer_cache = kmem_cache_create("idr_layer_cache", sizeof(struct idr_layer), 0, SLAB_PANIC,
						    idr_layer_ctor);
	memset(idp, 0, sizeof(*idp));
	spin_lock_init(&idp->lock);
}

// Returns 1 with the spare list filled, or 0 when memory runs out, keeping the layers obtained so
// far. Allocation happens without idp->lock held.
KAPI int idr_pre_get(struct idr *idp, gfp_t gfp_mask)
{
	while (idp->id_free_cnt < IDR_FREE_MAX) {
		idr_layer *p = (idr_layer *)kmem_cache_zalloc(idr_layer_cache, gfp_mask);
		if (!p)
			return 0;
		free_layer(idp, p);
	}
	return 1;
}

KAPI int idr_get_new_above(struct idr *idp, void *ptr, int starting_id, int *id)
{
	idr_layer *pa[MAX_LEVEL + 1];
	int v = idr_get_empty_slot(idp, starting_id, pa);
	if (v < 0)
		return v;
	// The pointer may be null: the bitmap, not the entry, records that the id is taken.
	pa[0]->ary[v & IDR_MASK] = (idr_layer *)ptr;
	pa[0]->count++;
	idr_mark_full(pa, v);
	*id = v;
	return 0;
}

KAPI int idr_get_new(struct idr *idp, void *ptr, int *id) { return idr_get_new_above(idp, ptr, 0, id); }

KAPI void *idr_find(struct idr *idp, int id)
{
	int n = idp->layers * IDR_BITS;
	idr_layer *p = idp->top;
	id &= MAX_ID_MASK;
	// Digits above the tree's height are not looked at, so without this test a large id would find
	// the entry of a smaller one.
	if (n < 31 && id >= 1 << n)
		return nullptr;
	while (n > 0 && p) {
		n -= IDR_BITS;
		p = p->ary[(id >> n) & IDR_MASK];
	}
	return p;
}

KAPI void *idr_replace(struct idr *idp, void *ptr, int id)
{
	id &= MAX_ID_MASK;
	if (id >= 1 << (idp->layers * IDR_BITS))
		return ERR_PTR(-EINVAL);
	idr_layer *p = idp->top;
	for (int n = (idp->layers - 1) * IDR_BITS; n > 0 && p; n -= IDR_BITS)
		p = p->ary[(id >> n) & IDR_MASK];
	int n = id & IDR_MASK;
	// The bit tells a free id from one that was stored with a null pointer.
	if (!p || !test_bit(n, &p->bitmap))
		return ERR_PTR(-ENOENT);
	void *old = p->ary[n];
	p->ary[n] = (idr_layer *)ptr;
	return old;
}

KAPI void idr_remove(struct idr *idp, int id)
{
	id &= MAX_ID_MASK;
	// Holds the addresses of the pointers to the layers on the path, so that emptied layers can be
	// unlinked from the leaf up; the null in slot[0] ends that walk.
	idr_layer **slot[MAX_LEVEL + 2];
	int depth = 0;
	slot[depth] = nullptr;
	slot[++depth] = &idp->top;
	idr_layer *p = idp->top;
	int shift = (idp->layers - 1) * IDR_BITS;
	if (!idp->layers || (shift + IDR_BITS < 31 && id >= 1 << (shift + IDR_BITS)))
		p = nullptr;
	for (; shift > 0 && p; shift -= IDR_BITS) {
		int n = (id >> shift) & IDR_MASK;
		// A set bit means that every id below is allocated, so clearing it for an id that turns
		// out to be free changes nothing.
		__clear_bit(n, &p->bitmap); // the subtree is no longer full
		slot[++depth] = &p->ary[n];
		p = p->ary[n];
	}
	int n = id & IDR_MASK;
	if (!p || !test_bit(n, &p->bitmap)) {
		printk("idr_remove called for id=%d which is not allocated.\n", id);
		dump_stack();
		return;
	}
	__clear_bit(n, &p->bitmap);
	p->ary[n] = nullptr;
	// The first layer that still has entries ends the loop with its count lowered. Emptied layers
	// are already zero, as the spare list requires.
	while (slot[depth] && !--(*slot[depth])->count) {
		free_layer(idp, *slot[depth]);
		*slot[depth--] = nullptr;
	}
	if (!slot[depth])
		idp->layers = 0;

	// One level less when only slot 0 of the root is left.
	if (idp->top && idp->top->count == 1 && idp->layers > 1 && idp->top->ary[0]) {
		idr_layer *old = idp->top;
		idp->top = old->ary[0];
		old->ary[0] = nullptr;
		old->bitmap = 0;
		old->count = 0;
		free_layer(idp, old);
		idp->layers--;
	}
	if (idp->id_free_cnt >= IDR_FREE_MAX) {
		idr_layer *spare = alloc_layer(idp);
		kmem_cache_free(idr_layer_cache, spare);
	}
}

// The layers move to the spare list, so idr_destroy has to follow to give them back to the cache.
// The objects behind the pointers are not freed.
KAPI void idr_remove_all(struct idr *idp)
{
	if (idp->top)
		free_subtree(idp, idp->top, idp->layers - 1);
	idp->top = nullptr;
	idp->layers = 0;
}

KAPI int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data)
{
	if (!idp->top)
		return 0;
	return for_each_in(idp->top, idp->layers - 1, 0, fn, data);
}

KAPI void idr_destroy(struct idr *idp)
{
	while (idp->id_free_cnt) {
		idr_layer *p = alloc_layer(idp);
		kmem_cache_free(idr_layer_cache, p);
	}
}

// ---- ida ---------------------------------------------------------------------

static void free_bitmap(struct ida *ida, struct ida_bitmap *bitmap)
{
	{
		SpinIrqSaveGuard g(&ida->idr.lock);
		if (!ida->free_bitmap) {
			ida->free_bitmap = bitmap;
			bitmap = nullptr;
		}
	}
	// Null when the bitmap was kept as the spare, which makes this a no-op; a surplus one is freed
	// after the lock is dropped.
	kfree(bitmap);
}

KAPI void ida_init(struct ida *ida)
{
	memset(ida, 0, sizeof(*ida));
	idr_init(&ida->idr);
}

KAPI int ida_pre_get(struct ida *ida, gfp_t gfp_mask)
{
	if (!idr_pre_get(&ida->idr, gfp_mask))
		return 0;
	if (!ida->free_bitmap) {
		ida_bitmap *bitmap = (ida_bitmap *)kmalloc(sizeof(*bitmap), gfp_mask);
		if (!bitmap)
			return 0;
		free_bitmap(ida, bitmap);
	}
	return 1;
}

KAPI int ida_get_new_above(struct ida *ida, int starting_id, int *p_id)
{
	idr_layer *pa[MAX_LEVEL + 1];
	// The quotient selects the bitmap and the remainder the bit in it: if a bitmap had 1000 bits,
	// id 2345 would be bit 345 of slot 2.
	int idr_id = starting_id / (int)IDA_BITMAP_BITS;
	int offset = starting_id % (int)IDA_BITMAP_BITS;
	for (;;) {
		int t = idr_get_empty_slot(&ida->idr, idr_id, pa);
		if (t < 0)
			return t == -EAGAIN ? -EAGAIN : -ENOSPC;
		if ((long long)t * IDA_BITMAP_BITS >= MAX_ID_BIT)
			return -ENOSPC;
		// The offset applied only to the slot asked for; a later slot is searched from its first
		// bit.
		if (t != idr_id)
			offset = 0;
		idr_id = t;

		ida_bitmap *bitmap = (ida_bitmap *)pa[0]->ary[t & IDR_MASK];
		if (!bitmap) {
			{
				SpinIrqSaveGuard g(&ida->idr.lock);
				bitmap = ida->free_bitmap;
				ida->free_bitmap = nullptr;
			}
			if (!bitmap)
				return -EAGAIN;
			// The spare comes from kmalloc or from earlier use, so its contents are not known to
			// be zero.
			memset(bitmap, 0, sizeof(*bitmap));
			pa[0]->ary[t & IDR_MASK] = (idr_layer *)bitmap;
			pa[0]->count++;
		}
		int bit = (int)find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, offset);
		// The free bits of this bitmap all lie below offset, so the search moves on to the next
		// slot.
		if (bit == (int)IDA_BITMAP_BITS) {
			idr_id++;
			offset = 0;
			continue;
		}
		long long id = (long long)idr_id * IDA_BITMAP_BITS + bit;
		if (id >= MAX_ID_BIT)
			return -ENOSPC;
		__set_bit(bit, bitmap->bitmap);
		// In an ida a leaf bit means a bitmap with no free id, not merely a slot in use.
		if (++bitmap->nr_busy == (long)IDA_BITMAP_BITS)
			idr_mark_full(pa, idr_id);
		*p_id = (int)id;

		// An ida keeps almost no spare memory.
		if (ida->idr.id_free_cnt || ida->free_bitmap) {
			idr_layer *p = alloc_layer(&ida->idr);
			if (p)
				kmem_cache_free(idr_layer_cache, p);
		}
		return 0;
	}
}

KAPI int ida_get_new(struct ida *ida, int *p_id) { return ida_get_new_above(ida, 0, p_id); }

KAPI void ida_remove(struct ida *ida, int id)
{
	struct idr *idp = &ida->idr;
	int idr_id = id / (int)IDA_BITMAP_BITS;
	int offset = id % (int)IDA_BITMAP_BITS;
	idr_layer *p = idp->top;
	int shift = (idp->layers - 1) * IDR_BITS;
	if (id < 0 || !idp->layers || (shift + IDR_BITS < 31 && idr_id >= 1 << (shift + IDR_BITS)))
		goto err;
	for (; shift > 0 && p; shift -= IDR_BITS) {
		int n = (idr_id >> shift) & IDR_MASK;
		__clear_bit(n, &p->bitmap);
		p = p->ary[n];
	}
	if (!p)
		goto err;
	{
		int n = idr_id & IDR_MASK;
		__clear_bit(n, &p->bitmap);
		ida_bitmap *bitmap = (ida_bitmap *)p->ary[n];
		if (!bitmap || !test_bit(offset, bitmap->bitmap))
			goto err;
		__clear_bit(offset, bitmap->bitmap);
		if (--bitmap->nr_busy == 0) {
			__set_bit(n, &p->bitmap); // so that idr_remove sees the slot in use
			// The bitmap is unlinked before it is released; p may be back on the spare list after
			// this call.
			idr_remove(idp, idr_id);
			free_bitmap(ida, bitmap);
		}
		return;
	}
err:
	printk("<4>ida_remove called for id=%d which is not allocated.\n", id);
}

// Releases only the spare layers and the spare bitmap; bitmaps still in the tree are not visited.
KAPI void ida_destroy(struct ida *ida)
{
	idr_destroy(&ida->idr);
	kfree(ida->free_bitmap);
	ida->free_bitmap = nullptr;
}
