// Tagged queueing: a map of busy tags, possibly shared by the queues of one
// host, from which drivers number the requests they have in flight.
#include <kavix/blkdev.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <asm/bug.h>
#include "blk.h"

// Hands out small integers to requests in flight and maps each one back to its request. tag_map
// holds a bit per tag and tag_index the request under the same number: blk_queue_start_tag claims
// the bit and then fills the slot, blk_queue_end_tag clears the slot and then the bit. The map is
// reference counted, one reference for each queue using it and one for the creator of a map from
// blk_init_tags. blk_queue_init_tags must have attached a map before a tag is started or ended, as
// neither tests for null.
static constexpr int tag_map_words(int depth) { return (depth + 31) / 32; }

KAPI struct request *blk_queue_find_tag(struct request_queue *q, int tag)
{
	struct blk_queue_tag *bqt = q->queue_tags;
	// The bound is real_max_depth, not max_depth: after a shrink, tags above the new max_depth may
	// still be in flight and must be found.
	if (unlikely(!bqt || tag < 0 || tag >= bqt->real_max_depth))
		return nullptr;
	return bqt->tag_index[tag];
}

static int __blk_free_tags(struct blk_queue_tag *bqt)
{
	if (!atomic_dec_and_test(&bqt->refcnt))
		return 0;
	// No tag may be out by now: ending one later would write into freed arrays.
	BUG_ON(bqt->busy);
	kfree(bqt->tag_index);
	kfree(bqt->tag_map);
	kfree(bqt);
	return 1;
}

void __blk_queue_free_tags(struct request_queue *q)
{
	struct blk_queue_tag *bqt = q->queue_tags;
	if (!bqt)
		return;
	__blk_free_tags(bqt);
	q->queue_tags = nullptr;
	clear_bit(QUEUE_FLAG_QUEUED, &q->queue_flags);
}

KAPI void blk_free_tags(struct blk_queue_tag *bqt)
{
	// The creator must be the last holder: a queue still attached to the map makes this fatal.
	if (unlikely(!__blk_free_tags(bqt)))
		BUG();
}

// Only turns the flag off. The map and its reference stay until __blk_queue_free_tags, so requests
// in flight can still be found and ended.
KAPI void blk_queue_free_tags(struct request_queue *q) { clear_bit(QUEUE_FLAG_QUEUED, &q->queue_flags); }

static int init_tag_map(struct request_queue *q, struct blk_queue_tag *tags, int depth)
{
	// With 128 requests, a depth of 300 becomes 256. blk_init_tags passes no queue, so its depth
	// is not capped.
	if (q && depth > (int)q->nr_requests * 2) {
		depth = q->nr_requests * 2;
		printk(KERN_ERR "%s: adjusted depth to %d\n", __func__, depth);
	}
	auto *tag_index = (struct request **)kzalloc(depth * sizeof(struct request *), GFP_ATOMIC);
	auto *tag_map = (unsigned long *)kzalloc(tag_map_words(depth) * sizeof(unsigned long), GFP_ATOMIC);
	// kfree accepts null, so one branch covers either failure. The map is not touched until both
	// arrays exist, which lets blk_queue_resize_tags keep its old ones on -ENOMEM.
	if (!tag_index || !tag_map) {
		kfree(tag_index);
		kfree(tag_map);
		return -ENOMEM;
	}
	tags->real_max_depth = depth;
	tags->max_depth = depth;
	tags->tag_index = tag_index;
	tags->tag_map = tag_map;
	return 0;
}

static struct blk_queue_tag *__blk_queue_init_tags(struct request_queue *q, int depth)
{
	auto *tags = (struct blk_queue_tag *)kmalloc(sizeof(struct blk_queue_tag), GFP_ATOMIC);
	if (!tags)
		return nullptr;
	if (init_tag_map(q, tags, depth)) {
		kfree(tags);
		return nullptr;
	}
	tags->busy = 0;
	atomic_set(&tags->refcnt, 1);
	return tags;
}

KAPI struct blk_queue_tag *blk_init_tags(int depth) { return __blk_queue_init_tags(nullptr, depth); }

KAPI int blk_queue_init_tags(struct request_queue *q, int depth, struct blk_queue_tag *tags)
{
	BUG_ON(tags && q->queue_tags && tags != q->queue_tags);
	if (!tags && !q->queue_tags) {
		tags = __blk_queue_init_tags(q, depth);
		if (!tags)
			return -ENOMEM;
	} else if (q->queue_tags) {
		// A queue that has a map keeps it and only resizes it. Returning from here also skips the
		// list initialisation below, which would lose the requests already on tag_busy_list.
		if (int rc = blk_queue_resize_tags(q, depth))
			return rc;
		set_bit(QUEUE_FLAG_QUEUED, &q->queue_flags);
		return 0;
	} else {
		// A map handed in gains a reference for this queue; one made above starts with its count
		// at 1, which is the queue's own.
		atomic_inc(&tags->refcnt);
	}
	q->queue_tags = tags;
	set_bit(QUEUE_FLAG_QUEUED, &q->queue_flags);
	INIT_LIST_HEAD(&q->tag_busy_list);
	return 0;
}

