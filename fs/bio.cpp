// Bios and bio sets: allocation from pools with reserves (so I/O issued to
// free memory always makes progress), adding pages under a queue's limits,
// cloning, splitting, completion and the re-dirtying of pages after direct
// reads. Submission and merging live with the queues (block/).
#include <kavix/bio.h>
#include <kavix/blkdev.h>
#include <kavix/slab.h>
#include <kavix/mm.h>
#include <kavix/pagemap.h>
#include <kavix/highmem.h>
#include <kavix/mempool.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/workqueue.h>
#include <kavix/spinlock.h>
#include <kavix/sched.h>
#include <kavix/uio.h>
#include <kavix/err.h>
#include <asm/uaccess.h>
#include <asm/bug.h>
#include <asm/irqflags.h>

#define BIO_POOL_SIZE 2
#define BIO_SPLIT_ENTRIES 2

// Rows of 16 bytes: a row index scales with one shift.
struct alignas(16) biovec_slab {
	int nr_vecs;
	const char *name;
	struct kmem_cache *slab;
};

static struct biovec_slab bvec_slabs[BIOVEC_NR_POOLS] = {
	{1, "biovec-1", nullptr},	  {4, "biovec-4", nullptr},	{16, "biovec-16", nullptr},
	{64, "biovec-64", nullptr}, {128, "biovec-128", nullptr}, {BIO_MAX_PAGES, "biovec-256", nullptr},
};

static struct kmem_cache *bio_slab;
struct bio_set *fs_bio_set;
mempool_t *bio_split_pool;

// The row of the first vector pool holding nr vectors, or -1 past the last.
static int bvec_index(int nr)
{
	for (int i = 0; i < BIOVEC_NR_POOLS; i++)
		if (nr <= bvec_slabs[i].nr_vecs)
			return i;
	return -1;
}

// Every bio set's pools are slab pools over bio_slab and bvec_slabs: the
// caches are tried first, the pool (its reserve, its waiting) only when that
// fails, and an element goes back to the cache unless the reserve is short.
// The pool is looked up only in that fallback: loaded up front it would be
// kept across the cache's call for nothing.
static __always_inline void bs_give(void *element, mempool_t *pool, struct kmem_cache *cache)
{
	smp_mb();
	if (likely(pool->curr_nr >= pool->min_nr))
		kmem_cache_free(cache, element);
	else
		mempool_free(element, pool);
}

// The vector array (if any) back to the pool its index names, then the bio.
static __always_inline void bio_give_back(struct bio *bio, struct bio_set *bs)
{
	if (bio->bi_io_vec) {
		const unsigned long idx = BIO_POOL_IDX(bio);
		BUG_ON(idx >= BIOVEC_NR_POOLS);
		bs_give(bio->bi_io_vec, bs->bvec_pools[idx], bvec_slabs[idx].slab);
	}
	bs_give(bio, bs->bio_pool, bio_slab);
}

KAPI void bio_free(struct bio *bio, struct bio_set *bs) { bio_give_back(bio, bs); }

static void bio_fs_destructor(struct bio *bio) { bio_give_back(bio, fs_bio_set); }

// Each field stored once, as a zeroed and initialised bio would hold it: a
// fill of the record followed by the stores of the set fields cost a third
// of an allocation again.
static_assert(sizeof(struct bio) == 68, "bio_fill writes every field of the bio");
static __always_inline void bio_fill(struct bio *bio, unsigned long flags, unsigned int max_vecs, struct bio_vec *bvl,
				     bio_destructor_t *destructor)
{
	bio->bi_sector = 0;
	bio->bi_next = nullptr;
	bio->bi_bdev = nullptr;
	bio->bi_flags = flags;
	bio->bi_rw = 0;
	bio->bi_vcnt = 0;
	bio->bi_idx = 0;
	bio->bi_phys_segments = 0;
	bio->bi_hw_segments = 0;
	bio->bi_size = 0;
	bio->bi_hw_front_size = 0;
	bio->bi_hw_back_size = 0;
	bio->bi_max_vecs = max_vecs;
	bio->bi_io_vec = bvl;
	bio->bi_end_io = nullptr;
	atomic_set(&bio->bi_cnt, 1);
	bio->bi_private = nullptr;
	bio->bi_destructor = destructor;
}

