// Bios: the unit of block I/O every reader and writer above a request queue
// hands to the block layer, with their vector arrays from reserved pools.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/gfp.h>
#include <kavix/mempool.h>
#include <asm/atomic.h>

struct page;
struct bio;
struct block_device;
struct request_queue;

struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};

typedef void(bio_end_io_t)(struct bio *, int);
typedef void(bio_destructor_t)(struct bio *);

struct bio {
	sector_t bi_sector;
	struct bio *bi_next; // chain inside a request
	struct block_device *bi_bdev;
	unsigned long bi_flags; // BIO_* bits; top four: vector pool index
	unsigned long bi_rw;    // BIO_RW_* bits; top 16: I/O priority
	unsigned short bi_vcnt;
	unsigned short bi_idx;
	unsigned short bi_phys_segments;
	unsigned short bi_hw_segments;
	unsigned int bi_size; // bytes still to transfer
	unsigned int bi_hw_front_size;
	unsigned int bi_hw_back_size;
	unsigned int bi_max_vecs;
	struct bio_vec *bi_io_vec;
	bio_end_io_t *bi_end_io;
	atomic_t bi_cnt;
	void *bi_private;
	bio_destructor_t *bi_destructor;
};

// bi_flags bits.
#define BIO_UPTODATE 0
#define BIO_RW_BLOCK 1
#define BIO_EOF 2
#define BIO_SEG_VALID 3
#define BIO_CLONED 4
#define BIO_BOUNCED 5
#define BIO_USER_MAPPED 6
#define BIO_EOPNOTSUPP 7
#define bio_flagged(bio, flag) ((bio)->bi_flags & (1UL << (flag)))

#define BIO_POOL_BITS 4
#define BIO_POOL_OFFSET (32 - BIO_POOL_BITS)
#define BIO_POOL_IDX(bio) ((bio)->bi_flags >> BIO_POOL_OFFSET)

// bi_rw bits.
#define BIO_RW 0
#define BIO_RW_AHEAD 1
#define BIO_RW_BARRIER 2
#define BIO_RW_FAILFAST 3
#define BIO_RW_SYNC 4
#define BIO_RW_META 5
#define bio_rw(bio) ((bio)->bi_rw & 3)
#define bio_data_dir(bio) ((bio)->bi_rw & 1)
#define bio_barrier(bio) ((bio)->bi_rw & (1 << BIO_RW_BARRIER))
#define bio_sync(bio) ((bio)->bi_rw & (1 << BIO_RW_SYNC))
#define bio_failfast(bio) ((bio)->bi_rw & (1 << BIO_RW_FAILFAST))
#define bio_rw_ahead(bio) ((bio)->bi_rw & (1 << BIO_RW_AHEAD))
#define bio_rw_meta(bio) ((bio)->bi_rw & (1 << BIO_RW_META))
#define bio_empty_barrier(bio) (bio_barrier(bio) && !(bio)->bi_size)
#define bio_prio(bio) ((bio)->bi_rw >> 16)

#define BIO_MAX_PAGES 256
#define BIO_MAX_SIZE (BIO_MAX_PAGES << 12)
#define BIO_MAX_SECTORS (BIO_MAX_SIZE >> 9)
#define BIOVEC_NR_POOLS 6

static inline struct bio_vec *bio_iovec_idx(struct bio *bio, int idx) { return &bio->bi_io_vec[idx]; }
static inline struct bio_vec *bio_iovec(struct bio *bio) { return bio_iovec_idx(bio, bio->bi_idx); }
static inline unsigned bio_sectors(const struct bio *bio) { return bio->bi_size >> 9; }
static inline unsigned bio_cur_sectors(struct bio *bio)
{
	return bio->bi_vcnt ? bio_iovec(bio)->bv_len >> 9 : 0;
}
static inline void bio_get(struct bio *bio) { atomic_inc(&bio->bi_cnt); }

#define bio_for_each_segment(bvl, bio, i) \
	for (i = (bio)->bi_idx, bvl = bio_iovec_idx((bio), (i)); i < (bio)->bi_vcnt; bvl++, i++)
#define __bio_for_each_segment(bvl, bio, i, start_idx) \
	for (bvl = bio_iovec_idx((bio), (start_idx)), i = (start_idx); i < (bio)->bi_vcnt; bvl++, i++)

// One pool of bios and six of vector arrays, each with a reserve.
struct bio_set {
	mempool_t *bio_pool;
	mempool_t *bvec_pools[BIOVEC_NR_POOLS];
};

// The two halves of a one-vector bio split at a sector.
struct bio_pair {
	struct bio bio1, bio2;
	struct bio_vec bv1, bv2;
	atomic_t cnt;
	int error;
};

KAPI struct bio_set *fs_bio_set;
KAPI mempool_t *bio_split_pool;

KAPI struct bio_set *bioset_create(int bio_pool_size, int bvec_pool_size);
KAPI void bioset_free(struct bio_set *bs);

KAPI struct bio *bio_alloc(gfp_t gfp_mask, int nr_iovecs);
KAPI struct bio *bio_alloc_bioset(gfp_t gfp_mask, int nr_iovecs, struct bio_set *bs);
KAPI void bio_put(struct bio *bio);
KAPI void bio_free(struct bio *bio, struct bio_set *bs);
KAPI void bio_init(struct bio *bio);
KAPI void bio_endio(struct bio *bio, int error);

KAPI int bio_phys_segments(struct request_queue *q, struct bio *bio);
KAPI int bio_hw_segments(struct request_queue *q, struct bio *bio);
KAPI void __bio_clone(struct bio *bio, struct bio *bio_src);
KAPI struct bio *bio_clone(struct bio *bio, gfp_t gfp_mask);
KAPI int bio_get_nr_vecs(struct block_device *bdev);
KAPI int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
KAPI int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
			 unsigned int offset);

// Pass-through buffers: user pages pinned in place (an extra reference
// keeps the bio until unmapped), user data copied through kernel pages,
// kernel memory mapped directly.
struct sg_iovec {
	void *iov_base;
	size_t iov_len;
};
KAPI struct bio *bio_map_user(struct request_queue *q, struct block_device *bdev, unsigned long uaddr,
			      unsigned int len, int write_to_vm);
KAPI struct bio *bio_map_user_iov(struct request_queue *q, struct block_device *bdev, const struct sg_iovec *iov,
				  int iov_count, int write_to_vm);
KAPI void bio_unmap_user(struct bio *bio);
KAPI struct bio *bio_copy_user(struct request_queue *q, unsigned long uaddr, unsigned int len, int write_to_vm);
KAPI int bio_uncopy_user(struct bio *bio);
KAPI struct bio *bio_map_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask);
KAPI void bio_set_pages_dirty(struct bio *bio);
KAPI void bio_check_pages_dirty(struct bio *bio);
KAPI void zero_fill_bio(struct bio *bio);

KAPI struct bio_pair *bio_split(struct bio *bi, mempool_t *pool, int first_sectors);
KAPI void bio_pair_release(struct bio_pair *dbio);

// submit_bio and generic_make_request live with the queue code.
KAPI void submit_bio(int rw, struct bio *bio);
KAPI void generic_make_request(struct bio *bio);
