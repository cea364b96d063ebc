// The I/O scheduler framework: the registry of types, one instance per
// request-based queue, the dispatch-list logic every type shares (insertion
// positions, sorted dispatch, the merge hash of end sectors, the sector
// tree helpers) and switching a live queue through its "scheduler" file.
#include <kavix/elevator.h>
#include <kavix/blkdev.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/sprintf.h>
#include <kavix/delay.h>
#include <kavix/init.h>
#include <kavix/module.h>
#include <asm/bug.h>
#include <kavix/blktrace_api.h>
#include "blk.h"

// Sits between the block layer and a pluggable scheduler. A request comes in through
// __elv_add_request, and elv_insert either puts it on the queue's dispatch list or gives it to the
// scheduler, whose dispatch hook later moves it to that list. elv_next_request shows the driver
// the head of the list, elv_dequeue_request takes it off and counts it in flight, and
// elv_completed_request or elv_requeue_request ends that count. Schedulers are found by name in
// elv_list under elv_list_lock, and each one in use holds a module reference until its
// elevator_queue is released.
static DEFINE_SPINLOCK(elv_list_lock);
static LIST_HEAD(elv_list);
// Name from the boot command line, empty if none was given. It is used when elevator_init gets no
// explicit name.
static char chosen_elevator[ELV_NAME_MAX];

static void elv_rqhash_del(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;
	// A request that leaves the hash must not stay behind as the stale one, or a later settle
	// would work on a request that is no longer queued here.
	if (e->hash_stale == rq)
		e->hash_stale = nullptr;
	if (ELV_ON_HASH(rq))
		__elv_rqhash_del(rq);
}

// Out of line: most searches follow a miss of the last merge on a new
// request's path, with every chain right.
static noinline __cold void elv_rqhash_settle_slow(struct elevator_queue *e)
{
	__elv_rqhash_settle(e, e->hash_stale);
}

// Finds a request that ends at offset, so a bio starting there can be appended: a request of 8
// sectors at 100 is found under 108. The stale entry is settled first, since it may sit in a chain
// that does not match its present end sector.
static struct request *elv_rqhash_find(struct request_queue *q, sector_t offset)
{
	struct elevator_queue *e = q->elevator;
	if (unlikely(e->hash_stale))
		elv_rqhash_settle_slow(e);
	struct hlist_head *hash_list = &e->hash[elv_hash_fn(offset)];
	struct hlist_node *entry, *next;
	hlist_for_each_safe(entry, next, hash_list) {
		struct request *rq = hlist_entry(entry, struct request, hash);
		BUG_ON(!ELV_ON_HASH(rq));
		// Requests that have become unmergeable are dropped here, when a search meets them, which
		// is why the walk must allow deletion.
		if (unlikely(!rq_mergeable(rq))) {
			__elv_rqhash_del(rq);
			continue;
		}
		// Different end sectors can share a chain, so the exact value is compared.
		if (rq_end_sector(rq) == offset)
			return rq;
	}
	return nullptr;
}

// Returns null once rq is linked, or the request already at that sector, in which case the tree is
// unchanged and rq is not in it. The caller has to deal with that request and try again.
KAPI struct request *elv_rb_add(struct rb_root *root, struct request *rq)
{
	struct rb_node **p = &root->rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		struct request *__rq = rb_entry(parent, struct request, rb_node);
		if (rq->sector < __rq->sector)
			p = &(*p)->rb_left;
		else if (rq->sector > __rq->sector)
			p = &(*p)->rb_right;
		else
			return __rq;
	}
	rb_link_node(&rq->rb_node, parent, p);
	rb_insert_color(&rq->rb_node, root);
	return nullptr;
}

KAPI void elv_rb_del(struct rb_root *root, struct request *rq)
{
	BUG_ON(RB_EMPTY_NODE(&rq->rb_node));
	rb_erase(&rq->rb_node, root);
	// The cleared node makes a second removal hit the BUG_ON above instead of damaging the tree.
	RB_CLEAR_NODE(&rq->rb_node);
}

