// Segments and merges: counting a bio's or request's scatter-gather
// segments under the queue's limits, the limits on merging a bio into a
// request or two requests into one, and preparing a request from a bio.
#include <kavix/blkdev.h>
#include <kavix/elevator.h>
#include <kavix/mm.h>
#include <kavix/scatterlist.h>
#include <kavix/kernel.h>
#include "blk.h"

// Works out how many scatter-gather segments a bio or request takes, and whether two may be joined
// within the queue's limits. The walk in blk_recalc_rq_segments fills in the counts and the sizes
// of the outer hardware segments, and blk_recount_segments borrows it for a single bio. With those
// stored, a merge check looks only at the two vectors that meet. attempt_merge then joins
// neighbouring requests under the queue lock and gives up the second, while blk_rq_map_sg turns a
// finished chain into a scatter-gather list.
static u64 bvec_phys(const struct bio_vec *bv) { return page_to_phys(bv->bv_page) + bv->bv_offset; }

static bool biovec_phys_mergeable(const struct bio_vec *a, const struct bio_vec *b)
{
	return bvec_phys(a) + a->bv_len == bvec_phys(b);
}

// Both vectors lie inside one window of seg_boundary_mask + 1 bytes.
static bool biovec_seg_boundary(struct request_queue *q, const struct bio_vec *a, const struct bio_vec *b)
{
	const unsigned long mask = q->seg_boundary_mask;
	const unsigned long start = (unsigned long)bvec_phys(a);
	// The end is the last byte, not the one after it. With a mask of 0xffff, vectors covering
	// 0x1e000 to 0x1ffff pass, since both ends give 0x1ffff; one page further the end gives
	// 0x2ffff and the pair is refused.
	const unsigned long end = (unsigned long)(bvec_phys(b) + b->bv_len - 1);
	return (start | mask) == (end | mask);
}

// Reads only q, bio and biotail from the request, which lets blk_recount_segments pass one with
// nothing else set. Without a bio the old counts stay.
KAPI void blk_recalc_rq_segments(struct request *rq)
{
	struct request_queue *q = rq->q;
	struct bio *first = rq->bio;
	if (!first)
		return;
	// One bio of one vector (the usual page) is one segment of each kind
	// whatever the queue's limits, as the walk below would find.
	if (first == rq->biotail && first->bi_vcnt - first->bi_idx == 1) {
		const int len = (int)first->bi_io_vec[first->bi_idx].bv_len;
		if (len > (int)first->bi_hw_front_size)
			first->bi_hw_front_size = len;
		if (len > (int)first->bi_hw_back_size)
			first->bi_hw_back_size = len;
		rq->nr_phys_segments = rq->nr_hw_segments = 1;
		return;
	}
	const int cluster = test_bit(QUEUE_FLAG_CLUSTER, &q->queue_flags);
	int hw_seg_size = 0, nr_phys_segs = 0, nr_hw_segs = 0;
	unsigned seg_size = 0;
	// Starting highprv at 1 sends the first vector straight to new_hw_segment, before the null
	// bvprv can be read.
	int high = 0, highprv = 1;
	struct bio_vec *bvprv = nullptr;
	struct bio *bio;
	for (bio = rq->bio; bio; bio = bio->bi_next) {
		struct bio_vec *bv;
		int i;
		bio_for_each_segment(bv, bio, i) {
			// A page the device cannot reach is bounced: it starts a
			// segment of its own, and so does the page after it.
			high = page_to_pfn(bv->bv_page) > q->bounce_pfn;
			if (high || highprv)
				goto new_hw_segment;
			if (cluster) {
				// With a limit of 65536 and adjoining 4096-byte pages, sixteen share a segment and
				// the seventeenth opens another.
				if (seg_size + bv->bv_len > q->max_segment_size)
					goto new_segment;
				if (!biovec_phys_mergeable(bvprv, bv))
					goto new_segment;
				if (!biovec_seg_boundary(q, bvprv, bv))
					goto new_segment;
				seg_size += bv->bv_len;
				hw_seg_size += bv->bv_len;
				bvprv = bv;
				continue;
			}
		new_segment:
			// A vector that opens a new physical segment may still extend the hardware one, so
			// only the physical count rises here.
			if (bios_virt_mergeable(bvprv, bv)) {
				hw_seg_size += bv->bv_len;
			} else {
			new_hw_segment:
				// Opening the second hardware segment closes the first, whose size is now final.
				// The test must come before the increment and before hw_seg_size is overwritten.
				if (nr_hw_segs == 1 && hw_seg_size > (int)rq->bio->bi_hw_front_size)
					rq->bio->bi_hw_front_size = hw_seg_size;
				hw_seg_size = bv->bv_len;
				nr_hw_segs++;
			}
			nr_phys_segs++;
			bvprv = bv;
			seg_size = bv->bv_len;
			highprv = high;
		}
	}
	// A lone hardware segment was never closed inside the loop, so its front size is recorded
	// here.
	if (nr_hw_segs == 1 && hw_seg_size > (int)rq->bio->bi_hw_front_size)
		rq->bio->bi_hw_front_size = hw_seg_size;
	if (hw_seg_size > (int)rq->biotail->bi_hw_back_size)
		rq->biotail->bi_hw_back_size = hw_seg_size;
	rq->nr_phys_segments = nr_phys_segs;
	rq->nr_hw_segments = nr_hw_segs;
}