KAPI void bio_init(struct bio *bio) { bio_fill(bio, 1UL << BIO_UPTODATE, 0, nullptr, nullptr); }

// The pools' own fallback reschedules before it may wait; the cache takes
// nothing long enough to need it. Inlined into both entry points, so that
// bio_alloc stores its destructor with the rest of the record; the set
// (bs_of) is only needed when a cache fails.
template <typename SetOf>
static __always_inline struct bio *bio_take(gfp_t gfp_mask, int nr_iovecs, SetOf bs_of, bio_destructor_t *destructor)
{
	int idx = 0;
	if (nr_iovecs > 1 && (idx = bvec_index(nr_iovecs)) < 0)
		return nullptr;
	// The bio and its vectors from the caches together, interrupts off
	// once; each that its cache failed comes from its pool.
	void *vec = nullptr;
	struct bio *bio;
	if (nr_iovecs)
		bio = (struct bio *)kmem_cache_alloc_pair(bio_slab, bvec_slabs[idx].slab, mempool_first_gfp(gfp_mask),
							 &vec);
	else
		bio = (struct bio *)kmem_cache_alloc(bio_slab, mempool_first_gfp(gfp_mask));
	if (unlikely(!bio) && !(bio = (struct bio *)mempool_alloc(bs_of()->bio_pool, gfp_mask))) {
		if (vec)
			bs_give(vec, bs_of()->bvec_pools[idx], bvec_slabs[idx].slab);
		return nullptr;
	}
	struct bio_vec *bvl = nullptr;
	unsigned int nr = 0;
	if (nr_iovecs) {
		// Row 0 holds one vector: known here, the copy of the path
		// for one vector tests no size from the table.
		nr = idx ? bvec_slabs[idx].nr_vecs : 1;
		if (unlikely(!vec) && !(vec = mempool_alloc(bs_of()->bvec_pools[idx], gfp_mask))) {
			bs_give(bio, bs_of()->bio_pool, bio_slab);
			return nullptr;
		}
		bvl = (struct bio_vec *)vec;
		// Most bios carry one page: three stores beat a memset call.
		if (nr == 1)
			*bvl = {};
		else
			memset(bvl, 0, nr * sizeof(struct bio_vec));
	}
	bio_fill(bio, (1UL << BIO_UPTODATE) | ((unsigned long)idx << BIO_POOL_OFFSET), nr, bvl, destructor);
	return bio;
}

KAPI struct bio *bio_alloc_bioset(gfp_t gfp_mask, int nr_iovecs, struct bio_set *bs)
{
	return bio_take(gfp_mask, nr_iovecs, [bs] { return bs; }, nullptr);
}

static __always_inline struct bio *bio_one_fill(struct bio *bio, void *vec)
{
	auto *bvl = (struct bio_vec *)vec;
	*bvl = {};
	bio_fill(bio, 1UL << BIO_UPTODATE, 1, bvl, bio_fs_destructor);
	return bio;
}

// What the caches did not give of a one-vector bio, from the pools.
static noinline struct bio *bio_one_from_pools(gfp_t gfp_mask, struct bio *bio, void *vec)
{
	struct bio_set *bs = fs_bio_set;
	if (!bio && !(bio = (struct bio *)mempool_alloc(bs->bio_pool, gfp_mask))) {
		if (vec)
			bs_give(vec, bs->bvec_pools[0], bvec_slabs[0].slab);
		return nullptr;
	}
	if (!vec && !(vec = mempool_alloc(bs->bvec_pools[0], gfp_mask))) {
		bs_give(bio, bs->bio_pool, bio_slab);
		return nullptr;
	}
	return bio_one_fill(bio, vec);
}

// Out of line too: the one-vector path then saves no registers.
static noinline struct bio *bio_alloc_many(gfp_t gfp_mask, int nr_iovecs)
{
	return bio_take(gfp_mask, nr_iovecs, [] { return fs_bio_set; }, bio_fs_destructor);
}

// A bio of one vector (a page) is the common one: its own copy of the path,
// with the row, the cache and the flags known, and the pools a tail call
// away, so that the path holds nothing across one.
KAPI struct bio *bio_alloc(gfp_t gfp_mask, int nr_iovecs)
{
	if (likely(nr_iovecs == 1)) {
		void *vec = nullptr;
		auto *bio = (struct bio *)kmem_cache_alloc_pair(bio_slab, bvec_slabs[0].slab,
								mempool_first_gfp(gfp_mask), &vec);
		if (unlikely(!bio || !vec))
			return bio_one_from_pools(gfp_mask, bio, vec);
		return bio_one_fill(bio, vec);
	}
	return bio_alloc_many(gfp_mask, nr_iovecs);
}