KAPI struct request *elv_rb_find(struct rb_root *root, sector_t sector)
{
	struct rb_node *n = root->rb_node;
	while (n) {
		struct request *rq = rb_entry(n, struct request, rb_node);
		if (sector < rq->sector)
			n = n->rb_left;
		else if (sector > rq->sector)
			n = n->rb_right;
		else
			return rq;
	}
	return nullptr;
}

KAPI struct request *elv_rb_former_request(struct request_queue *, struct request *rq)
{
	struct rb_node *rbprev = rb_prev(&rq->rb_node);
	return rbprev ? rb_entry_rq(rbprev) : nullptr;
}

KAPI struct request *elv_rb_latter_request(struct request_queue *, struct request *rq)
{
	struct rb_node *rbnext = rb_next(&rq->rb_node);
	return rbnext ? rb_entry_rq(rbnext) : nullptr;
}

// The caller must hold elv_list_lock.
static struct elevator_type *elevator_find(const char *name)
{
	for (auto *e : list_range<elevator_type, &elevator_type::list>(&elv_list))
		if (!strcmp(e->elevator_name, name))
			return e;
	return nullptr;
}

static void elevator_put(struct elevator_type *e) { module_put(e->elevator_owner); }

// The module reference is taken under the list lock, so the type cannot be unlinked between the
// search and the reference. The caller owns the reference and passes it on through elevator_alloc
// or drops it with elevator_put.
static struct elevator_type *elevator_get(const char *name)
{
	SpinGuard g(&elv_list_lock);
	struct elevator_type *e = elevator_find(name);
	if (e && !try_module_get(e->elevator_owner))
		e = nullptr;
	return e;
}

static int __init elevator_setup(char *str)
{
	// "as" is the anticipatory scheduler's short name.
	if (!strcmp(str, "as"))
		strcpy(chosen_elevator, "anticipatory");
	else
		strlcpy(chosen_elevator, str, sizeof(chosen_elevator));
	// A return of 1 marks the boot option as handled.
	return 1;
}
__setup("elevator=", elevator_setup);

// Runs when the last kobject reference goes, which may be after elevator_exit. It drops the type
// reference that elevator_alloc took over.
static void elevator_release(struct kobject *kobj)
{
	auto *e = container_of(kobj, struct elevator_queue, kobj);
	elevator_put(e->elevator_type);
	kfree(e->hash);
	kfree(e);
}

static ssize_t elv_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	auto *e = container_of(kobj, struct elevator_queue, kobj);
	auto *entry = container_of(attr, struct elv_fs_entry, attr);
	if (!entry->show)
		return -EIO;
	// elevator_exit clears ops under the same mutex. An attribute file still open after that gets
	// -ENOENT and does not reach the scheduler's freed data.
	MutexGuard g(&e->sysfs_lock);
	return e->ops ? entry->show(e, page) : -ENOENT;
}

static ssize_t elv_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
	auto *e = container_of(kobj, struct elevator_queue, kobj);
	auto *entry = container_of(attr, struct elv_fs_entry, attr);
	if (!entry->store)
		return -EIO;
	MutexGuard g(&e->sysfs_lock);
	return e->ops ? entry->store(e, page, length) : -ENOENT;
}

static const struct sysfs_ops elv_sysfs_ops = {elv_attr_show, elv_attr_store};
static struct kobj_type elv_ktype = {elevator_release, &elv_sysfs_ops, nullptr};

// Takes over the caller's reference to e: on success elevator_release drops it later, on failure
// it is dropped here. Callers therefore never put the type themselves after this call.
static struct elevator_queue *elevator_alloc(struct request_queue *q, struct elevator_type *e)
{
	auto *eq = (struct elevator_queue *)kzalloc(sizeof(struct elevator_queue), GFP_KERNEL);
	if (!eq)
		goto err;
	eq->ops = &e->ops;
	eq->elevator_type = e;
	kobject_init(&eq->kobj);
	kobject_set_name(&eq->kobj, "%s", "iosched");
	eq->kobj.ktype = &elv_ktype;
	mutex_init(&eq->sysfs_lock);
	// The array comes from kmalloc and is not zeroed, so each chain head is initialised below
	// before any lookup.
	eq->hash = (struct hlist_head *)kmalloc(sizeof(struct hlist_head) * ELV_HASH_ENTRIES, GFP_KERNEL);
	if (!eq->hash)
		goto err;
	for (int i = 0; i < ELV_HASH_ENTRIES; i++)
		INIT_HLIST_HEAD(&eq->hash[i]);
	return eq;
err:
	kfree(eq);
	elevator_put(e);
	return nullptr;
}

