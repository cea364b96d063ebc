// What the block layer's units share among themselves and nobody else.
#pragma once

#include <kavix/blkdev.h>
#include <kavix/mm.h>
#include <kavix/ioprio.h>
#include <kavix/bio.h>
#include <kavix/elevator.h>
#include <kavix/list.h>
#include <asm/bug.h>

struct kmem_cache;

extern struct kmem_cache *request_cachep;
extern struct kmem_cache *iocontext_cachep;
extern struct kobj_type queue_ktype;

void blk_release_queue(struct kobject *kobj);
void blk_unplug_work(struct work_struct *work);
void blk_unplug_timeout(unsigned long data);
void blk_softirq_init(void);
void __blk_queue_free_tags(struct request_queue *q);
void rq_init(struct request_queue *q, struct request *rq);

// The built-in schedulers register in this order (their listing order).
int noop_init(void);
int as_init(void);
int deadline_init(void);
int cfq_init(void);

// The name of a disk's link in its physical device's directory (kmalloc'd).
char *make_block_name(struct gendisk *disk);

// Kernel address of a bio's current vector (the driver's `buffer`), null
// for a bio without vectors or on an unmapped high page.
static inline char *bio_cur_data(struct bio *bio)
{
	if (!bio->bi_vcnt)
		return nullptr;
	char *base = (char *)page_address(bio_iovec(bio)->bv_page);
	return base ? base + bio_iovec(bio)->bv_offset : nullptr;
}

// Merging a bio into a request: the pieces __make_request inlines on the
// path of every merging bio, shared with the units that own them.

// This platform's virtual-merge boundary is 0: two vectors are virtually
// mergeable only when the end of one and the start of the other are both
// at address 0, which never holds for a real page. A vector's end is 0 only
// when it is empty and starts frame 0 (no sum of a frame address, an offset
// and a length wraps 64 bits): the lengths and offsets rule almost every
// pair out before a frame address is worked out.
static inline bool bios_virt_mergeable(const struct bio_vec *a, const struct bio_vec *b)
{
	// The first vector alone rules nearly every pair out: the second is
	// not even located then.
	if (a->bv_len | a->bv_offset)
		return false;
	return !b->bv_offset && !page_to_pfn(a->bv_page) && !page_to_pfn(b->bv_page);
}

static inline struct bio_vec *bio_last_vec(struct bio *bio) { return bio->bi_io_vec + bio->bi_vcnt - 1; }
static inline struct bio_vec *bio_first_vec(struct bio *bio) { return bio->bi_io_vec + bio->bi_idx; }

// One vector (the usual page) is one segment of each kind, as the walk of
// blk_recalc_rq_segments finds it.
static __always_inline bool bio_count_one_vector(struct bio *bio)
{
	if (bio->bi_vcnt - bio->bi_idx != 1)
		return false;
	const unsigned len = bio->bi_io_vec[bio->bi_idx].bv_len;
	if (len > bio->bi_hw_front_size)
		bio->bi_hw_front_size = len;
	if (len > bio->bi_hw_back_size)
		bio->bi_hw_back_size = len;
	bio->bi_phys_segments = bio->bi_hw_segments = 1;
	bio->bi_flags |= 1UL << BIO_SEG_VALID;
	return true;
}

// Counts a bio's segments unless they are valid: the usual one-vector bio
// inline, on the merge and request paths that meet every new bio.
static __always_inline void bio_count_segments(struct request_queue *q, struct bio *bio)
{
	if (!bio_flagged(bio, BIO_SEG_VALID) && !bio_count_one_vector(bio))
		blk_recount_segments(q, bio);
}

static inline int refuse_merge(struct request_queue *q, struct request *req)
{
	req->cmd_flags |= REQ_NOMERGE;
	if (req == q->last_merge)
		q->last_merge = nullptr;
	return 0;
}

// The bio brings hardware segments of its own.
static inline int ll_new_hw_segment(struct request_queue *q, struct request *req, struct bio *bio)
{
	// Valid: each caller counted the bio first.
	const int nr_hw_segs = bio->bi_hw_segments;
	const int nr_phys_segs = bio->bi_phys_segments;
	if (req->nr_hw_segments + nr_hw_segs > q->max_hw_segments ||
	    req->nr_phys_segments + nr_phys_segs > q->max_phys_segments)
		return refuse_merge(q, req);
	req->nr_hw_segments += nr_hw_segs;
	req->nr_phys_segments += nr_phys_segs;
	return 1;
}

static inline int ll_new_mergeable(struct request_queue *q, struct request *req, struct bio *bio)
{
	const int nr_phys_segs = bio->bi_phys_segments;
	if (req->nr_phys_segments + nr_phys_segs > q->max_phys_segments)
		return refuse_merge(q, req);
	req->nr_phys_segments += nr_phys_segs;
	return 1;
}

static inline unsigned merge_limit(struct request_queue *q, struct request *req)
{
	return blk_pc_request(req) ? q->max_hw_sectors : q->max_sectors;
}

// ll_back_merge_fn, inline where __make_request meets every merging bio.
static __always_inline int __ll_back_merge_fn(struct request_queue *q, struct request *req, struct bio *bio)
{
	if (req->nr_sectors + bio_sectors(bio) > merge_limit(q, req))
		return refuse_merge(q, req);
	if (unlikely(!bio_flagged(req->biotail, BIO_SEG_VALID)))
		blk_recount_segments(q, req->biotail);
	bio_count_segments(q, bio);
	if (bios_virt_mergeable(bio_last_vec(req->biotail), bio_first_vec(bio)) &&
	    req->biotail->bi_hw_back_size + bio->bi_hw_front_size <= q->max_segment_size) {
		const unsigned len = req->biotail->bi_hw_back_size + bio->bi_hw_front_size;
		int mergeable = ll_new_mergeable(q, req, bio);
		if (mergeable) {
			if (req->nr_hw_segments == 1)
				req->bio->bi_hw_front_size = len;
			if (bio->bi_hw_segments == 1)
				bio->bi_hw_back_size = len;
		}
		return mergeable;
	}
	return ll_new_hw_segment(q, req, bio);
}