KAPI void blk_recount_segments(struct request_queue *q, struct bio *bio)
{
	if (bio_count_one_vector(bio))
		return;
	// Only the fields the count reads and writes: zeroing the whole
	// request cost more than the count of a one-page bio.
	struct request rq;
	struct bio *nxt = bio->bi_next;
	rq.q = q;
	rq.bio = rq.biotail = bio;
	// Unlinked for the walk, which would otherwise count the bios chained behind this one too. The
	// link is put back straight after.
	bio->bi_next = nullptr;
	blk_recalc_rq_segments(&rq);
	bio->bi_next = nxt;
	bio->bi_phys_segments = rq.nr_phys_segments;
	bio->bi_hw_segments = rq.nr_hw_segments;
	bio->bi_flags |= 1UL << BIO_SEG_VALID;
}

static int blk_phys_contig_segment(struct request_queue *q, struct bio *bio, struct bio *nxt)
{
	if (!test_bit(QUEUE_FLAG_CLUSTER, &q->queue_flags))
		return 0;
	if (!biovec_phys_mergeable(bio_last_vec(bio), bio_first_vec(nxt)))
		return 0;
	// Compares whole bios, not just the touching segments: at a 64 KB limit, bios of 40 KB and 32
	// KB stay apart even if they meet in single pages.
	if (bio->bi_size + nxt->bi_size > q->max_segment_size)
		return 0;
	return biovec_seg_boundary(q, bio_last_vec(bio), bio_first_vec(nxt));
}

static int blk_hw_contig_segment(struct request_queue *q, struct bio *bio, struct bio *nxt)
{
	// The back and front sizes compared below are filled in by the count, so both bios must be
	// counted first.
	if (unlikely(!bio_flagged(bio, BIO_SEG_VALID)))
		blk_recount_segments(q, bio);
	if (unlikely(!bio_flagged(nxt, BIO_SEG_VALID)))
		blk_recount_segments(q, nxt);
	if (!bios_virt_mergeable(bio_last_vec(bio), bio_first_vec(nxt)) ||
	    bio->bi_hw_back_size + nxt->bi_hw_front_size > q->max_segment_size)
		return 0;
	return 1;
}

KAPI int ll_back_merge_fn(struct request_queue *q, struct request *req, struct bio *bio)
{
	return __ll_back_merge_fn(q, req, bio);
}

KAPI int ll_front_merge_fn(struct request_queue *q, struct request *req, struct bio *bio)
{
	if (req->nr_sectors + bio_sectors(bio) > merge_limit(q, req))
		return refuse_merge(q, req);
	unsigned len = bio->bi_hw_back_size + req->bio->bi_hw_front_size;
	bio_count_segments(q, bio);
	if (unlikely(!bio_flagged(req->bio, BIO_SEG_VALID)))
		blk_recount_segments(q, req->bio);
	if (bios_virt_mergeable(bio_last_vec(bio), bio_first_vec(req->bio)) && len <= q->max_segment_size) {
		int mergeable = ll_new_mergeable(q, req, bio);
		if (mergeable) {
			// A side with one hardware segment has its far end in the joined segment too. A
			// 4096-byte bio before an 8192-byte request, one segment each, leaves 12288 at both
			// ends.
			if (bio->bi_hw_segments == 1)
				bio->bi_hw_front_size = len;
			if (req->nr_hw_segments == 1)
				req->biotail->bi_hw_back_size = len;
		}
		return mergeable;
	}
	return ll_new_hw_segment(q, req, bio);
}

static int ll_merge_requests_fn(struct request_queue *q, struct request *req, struct request *next)
{
	if (req->special || next->special)
		return 0;
	if (req->nr_sectors + next->nr_sectors > q->max_sectors)
		return 0;
	// The sum is one too many when the touching segments join: 3 and 2 segments then make 4.
	int total_phys_segments = req->nr_phys_segments + next->nr_phys_segments;
	if (blk_phys_contig_segment(q, req->biotail, next->bio))
		total_phys_segments--;
	if (total_phys_segments > q->max_phys_segments)
		return 0;
	int total_hw_segments = req->nr_hw_segments + next->nr_hw_segments;
	if (blk_hw_contig_segment(q, req->biotail, next->bio)) {
		const unsigned len = req->biotail->bi_hw_back_size + next->bio->bi_hw_front_size;
		if (req->nr_hw_segments == 1)
			req->bio->bi_hw_front_size = len;
		if (next->nr_hw_segments == 1)
			next->biotail->bi_hw_back_size = len;
		total_hw_segments--;
	}
	if (total_hw_segments > q->max_hw_segments)
		return 0;
	// Stored only after both limits hold, so a refusal leaves the request's counts alone.
	req->nr_phys_segments = total_phys_segments;
	req->nr_hw_segments = total_hw_segments;
	return 1;
}