static void elevator_attach(struct request_queue *q, struct elevator_queue *eq, void *data)
{
	q->elevator = eq;
	eq->elevator_data = data;
}

// An explicit name must exist or the call fails. Without one the order is the boot option, then
// cfq, then noop, each tried only if the one before gave nothing.
KAPI int elevator_init(struct request_queue *q, const char *name)
{
	struct elevator_type *e = nullptr;
	INIT_LIST_HEAD(&q->queue_head);
	q->last_merge = nullptr;
	q->end_sector = 0;
	q->boundary_rq = nullptr;

	if (name) {
		e = elevator_get(name);
		if (!e)
			return -EINVAL;
	}
	if (!e && *chosen_elevator) {
		e = elevator_get(chosen_elevator);
		if (!e)
			printk("I/O scheduler %s not found\n", chosen_elevator);
	}
	if (!e) {
		e = elevator_get("cfq");
		if (!e) {
			printk("Default I/O scheduler not found, using no-op\n");
			e = elevator_get("noop");
		}
	}
	if (!e)
		return -EINVAL;

	struct elevator_queue *eq = elevator_alloc(q, e);
	if (!eq)
		return -ENOMEM;
	// The init hook runs before q->elevator points to the new instance, so it returns its data and
	// does not look it up through the queue.
	void *data = eq->ops->elevator_init_fn(q);
	if (!data) {
		// Dropping the only reference runs elevator_release, which frees the hash and the instance
		// and puts the type. The exit hook is not called, as there is no scheduler data to free.
		kobject_put(&eq->kobj);
		return -ENOMEM;
	}
	elevator_attach(q, eq, data);
	return 0;
}

KAPI void elevator_exit(struct elevator_queue *e)
{
	{
		MutexGuard g(&e->sysfs_lock);
		if (e->ops->elevator_exit_fn)
			e->ops->elevator_exit_fn(e);
		// Cleared after the exit hook, under the mutex, so attribute calls see either a live
		// scheduler or none.
		e->ops = nullptr;
	}
	kobject_put(&e->kobj);
}

KAPI int elv_rq_merge_ok(struct request *rq, struct bio *bio) { return rq_merge_ok(rq->q, rq, bio); }

KAPI int elv_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
	// The last merged request is tried first, since sequential I/O tends to hit it again and this
	// saves the hash lookup.
	if (q->last_merge) {
		int ret = elv_try_merge(q, q->last_merge, bio);
		if (ret != ELEVATOR_NO_MERGE) {
			*req = q->last_merge;
			return ret;
		}
	}
	return elv_merge_lookup(q, req, bio);
}

// Tries the back merge through the hash, then leaves a front merge to the scheduler. A request
// that is found but refused by rq_merge_ok also falls through to the scheduler.
int elv_merge_lookup(struct request_queue *q, struct request **req, struct bio *bio)
{
	struct elevator_queue *e = q->elevator;
	struct request *__rq = elv_rqhash_find(q, bio->bi_sector);
	if (__rq && rq_merge_ok(q, __rq, bio)) {
		*req = __rq;
		return ELEVATOR_BACK_MERGE;
	}
	if (e->ops->elevator_merge_fn)
		return e->ops->elevator_merge_fn(q, req, bio);
	return ELEVATOR_NO_MERGE;
}

KAPI void elv_merged_request(struct request_queue *q, struct request *rq, int type)
{
	__elv_merged_request(q, rq, type);
}