KAPI void bio_put(struct bio *bio)
{
	BUG_ON(!atomic_read(&bio->bi_cnt));
	if (atomic_dec_and_test(&bio->bi_cnt)) {
		bio->bi_next = nullptr;
		bio->bi_destructor(bio);
	}
}

KAPI void bio_endio(struct bio *bio, int error)
{
	if (error)
		clear_bit(BIO_UPTODATE, &bio->bi_flags);
	else if (!test_bit(BIO_UPTODATE, &bio->bi_flags))
		error = -EIO;
	if (bio->bi_end_io)
		bio->bi_end_io(bio, error);
}

KAPI int bio_phys_segments(struct request_queue *q, struct bio *bio)
{
	if (unlikely(!bio_flagged(bio, BIO_SEG_VALID)))
		blk_recount_segments(q, bio);
	return bio->bi_phys_segments;
}

KAPI int bio_hw_segments(struct request_queue *q, struct bio *bio)
{
	if (unlikely(!bio_flagged(bio, BIO_SEG_VALID)))
		blk_recount_segments(q, bio);
	return bio->bi_hw_segments;
}

KAPI void __bio_clone(struct bio *bio, struct bio *bio_src)
{
	memcpy(bio->bi_io_vec, bio_src->bi_io_vec, bio_src->bi_max_vecs * sizeof(struct bio_vec));
	bio->bi_sector = bio_src->bi_sector;
	bio->bi_bdev = bio_src->bi_bdev;
	bio->bi_flags |= 1UL << BIO_CLONED;
	bio->bi_rw = bio_src->bi_rw;
	bio->bi_vcnt = bio_src->bi_vcnt;
	bio->bi_size = bio_src->bi_size;
	bio->bi_idx = bio_src->bi_idx;
	struct request_queue *q = bdev_get_queue(bio_src->bi_bdev);
	blk_recount_segments(q, bio);
}

KAPI struct bio *bio_clone(struct bio *bio, gfp_t gfp_mask)
{
	struct bio *b = bio_alloc(gfp_mask, bio->bi_max_vecs);
	if (b)
		__bio_clone(b, bio);
	return b;
}