// req must be the earlier of the two. On 1, next has been absorbed and its reference dropped, so
// the caller must not use it again.
static int attempt_merge(struct request_queue *q, struct request *req, struct request *next)
{
	if (!rq_mergeable(req) || !rq_mergeable(next))
		return 0;
	if (req->sector + req->nr_sectors != next->sector)
		return 0;
	if (rq_data_dir(req) != rq_data_dir(next) || req->rq_disk != next->rq_disk || next->special)
		return 0;
	// Comes last among the checks because success already updates req's counts; nothing after it
	// may refuse.
	if (!ll_merge_requests_fn(q, req, next))
		return 0;

	// The merged request keeps the earlier start, so its latency figure
	// covers both.
	if (time_after(req->start_time, next->start_time))
		req->start_time = next->start_time;
	// The old tail must be linked to next's bios before biotail moves on, or the two chains would
	// never meet.
	req->biotail->bi_next = next->bio;
	req->biotail = next->biotail;
	req->nr_sectors = req->hard_nr_sectors += next->hard_nr_sectors;
	elv_merge_requests(q, req, next);
	if (req->rq_disk) {
		disk_round_stats(req->rq_disk);
		// Two requests were counted in flight and one remains.
		req->rq_disk->in_flight--;
	}
	req->ioprio = ioprio_best(req->ioprio, next->ioprio);
	__blk_put_request(q, next);
	return 1;
}

KAPI int attempt_back_merge(struct request_queue *q, struct request *rq)
{
	struct request *next = elv_latter_request(q, rq);
	return next ? attempt_merge(q, rq, next) : 0;
}

// Here rq is the later request, so on 1 it is the one given up and prev carries its bios.
KAPI int attempt_front_merge(struct request_queue *q, struct request *rq)
{
	struct request *prev = elv_former_request(q, rq);
	return prev ? attempt_merge(q, prev, rq) : 0;
}

KAPI void blk_rq_bio_prep(struct request_queue *q, struct request *rq, struct bio *bio)
{
	rq->cmd_flags |= bio->bi_rw & 3;
	// Brings the bio's segment counts up to date before they are copied into the request.
	bio_count_segments(q, bio);
	rq->nr_phys_segments = bio->bi_phys_segments;
	rq->nr_hw_segments = bio->bi_hw_segments;
	rq->current_nr_sectors = bio_cur_sectors(bio);
	rq->hard_cur_sectors = rq->current_nr_sectors;
	rq->hard_nr_sectors = rq->nr_sectors = bio_sectors(bio);
	rq->buffer = bio_cur_data(bio);
	rq->data_len = bio->bi_size;
	rq->bio = rq->biotail = bio;
	// Bios mapped for pass-through requests may have no device; rq_disk then keeps what the caller
	// set.
	if (bio->bi_bdev)
		rq->rq_disk = bio->bi_bdev->bd_disk;
}

// The request's vectors as a scatter-gather list: neighbours that one
// segment can hold share an entry, as the segment count above counts them.
KAPI int blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist)
{
	const bool cluster = test_bit(QUEUE_FLAG_CLUSTER, &q->queue_flags);
	struct scatterlist *sg = nullptr;
	struct bio_vec *bvprv = nullptr;
	int nsegs = 0;
	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
		struct bio_vec *bv;
		int i;
		bio_for_each_segment(bv, bio, i) {
			// The bvprv test comes first because sg is still null at the first vector. The
			// caller's list needs room for every entry, as its length is not checked here.
			if (bvprv && cluster && sg->length + bv->bv_len <= q->max_segment_size &&
			    biovec_phys_mergeable(bvprv, bv) && biovec_seg_boundary(q, bvprv, bv)) {
				sg->length += bv->bv_len;
			} else {
				if (sg) {
					// Must precede sg_next, which returns null at an entry marked as the end.
					sg->page_link &= ~2UL; // an end left by an earlier mapping
					sg = sg_next(sg);
				} else {
					sg = sglist;
				}
				sg_set_page(sg, bv->bv_page, bv->bv_len, bv->bv_offset);
				nsegs++;
			}
			bvprv = bv;
		}
	}
	if (sg)
		sg_mark_end(sg);
	return nsegs;
}