// next has been absorbed into rq. The scheduler drops next from its own structures, rq is rehashed
// because its end sector has grown, and nr_sorted falls by one as two requests have become one.
KAPI void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next)
{
	struct elevator_queue *e = q->elevator;
	if (e->ops->elevator_merge_req_fn)
		e->ops->elevator_merge_req_fn(q, rq, next);
	elv_rqhash_reposition(q, rq);
	elv_rqhash_del(q, next);
	q->nr_sorted--;
	q->last_merge = rq;
}

KAPI void elv_dispatch_sort(struct request_queue *q, struct request *rq)
{
	// Once on the dispatch list a request takes no more merges, so it leaves both the one-entry
	// cache and the hash. elv_dequeue_request relies on this with its BUG_ON.
	if (q->last_merge == rq)
		q->last_merge = nullptr;
	elv_rqhash_del(q, rq);
	q->nr_sorted--;

	// Sectors at or above the boundary come first in rising order, then those below it, so the
	// disk sweeps up and wraps once. With boundary 100 and the list 150, 200, 20, a request at 180
	// passes 20 and 200 and lands after 150, while one at 50 lands after 20.
	const sector_t boundary = q->end_sector;
	struct list_head *entry;
	list_for_each_prev(entry, &q->queue_head) {
		struct request *pos = list_entry(entry, struct request, queuelist);
		// A request never passes one of the other direction, nor a barrier or a started request
		// below; it goes right behind it.
		if (rq_data_dir(rq) != rq_data_dir(pos))
			break;
		if (pos->cmd_flags & (REQ_SOFTBARRIER | REQ_HARDBARRIER | REQ_STARTED))
			break;
		if (rq->sector >= boundary) {
			if (pos->sector < boundary)
				continue;
		} else {
			if (pos->sector >= boundary)
				break;
		}
		if (rq->sector >= pos->sector)
			break;
	}
	// If nothing stopped the walk, entry is the list head and the request becomes the first.
	list_add(&rq->queuelist, entry);
}

KAPI void elv_dispatch_add_tail(struct request_queue *q, struct request *rq)
{
	if (q->last_merge == rq)
		q->last_merge = nullptr;
	elv_rqhash_del(q, rq);
	q->nr_sorted--;
	// The boundary moves to the end of this request, so a later sorted insertion is placed
	// relative to it. boundary_rq marks it until elv_next_request hands it out.
	q->end_sector = rq_end_sector(rq);
	q->boundary_rq = rq;
	list_add_tail(&rq->queuelist, &q->queue_head);
}

KAPI void elv_drain_elevator(struct request_queue *q)
{
	// One counter for all queues: the message appears at most ten times in total.
	static int printed;
	while (q->elevator->ops->elevator_dispatch_fn(q, 1))
		;
	if (q->nr_sorted && printed++ < 10)
		printk(KERN_ERR "%s: forced dispatching is broken (nr_sorted=%u), please report this\n",
		       q->elevator->elevator_type->elevator_name, q->nr_sorted);
}

static void elv_check_unplug(struct request_queue *q)
{
	if (blk_queue_plugged(q)) {
		// Allocated requests less those in flight are the ones still waiting. With 5 reads, 2
		// writes and 3 in flight, 4 are waiting, and a threshold of 4 unplugs the queue.
		const int nrq = q->rq.count[READ] + q->rq.count[WRITE] - q->in_flight;
		if (nrq >= q->unplug_thresh)
			__generic_unplug_device(q);
	}
}

