// Pass-through requests: a caller's buffer, user or kernel, mapped onto
// the bios of a request built by hand (packet commands), in place when
// the queue's alignment allows and through a copy otherwise.
#include <kavix/blkdev.h>
#include <kavix/bio.h>
#include <kavix/bounce.h>
#include <kavix/uio.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <asm/page.h>

KAPI int blk_rq_append_bio(struct request_queue *q, struct request *rq, struct bio *bio)
{
	if (!rq->bio) {
		blk_rq_bio_prep(q, rq, bio);
		return 0;
	}
	if (!ll_back_merge_fn(q, rq, bio))
		return -EINVAL;
	rq->biotail->bi_next = bio;
	rq->biotail = bio;
	rq->data_len += bio->bi_size;
	return 0;
}

// A bounce bio stands for the one it was made from.
static int unmap_one(struct bio *bio)
{
	if (bio_flagged(bio, BIO_BOUNCED))
		bio = (struct bio *)bio->bi_private;
	if (bio_flagged(bio, BIO_USER_MAPPED)) {
		bio_unmap_user(bio);
		return 0;
	}
	return bio_uncopy_user(bio);
}

KAPI int blk_rq_unmap_user(struct bio *bio)
{
	int ret = 0;
	while (bio) {
		struct bio *next = bio->bi_next;
		const int r = unmap_one(bio);
		if (!ret)
			ret = r;
		bio_put(bio); // the reference the request's chain held
		bio = next;
	}
	return ret;
}

static unsigned long queue_alignment(struct request_queue *q)
{
	return q && q->dma_alignment ? q->dma_alignment + 1UL : 512UL;
}

static int map_user_chunk(struct request_queue *q, struct request *rq, unsigned long uaddr, unsigned int len)
{
	const int reading = rq_data_dir(rq) == READ;
	const unsigned long align = queue_alignment(q);
	struct bio *orig = !(uaddr & (align - 1)) && !(len & (align - 1))
				   ? bio_map_user(q, nullptr, uaddr, len, reading)
				   : bio_copy_user(q, uaddr, len, reading);
	if (IS_ERR(orig))
		return (int)PTR_ERR(orig);
	struct bio *bio = orig;
	blk_queue_bounce(q, &bio);
	// The request's completion drops a reference; the unmap needs the bio
	// until then.
	bio_get(bio);
	if (int ret = blk_rq_append_bio(q, rq, bio)) {
		bio_endio(bio, 0);
		unmap_one(orig);
		bio_put(bio);
		return ret;
	}
	return (int)bio->bi_size;
}

KAPI int blk_rq_map_user(struct request_queue *q, struct request *rq, void *ubuf, unsigned long len)
{
	if (len > (unsigned long)q->max_hw_sectors << 9 || !len || !ubuf)
		return -EINVAL;
	unsigned long uaddr = (unsigned long)ubuf;
	struct bio *first = nullptr;
	for (unsigned long done = 0; done < len;) {
		unsigned long chunk = len - done;
		if (chunk > BIO_MAX_SIZE)
			chunk = BIO_MAX_SIZE;
		// A chunk that does not start on a page touches one page more.
		if (((uaddr + chunk + PAGE_SIZE - 1) >> PAGE_SHIFT) - (uaddr >> PAGE_SHIFT) > BIO_MAX_PAGES)
			chunk -= PAGE_SIZE;
		const int ret = map_user_chunk(q, rq, uaddr, (unsigned)chunk);
		if (ret < 0) {
			if (first)
				blk_rq_unmap_user(first);
			rq->bio = nullptr;
			return ret;
		}
		if (!first)
			first = rq->bio;
		done += (unsigned long)ret;
		uaddr += (unsigned long)ret;
	}
	rq->buffer = nullptr;
	rq->data = nullptr;
	return 0;
}

KAPI int blk_rq_map_user_iov(struct request_queue *q, struct request *rq, struct sg_iovec *iov, int iov_count,
			     unsigned int len)
{
	if (!iov || iov_count <= 0)
		return -EINVAL;
	struct bio *bio = bio_map_user_iov(q, nullptr, iov, iov_count, rq_data_dir(rq) == READ);
	if (IS_ERR(bio))
		return (int)PTR_ERR(bio);
	if (bio->bi_size != len) {
		bio_endio(bio, 0);
		bio_unmap_user(bio);
		return -EINVAL;
	}
	bio_get(bio);
	blk_rq_bio_prep(q, rq, bio);
	rq->buffer = nullptr;
	rq->data = nullptr;
	return 0;
}

KAPI int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len,
			 gfp_t gfp_mask)
{
	if (len > (q->max_hw_sectors << 9) || !len || !kbuf)
		return -EINVAL;
	struct bio *bio = bio_map_kern(q, kbuf, len, gfp_mask);
	if (IS_ERR(bio))
		return (int)PTR_ERR(bio);
	if (rq_data_dir(rq) == WRITE)
		bio->bi_rw |= 1 << BIO_RW;
	blk_rq_bio_prep(q, rq, bio);
	blk_queue_bounce(q, &rq->bio);
	rq->buffer = nullptr;
	rq->data = nullptr;
	return 0;
}