// Merge hash: requests by end sector.
static inline unsigned elv_hash_fn(sector_t sec) { return ((u32)(sec >> 3) * 0x9e370001u) >> (32 - ELV_HASH_SHIFT); }
#define ELV_ON_HASH(rq) (!hlist_unhashed(&(rq)->hash))

// A back merge moves its request's end sector and so its hash chain. The
// move waits while that request goes on taking bios (a sequential stream,
// which the last-merge hint serves without the hash): the elevator names
// the one request whose chain may be out of date, and puts it right before
// any chain is searched, or when another request's end moves.
static __always_inline void __elv_rqhash_move(struct elevator_queue *e, struct request *rq)
{
	__hlist_del(&rq->hash);
	hlist_add_head(&rq->hash, &e->hash[elv_hash_fn(rq_end_sector(rq))]);
}

static __always_inline void __elv_rqhash_settle(struct elevator_queue *e, struct request *rq)
{
	e->hash_stale = nullptr;
	__elv_rqhash_move(e, rq);
}

static __always_inline void elv_rqhash_settle(struct elevator_queue *e)
{
	if (struct request *rq = e->hash_stale)
		__elv_rqhash_settle(e, rq);
}

static inline void __elv_rqhash_del(struct request *rq) { hlist_del_init(&rq->hash); }

static __always_inline void elv_rqhash_add(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;
	BUG_ON(ELV_ON_HASH(rq));
	hlist_add_head(&rq->hash, &e->hash[elv_hash_fn(rq_end_sector(rq))]);
}

// Straight from the old bucket to the new: the links the unlink would
// clear are overwritten by the add at once.
static __always_inline void elv_rqhash_reposition(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;
	if (e->hash_stale == rq)
		e->hash_stale = nullptr;
	if (ELV_ON_HASH(rq))
		__hlist_del(&rq->hash);
	hlist_add_head(&rq->hash, &e->hash[elv_hash_fn(rq_end_sector(rq))]);
}

// The back-merged request's chain is left to elv_rqhash_settle; a request
// not on the hash yet goes on it now.
static __always_inline void elv_rqhash_grown(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;
	if (e->hash_stale == rq)
		return;
	if (unlikely(!ELV_ON_HASH(rq))) {
		elv_rqhash_reposition(q, rq);
		return;
	}
	elv_rqhash_settle(e);
	e->hash_stale = rq;
}

// elv_rq_merge_ok, inline where every merge candidate is asked it; q is
// the candidate's queue, which its caller holds already.
static __always_inline int rq_merge_ok(struct request_queue *q, struct request *rq, struct bio *bio)
{
	if (!rq_mergeable(rq))
		return 0;
	if (bio_data_dir(bio) != rq_data_dir(rq))
		return 0;
	if (rq->rq_disk != bio->bi_bdev->bd_disk || rq->special)
		return 0;
	if (q->elevator->ops->elevator_allow_merge_fn)
		return q->elevator->ops->elevator_allow_merge_fn(q, rq, bio);
	return 1;
}

// The kind of merge of a bio into one request (the last merged into, for
// elv_merge's first try).
static __always_inline int elv_try_merge(struct request_queue *q, struct request *__rq, struct bio *bio)
{
	if (!rq_merge_ok(q, __rq, bio))
		return ELEVATOR_NO_MERGE;
	// Both tests from one difference, in the same arithmetic modulo
	// 2^64 as the sums: the bio starts where the request ends, or ends
	// where it starts. Two 64-bit starts and an end held across both
	// tests would not fit the registers.
	const sector_t gap = bio->bi_sector - __rq->sector;
	if (gap == __rq->nr_sectors)
		return ELEVATOR_BACK_MERGE;
	if (gap == -(sector_t)bio_sectors(bio))
		return ELEVATOR_FRONT_MERGE;
	return ELEVATOR_NO_MERGE;
}

// elv_merge after its last-merge try: the hash of end sectors, then the
// scheduler's own lookup.
int elv_merge_lookup(struct request_queue *q, struct request **req, struct bio *bio);

static __always_inline void __elv_merged_request(struct request_queue *q, struct request *rq, int type)
{
	struct elevator_queue *e = q->elevator;
	if (e->ops->elevator_merged_fn)
		e->ops->elevator_merged_fn(q, rq, type);
	if (type == ELEVATOR_BACK_MERGE)
		elv_rqhash_grown(q, rq);
	q->last_merge = rq;
}

// A merge's count, for a request with a disk. One that just took a bio
// has the bio's (the merge test compared them), and a bio in flight has
// one: generic_make_request found its queue through it.
static __always_inline void merge_stat_acct(struct request *rq)
{
	disk_stat_inc(rq->rq_disk, merges[rq_data_dir(rq)]);
}

// drive_stat_acct, for the units that account requests inline.
static __always_inline void __drive_stat_acct(struct request *rq, int new_io)
{
	if (!blk_fs_request(rq) || !rq->rq_disk)
		return;
	if (!new_io) {
		merge_stat_acct(rq);
	} else {
		disk_round_stats(rq->rq_disk);
		rq->rq_disk->in_flight++;
	}
}