// The queue lock must be held; elv_add_request is the entry that takes it.
KAPI void elv_insert(struct request_queue *q, struct request *rq, int where)
{
	blk_add_trace_rq(q, rq, BLK_TA_INSERT);
	rq->q = q;
	switch (where) {
	case ELEVATOR_INSERT_FRONT:
		rq->cmd_flags |= REQ_SOFTBARRIER;
		list_add(&rq->queuelist, &q->queue_head);
		break;
	case ELEVATOR_INSERT_BACK:
		rq->cmd_flags |= REQ_SOFTBARRIER;
		// Draining first puts everything the scheduler holds ahead of this request, so nothing
		// queued earlier is overtaken by it.
		elv_drain_elevator(q);
		list_add_tail(&rq->queuelist, &q->queue_head);
		// Back insertion is the way of driver-special requests: the
		// queue runs at once rather than waiting for the plug.
		blk_remove_plug(q);
		q->request_fn(q);
		break;
	case ELEVATOR_INSERT_SORT:
		BUG_ON(!blk_fs_request(rq));
		// This flag later decides whether the activate, deactivate and completed hooks hear of the
		// request.
		rq->cmd_flags |= REQ_SORTED;
		// Counting comes before the add hook because that hook may already dispatch: deadline
		// moves out a request at the same sector, which lowers nr_sorted.
		q->nr_sorted++;
		if (rq_mergeable(rq)) {
			elv_rqhash_add(q, rq);
			if (!q->last_merge)
				q->last_merge = rq;
		}
		q->elevator->ops->elevator_add_req_fn(q, rq);
		break;
	case ELEVATOR_INSERT_REQUEUE: {
		rq->cmd_flags |= REQ_SOFTBARRIER;
		if (q->ordseq == 0) {
			list_add(&rq->queuelist, &q->queue_head);
			return;
		}
		// During a barrier sequence the request goes before the first
		// one of a later step, so the sequence keeps its order.
		const unsigned ordseq = blk_ordered_req_seq(rq);
		struct list_head *pos;
		// The walk stops at the first request of the same or a later step, and rq goes before it.
		// With steps 1, 2, 4 queued, a request of step 2 lands between 1 and 2. If none qualifies,
		// pos is the list head and rq goes to the tail.
		list_for_each(pos, &q->queue_head) {
			struct request *pos_rq = list_entry(pos, struct request, queuelist);
			if (ordseq <= blk_ordered_req_seq(pos_rq))
				break;
		}
		list_add_tail(&rq->queuelist, pos);
		return;
	}
	default:
		printk(KERN_ERR "%s: bad insertion point %d\n", __func__, where);
		BUG();
	}
	elv_check_unplug(q);
}

// Settles where the request really goes. Barriers are not sorted, nor are requests without
// scheduler data (no REQ_ELVPRIV): both turn a sorted insertion into one at the back. The queue
// lock must be held.
KAPI void __elv_add_request(struct request_queue *q, struct request *rq, int where, int plug)
{
	// The colour is read before a barrier flips it below, so the barrier shares the colour of the
	// requests before it and those after it get the other one.
	if (q->ordcolor)
		rq->cmd_flags |= REQ_ORDERED_COLOR;
	if (rq->cmd_flags & (REQ_SOFTBARRIER | REQ_HARDBARRIER)) {
		if (blk_barrier_rq(rq))
			q->ordcolor ^= 1;
		if (where == ELEVATOR_INSERT_SORT)
			where = ELEVATOR_INSERT_BACK;
		if (blk_fs_request(rq)) {
			q->end_sector = rq_end_sector(rq);
			q->boundary_rq = rq;
		}
	} else if (!(rq->cmd_flags & REQ_ELVPRIV) && where == ELEVATOR_INSERT_SORT) {
		where = ELEVATOR_INSERT_BACK;
	}
	// Plugging comes first because a back insertion removes the plug and runs the queue; in the
	// other order the queue would be left plugged.
	if (plug)
		blk_plug_device(q);
	elv_insert(q, rq, where);
}

KAPI void elv_add_request(struct request_queue *q, struct request *rq, int where, int plug)
{
	SpinIrqSaveGuard g(q->queue_lock);
	__elv_add_request(q, rq, where, plug);
}

static struct request *__elv_next_request(struct request_queue *q)
{
	// The scheduler is asked only when the dispatch list is empty, and a return of 0 means it has
	// nothing to give now. blk_do_ordered gets the address of rq, so the request returned need not
	// be the list head.
	for (;;) {
		while (!list_empty(&q->queue_head)) {
			struct request *rq = list_entry(q->queue_head.next, struct request, queuelist);
			if (blk_do_ordered(q, &rq))
				return rq;
		}
		if (!q->elevator->ops->elevator_dispatch_fn(q, 0))
			return nullptr;
	}
}