KAPI int blk_queue_resize_tags(struct request_queue *q, int new_depth)
{
	struct blk_queue_tag *bqt = q->queue_tags;
	if (!bqt)
		return -ENXIO;
	// A grown map is cut to twice the request count, which may have been
	// lowered since the map was made: cut below its old size it would
	// lose the tags in flight past the cut, so the old arrays serve.
	if (new_depth > bqt->real_max_depth && (int)q->nr_requests * 2 <= bqt->real_max_depth)
		new_depth = (int)q->nr_requests * 2;
	// Tags up to the old size may be in flight: the arrays never shrink.
	if (new_depth <= bqt->real_max_depth) {
		// Only the ceiling for new tags moves. With a real depth of 256, 64 requests and 512 asked
		// for, the cut gives 128: new tags come from 0 to 127, while tag 200 can still be ended.
		bqt->max_depth = new_depth;
		return 0;
	}
	// Other holders may be using the arrays that growing would free, so a shared map cannot grow.
	if (atomic_read(&bqt->refcnt) != 1)
		return -EBUSY;
	// init_tag_map overwrites the pointers and both depths, so the old ones are kept here for the
	// copy and the frees.
	struct request **tag_index = bqt->tag_index;
	unsigned long *tag_map = bqt->tag_map;
	const int max_depth = bqt->real_max_depth;
	if (init_tag_map(q, bqt, new_depth))
		return -ENOMEM;
	memcpy(bqt->tag_index, tag_index, max_depth * sizeof(struct request *));
	memcpy(bqt->tag_map, tag_map, tag_map_words(max_depth) * sizeof(unsigned long));
	kfree(tag_index);
	kfree(tag_map);
	return 0;
}

KAPI void blk_queue_end_tag(struct request_queue *q, struct request *rq)
{
	struct blk_queue_tag *bqt = q->queue_tags;
	const int tag = rq->tag;
	BUG_ON(tag == -1);
	if (unlikely(tag >= bqt->real_max_depth))
		return;
	list_del_init(&rq->queuelist);
	rq->cmd_flags &= ~REQ_QUEUED;
	rq->tag = -1;
	if (unlikely(bqt->tag_index[tag] == nullptr))
		printk(KERN_ERR "%s: tag %d is missing\n", __func__, tag);
	bqt->tag_index[tag] = nullptr;
	if (unlikely(!test_bit(tag, bqt->tag_map))) {
		printk(KERN_ERR "%s: attempt to clear non-busy tag (%d)\n", __func__, tag);
		// The bit was already clear, so busy is left alone.
		return;
	}
	// Release ordering: whoever takes the tag next sees the slot cleared.
	smp_mb();
	clear_bit(tag, bqt->tag_map);
	bqt->busy--;
}

KAPI int blk_queue_start_tag(struct request_queue *q, struct request *rq)
{
	struct blk_queue_tag *bqt = q->queue_tags;
	if (unlikely(rq->cmd_flags & REQ_QUEUED)) {
		printk(KERN_ERR "%s: request %p for device [%s] already tagged %d", __func__, rq,
		       rq->rq_disk ? rq->rq_disk->disk_name : "?", rq->tag);
		BUG();
	}
	unsigned long tag;
	do {
		// The search claims nothing: if another queue sharing the map takes the bit first,
		// test_and_set_bit finds it set and the search runs again. With no free tag below
		// max_depth the result is 1 and the request is unchanged.
		tag = find_first_zero_bit(bqt->tag_map, bqt->max_depth);
		if (tag >= (unsigned long)bqt->max_depth)
			return 1;
	} while (test_and_set_bit(tag, bqt->tag_map));

	rq->cmd_flags |= REQ_QUEUED;
	rq->tag = tag;
	bqt->tag_index[tag] = rq;
	list_del_init(&rq->queuelist);
	list_add(&rq->queuelist, &q->tag_busy_list);
	bqt->busy++;
	return 0;
}

KAPI void blk_queue_invalidate_tags(struct request_queue *q)
{
	struct list_head *tmp, *n;
	// The next entry is fetched before the body runs, so a requeued request may leave the list
	// during the walk.
	list_for_each_safe(tmp, n, &q->tag_busy_list)
		blk_requeue_request(q, list_entry(tmp, struct request, queuelist));
}