KAPI int bio_get_nr_vecs(struct block_device *bdev)
{
	struct request_queue *q = bdev_get_queue(bdev);
	unsigned nr_pages = ((q->max_sectors << 9) + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (nr_pages > q->max_phys_segments)
		nr_pages = q->max_phys_segments;
	if (nr_pages > q->max_hw_segments)
		nr_pages = q->max_hw_segments;
	return nr_pages;
}

// A count only raises the hardware sizes it finds: the ones of the count
// before an add go with it, or they would outlive a shorter last segment.
static inline void bio_count_redo(struct bio *bio)
{
	bio->bi_flags &= ~(1UL << BIO_SEG_VALID);
	bio->bi_hw_front_size = bio->bi_hw_back_size = 0;
}

// The general add once the size fits: the last vector continued, or a new
// one within the vector and segment limits. Either leaves the count of the
// vectors before it (the first page's, made as it was added) to be redone.
static noinline int bio_add_vector(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
				   unsigned int offset)
{
	// Continuing the last vector on the same page only grows that vector.
	if (bio->bi_vcnt > 0) {
		struct bio_vec *prev = &bio->bi_io_vec[bio->bi_vcnt - 1];
		if (page == prev->bv_page && offset == prev->bv_offset + prev->bv_len) {
			prev->bv_len += len;
			if (q->merge_bvec_fn && q->merge_bvec_fn(q, bio, prev) < (int)len) {
				prev->bv_len -= len;
				return 0;
			}
			bio->bi_size += len;
			bio_count_redo(bio);
			return len;
		}
	}

	if (bio->bi_vcnt >= bio->bi_max_vecs)
		return 0;

	bool retried = false;
	while (bio->bi_phys_segments >= q->max_phys_segments || bio->bi_hw_segments >= q->max_hw_segments) {
		if (retried)
			return 0;
		blk_recount_segments(q, bio);
		retried = true;
	}

	struct bio_vec *bvec = &bio->bi_io_vec[bio->bi_vcnt];
	bvec->bv_page = page;
	bvec->bv_len = len;
	bvec->bv_offset = offset;
	if (q->merge_bvec_fn && q->merge_bvec_fn(q, bio, bvec) < (int)len) {
		*bvec = {};
		return 0;
	}
	bio_count_redo(bio);

	bio->bi_vcnt++;
	bio->bi_phys_segments++;
	bio->bi_hw_segments++;
	bio->bi_size += len;
	return len;
}

// max_sectors is taken at its full width: a driver limit above 65535
// sectors must not wrap to a small one. Inlined into both entry points:
// every page of every bio passes here, and a shared copy cost a second
// call with half its arguments on the stack.
static __always_inline int __bio_add_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
					  unsigned int offset, unsigned int max_sectors)
{
	if (unlikely(bio_flagged(bio, BIO_CLONED)))
		return 0;
	if (((bio->bi_size + len) >> 9) > max_sectors)
		return 0;
	// A bio's first page (most bios' only one) on a queue without a
	// merge-vector function, below the segment limits: nothing to
	// continue, to recount, to ask or to join, and no call that would
	// have every add save registers. One vector is one segment of each
	// kind, as the count would find it: counted here, where its length
	// is at hand, the queue's paths find the bio's count valid.
	if (likely(!bio->bi_vcnt && bio->bi_max_vecs && !q->merge_bvec_fn &&
		   bio->bi_phys_segments < q->max_phys_segments && bio->bi_hw_segments < q->max_hw_segments)) {
		bio->bi_io_vec[0] = {page, len, offset};
		bio->bi_vcnt = 1;
		bio->bi_phys_segments = bio->bi_hw_segments = 1;
		bio->bi_hw_front_size = bio->bi_hw_back_size = len;
		bio->bi_flags |= 1UL << BIO_SEG_VALID;
		bio->bi_size += len;
		return len;
	}
	return bio_add_vector(q, bio, page, len, offset);
}

KAPI int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
			 unsigned int offset)
{
	return __bio_add_page(q, bio, page, len, offset, q->max_hw_sectors);
}

KAPI int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	struct request_queue *q = bdev_get_queue(bio->bi_bdev);
	return __bio_add_page(q, bio, page, len, offset, q->max_sectors);
}

KAPI void bio_set_pages_dirty(struct bio *bio)
{
	for (int i = 0; i < bio->bi_vcnt; i++) {
		struct page *page = bio->bi_io_vec[i].bv_page;
		if (page && !PageCompound(page))
			set_page_dirty_lock(page);
	}
}

static void bio_release_pages(struct bio *bio)
{
	for (int i = 0; i < bio->bi_vcnt; i++) {
		struct page *page = bio->bi_io_vec[i].bv_page;
		if (page)
			put_page(page);
	}
}

// Direct reads into user pages end in interrupt context, where a page lock
// cannot be waited for: the dirtying is left to this work item.
static DEFINE_SPINLOCK(bio_dirty_lock);
static struct bio *bio_dirty_list;

static void bio_dirty_fn(struct work_struct *)
{
	struct bio *bio;
	{
		SpinIrqSaveGuard g(&bio_dirty_lock);
		bio = bio_dirty_list;
		bio_dirty_list = nullptr;
	}
	while (bio) {
		struct bio *next = (struct bio *)bio->bi_private;
		bio_set_pages_dirty(bio);
		bio_release_pages(bio);
		bio_put(bio);
		bio = next;
	}
}
static DECLARE_WORK(bio_dirty_work, bio_dirty_fn);

KAPI void bio_check_pages_dirty(struct bio *bio)
{
	int nr_clean = 0;
	for (int i = 0; i < bio->bi_vcnt; i++) {
		struct page *page = bio->bi_io_vec[i].bv_page;
		if (PageDirty(page) || PageCompound(page)) {
			put_page(page);
			bio->bi_io_vec[i].bv_page = nullptr;
		} else {
			nr_clean++;
		}
	}
	if (nr_clean > 0) {
		{
			SpinIrqSaveGuard g(&bio_dirty_lock);
			bio->bi_private = bio_dirty_list;
			bio_dirty_list = bio;
		}
		schedule_work(&bio_dirty_work);
	} else {
		bio_put(bio);
	}
}