// The scheduler hears when the driver first sees one of its requests and
// when a started one comes back for requeueing.
static void elv_activate_rq(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;
	if (e->ops->elevator_activate_req_fn)
		e->ops->elevator_activate_req_fn(q, rq);
}

static void elv_deactivate_rq(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;
	if (e->ops->elevator_deactivate_req_fn)
		e->ops->elevator_deactivate_req_fn(q, rq);
}

// The request stays on the list until elv_dequeue_request, so repeated calls can return the same
// one. REQ_STARTED makes sure that activation and the issue trace happen once per start; a requeue
// clears it.
KAPI struct request *elv_next_request(struct request_queue *q)
{
	struct request *rq;
	while ((rq = __elv_next_request(q)) != nullptr) {
		// An empty barrier has done its work by being ordered: the
		// driver never sees it.
		if (blk_empty_barrier(rq)) {
			end_queued_request(rq, 1);
			continue;
		}
		if (!(rq->cmd_flags & REQ_STARTED)) {
			if (blk_sorted_rq(rq))
				elv_activate_rq(q, rq);
			rq->cmd_flags |= REQ_STARTED;
			blk_add_trace_rq(q, rq, BLK_TA_ISSUE);
		}
		// Once the boundary request is issued, or if none is pending, the boundary follows the
		// request at the driver.
		if (!q->boundary_rq || q->boundary_rq == rq) {
			q->end_sector = rq_end_sector(rq);
			q->boundary_rq = nullptr;
		}
		// REQ_DONTPREP marks a request that needs no further preparation, so one seen before is
		// not prepared twice.
		if ((rq->cmd_flags & REQ_DONTPREP) || !q->prep_rq_fn)
			break;
		const int ret = q->prep_rq_fn(q, rq);
		if (ret == BLKPREP_OK)
			break;
		// A deferred request stays at the head, already marked started, and is offered again on
		// the next call.
		if (ret == BLKPREP_DEFER)
			return nullptr;
		// A killed request is ended as failed without an error message, and the loop goes on to
		// the next one.
		if (ret == BLKPREP_KILL) {
			rq->cmd_flags |= REQ_QUIET;
			end_queued_request(rq, 0);
			continue;
		}
		printk(KERN_ERR "%s: bad return=%d\n", __func__, ret);
		break;
	}
	return rq;
}

KAPI void elv_dequeue_request(struct request_queue *q, struct request *rq)
{
	BUG_ON(list_empty(&rq->queuelist));
	BUG_ON(ELV_ON_HASH(rq));
	list_del_init(&rq->queuelist);
	// Each increment is matched by one decrement, in elv_completed_request or elv_requeue_request,
	// under the same two conditions.
	if (blk_fs_request(rq) && blk_rq_started(rq))
		q->in_flight++;
}

KAPI void elv_requeue_request(struct request_queue *q, struct request *rq)
{
	if (blk_fs_request(rq) && blk_rq_started(rq)) {
		q->in_flight--;
		if (blk_sorted_rq(rq))
			elv_deactivate_rq(q, rq);
	}
	// Cleared only after the test above, which needs it to know that the request was counted in
	// flight.
	rq->cmd_flags &= ~REQ_STARTED;
	elv_insert(q, rq, ELEVATOR_INSERT_REQUEUE);
}

KAPI void elv_completed_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;
	if (blk_fs_request(rq) && blk_rq_started(rq)) {
		q->in_flight--;
		if (blk_sorted_rq(rq) && e->ops->elevator_completed_req_fn)
			e->ops->elevator_completed_req_fn(q, rq);
	}
	// A barrier sequence waiting for the queue to drain goes on once the
	// last request in flight is back.
	if (unlikely(blk_ordered_cur_seq(q) == QUEUE_ORDSEQ_DRAIN && q->in_flight == 0 &&
		     !list_empty(&q->queue_head))) {
		struct request *first = list_entry(q->queue_head.next, struct request, queuelist);
		// The drain step is over only if the next request belongs to a later step; one still of an
		// earlier or the same step has to be issued first.
		if (blk_ordered_req_seq(first) > QUEUE_ORDSEQ_DRAIN) {
			blk_ordered_complete_seq(q, QUEUE_ORDSEQ_DRAIN, 0);
			q->request_fn(q);
		}
	}
}