KAPI void zero_fill_bio(struct bio *bio)
{
	struct bio_vec *bv;
	int i;
	bio_for_each_segment(bv, bio, i) {
		unsigned long flags;
		local_irq_save(flags);
		char *data = (char *)kmap_atomic(bv->bv_page, KM_BIO_SRC_IRQ);
		memset(data + bv->bv_offset, 0, bv->bv_len);
		kunmap_atomic(data, KM_BIO_SRC_IRQ);
		local_irq_restore(flags);
	}
}

static void bio_pair_end_1(struct bio *bi, int err)
{
	auto *bp = container_of(bi, struct bio_pair, bio1);
	if (err)
		bp->error = err;
	bio_pair_release(bp);
}

static void bio_pair_end_2(struct bio *bi, int err)
{
	auto *bp = container_of(bi, struct bio_pair, bio2);
	if (err)
		bp->error = err;
	bio_pair_release(bp);
}

KAPI void bio_pair_release(struct bio_pair *bp)
{
	if (atomic_dec_and_test(&bp->cnt)) {
		struct bio *master = (struct bio *)bp->bio1.bi_private;
		bio_endio(master, bp->error);
		mempool_free(bp, (mempool_t *)bp->bio2.bi_private);
	}
}

KAPI struct bio_pair *bio_split(struct bio *bi, mempool_t *pool, int first_sectors)
{
	auto *bp = (struct bio_pair *)mempool_alloc(pool, GFP_NOIO);
	if (!bp)
		return nullptr;
	BUG_ON(bi->bi_vcnt != 1);
	BUG_ON(bi->bi_idx != 0);
	atomic_set(&bp->cnt, 3);
	bp->error = 0;
	bp->bio1 = *bi;
	bp->bio2 = *bi;
	bp->bio2.bi_sector += first_sectors;
	bp->bio2.bi_size -= first_sectors << 9;
	bp->bio1.bi_size = first_sectors << 9;

	bp->bv1 = bi->bi_io_vec[0];
	bp->bv2 = bi->bi_io_vec[0];
	bp->bv2.bv_offset += first_sectors << 9;
	bp->bv2.bv_len -= first_sectors << 9;
	bp->bv1.bv_len = first_sectors << 9;

	bp->bio1.bi_io_vec = &bp->bv1;
	bp->bio2.bi_io_vec = &bp->bv2;
	bp->bio1.bi_max_vecs = 1;
	bp->bio2.bi_max_vecs = 1;
	bp->bio1.bi_end_io = bio_pair_end_1;
	bp->bio2.bi_end_io = bio_pair_end_2;
	bp->bio1.bi_private = bi;
	bp->bio2.bi_private = pool;
	return bp;
}

KAPI void bioset_free(struct bio_set *bs)
{
	if (bs->bio_pool)
		mempool_destroy(bs->bio_pool);
	for (auto *pool : bs->bvec_pools)
		if (pool)
			mempool_destroy(pool);
	kfree(bs);
}

KAPI struct bio_set *bioset_create(int bio_pool_size, int bvec_pool_size)
{
	auto *bs = (struct bio_set *)kzalloc(sizeof(struct bio_set), GFP_KERNEL);
	if (!bs)
		return nullptr;
	bs->bio_pool = mempool_create_slab_pool(bio_pool_size, bio_slab);
	if (!bs->bio_pool)
		goto bad;
	for (int i = 0; i < BIOVEC_NR_POOLS; i++) {
		bs->bvec_pools[i] = mempool_create_slab_pool(bvec_pool_size, bvec_slabs[i].slab);
		if (!bs->bvec_pools[i])
			goto bad;
	}
	return bs;
bad:
	bioset_free(bs);
	return nullptr;
}

// ---- pass-through mapping of user and kernel buffers ----

static unsigned long dma_align_mask(struct request_queue *q)
{
	return q && q->dma_alignment ? q->dma_alignment : 511;
}