KAPI int elv_queue_empty(struct request_queue *q)
{
	struct elevator_queue *e = q->elevator;
	if (!list_empty(&q->queue_head))
		return 0;
	// A scheduler without this hook counts as empty.
	if (e->ops->elevator_queue_empty_fn)
		return e->ops->elevator_queue_empty_fn(q);
	return 1;
}

KAPI struct request *elv_former_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;
	return e->ops->elevator_former_req_fn ? e->ops->elevator_former_req_fn(q, rq) : nullptr;
}

KAPI struct request *elv_latter_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;
	return e->ops->elevator_latter_req_fn ? e->ops->elevator_latter_req_fn(q, rq) : nullptr;
}

// Without a hook the private pointer is cleared, so no value from an earlier use of the request is
// left in it.
KAPI int elv_set_request(struct request_queue *q, struct request *rq, gfp_t gfp_mask)
{
	struct elevator_queue *e = q->elevator;
	if (e->ops->elevator_set_req_fn)
		return e->ops->elevator_set_req_fn(q, rq, gfp_mask);
	rq->elevator_private = nullptr;
	return 0;
}

KAPI void elv_put_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;
	if (e->ops->elevator_put_req_fn)
		e->ops->elevator_put_req_fn(rq);
}

KAPI int elv_may_queue(struct request_queue *q, int rw)
{
	struct elevator_queue *e = q->elevator;
	if (e->ops->elevator_may_queue_fn)
		return e->ops->elevator_may_queue_fn(q, rw);
	return ELV_MQUEUE_MAY;
}

KAPI int elv_register_queue(struct request_queue *q)
{
	struct elevator_queue *e = q->elevator;
	e->kobj.parent = &q->kobj;
	int error = kobject_add(&e->kobj);
	if (!error) {
		if (struct elv_fs_entry *attr = e->elevator_type->elevator_attrs) {
			// The table ends at an entry with a null name. A file that cannot be created ends the
			// loop, but the return value reports only whether the kobject was added.
			for (; attr->attr.name; attr++)
				if (sysfs_create_file(&e->kobj, &attr->attr))
					break;
		}
		kobject_uevent(&e->kobj, KOBJ_ADD);
	}
	return error;
}

static void __elv_unregister_queue(struct elevator_queue *e)
{
	kobject_uevent(&e->kobj, KOBJ_REMOVE);
	kobject_del(&e->kobj);
}

KAPI void elv_unregister_queue(struct request_queue *q)
{
	if (q)
		__elv_unregister_queue(q->elevator);
}

KAPI void elv_register(struct elevator_type *e)
{
	const char *def = "";
	{
		SpinGuard g(&elv_list_lock);
		// Names are the lookup key, so a second type with the same name is a bug.
		BUG_ON(elevator_find(e->elevator_name));
		list_add_tail(&e->list, &elv_list);
	}
	// Follows the choice in elevator_init: the boot option if there is one, otherwise cfq.
	if (!strcmp(e->elevator_name, chosen_elevator) || (!*chosen_elevator && !strcmp(e->elevator_name, "cfq")))
		def = " (default)";
	printk(KERN_INFO "io scheduler %s registered%s\n", e->elevator_name, def);
}

// A type that hangs per-task records on I/O contexts (anticipatory) is
// built in and never goes: nothing here walks the tasks to trim them.
KAPI void elv_unregister(struct elevator_type *e)
{
	BUG_ON(e->ops.trim);
	SpinGuard g(&elv_list_lock);
	list_del_init(&e->list);
}