static unsigned long pages_touched(unsigned long uaddr, size_t len)
{
	return ((uaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT) - (uaddr >> PAGE_SHIFT);
}

KAPI struct bio *bio_map_user_iov(struct request_queue *q, struct block_device *bdev, const struct sg_iovec *iov,
				  int iov_count, int write_to_vm)
{
	if (iov_count < 1)
		return (struct bio *)ERR_PTR(-EINVAL);
	unsigned long nr_pages = 0;
	for (int i = 0; i < iov_count; i++) {
		const unsigned long uaddr = (unsigned long)iov[i].iov_base;
		if (uaddr & dma_align_mask(q))
			return (struct bio *)ERR_PTR(-EINVAL);
		nr_pages += pages_touched(uaddr, iov[i].iov_len);
	}
	if (!nr_pages || nr_pages > BIO_MAX_PAGES)
		return (struct bio *)ERR_PTR(-EINVAL);
	struct bio *bio = bio_alloc(GFP_KERNEL, (int)nr_pages);
	if (!bio)
		return (struct bio *)ERR_PTR(-ENOMEM);
	auto **pages = (struct page **)kzalloc(nr_pages * sizeof(struct page *), GFP_KERNEL);
	int ret = -ENOMEM;
	if (!pages)
		goto out;
	for (int i = 0; i < iov_count; i++) {
		const unsigned long uaddr = (unsigned long)iov[i].iov_base;
		size_t len = iov[i].iov_len;
		const int local = (int)pages_touched(uaddr, len);
		down_read(&current->mm->mmap_sem);
		const int got = get_user_pages(current, current->mm, uaddr & PAGE_MASK, local, write_to_vm, 0, pages,
					       nullptr);
		up_read(&current->mm->mmap_sem);
		if (got < local) {
			for (int j = 0; j < got; j++)
				put_page(pages[j]);
			ret = -EFAULT;
			goto out_unmap;
		}
		unsigned offset = (unsigned)(uaddr & ~PAGE_MASK);
		int j = 0;
		for (; j < local && len; j++) {
			unsigned bytes = (unsigned)PAGE_SIZE - offset;
			if (bytes > len)
				bytes = (unsigned)len;
			if (bio_add_pc_page(q, bio, pages[j], bytes, offset) < (int)bytes)
				break;
			len -= bytes;
			offset = 0;
		}
		// Pages the bio would not take go back at once.
		for (; j < local; j++)
			put_page(pages[j]);
	}
	kfree(pages);
	if (!write_to_vm)
		bio->bi_rw |= 1 << BIO_RW;
	bio->bi_bdev = bdev;
	bio->bi_flags |= 1 << BIO_USER_MAPPED;
	bio_get(bio); // survives its own completion until unmapped
	return bio;

out_unmap:
	for (int i = 0; i < bio->bi_vcnt; i++)
		put_page(bio->bi_io_vec[i].bv_page);
out:
	kfree(pages);
	bio_put(bio);
	return (struct bio *)ERR_PTR(ret);
}

KAPI struct bio *bio_map_user(struct request_queue *q, struct block_device *bdev, unsigned long uaddr,
			      unsigned int len, int write_to_vm)
{
	struct sg_iovec iov = {(void *)uaddr, len};
	return bio_map_user_iov(q, bdev, &iov, 1, write_to_vm);
}

KAPI void bio_unmap_user(struct bio *bio)
{
	for (int i = 0; i < bio->bi_vcnt; i++) {
		struct page *page = bio->bi_io_vec[i].bv_page;
		if (bio_data_dir(bio) == READ)
			set_page_dirty_lock(page);
		put_page(page);
	}
	bio_put(bio);
	bio_put(bio); // the mapping's own reference
}

// A copied bio keeps its user address and its vectors as built: a driver
// may have advanced the bio's own.
struct bio_map_data {
	struct bio_vec *iovecs;
	void *userptr;
};

static void free_copy_pages(struct bio *bio)
{
	for (int i = 0; i < bio->bi_vcnt; i++)
		__free_page(bio->bi_io_vec[i].bv_page);
}

KAPI struct bio *bio_copy_user(struct request_queue *q, unsigned long uaddr, unsigned int len, int write_to_vm)
{
	const unsigned long nr_pages = pages_touched(uaddr, len);
	if (!nr_pages || nr_pages > BIO_MAX_PAGES)
		return (struct bio *)ERR_PTR(-EINVAL);
	auto *bmd = (struct bio_map_data *)kmalloc(sizeof(struct bio_map_data), GFP_KERNEL);
	if (!bmd)
		return (struct bio *)ERR_PTR(-ENOMEM);
	bmd->iovecs = (struct bio_vec *)kzalloc(nr_pages * sizeof(struct bio_vec), GFP_KERNEL);
	bmd->userptr = (void *)uaddr;
	struct bio *bio = bmd->iovecs ? bio_alloc(GFP_KERNEL, (int)nr_pages) : nullptr;
	int ret = -ENOMEM;
	if (!bio)
		goto out_bmd;
	if (!write_to_vm)
		bio->bi_rw |= 1 << BIO_RW;
	for (unsigned left = len; left;) {
		unsigned bytes = left < PAGE_SIZE ? left : (unsigned)PAGE_SIZE;
		struct page *page = alloc_page(q->bounce_gfp | GFP_KERNEL);
		if (!page)
			goto cleanup;
		if (bio_add_pc_page(q, bio, page, bytes, 0) < (int)bytes) {
			__free_page(page);
			break;
		}
		left -= bytes;
	}
	if (!write_to_vm) {
		char *p = (char *)uaddr;
		for (int i = bio->bi_idx; i < bio->bi_vcnt; i++) {
			struct bio_vec *bv = &bio->bi_io_vec[i];
			if (copy_from_user(page_address(bv->bv_page), p, bv->bv_len)) {
				ret = -EFAULT;
				goto cleanup;
			}
			p += bv->bv_len;
		}
	}
	memcpy(bmd->iovecs, bio->bi_io_vec, sizeof(struct bio_vec) * bio->bi_vcnt);
	bio->bi_private = bmd;
	return bio;

cleanup:
	free_copy_pages(bio);
	bio_put(bio);
out_bmd:
	kfree(bmd->iovecs);
	kfree(bmd);
	return (struct bio *)ERR_PTR(ret);
}

KAPI int bio_uncopy_user(struct bio *bio)
{
	auto *bmd = (struct bio_map_data *)bio->bi_private;
	char *p = (char *)bmd->userptr;
	int ret = 0;
	for (int i = 0; i < bio->bi_vcnt; i++) {
		struct bio_vec *bv = &bmd->iovecs[i];
		if (bio_data_dir(bio) == READ && !ret) {
			if (copy_to_user(p, page_address(bv->bv_page), bv->bv_len))
				ret = -EFAULT;
			p += bv->bv_len;
		}
		__free_page(bv->bv_page);
	}
	kfree(bmd->iovecs);
	kfree(bmd);
	bio_put(bio);
	return ret;
}

static void bio_map_kern_endio(struct bio *bio, int) { bio_put(bio); }

KAPI struct bio *bio_map_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask)
{
	const unsigned long kaddr = (unsigned long)data;
	const unsigned long nr_pages = pages_touched(kaddr, len);
	if (nr_pages > BIO_MAX_PAGES)
		return (struct bio *)ERR_PTR(-EINVAL);
	struct bio *bio = bio_alloc(gfp_mask, (int)nr_pages);
	if (!bio)
		return (struct bio *)ERR_PTR(-ENOMEM);
	unsigned offset = (unsigned)(kaddr & ~PAGE_MASK);
	for (unsigned long i = 0; i < nr_pages && len; i++) {
		unsigned bytes = (unsigned)PAGE_SIZE - offset;
		if (bytes > len)
			bytes = len;
		if (bio_add_pc_page(q, bio, virt_to_page(data), bytes, offset) < (int)bytes)
			break;
		data = (char *)data + bytes;
		len -= bytes;
		offset = 0;
	}
	// What the queue would not take makes the whole mapping unusable.
	if (len) {
		bio_put(bio);
		return (struct bio *)ERR_PTR(-EINVAL);
	}
	bio->bi_end_io = bio_map_kern_endio;
	return bio;
}

static int __init init_bio(void)
{
	bio_slab = kmem_cache_create("bio", sizeof(struct bio), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	for (auto &bvs : bvec_slabs)
		bvs.slab = kmem_cache_create(bvs.name, bvs.nr_vecs * sizeof(struct bio_vec), 0,
					     SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	fs_bio_set = bioset_create(BIO_POOL_SIZE, 2);
	if (!fs_bio_set)
		panic("bio: can't allocate bios\n");
	bio_split_pool = mempool_create_kmalloc_pool(BIO_SPLIT_ENTRIES, sizeof(struct bio_pair));
	if (!bio_split_pool)
		panic("bio: can't create split pool\n");
	return 0;
}
subsys_initcall(init_bio);