// Returns 1 when the queue runs on the new scheduler, 0 when it stays on
// the old one.
static int elevator_switch(struct request_queue *q, struct elevator_type *new_e)
{
	// The new instance is built completely before the lock is taken, because its allocations may
	// sleep and because a failure then leaves the old scheduler untouched. The reference to new_e
	// is consumed whatever the outcome.
	struct elevator_queue *e = elevator_alloc(q, new_e);
	if (!e)
		return 0;
	void *data = new_e->ops.elevator_init_fn(q);
	if (!data) {
		kobject_put(&e->kobj);
		return 0;
	}

	spin_lock_irq(q->queue_lock);
	set_bit(QUEUE_FLAG_ELVSWITCH, &q->queue_flags);
	elv_drain_elevator(q);
	// Requests allocated under the old scheduler carry its data: wait
	// until the driver has finished them all.
	while (q->rq.elvpriv) {
		blk_remove_plug(q);
		q->request_fn(q);
		// msleep must not run under a spinlock, so the lock is dropped for each wait. Requests may
		// come in meanwhile, hence the second drain after it is taken again.
		spin_unlock_irq(q->queue_lock);
		msleep(10);
		spin_lock_irq(q->queue_lock);
		elv_drain_elevator(q);
	}
	struct elevator_queue *old_elevator = q->elevator;
	elevator_attach(q, e, data);
	spin_unlock_irq(q->queue_lock);

	// A queue not (or not yet) shown in sysfs has no directories to move.
	const bool shown = q->kobj.sd != nullptr;
	// Both instances use the name "iosched" under the same parent, so the old directory has to go
	// before the new one is added.
	if (shown)
		__elv_unregister_queue(old_elevator);
	if (shown && elv_register_queue(q)) {
		elevator_exit(e);
		q->elevator = old_elevator;
		elv_register_queue(q);
		clear_bit(QUEUE_FLAG_ELVSWITCH, &q->queue_flags);
		return 0;
	}
	// The drain and the wait above have emptied the old scheduler, which deadline's exit hook
	// checks with BUG_ON.
	elevator_exit(old_elevator);
	clear_bit(QUEUE_FLAG_ELVSWITCH, &q->queue_flags);
	return 1;
}

// A failed switch is an error of the write, not a success with the old
// scheduler silently kept.
KAPI ssize_t elv_iosched_store(struct request_queue *q, const char *name, size_t count)
{
	char elevator_name[ELV_NAME_MAX];
	strlcpy(elevator_name, name, sizeof(elevator_name));
	size_t len = strlen(elevator_name);
	// A write from the shell usually ends in a newline, which would make the name comparison fail.
	if (len && elevator_name[len - 1] == '\n')
		elevator_name[len - 1] = '\0';

	struct elevator_type *e = elevator_get(elevator_name);
	if (!e) {
		printk(KERN_ERR "elevator: type %s not found\n", elevator_name);
		return -EINVAL;
	}
	// Already in use: only the reference taken by elevator_get has to go back. After
	// elevator_switch no put is needed, as that call takes the reference over.
	if (!strcmp(elevator_name, q->elevator->elevator_type->elevator_name)) {
		elevator_put(e);
		return count;
	}
	if (!elevator_switch(q, e)) {
		printk(KERN_ERR "elevator: switch to %s failed\n", elevator_name);
		return -ENOMEM;
	}
	return count;
}

KAPI ssize_t elv_iosched_show(struct request_queue *q, char *name)
{
	struct elevator_type *elv = q->elevator->elevator_type;
	int len = 0;
	// The lock keeps the list still while it is printed. With cfq in use and deadline registered
	// before it, the line contains "deadline [cfq] ".
	SpinGuard g(&elv_list_lock);
	for (auto *e : list_range<elevator_type, &elevator_type::list>(&elv_list)) {
		if (!strcmp(elv->elevator_name, e->elevator_name))
			len += sprintf(name + len, "[%s] ", elv->elevator_name);
		else
			len += sprintf(name + len, "%s ", e->elevator_name);
	}
	len += sprintf(name + len, "\n");
	return len;
}

// One initialisation call for the built-in types, so that they register
// (and list) in a fixed order whatever the link order of their files.
static int __init elevator_types_init(void)
{
	// elv_register appends to the list, so this order is also the one elv_iosched_show prints.
	noop_init();
	as_init();
	deadline_init();
	cfq_init();
	return 0;
}
device_initcall(elevator_types_init);
