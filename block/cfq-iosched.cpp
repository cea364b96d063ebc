// The "cfq" scheduler: each process gets its own queue of synchronous
// requests (asynchronous writes share one queue per group, class and
// level), and the queues are served in turn with time slices by I/O
// priority, idling briefly after a synchronous queue empties when its
// process is likely to send the next request soon. Queues are grouped by
// the top-level beancounter of the process: the instance serves one group
// for the group's slice, then the next one with queued requests. All of it
// runs under the queue lock; the timers and the work item take it.
#include <kavix/cfq-iosched.h>
#include <kavix/elevator.h>
#include <kavix/beancounter.h>
#include <kavix/ioprio.h>
#include <kavix/slab.h>
#include <kavix/init.h>
#include <kavix/jiffies.h>
#include <kavix/time.h>
#include <kavix/kernel.h>
#include <kavix/sched.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/spinlock.h>
#include <asm/bug.h>
#include "iohist.h"
#include "blk.h"

// Attaches a cfq_queue and a per-task context to a request in cfq_set_request, then keeps the
// request in two orders, by sector in sort_list and by arrival in fifo. Dispatch asks
// cfq_select_queue for the active queue and moves its requests to the driver; completion starts
// the slice clock, ends the slice or arms the idle timer. cfq_put_request drops what the request
// held. The cfq_data of an instance ties these together with the active queue, busy_queues and the
// in-flight counts, which have to rise and fall in pairs.
static const unsigned int cfq_quantum = 4;
static const unsigned int cfq_fifo_expire[2] = {250, 125}; // ms: async, sync
static const unsigned int cfq_back_max = 16 * 1024;	   // KB
static const unsigned int cfq_back_penalty = 2;
static const unsigned int cfq_slice_sync = 100; // ms
// Not const, like the idle time below: cfq_init raises a value of zero to 1.
static unsigned int cfq_slice_async = 40;	// ms
static const unsigned int cfq_slice_async_rq = 2;
static unsigned int cfq_slice_idle = 8; // ms
static unsigned int cfq_ub_slice = 500; // ms

// Idle-class queues wait this long after the last other completion.
static const unsigned long CFQ_IDLE_GRACE = HZ / 10;
static const unsigned long CFQ_MIN_TT = 2; // ms: the wait for a seeky process

static struct kmem_cache *cfq_pool;
static struct kmem_cache *cfq_ioc_pool;

// Task exit reads a context's instance without the instance's lock; this
// keeps the instance from going in between (taken before queue locks).
static DEFINE_SPINLOCK(cfq_exit_lock);

// Bit numbers for cfq_queue.flags. on_rr means the queue has requests and counts in busy_queues;
// wait_request that the idle timer was armed for it; idle_window that it is worth idling for;
// prio_changed that its priority is to be read again from the current task; slice_new that its
// slice clock has not started.
enum cfqq_flag {
	CFQ_CFQQ_FLAG_on_rr,
	CFQ_CFQQ_FLAG_wait_request,
	CFQ_CFQQ_FLAG_must_alloc,
	CFQ_CFQQ_FLAG_must_alloc_slice,
	CFQ_CFQQ_FLAG_must_dispatch,
	CFQ_CFQQ_FLAG_fifo_expire,
	CFQ_CFQQ_FLAG_idle_window,
	CFQ_CFQQ_FLAG_prio_changed,
	CFQ_CFQQ_FLAG_queue_new,
	CFQ_CFQQ_FLAG_slice_new,
	CFQ_CFQQ_FLAG_sync,
};

// Requests of one task, or of the tasks sharing an asynchronous slot. It is a member of its
// group's service tree while it has requests.
struct cfq_queue {
	// One reference from the context, one from the group's slot if the queue is in it, and one for
	// each allocated request.
	atomic_t ref;
	struct cfq_data *cfqd;
	struct rb_node rb_node;
	unsigned long rb_key;
	// By start sector. Two requests with the same sector cannot both be in it, see cfq_add_rq_rb.
	struct rb_root sort_list;
	// The request to send next, kept up to date on insert and removal; null when sort_list has
	// emptied.
	struct request *next_rq;
	// Indexed by sync, 1 for synchronous, while allocated below is indexed by data direction; a
	// synchronous write counts in queued[1] and allocated[WRITE].
	int queued[2];
	int allocated[2];
	int meta_pending;
	struct list_head fifo;
	// In jiffies, and meaningful only while slice_new is clear.
	unsigned long slice_end;
	long slice_resid;
	// Sent to the driver and not yet completed.
	int dispatched;
	// The org_ fields hold the priority as cfq_init_prio_data read it, for cfq_prio_boost to go
	// back to.
	unsigned short ioprio, org_ioprio;
	unsigned short ioprio_class, org_ioprio_class;
	unsigned int flags;
	struct cfq_bc_data *cfq_bc;
};

// Makes a test, a mark and a clear function for each flag: cfq_mark_cfqq_on_rr sets bit 0, since
// on_rr comes first in the enum.
#define CFQ_FLAG(name)                                                                                          \
	static inline bool cfq_cfqq_##name(const struct cfq_queue *q)                                          \
	{                                                                                                      \
		return q->flags & (1u << CFQ_CFQQ_FLAG_##name);                                                \
	}                                                                                                      \
	static inline void cfq_mark_cfqq_##name(struct cfq_queue *q) { q->flags |= 1u << CFQ_CFQQ_FLAG_##name; } \
	static inline void cfq_clear_cfqq_##name(struct cfq_queue *q) { q->flags &= ~(1u << CFQ_CFQQ_FLAG_##name); }
CFQ_FLAG(on_rr)
CFQ_FLAG(wait_request)
CFQ_FLAG(must_alloc)
CFQ_FLAG(must_alloc_slice)
CFQ_FLAG(must_dispatch)
CFQ_FLAG(fifo_expire)
CFQ_FLAG(idle_window)
CFQ_FLAG(prio_changed)
CFQ_FLAG(queue_new)
CFQ_FLAG(slice_new)
CFQ_FLAG(sync)
#undef CFQ_FLAG

static struct cfq_data *cfqd_of(struct request_queue *q) { return (struct cfq_data *)q->elevator->elevator_data; }
// Reads are synchronous whatever their flags. The result is exactly 0 or 1, as in rq_sync, because
// both serve as array indexes.
static int cfq_bio_sync(struct bio *bio) { return bio_data_dir(bio) == READ || bio_sync(bio); }
static int rq_sync(struct request *rq) { return rq_data_dir(rq) == READ || rq_is_sync(rq); }
static bool rq_meta(struct request *rq) { return rq->cmd_flags & REQ_RW_META; }
static struct cfq_io_context *rq_cic(struct request *rq) { return (struct cfq_io_context *)rq->elevator_private; }
static struct cfq_queue *rq_cfqq(struct request *rq) { return (struct cfq_queue *)rq->elevator_private2; }
static struct request *rq_entry_fifo(struct list_head *p) { return list_entry(p, struct request, queuelist); }
static bool cfq_class_idle(const struct cfq_queue *q) { return q->ioprio_class == IOPRIO_CLASS_IDLE; }
static bool cfq_class_rt(const struct cfq_queue *q) { return q->ioprio_class == IOPRIO_CLASS_RT; }

// Consistency warnings name this unit and the function.
#define CFQ_WARN_ON(cond)                                                                     \
	do {                                                                                  \
		if (unlikely(cond)) {                                                         \
			printk(KERN_WARNING "WARNING: at %s:%d %s()\n", __FILE__, __LINE__, __func__); \
			dump_stack();                                                         \
		}                                                                             \
	} while (0)

static void cfq_schedule_dispatch(struct cfq_data *cfqd)
{
	// Hands the dispatch to the work item, which takes the queue lock itself, so callers may hold
	// that lock. With nothing queued there is nothing to start.
	if (cfqd->busy_queues)
		kblockd_schedule_work(&cfqd->unplug_work);
}

static int cfq_queue_empty(struct request_queue *q) { return !cfqd_of(q)->busy_queues; }

static unsigned long cfq_prio_slice(struct cfq_data *cfqd, bool sync, unsigned short prio)
{
	CFQ_WARN_ON(prio >= IOPRIO_BE_NR);
	return cfq_prio_slice_len(cfqd->cfq_slice[sync], prio);
}

static unsigned long cfq_queue_slice(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	return cfq_prio_slice(cfqd, cfq_cfqq_sync(cfqq), cfqq->ioprio);
}

static int cfq_prio_to_maxrq(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	CFQ_WARN_ON(cfqq->ioprio >= IOPRIO_BE_NR);
	return (int)cfq_prio_maxrq(cfqd->cfq_slice_async_rq, cfqq->ioprio);
}

static bool cfq_slice_used(struct cfq_queue *cfqq)
{
	// A new slice still has slice_end at 0, which jiffies may well have passed, so the flag has to
	// be tested first.
	return !cfq_cfqq_slice_new(cfqq) && time_after_eq(jiffies, cfqq->slice_end);
}

// ---- choosing requests ----------------------------------------------------------------

static struct request *cfq_choose_req(struct cfq_data *cfqd, struct request *rq1, struct request *rq2)
{
	// With one candidate missing the other wins; with both missing the result is null.
	if (!rq1 || rq1 == rq2)
		return rq2;
	if (!rq2)
		return rq1;
	// Synchronous before asynchronous, then metadata before plain data; only equals are compared
	// by their distance from the last position.
	if (rq_sync(rq1) != rq_sync(rq2))
		return rq_sync(rq1) ? rq1 : rq2;
	if (rq_meta(rq1) != rq_meta(rq2))
		return rq_meta(rq1) ? rq1 : rq2;
	// cfq_back_max is in KB and two sectors make one: the default 16384 KB allows 32768 sectors
	// backwards.
	return iosched_choose_sector(cfqd->last_position, rq1->sector, rq2->sector, (sector_t)cfqd->cfq_back_max * 2,
				 cfqd->cfq_back_penalty) == 1
		       ? rq1
		       : rq2;
}

// Chooses the successor of last among its neighbours in sector order, so last has to be in the
// tree still. For the highest sector the search wraps: with 100, 200 and 300 queued and 300
// leaving, the candidates are 100 and 200. A request that was alone gives null.
static struct request *cfq_find_next_rq(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct request *last)
{
	struct rb_node *rbnext = rb_next(&last->rb_node);
	struct rb_node *rbprev = rb_prev(&last->rb_node);
	struct request *next = nullptr, *prev = nullptr;
	BUG_ON(RB_EMPTY_NODE(&last->rb_node));
	if (rbprev)
		prev = rb_entry_rq(rbprev);
	if (rbnext)
		next = rb_entry_rq(rbnext);
	else {
		rbnext = rb_first(&cfqq->sort_list);
		if (rbnext && rbnext != &last->rb_node)
			next = rb_entry_rq(rbnext);
	}
	return cfq_choose_req(cfqd, next, prev);
}

// ---- service trees --------------------------------------------------------------------

static struct rb_node *cfq_rb_first(struct cfq_rb_root *root)
{
	// The leftmost node is cached; null means unknown as well as empty, and is looked up again on
	// demand.
	if (!root->left)
		root->left = rb_first(&root->rb);
	return root->left;
}

static void cfq_rb_erase(struct rb_node *n, struct cfq_rb_root *root)
{
	// The cached node is forgotten and not replaced, as cfq_rb_first finds the new one. The node
	// is marked empty so that RB_EMPTY_NODE tells whether a queue is in a tree.
	if (root->left == n)
		root->left = nullptr;
	rb_erase(n, &root->rb);
	RB_CLEAR_NODE(n);
}

static struct cfq_rb_root *cfqq_tree(struct cfq_queue *cfqq) { return &cfqq->cfq_bc->service_tree; }

static void cfq_service_tree_add(struct cfq_data *cfqd, struct cfq_queue *cfqq, bool add_front)
{
	struct cfq_rb_root *tree = cfqq_tree(cfqq);
	unsigned long rb_key = 0;
	if (!add_front) {
		// The lower the priority, the shorter the slice and the later the key. With 3 busy queues,
		// a level-0 synchronous slice of 180 ticks and an own slice of 100, the queue is put 2 *
		// 80 = 160 ticks back. The queue itself is already in busy_queues, so the factor does not
		// go below zero.
		rb_key = jiffies + (unsigned long)cfqq->slice_resid +
			 (cfqd->busy_queues - 1) * (cfq_prio_slice(cfqd, true, 0) - cfq_queue_slice(cfqd, cfqq));
		cfqq->slice_resid = 0;
	}
	if (!RB_EMPTY_NODE(&cfqq->rb_node)) {
		// Same key, so the queue keeps its place; otherwise it is taken out and inserted afresh.
		if (rb_key == cfqq->rb_key)
			return;
		cfq_rb_erase(&cfqq->rb_node, tree);
	}
	// Stays true only if the walk below never turns right, which makes the queue the new leftmost
	// one.
	bool left = true;
	struct rb_node **p = &tree->rb.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		struct cfq_queue *__cfqq = rb_entry(parent, struct cfq_queue, rb_node);
		// Real-time queues before all others, idle ones after them, and
		// otherwise by key, equal keys after.
		bool go_left;
		if (cfq_class_rt(cfqq) != cfq_class_rt(__cfqq))
			go_left = cfq_class_rt(cfqq);
		else if (cfq_class_idle(cfqq) != cfq_class_idle(__cfqq))
			go_left = cfq_class_idle(__cfqq);
		else
			go_left = time_before(rb_key, __cfqq->rb_key);
		if (go_left)
			p = &(*p)->rb_left;
		else {
			p = &(*p)->rb_right;
			left = false;
		}
	}
	if (left)
		tree->left = &cfqq->rb_node;
	cfqq->rb_key = rb_key;
	rb_link_node(&cfqq->rb_node, parent, p);
	rb_insert_color(&cfqq->rb_node, &tree->rb);
}

static void cfq_resort_rr_list(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	// A queue without requests has no place in the service tree; it gets a key when its next
	// request arrives.
	if (cfq_cfqq_on_rr(cfqq))
		cfq_service_tree_add(cfqd, cfqq, false);
}

static void cfq_add_cfqq_rr(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	BUG_ON(cfq_cfqq_on_rr(cfqq));
	cfq_mark_cfqq_on_rr(cfqq);
	// Counted before the insert, because the key depends on busy_queues.
	cfqd->busy_queues++;
	cfq_resort_rr_list(cfqd, cfqq);
}

// The reverse of cfq_add_cfqq_rr, reached when the last request leaves the queue. The queue may
// remain active, with the idle timer waiting for more.
static void cfq_del_cfqq_rr(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	BUG_ON(!cfq_cfqq_on_rr(cfqq));
	cfq_clear_cfqq_on_rr(cfqq);
	if (!RB_EMPTY_NODE(&cfqq->rb_node))
		cfq_rb_erase(&cfqq->rb_node, cfqq_tree(cfqq));
	BUG_ON(!cfqd->busy_queues);
	cfqd->busy_queues--;
}

// ---- queued requests ------------------------------------------------------------------

static void cfq_dispatch_insert(struct request_queue *q, struct request *rq);

// The group's request count rises here once per request and falls in
// cfq_del_rq_rb, whichever way the request leaves: a front merge takes it
// out and puts it back through both.
static void cfq_add_rq_rb(struct request *rq)
{
	struct cfq_queue *cfqq = rq_cfqq(rq);
	struct cfq_data *cfqd = cfqq->cfqd;
	struct request *alias;
	// Raised before the alias loop, whose dispatches lower the count for the older requests in
	// cfq_del_rq_rb.
	cfqq->queued[rq_sync(rq)]++;
	// Two requests for one sector cannot share the tree: the older goes
	// to the driver.
	while ((alias = elv_rb_add(&cfqq->sort_list, rq)) != nullptr)
		cfq_dispatch_insert(cfqd->queue, alias);
	bc_inc_rqnum(cfqq->cfq_bc);
	// Tested after the loop: sending off an alias may have emptied the queue and taken it off the
	// service tree.
	if (!cfq_cfqq_on_rr(cfqq))
		cfq_add_cfqq_rr(cfqd, cfqq);
	// The previous choice stays unless the new request is the better one from the last position.
	cfqq->next_rq = cfq_choose_req(cfqd, cfqq->next_rq, rq);
}

static void cfq_del_rq_rb(struct request *rq)
{
	struct cfq_queue *cfqq = rq_cfqq(rq);
	struct cfq_data *cfqd = cfqq->cfqd;
	const int sync = rq_sync(rq);
	// Each removal has to match one earlier cfq_add_rq_rb with the same sync value.
	BUG_ON(!cfqq->queued[sync]);
	cfqq->queued[sync]--;
	elv_rb_del(&cfqq->sort_list, rq);
	bc_dec_rqnum(cfqq->cfq_bc);
	// The queue leaves the service tree with its last request.
	if (cfq_cfqq_on_rr(cfqq) && RB_EMPTY_ROOT(&cfqq->sort_list))
		cfq_del_cfqq_rr(cfqd, cfqq);
}

static void cfq_remove_request(struct request *rq)
{
	struct cfq_queue *cfqq = rq_cfqq(rq);
	// The successor is chosen before the request leaves the tree, since cfq_find_next_rq needs its
	// neighbours.
	if (cfqq->next_rq == rq)
		cfqq->next_rq = cfq_find_next_rq(cfqq->cfqd, cfqq, rq);
	list_del_init(&rq->queuelist);
	cfq_del_rq_rb(rq);
	if (rq_meta(rq)) {
		CFQ_WARN_ON(!cfqq->meta_pending);
		cfqq->meta_pending--;
	}
}

// Moves a request from its queue to the dispatch list. The three counts raised here fall again in
// cfq_completed_request; sync_flight follows the kind of the queue in both places, not that of the
// request, so it stays balanced.
static void cfq_dispatch_insert(struct request_queue *q, struct request *rq)
{
	struct cfq_data *cfqd = cfqd_of(q);
	struct cfq_queue *cfqq = rq_cfqq(rq);
	cfq_remove_request(rq);
	cfqq->dispatched++;
	cfqq->cfq_bc->on_dispatch++;
	elv_dispatch_sort(q, rq);
	if (cfq_cfqq_sync(cfqq))
		cfqd->sync_flight++;
}

// ---- per-process contexts -------------------------------------------------------------

static void cfq_cic_free(struct cfq_io_context *cic) { kmem_cache_free(cfq_ioc_pool, cic); }

// Frees a context whose instance has let go of it. The io_context's one-entry cache is cleared
// first if it points at the record.
static void cfq_drop_dead_cic(struct io_context *ioc, struct cfq_io_context *cic)
{
	CFQ_WARN_ON(!list_empty(&cic->queue_list));
	if (ioc->ioc_data == cic)
		ioc->ioc_data = nullptr;
	rb_erase(&cic->rb_node, &ioc->cic_root);
	cfq_cic_free(cic);
}

static struct cfq_io_context *cfq_cic_rb_lookup(struct cfq_data *cfqd, struct io_context *ioc)
{
	if (!ioc)
		return nullptr;
	// The last context found is tried first. A detached one has a null key and cannot match.
	auto *cached = (struct cfq_io_context *)ioc->ioc_data;
	if (cached && cached->key == cfqd)
		return cached;
restart:
	for (struct rb_node *n = ioc->cic_root.rb_node; n;) {
		struct cfq_io_context *cic = rb_entry(n, struct cfq_io_context, rb_node);
		// Detached contexts are cleared away here, when a lookup meets one. Erasing may rebalance
		// the tree, so the walk starts again from the root.
		if (unlikely(!cic->key)) {
			cfq_drop_dead_cic(ioc, cic);
			goto restart;
		}
		// Ordered by the address of the instance.
		if ((unsigned long)cfqd < (unsigned long)cic->key)
			n = n->rb_left;
		else if ((unsigned long)cfqd > (unsigned long)cic->key)
			n = n->rb_right;
		else {
			ioc->ioc_data = cic;
			return cic;
		}
	}
	return nullptr;
}

static void cfq_put_queue(void *q);

static void cfq_exit_cfqq(struct cfq_data *cfqd, struct cfq_queue *cfqq);

// Instance lock held: the context leaves the instance.
static void __cfq_exit_single_io_context(struct cfq_data *cfqd, struct cfq_io_context *cic)
{
	list_del_init(&cic->queue_list);
	// The null key marks the record as dead. It stays in the task's tree until a later lookup,
	// link or the final free removes it, because that tree is not protected by this instance's
	// lock.
	cic->key = nullptr;
	// Drops the context's references on its asynchronous and synchronous queues; a queue that is
	// active has its slice ended first.
	for (int i = 0; i < 2; i++) {
		if (cic->cfqq[i]) {
			cfq_exit_cfqq(cfqd, cic->cfqq[i]);
			cic->cfqq[i] = nullptr;
		}
	}
}

static __no_lock_analysis void cfq_exit_io_context(struct io_context *ioc)
{
	ioc->ioc_data = nullptr;
	for (struct rb_node *n = rb_first(&ioc->cic_root); n; n = rb_next(n)) {
		struct cfq_io_context *cic = rb_entry(n, struct cfq_io_context, rb_node);
		SpinIrqSaveGuard g(&cfq_exit_lock);
		// Read under cfq_exit_lock, which cfq_exit_queue holds while it clears the keys. A
		// non-null instance therefore cannot be freed before its queue lock is taken.
		struct cfq_data *cfqd = cic->key;
		if (!cfqd)
			continue;
		spin_lock(cfqd->queue->queue_lock);
		__cfq_exit_single_io_context(cfqd, cic);
		spin_unlock(cfqd->queue->queue_lock);
	}
}

// The last reference may go under a queue lock (a request's), so this
// takes none: the task's exit detached every record already.
static void cfq_free_io_context(struct io_context *ioc)
{
	ioc->ioc_data = nullptr;
	struct rb_node *n;
	// Starts from the first node each time, as the node just visited is freed.
	while ((n = rb_first(&ioc->cic_root)) != nullptr) {
		struct cfq_io_context *cic = rb_entry(n, struct cfq_io_context, rb_node);
		CFQ_WARN_ON(cic->key);
		rb_erase(n, &ioc->cic_root);
		cfq_cic_free(cic);
	}
}

// Puts the context into the task's tree by instance address, then on the instance's list, through
// which cfq_exit_queue finds it. Only the list needs the queue lock.
static void cfq_cic_link(struct cfq_data *cfqd, struct io_context *ioc, struct cfq_io_context *cic)
{
	cic->ioc = ioc;
	cic->key = cfqd;
restart:
	struct rb_node **p = &ioc->cic_root.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		struct cfq_io_context *__cic = rb_entry(parent, struct cfq_io_context, rb_node);
		if (unlikely(!__cic->key)) {
			cfq_drop_dead_cic(ioc, __cic);
			goto restart;
		}
		// One context per task and instance: callers look it up first and link only when there was
		// none.
		BUG_ON(__cic->key == cfqd);
		p = (unsigned long)cfqd < (unsigned long)__cic->key ? &(*p)->rb_left : &(*p)->rb_right;
	}
	rb_link_node(&cic->rb_node, parent, p);
	rb_insert_color(&cic->rb_node, &ioc->cic_root);
	SpinIrqSaveGuard g(cfqd->queue->queue_lock);
	list_add(&cic->queue_list, &cfqd->cic_list);
}

static struct cfq_queue *cfq_get_queue(struct cfq_data *cfqd, bool sync, struct task_struct *tsk, gfp_t gfp);

// Queue lock held.
static void cfq_ioc_set_ioprio(struct io_context *ioc)
{
	// Cleared before the walk. Each attached instance is then handled under its own queue lock,
	// one at a time.
	ioc->ioprio_changed = 0;
	for (struct rb_node *n = rb_first(&ioc->cic_root); n; n = rb_next(n)) {
		struct cfq_io_context *cic = rb_entry(n, struct cfq_io_context, rb_node);
		struct cfq_data *cfqd = cic->key;
		if (!cfqd)
			continue;
		SpinIrqSaveGuard g(cfqd->queue->queue_lock);
		// Asynchronous queues belong to a priority, so a new priority means another queue, and the
		// reference moves with it. If none can be had without sleeping, the old one is kept.
		if (struct cfq_queue *old = cic->cfqq[0]) {
			struct cfq_queue *fresh = cfq_get_queue(cfqd, false, cic->ioc->task ?: current, GFP_ATOMIC);
			if (fresh) {
				cic->cfqq[0] = fresh;
				cfq_put_queue(old);
			}
		}
		// The synchronous queue is the task's own and stays; it reads the new priority at its next
		// use in cfq_init_prio_data.
		if (cic->cfqq[1])
			cfq_mark_cfqq_prio_changed(cic->cfqq[1]);
	}
}

// The current task's context for this instance, with an io_context
// reference; null when memory is short.
static struct cfq_io_context *cfq_get_io_context(struct cfq_data *cfqd, gfp_t gfp)
{
	// The reference goes to the caller, and from there to the request until cfq_put_request; the
	// failure path below puts it back.
	struct io_context *ioc = get_io_context(gfp, cfqd->queue->node);
	if (!ioc)
		return nullptr;
	struct cfq_io_context *cic = cfq_cic_rb_lookup(cfqd, ioc);
	if (!cic) {
		cic = (struct cfq_io_context *)kmem_cache_zalloc(cfq_ioc_pool, gfp);
		if (!cic) {
			put_io_context(ioc);
			return nullptr;
		}
		// Makes the first think time count from now and not from tick zero.
		cic->last_end_request = jiffies;
		INIT_LIST_HEAD(&cic->queue_list);
		// Lets the io_context code end and free the record without knowing this scheduler.
		cic->dtor = cfq_free_io_context;
		cic->exit = cfq_exit_io_context;
		cfq_cic_link(cfqd, ioc, cic);
	}
	if (unlikely(ioc->ioprio_changed))
		cfq_ioc_set_ioprio(ioc);
	return cic;
}

// ---- priorities and groups ------------------------------------------------------------

static void cfq_init_prio_data(struct cfq_queue *cfqq)
{
	// Does its work only when marked, and then takes the priority of the current task, so it is
	// called where that task is the one issuing the I/O.
	if (!cfq_cfqq_prio_changed(cfqq))
		return;
	struct task_struct *tsk = current;
	int ioprio_class = IOPRIO_PRIO_CLASS(tsk->ioprio);
	switch (ioprio_class) {
	default:
		printk(KERN_ERR "cfq: bad prio %x\n", ioprio_class);
		[[fallthrough]];
	// No class set: the level comes from the nice value, in the best-effort class. An unknown
	// class ends up here too, after its message.
	case IOPRIO_CLASS_NONE:
		cfqq->ioprio = (unsigned short)task_nice_ioprio_value(task_nice(tsk));
		cfqq->ioprio_class = IOPRIO_CLASS_BE;
		break;
	case IOPRIO_CLASS_RT:
	case IOPRIO_CLASS_BE:
		cfqq->ioprio = (unsigned short)IOPRIO_PRIO_DATA(tsk->ioprio);
		cfqq->ioprio_class = (unsigned short)ioprio_class;
		break;
	// Idle class has one level, 7, and the scheduler does not wait for its next request.
	case IOPRIO_CLASS_IDLE:
		cfqq->ioprio_class = IOPRIO_CLASS_IDLE;
		cfqq->ioprio = 7;
		cfq_clear_cfqq_idle_window(cfqq);
		break;
	}
	cfqq->org_ioprio = cfqq->ioprio;
	cfqq->org_ioprio_class = cfqq->ioprio_class;
	cfq_clear_cfqq_prio_changed(cfqq);
}

// The beancounter the queues of a request belong to: the issuing task's
// top-level one in virtual mode, the host's otherwise.
static struct ub_iopriv *cfq_iopriv(struct cfq_data *cfqd, bool sync, struct task_struct *tsk)
{
	if (!(sync ? cfqd->virt_mode : cfqd->write_virt_mode))
		return &ub0.io_prio;
	// The first set of the two is used, and the host's group serves a task that has neither.
	struct user_beancounter *ub = tsk->task_bc.exec_bc ?: tsk->task_bc.fork_bc;
	return ub ? &top_beancounter(ub)->io_prio : &ub0.io_prio;
}

static struct user_beancounter *iopriv_ub(struct ub_iopriv *iopriv)
{
	return container_of(iopriv, struct user_beancounter, io_prio);
}

// Queue lock held; a sleeping gfp may drop and retake it.
static __no_lock_analysis struct cfq_queue *cfq_find_alloc_queue(struct cfq_data *cfqd, bool sync,
								    struct task_struct *tsk, gfp_t gfp)
{
	struct cfq_queue *cfqq, *fresh = nullptr;
	struct cfq_bc_data *cfq_bc = nullptr;
	// Dropping the lock makes earlier lookups stale, so after a sleeping allocation the loop looks
	// for queue and group again. The second pass normally takes the prepared queue; if the context
	// has gained one meanwhile, that one wins and the spare is freed below.
	for (;;) {
		struct cfq_io_context *cic = cfq_cic_rb_lookup(cfqd, tsk->io_context);
		// An asynchronous queue is shared by priority: the context's
		// may be one of another level.
		cfqq = cic && sync ? cic->cfqq[sync] : nullptr;
		if (cfqq)
			break;
		struct ub_iopriv *iopriv = cfq_iopriv(cfqd, sync, tsk);
		cfq_bc = __find_cfq_bc(iopriv, cfqd);
		if (fresh && cfq_bc) {
			cfqq = fresh;
			fresh = nullptr;
			break;
		}
		// Memory is allocated with the lock released and interrupts on, as this may sleep.
		if (gfp & __GFP_WAIT) {
			spin_unlock_irq(cfqd->queue->queue_lock);
			if (!fresh)
				fresh = (struct cfq_queue *)kmem_cache_zalloc(cfq_pool, gfp | __GFP_NOFAIL);
			cfq_bc = bc_findcreate_cfq_bc(iopriv, cfqd, gfp);
			spin_lock_irq(cfqd->queue->queue_lock);
			if (!cfq_bc) {
				kmem_cache_free(cfq_pool, fresh);
				fresh = nullptr;
				printk(KERN_WARNING "cfq: no group record for a new queue\n");
				return nullptr;
			}
			continue;
		}
		// Without leave to sleep there is a single attempt under the lock, and null on failure.
		cfq_bc = bc_findcreate_cfq_bc(iopriv, cfqd, gfp);
		cfqq = cfq_bc ? (struct cfq_queue *)kmem_cache_zalloc(cfq_pool, gfp) : nullptr;
		if (!cfqq)
			return nullptr;
		break;
	}
	if (fresh)
		kmem_cache_free(cfq_pool, fresh);
	// Fresh queues come zeroed, so a set cfqd means one already in use, which must not be
	// initialised again.
	if (cfqq->cfqd)
		return cfqq;
	RB_CLEAR_NODE(&cfqq->rb_node);
	INIT_LIST_HEAD(&cfqq->fifo);
	// Starts at zero; cfq_get_queue takes the references.
	atomic_set(&cfqq->ref, 0);
	cfqq->cfqd = cfqd;
	cfqq->cfq_bc = cfq_bc;
	cfq_mark_cfqq_prio_changed(cfqq);
	cfq_mark_cfqq_queue_new(cfqq);
	// Synchronous queues begin with idling allowed, until cfq_update_idle_window judges the task's
	// habits; asynchronous ones do not get it.
	if (sync) {
		cfq_mark_cfqq_idle_window(cfqq);
		cfq_mark_cfqq_sync(cfqq);
	}
	cfq_init_prio_data(cfqq);
	return cfqq;
}

// The place in a group where the shared asynchronous queue of a class and level is kept: real-time
// in row 0, best-effort in row 1, and a single one for the idle class. The level has to be in
// range already, which cfq_get_queue sees to.
static struct cfq_queue **cfq_async_slot(struct cfq_bc_data *cfq_bc, int ioprio_class, int ioprio)
{
	switch (ioprio_class) {
	case IOPRIO_CLASS_RT:
		return &cfq_bc->async_cfqq[0][ioprio];
	case IOPRIO_CLASS_BE:
		return &cfq_bc->async_cfqq[1][ioprio];
	case IOPRIO_CLASS_IDLE:
		return &cfq_bc->async_idle_cfqq;
	default:
		BUG();
	}
}

// Returns a queue with a reference for the caller, creating it if needed. Called with the queue
// lock held. Asynchronous requests are looked up in the group's slot first, so tasks of one group,
// class and level meet in the same queue.
static struct cfq_queue *cfq_get_queue(struct cfq_data *cfqd, bool sync, struct task_struct *tsk, gfp_t gfp)
{
	const int ioprio = IOPRIO_PRIO_DATA(tsk->ioprio);
	const int ioprio_class = IOPRIO_PRIO_CLASS(tsk->ioprio) ?: IOPRIO_CLASS_BE;
	struct cfq_queue **async_cfqq = nullptr, *cfqq = nullptr;
	if (!sync) {
		struct cfq_bc_data *cfq_bc = bc_findcreate_cfq_bc(cfq_iopriv(cfqd, false, tsk), cfqd, gfp);
		if (!cfq_bc)
			return nullptr;
		async_cfqq = cfq_async_slot(cfq_bc, ioprio_class, ioprio < IOPRIO_BE_NR ? ioprio : IOPRIO_NORM);
		cfqq = *async_cfqq;
	}
	if (!cfqq) {
		cfqq = cfq_find_alloc_queue(cfqd, sync, tsk, gfp);
		if (!cfqq)
			return nullptr;
	}
	// The slot holds a reference of its own.
	if (!sync && !*async_cfqq) {
		// The slot is tested again because cfq_find_alloc_queue may have released the lock and
		// another task filled it.
		atomic_inc(&cfqq->ref);
		*async_cfqq = cfqq;
	}
	// For the caller. A new asynchronous queue thus leaves with two references, a synchronous one
	// with one.
	atomic_inc(&cfqq->ref);
	return cfqq;
}

// ---- slices ---------------------------------------------------------------------------

static void __cfq_slice_expired(struct cfq_data *cfqd, struct cfq_queue *cfqq, bool timed_out)
{
	if (cfq_cfqq_wait_request(cfqq))
		del_timer(&cfqd->idle_slice_timer);
	cfq_clear_cfqq_must_dispatch(cfqq);
	cfq_clear_cfqq_wait_request(cfqq);
	// Before the first completion slice_end is no real end, so a new slice leaves no remainder.
	if (timed_out && !cfq_cfqq_slice_new(cfqq))
		cfqq->slice_resid = (long)(cfqq->slice_end - jiffies);
	// Gives the queue a new place among the waiting ones if it still has requests.
	cfq_resort_rr_list(cfqd, cfqq);
	if (cfqq == cfqd->active_queue)
		cfqd->active_queue = nullptr;
	// Drops the io_context reference taken in __cfq_dispatch_requests at the first request of the
	// slice.
	if (cfqd->active_cic) {
		put_io_context(cfqd->active_cic->ioc);
		cfqd->active_cic = nullptr;
	}
}

static void cfq_slice_expired(struct cfq_data *cfqd, bool timed_out)
{
	if (struct cfq_queue *cfqq = cfqd->active_queue)
		__cfq_slice_expired(cfqd, cfqq, timed_out);
}

// Queue lock held: a queue leaves a context or a group slot.
static void cfq_exit_cfqq(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	// The slice is ended while the queue still has its reference, and a dispatch is scheduled so
	// that another queue can take over.
	if (cfqq == cfqd->active_queue) {
		__cfq_slice_expired(cfqd, cfqq, false);
		cfq_schedule_dispatch(cfqd);
	}
	cfq_put_queue(cfqq);
}

static void __cfq_set_active_queue(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	if (cfqq) {
		// The clock does not start here but at the first completion, see cfq_completed_request;
		// waiting for the first request is not charged to the slice. The two cleared flags allow
		// one forced allocation and one FIFO check per slice.
		cfqq->slice_end = 0;
		cfq_clear_cfqq_must_alloc_slice(cfqq);
		cfq_clear_cfqq_fifo_expire(cfqq);
		cfq_mark_cfqq_slice_new(cfqq);
		cfq_clear_cfqq_queue_new(cfqq);
	}
	cfqd->active_queue = cfqq;
}

// The leftmost queue of the group being served, after the group itself
// was chosen; an idle-class queue waits out the grace period.
static struct cfq_queue *cfq_get_next_queue(struct cfq_data *cfqd)
{
	struct cfq_bc_data *cfq_bc = cfqd->active_cfq_bc;
	if (!cfq_bc)
		return nullptr;
	struct rb_node *n = cfq_rb_first(&cfq_bc->service_tree);
	if (!n)
		return nullptr;
	struct cfq_queue *cfqq = rb_entry(n, struct cfq_queue, rb_node);
	// Idle queues sort last, so one at the left means that this group has nothing else to serve.
	// It still waits until a tenth of a second has passed since the last completion of another
	// class; the timer then starts the dispatch again.
	if (cfq_class_idle(cfqq)) {
		const unsigned long end = cfqd->last_end_request + CFQ_IDLE_GRACE;
		if (time_before(jiffies, end)) {
			mod_timer(&cfqd->idle_class_timer, end);
			return nullptr;
		}
	}
	return cfqq;
}

static struct cfq_queue *cfq_set_active_queue(struct cfq_data *cfqd)
{
	// Has to come first, because cfq_get_next_queue looks only in the group chosen here.
	bc_schedule_active(cfqd);
	struct cfq_queue *cfqq = cfq_get_next_queue(cfqd);
	if (cfqq)
		del_timer(&cfqd->idle_class_timer);
	__cfq_set_active_queue(cfqd, cfqq);
	return cfqq;
}

static bool cfq_rq_close(struct cfq_data *cfqd, struct request *rq)
{
	struct cfq_io_context *cic = cfqd->active_cic;
	// Needs more than 80 samples before the mean is believed.
	if (!cic || cic->seek_samples <= 80)
		return false;
	// The distance is taken either way round, as sectors are unsigned. With a mean of 1000 and the
	// last position at 50000, sector 50800 is close and 52000 is not.
	const sector_t s = rq->sector, last = cfqd->last_position;
	return (s >= last ? s - last : last - s) <= cic->seek_mean;
}

static bool cfq_cic_seeky(const struct cfq_io_context *cic) { return cic->seek_samples > 80 && cic->seek_mean > 8192; }

// Keeps the disc idle for the active queue, which has just run empty. Called with its slice
// already running and time left in it.
static void cfq_arm_slice_timer(struct cfq_data *cfqd)
{
	struct cfq_queue *cfqq = cfqd->active_queue;
	CFQ_WARN_ON(!RB_EMPTY_ROOT(&cfqq->sort_list));
	CFQ_WARN_ON(cfq_cfqq_slice_new(cfqq));
	if (!cfqd->cfq_slice_idle || !cfq_cfqq_idle_window(cfqq))
		return;
	// Nobody to wait for: no request was sent in this slice, or the task has exited.
	struct cfq_io_context *cic = cfqd->active_cic;
	if (!cic || !cic->ioc->task)
		return;
	cfq_mark_cfqq_must_dispatch(cfqq);
	cfq_mark_cfqq_wait_request(cfqq);
	unsigned long sl = cfqd->cfq_slice_idle;
	// A seeky task has a mean distance above 8192 sectors, 4 MB. Waiting saves little there, so
	// the default 8 ms are cut to 2.
	if (cfq_cic_seeky(cic) && sl > msecs_to_jiffies(CFQ_MIN_TT))
		sl = msecs_to_jiffies(CFQ_MIN_TT);
	mod_timer(&cfqd->idle_slice_timer, jiffies + sl);
}

// ---- dispatch -------------------------------------------------------------------------

// The FIFO head once its deadline passed, looked at once per slice.
static struct request *cfq_check_fifo(struct cfq_queue *cfqq)
{
	if (cfq_cfqq_fifo_expire(cfqq))
		return nullptr;
	// Marked even if nothing has expired. __cfq_set_active_queue clears it, so a slice serves at
	// most one late request out of sector order.
	cfq_mark_cfqq_fifo_expire(cfqq);
	if (list_empty(&cfqq->fifo))
		return nullptr;
	struct request *rq = rq_entry_fifo(cfqq->fifo.next);
	// By the kind of queue: a synchronous request is late after 125 ms by default, an asynchronous
	// one after 250.
	const unsigned int expire = cfqq->cfqd->cfq_fifo_expire[cfq_cfqq_sync(cfqq)];
	return time_before(jiffies, rq->start_time + expire) ? nullptr : rq;
}

// The group being served has had its turn once its slice is over and
// another group has requests queued. With none waiting, ending the active
// queue's slice would only hand the rest of it to the next queue of the
// same group, which is chosen again at once: an idling level-0 queue would
// lose its slice to a level-7 one at every turn.
static bool cfq_group_turn_over(struct cfq_data *cfqd)
{
	if (!bc_expired(cfqd))
		return false;
	const struct list_head *head = &cfqd->act_cfq_bc_head, *first = head->next;
	if (first == head)
		return false;
	// True if the list starts with another group or has a second entry; false if the group being
	// served is the only one on it.
	return !cfqd->active_cfq_bc || first != &cfqd->active_cfq_bc->act_cfq_bc_list || first->next != head;
}

// Returns the queue to dispatch from, or null when nothing should be sent now. The active queue
// goes on while it has slice time and its group's turn lasts.
static struct cfq_queue *cfq_select_queue(struct cfq_data *cfqd)
{
	struct cfq_queue *cfqq = cfqd->active_queue;
	if (!cfqq)
		return cfq_set_active_queue(cfqd);
	if (!cfq_slice_used(cfqq) && !cfq_group_turn_over(cfqd)) {
		if (!RB_EMPTY_ROOT(&cfqq->sort_list))
			return cfqq;
		// Empty but worth waiting for: either the idle timer is running, or requests are still in
		// flight and their completion will decide. Null keeps the other queues waiting meanwhile.
		if (timer_pending(&cfqd->idle_slice_timer) || (cfqq->dispatched && cfq_cfqq_idle_window(cfqq)))
			return nullptr;
	}
	// Slice or turn is over, or the queue has run dry with nothing to expect.
	cfq_slice_expired(cfqd, false);
	return cfq_set_active_queue(cfqd);
}

// Sends up to max_dispatch requests of the queue, which must have at least one. A late request
// from the FIFO goes first, then next_rq, which cfq_remove_request renews each time.
static int __cfq_dispatch_requests(struct cfq_data *cfqd, struct cfq_queue *cfqq, int max_dispatch)
{
	int dispatched = 0;
	BUG_ON(RB_EMPTY_ROOT(&cfqq->sort_list));
	do {
		struct request *rq = cfq_check_fifo(cfqq);
		if (!rq)
			rq = cfqq->next_rq;
		cfq_dispatch_insert(cfqd->queue, rq);
		dispatched++;
		// The context of the slice's first request is the one that idling and preemption look at.
		// Its io_context is held until the slice ends.
		if (!cfqd->active_cic) {
			atomic_inc(&rq_cic(rq)->ioc->refcount);
			cfqd->active_cic = rq_cic(rq);
		}
	} while (!RB_EMPTY_ROOT(&cfqq->sort_list) && dispatched < max_dispatch);

	// A slice that has had its share of an async budget, or an idle-class
	// one, ends now when others are waiting.
	if (cfqd->busy_queues > 1 &&
	    ((!cfq_cfqq_sync(cfqq) && dispatched >= cfq_prio_to_maxrq(cfqd, cfqq)) || cfq_class_idle(cfqq))) {
		cfqq->slice_end = jiffies + 1;
		cfq_slice_expired(cfqd, false);
	}
	return dispatched;
}

static int __cfq_forced_dispatch_cfqq(struct cfq_queue *cfqq)
{
	int dispatched = 0;
	// Each dispatch moves next_rq on to another request, and it becomes null with the last one.
	// Both orders hold the same requests, so the FIFO has to be empty then.
	while (cfqq->next_rq) {
		cfq_dispatch_insert(cfqq->cfqd->queue, cfqq->next_rq);
		dispatched++;
	}
	BUG_ON(!list_empty(&cfqq->fifo));
	return dispatched;
}

// Empties the scheduler without regard to slices, classes or idling, and leaves no active queue
// behind.
static int cfq_forced_dispatch(struct cfq_data *cfqd)
{
	int dispatched = 0;
	// Emptying a group takes it off the list: restart from the head.
	while (!list_empty(&cfqd->act_cfq_bc_head)) {
		struct cfq_bc_data *cfq_bc = list_first_entry(&cfqd->act_cfq_bc_head, struct cfq_bc_data, act_cfq_bc_list);
		struct rb_node *n;
		// A queue leaves the tree with its last request, which brings the next one to the left.
		while ((n = cfq_rb_first(&cfq_bc->service_tree)) != nullptr)
			dispatched += __cfq_forced_dispatch_cfqq(rb_entry(n, struct cfq_queue, rb_node));
		BUG_ON(cfq_bc->rqnum);
	}
	cfq_slice_expired(cfqd, false);
	BUG_ON(cfqd->busy_queues);
	return dispatched;
}

static int cfq_dispatch_requests(struct request_queue *q, int force)
{
	struct cfq_data *cfqd = cfqd_of(q);
	if (!cfqd->busy_queues)
		return 0;
	if (unlikely(force))
		return cfq_forced_dispatch(cfqd);
	int dispatched = 0;
	struct cfq_queue *cfqq;
	while ((cfqq = cfq_select_queue(cfqd)) != nullptr) {
		int max_dispatch = cfq_class_idle(cfqq) ? 1 : (int)cfqd->cfq_quantum;
		// With the default quantum of 4, a queue stops at 4 requests in flight while others are
		// waiting, and at 16 when it is alone. For the idle class the limits are 1 and 4.
		if (cfqq->dispatched >= max_dispatch && (cfqd->busy_queues > 1 || cfqq->dispatched >= 4 * max_dispatch))
			break;
		// Asynchronous requests are held back while synchronous ones are in flight.
		if (cfqd->sync_flight && !cfq_cfqq_sync(cfqq))
			break;
		// The waiting is over once requests are sent, so the flag and the timer go together.
		cfq_clear_cfqq_must_dispatch(cfqq);
		cfq_clear_cfqq_wait_request(cfqq);
		del_timer(&cfqd->idle_slice_timer);
		dispatched += __cfq_dispatch_requests(cfqd, cfqq, max_dispatch);
	}
	return dispatched;
}

// ---- arrival --------------------------------------------------------------------------

static bool cfq_should_preempt(struct cfq_data *cfqd, struct cfq_queue *new_cfqq, struct request *rq)
{
	// Without an active queue nothing has to be displaced; the next dispatch chooses freely.
	struct cfq_queue *cfqq = cfqd->active_queue;
	if (!cfqq)
		return false;
	return cfq_preempt_due({
		.other_group = new_cfqq->cfq_bc != cfqq->cfq_bc,
		.slice_used = cfq_slice_used(cfqq),
		.new_idle_class = cfq_class_idle(new_cfqq),
		.active_idle_class = cfq_class_idle(cfqq),
		.sync_over_async = rq_sync(rq) && !cfq_cfqq_sync(cfqq),
		.meta_over_plain = rq_meta(rq) && !cfqq->meta_pending,
		.waiting_close = cfq_cfqq_wait_request(cfqq) && cfq_rq_close(cfqd, rq),
	});
}

// Replaces the active queue at once, without going through cfq_set_active_queue and its choice of
// group. The displaced queue is expired as timed out, so what was left of a started slice is
// recorded.
static void cfq_preempt_queue(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	cfq_slice_expired(cfqd, true);
	cfqq->slice_end = 0;
	cfq_mark_cfqq_slice_new(cfqq);
	cfq_service_tree_add(cfqd, cfqq, true);
	__cfq_set_active_queue(cfqd, cfqq);
}

static void cfq_update_io_thinktime(struct cfq_data *cfqd, struct cfq_io_context *cic)
{
	unsigned long ttime = jiffies - cic->last_end_request;
	// Caps a pause at twice the idle time: with 8 ms, a task that slept 5 seconds counts as 16 ms,
	// so one long break does not swamp the mean.
	if (ttime > 2UL * cfqd->cfq_slice_idle)
		ttime = 2UL * cfqd->cfq_slice_idle;
	iohist_thinktime(cic, ttime);
}

static void cfq_update_io_seektime(struct cfq_io_context *cic, struct request *rq)
{
	// The distance from the end of the task's previous request, in either direction.
	const sector_t s = rq->sector, last = cic->last_request_pos;
	iohist_seekdist(cic, s >= last ? s - last : last - s);
}

static void cfq_update_idle_window(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct cfq_io_context *cic)
{
	// An asynchronous queue is shared and has no single task whose next request could be awaited.
	if (!cfq_cfqq_sync(cfqq))
		return;
	const int w = cfq_idle_window(!cic->ioc->task, cfqd->cfq_slice_idle, cfqd->hw_tag, cic->seek_samples,
				      cic->seek_mean, cic->ttime_samples, cic->ttime_mean);
	// Any result other than 1 or 0 leaves the flag as it was.
	if (w == 1)
		cfq_mark_cfqq_idle_window(cfqq);
	else if (w == 0)
		cfq_clear_cfqq_idle_window(cfqq);
}

static void cfq_rq_enqueued(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct request *rq)
{
	struct cfq_io_context *cic = rq_cic(rq);
	if (rq_meta(rq))
		cfqq->meta_pending++;
	// The statistics come before the decision on idling that uses them, and last_request_pos is
	// overwritten only after the seek distance was taken from it.
	cfq_update_io_thinktime(cfqd, cic);
	cfq_update_io_seektime(cic, rq);
	cfq_update_idle_window(cfqd, cfqq, cic);
	// A request of 8 sectors at 1000 leaves 1008, so one that follows directly has distance 0.
	cic->last_request_pos = rq->sector + rq->nr_sectors;
	if (cfqq == cfqd->active_queue) {
		// This is the request the idle timer was waiting for, so it is sent without delay. An
		// active queue that was not waiting gets its turn in the normal dispatch.
		if (cfq_cfqq_wait_request(cfqq)) {
			cfq_mark_cfqq_must_dispatch(cfqq);
			del_timer(&cfqd->idle_slice_timer);
			blk_start_queueing(cfqd->queue);
		}
	} else if (cfq_should_preempt(cfqd, cfqq, rq)) {
		// The arriving request justifies taking the disc away from the active queue, and the
		// driver is started at once.
		cfq_preempt_queue(cfqd, cfqq);
		cfq_mark_cfqq_must_dispatch(cfqq);
		blk_start_queueing(cfqd->queue);
	}
}

static void cfq_insert_request(struct request_queue *q, struct request *rq)
{
	struct cfq_data *cfqd = cfqd_of(q);
	struct cfq_queue *cfqq = rq_cfqq(rq);
	// The priority has to be settled first, since cfq_add_rq_rb may place the queue in the service
	// tree by its class and level.
	cfq_init_prio_data(cfqq);
	cfq_add_rq_rb(rq);
	list_add_tail(&rq->queuelist, &cfqq->fifo);
	cfq_rq_enqueued(cfqd, cfqq, rq);
}

// ---- merging --------------------------------------------------------------------------

static struct cfq_queue *cfq_current_queue(struct cfq_data *cfqd, bool sync)
{
	// Null if the current task has no context here or no queue of this kind yet.
	struct cfq_io_context *cic = cfq_cic_rb_lookup(cfqd, current->io_context);
	return cic ? cic->cfqq[sync] : nullptr;
}

static int cfq_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
	struct cfq_queue *cfqq = cfq_current_queue(cfqd_of(q), cfq_bio_sync(bio));
	if (!cfqq)
		return ELEVATOR_NO_MERGE;
	// Looks for a front merge only: a bio of 8 sectors at 100 fits before a queued request that
	// starts at 108.
	struct request *__rq = elv_rb_find(&cfqq->sort_list, bio->bi_sector + bio_sectors(bio));
	if (__rq && elv_rq_merge_ok(__rq, bio)) {
		*req = __rq;
		return ELEVATOR_FRONT_MERGE;
	}
	return ELEVATOR_NO_MERGE;
}

static void cfq_merged_request(struct request_queue *, struct request *req, int type)
{
	// A back merge leaves the start sector, the key of the tree, as it was.
	if (type != ELEVATOR_FRONT_MERGE)
		return;
	// The start sector moved: out of the tree and back in, the counts with it.
	cfq_del_rq_rb(req);
	// Adding it again also sends off a request that already has the new start sector, and weighs
	// the next choice anew.
	cfq_add_rq_rb(req);
}

static void cfq_merged_requests(struct request_queue *, struct request *rq, struct request *next)
{
	// If the absorbed request was the older, rq takes its place in the FIFO, so the merged data is
	// not put further back.
	if (!list_empty(&rq->queuelist) && !list_empty(&next->queuelist) &&
	    time_before(next->start_time, rq->start_time))
		list_move(&rq->queuelist, &next->queuelist);
	cfq_remove_request(next);
}

static int cfq_allow_merge(struct request_queue *q, struct request *rq, struct bio *bio)
{
	// A synchronous bio would otherwise have to wait for an asynchronous request.
	if (cfq_bio_sync(bio) && !rq_sync(rq))
		return 0;
	// Only requests of the current task's own queue match; a task without one merges with none.
	return cfq_current_queue(cfqd_of(q), cfq_bio_sync(bio)) == rq_cfqq(rq);
}

// ---- the driver's side ----------------------------------------------------------------

static void cfq_activate_request(struct request_queue *q, struct request *rq)
{
	struct cfq_data *cfqd = cfqd_of(q);
	cfqd->rq_in_driver++;
	// More than 4 requests at once in the driver show that the device queues commands. Once set,
	// the flag stays; it goes into the decision on idling.
	if (cfqd->rq_in_driver > 4)
		cfqd->hw_tag = 1;
	// The end of this request, from which the next distances are measured.
	cfqd->last_position = rq->hard_sector + rq->hard_nr_sectors;
}

// Takes back only the count from cfq_activate_request. The request is still dispatched, so the
// queue's and group's counts stay until it completes.
static void cfq_deactivate_request(struct request_queue *q, struct request *)
{
	struct cfq_data *cfqd = cfqd_of(q);
	CFQ_WARN_ON(!cfqd->rq_in_driver);
	cfqd->rq_in_driver--;
}

// Takes back the counts of the dispatch, then decides what becomes of the active queue.
static void cfq_completed_request(struct request_queue *q, struct request *rq)
{
	struct cfq_queue *cfqq = rq_cfqq(rq);
	struct cfq_data *cfqd = cfqq->cfqd;
	const bool sync = rq_sync(rq);
	const unsigned long now = jiffies;
	CFQ_WARN_ON(!cfqd->rq_in_driver);
	CFQ_WARN_ON(!cfqq->dispatched);
	cfqd->rq_in_driver--;
	cfqq->dispatched--;
	cfqq->cfq_bc->on_dispatch--;
	if (cfq_cfqq_sync(cfqq))
		cfqd->sync_flight--;
	// Idle-class completions do not extend the grace period their own class has to wait for.
	if (!cfq_class_idle(cfqq))
		cfqd->last_end_request = now;
	// The task's think time runs from here to its next request.
	if (sync)
		rq_cic(rq)->last_end_request = now;
	if (cfqd->active_queue == cfqq) {
		// The first completion starts the slice clock. At tick 5000 with a slice of 100 ticks,
		// slice_end becomes 5100.
		if (cfq_cfqq_slice_new(cfqq)) {
			cfqq->slice_end = now + cfq_queue_slice(cfqd, cfqq);
			cfq_clear_cfqq_slice_new(cfqq);
		}
		// Either the time is up, or the queue has just run empty and it may pay to wait for the
		// task's next synchronous request.
		if (cfq_slice_used(cfqq))
			cfq_slice_expired(cfqd, true);
		else if (sync && RB_EMPTY_ROOT(&cfqq->sort_list))
			cfq_arm_slice_timer(cfqd);
	}
	// The driver has nothing left, so no further completion would start the dispatch.
	if (!cfqd->rq_in_driver)
		cfq_schedule_dispatch(cfqd);
	(void)q;
}

// ---- request allocation ---------------------------------------------------------------

static void cfq_prio_boost(struct cfq_queue *cfqq)
{
	// Nothing in this system holds a file-system exclusive resource
	// across I/O, so a boosted queue only ever goes back to its own class.
	if (cfqq->ioprio_class != cfqq->org_ioprio_class)
		cfqq->ioprio_class = cfqq->org_ioprio_class;
	if (cfqq->ioprio != cfqq->org_ioprio)
		cfqq->ioprio = cfqq->org_ioprio;
}

static int cfq_may_queue(struct request_queue *q, int rw)
{
	struct cfq_queue *cfqq = cfq_current_queue(cfqd_of(q), (rw & 1) == READ || (rw & REQ_RW_SYNC));
	if (!cfqq)
		return ELV_MQUEUE_MAY;
	cfq_init_prio_data(cfqq);
	cfq_prio_boost(cfqq);
	// A queue that is being waited for gets its request even when requests are short, or the
	// idling would be in vain. must_alloc_slice limits this to once per slice.
	if ((cfq_cfqq_wait_request(cfqq) || cfq_cfqq_must_alloc(cfqq)) && !cfq_cfqq_must_alloc_slice(cfqq)) {
		cfq_mark_cfqq_must_alloc_slice(cfqq);
		return ELV_MQUEUE_MUST;
	}
	return ELV_MQUEUE_MAY;
}

// Gives a new request its context and queue, with a reference on each and on the group's
// beancounter. Returns 0, or 1 when memory was short and nothing is held.
static __no_lock_analysis int cfq_set_request(struct request_queue *q, struct request *rq, gfp_t gfp)
{
	struct cfq_data *cfqd = cfqd_of(q);
	const bool sync = rq_sync(rq);
	const int rw = rq_data_dir(rq);
	struct cfq_io_context *cic = cfq_get_io_context(cfqd, gfp);
	// Makes the group record before the lock is taken, while gfp may still sleep; cfq_get_queue
	// asks for the same record later with the lock held.
	if (!sync && cic && !bc_findcreate_cfq_bc(cfq_iopriv(cfqd, false, current), cfqd, gfp)) {
		put_io_context(cic->ioc);
		cic = nullptr;
	}
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	if (!cic)
		goto queue_fail;
	{
		struct cfq_queue *cfqq = cic->cfqq[sync];
		if (!cfqq) {
			cfqq = cfq_get_queue(cfqd, sync, current, gfp);
			if (!cfqq) {
				put_io_context(cic->ioc);
				goto queue_fail;
			}
			cic->cfqq[sync] = cfqq; // the context's reference
		}
		// The request's own reference, besides the context's, so the queue outlives a task that
		// exits with requests pending.
		atomic_inc(&cfqq->ref);
		cfqq->allocated[rw]++;
		cfq_clear_cfqq_must_alloc(cfqq);
		rq->elevator_private = cic;
		rq->elevator_private2 = cfqq;
		get_beancounter(iopriv_ub(cfqq->cfq_bc->ub_iopriv));
	}
	spin_unlock_irqrestore(q->queue_lock, flags);
	return 0;
queue_fail:
	// Starts the dispatch on failure, since finishing queued requests is what frees some for
	// another attempt.
	cfq_schedule_dispatch(cfqd);
	spin_unlock_irqrestore(q->queue_lock, flags);
	return 1;
}

static void cfq_put_request(struct request *rq)
{
	struct cfq_queue *cfqq = rq_cfqq(rq);
	// No queue means that cfq_set_request did not succeed, so there is nothing to give back.
	if (!cfqq)
		return;
	const int rw = rq_data_dir(rq);
	BUG_ON(!cfqq->allocated[rw]);
	cfqq->allocated[rw]--;
	put_io_context(rq_cic(rq)->ioc);
	rq->elevator_private = nullptr;
	rq->elevator_private2 = nullptr;
	// Reached through the queue, so it has to come before cfq_put_queue, which may free it.
	put_beancounter(iopriv_ub(cfqq->cfq_bc->ub_iopriv));
	cfq_put_queue(cfqq);
}

// Queue lock held.
static void cfq_put_queue(void *p)
{
	// Untyped because it is also called through the elevator's put_queue hook and
	// bc_put_async_queues.
	auto *cfqq = (struct cfq_queue *)p;
	struct cfq_data *cfqd = cfqq->cfqd;
	BUG_ON(atomic_read(&cfqq->ref) <= 0);
	if (!atomic_dec_and_test(&cfqq->ref))
		return;
	// The last reference can go only when no request is queued or allocated, as each allocated one
	// holds a reference.
	BUG_ON(rb_first(&cfqq->sort_list));
	BUG_ON(cfqq->allocated[READ] + cfqq->allocated[WRITE]);
	BUG_ON(cfq_cfqq_on_rr(cfqq));
	// An idle queue can still be the active one, and the pointer must not outlive it.
	if (cfqd->active_queue == cfqq) {
		__cfq_slice_expired(cfqd, cfqq, false);
		cfq_schedule_dispatch(cfqd);
	}
	kmem_cache_free(cfq_pool, cfqq);
}

// ---- timers and work ------------------------------------------------------------------

static void cfq_kick_queue(struct work_struct *work)
{
	struct cfq_data *cfqd = container_of(work, struct cfq_data, unplug_work);
	struct request_queue *q = cfqd->queue;
	// The work item runs without the queue lock, which starting the driver needs.
	SpinIrqSaveGuard g(q->queue_lock);
	blk_start_queueing(q);
}

// The awaited request has not come in time, or the slice ran out meanwhile. The other queues then
// get their turn.
static void cfq_idle_slice_timer(unsigned long data)
{
	auto *cfqd = (struct cfq_data *)data;
	SpinIrqSaveGuard g(cfqd->queue->queue_lock);
	struct cfq_queue *cfqq = cfqd->active_queue;
	if (cfqq) {
		if (!cfq_slice_used(cfqq)) {
			// Nobody else is waiting, so the queue keeps the rest of its slice.
			if (!cfqd->busy_queues)
				return;
			if (!RB_EMPTY_ROOT(&cfqq->sort_list)) {
				cfq_mark_cfqq_must_dispatch(cfqq);
				cfq_schedule_dispatch(cfqd);
				return;
			}
		}
		cfq_slice_expired(cfqd, false);
	}
	cfq_schedule_dispatch(cfqd);
}

static void cfq_idle_class_timer(unsigned long data)
{
	auto *cfqd = (struct cfq_data *)data;
	SpinIrqSaveGuard g(cfqd->queue->queue_lock);
	const unsigned long end = cfqd->last_end_request + CFQ_IDLE_GRACE;
	// Other completions may have moved the end since the timer was set: armed for 1100 with a
	// grace of 100 ticks, a completion at 1050 makes it 1150, and the timer is set again.
	if (!time_after_eq(jiffies, end))
		mod_timer(&cfqd->idle_class_timer, end);
	else
		cfq_schedule_dispatch(cfqd);
}

static void cfq_shutdown_timer_wq(struct cfq_data *cfqd)
{
	// Timers before the work item, because both timer functions can schedule it.
	del_timer_sync(&cfqd->idle_slice_timer);
	del_timer_sync(&cfqd->idle_class_timer);
	kblockd_flush_work(&cfqd->unplug_work);
}

// ---- set-up ---------------------------------------------------------------------------

static void cfq_exit_queue(struct elevator_queue *e)
{
	auto *cfqd = (struct cfq_data *)e->elevator_data;
	struct request_queue *q = cfqd->queue;
	cfq_shutdown_timer_wq(cfqd);
	{
		// Fixes the order of the locks: cfq_exit_lock with interrupts off, then the queue lock,
		// then those of the beancounters. Holding the first keeps exiting tasks from using the
		// instance while it is detached.
		SpinIrqSaveGuard x(&cfq_exit_lock);
		SpinGuard g(q->queue_lock);
		if (cfqd->active_queue)
			__cfq_slice_expired(cfqd, cfqd->active_queue, false);
		// Each call takes its context off the list, so the loop ends; the contexts themselves are
		// left to their tasks.
		while (!list_empty(&cfqd->cic_list))
			__cfq_exit_single_io_context(
				cfqd, list_first_entry(&cfqd->cic_list, struct cfq_io_context, queue_list));
		SpinGuard l(&ub_hash_lock);
		for (struct user_beancounter *ub : list_range<user_beancounter, &user_beancounter::list>(&ub_list_head)) {
			WriteGuard w(&ub->io_prio.cfq_bc_list_lock);
			if (struct cfq_bc_data *cfq_bc = __find_cfq_bc(&ub->io_prio, cfqd))
				bc_put_async_queues(cfq_bc, cfq_put_queue);
		}
		if (struct cfq_bc_data *cfq_bc = __find_cfq_bc(&ub0.io_prio, cfqd))
			bc_put_async_queues(cfq_bc, cfq_put_queue);
	}
	// Again, because ending slices and dropping queues above may have scheduled the work item once
	// more. After this nothing may refer to the instance, which is freed below.
	cfq_shutdown_timer_wq(cfqd);
	bc_cfq_exit_queue(cfqd);
	kfree(cfqd);
}

static void *cfq_init_queue(struct request_queue *q)
{
	// Zeroed, so the instance starts without an active queue, group or counts.
	auto *cfqd = (struct cfq_data *)kzalloc(sizeof(struct cfq_data), GFP_KERNEL);
	if (!cfqd)
		return nullptr;
	INIT_LIST_HEAD(&cfqd->cic_list);
	INIT_LIST_HEAD(&cfqd->act_cfq_bc_head);
	cfqd->queue = q;
	init_timer(&cfqd->idle_slice_timer);
	cfqd->idle_slice_timer.function = cfq_idle_slice_timer;
	cfqd->idle_slice_timer.data = (unsigned long)cfqd;
	init_timer(&cfqd->idle_class_timer);
	cfqd->idle_class_timer.function = cfq_idle_class_timer;
	cfqd->idle_class_timer.data = (unsigned long)cfqd;
	INIT_WORK(&cfqd->unplug_work, cfq_kick_queue);
	cfqd->last_end_request = jiffies;
	cfqd->cfq_quantum = cfq_quantum;
	// Times are kept in ticks from here on, as they are compared with jiffies; cfq_back_max stays
	// in KB.
	cfqd->cfq_fifo_expire[0] = (unsigned int)msecs_to_jiffies(cfq_fifo_expire[0]);
	cfqd->cfq_fifo_expire[1] = (unsigned int)msecs_to_jiffies(cfq_fifo_expire[1]);
	cfqd->cfq_back_max = cfq_back_max;
	cfqd->cfq_back_penalty = cfq_back_penalty;
	cfqd->cfq_slice[0] = (unsigned int)msecs_to_jiffies(cfq_slice_async);
	cfqd->cfq_slice[1] = (unsigned int)msecs_to_jiffies(cfq_slice_sync);
	cfqd->cfq_slice_async_rq = cfq_slice_async_rq;
	cfqd->cfq_slice_idle = (unsigned int)msecs_to_jiffies(cfq_slice_idle);
	cfqd->cfq_ub_slice = (unsigned int)msecs_to_jiffies(cfq_ub_slice);
	// Reads and synchronous requests as well as asynchronous writes are sorted by the task's own
	// group, until the tunables say otherwise.
	cfqd->virt_mode = 1;
	cfqd->write_virt_mode = 1;
	return cfqd;
}

// ---- tunables -------------------------------------------------------------------------

static const unsigned long ANY = ~0UL;
// Out-of-range values are moved to the nearest limit and not refused; ANY as the maximum means no
// upper limit.
static unsigned long clamp_store(unsigned long v, unsigned long min, unsigned long max)
{
	return v < min ? min : v > max ? max : v;
}

// Shown with "%d\n"; stored as unsigned decimal; the ms ones convert to
// ticks. min is the smallest value kept (0 becomes it), max the largest
// (anything above becomes it).
#define CFQ_ATTR(name, field, ms, min, max)                                                          \
	static ssize_t cfq_##name##_show(struct elevator_queue *e, char *page)                        \
	{                                                                                           \
		auto *cfqd = (struct cfq_data *)e->elevator_data;                                     \
		unsigned long v = cfqd->field;                                                        \
		return sprintf(page, "%d\n", (int)((ms) ? jiffies_to_msecs(v) : v));                  \
	}                                                                                           \
	static ssize_t cfq_##name##_store(struct elevator_queue *e, const char *page, size_t count)    \
	{                                                                                           \
		auto *cfqd = (struct cfq_data *)e->elevator_data;                                     \
		unsigned long v = clamp_store(simple_strtoul(page, nullptr, 10), min, max);         \
		cfqd->field = (unsigned int)((ms) ? msecs_to_jiffies((unsigned int)v) : v);          \
		return (ssize_t)count;                                                              \
	}

// The third argument marks times. Writing 0 to slice_sync stores 1 ms, and 5 to virt_mode stores
// 1; slice_idle accepts 0, which turns idling off in cfq_arm_slice_timer.
CFQ_ATTR(quantum, cfq_quantum, 0, 1, ANY)
CFQ_ATTR(fifo_expire_sync, cfq_fifo_expire[1], 1, 1, ANY)
CFQ_ATTR(fifo_expire_async, cfq_fifo_expire[0], 1, 1, ANY)
CFQ_ATTR(back_seek_max, cfq_back_max, 0, 0, ANY)
CFQ_ATTR(back_seek_penalty, cfq_back_penalty, 0, 1, ANY)
CFQ_ATTR(slice_sync, cfq_slice[1], 1, 1, ANY)
CFQ_ATTR(slice_async, cfq_slice[0], 1, 1, ANY)
CFQ_ATTR(slice_async_rq, cfq_slice_async_rq, 0, 1, ANY)
CFQ_ATTR(slice_idle, cfq_slice_idle, 1, 0, ANY)
CFQ_ATTR(ub_slice, cfq_ub_slice, 1, 1, ANY)
CFQ_ATTR(virt_mode, virt_mode, 0, 0, 1)
CFQ_ATTR(write_virt_mode, write_virt_mode, 0, 0, 1)

#define CFQ_RW_ATTR(name) {{#name, nullptr, 0644}, cfq_##name##_show, cfq_##name##_store}

static struct elv_fs_entry cfq_attrs[] = {
	CFQ_RW_ATTR(quantum),
	CFQ_RW_ATTR(fifo_expire_sync),
	CFQ_RW_ATTR(fifo_expire_async),
	CFQ_RW_ATTR(back_seek_max),
	CFQ_RW_ATTR(back_seek_penalty),
	CFQ_RW_ATTR(slice_sync),
	CFQ_RW_ATTR(slice_async),
	CFQ_RW_ATTR(slice_async_rq),
	CFQ_RW_ATTR(slice_idle),
	CFQ_RW_ATTR(ub_slice),
	CFQ_RW_ATTR(virt_mode),
	CFQ_RW_ATTR(write_virt_mode),
	{{nullptr, nullptr, 0}, nullptr, nullptr},
};

// The hooks follow the life of a request: set_req attaches the queue, add_req queues it, dispatch
// and activate pass it to the driver, completed settles the counts and put_req lets go of the
// references.
static struct elevator_type iosched_cfq = {
	.list = {},
	.ops =
		{
			.elevator_merge_fn = cfq_merge,
			.elevator_merged_fn = cfq_merged_request,
			.elevator_merge_req_fn = cfq_merged_requests,
			.elevator_allow_merge_fn = cfq_allow_merge,
			.elevator_dispatch_fn = cfq_dispatch_requests,
			.elevator_add_req_fn = cfq_insert_request,
			.elevator_activate_req_fn = cfq_activate_request,
			.elevator_deactivate_req_fn = cfq_deactivate_request,
			.elevator_queue_empty_fn = cfq_queue_empty,
			.elevator_completed_req_fn = cfq_completed_request,
			.elevator_former_req_fn = elv_rb_former_request,
			.elevator_latter_req_fn = elv_rb_latter_request,
			.elevator_set_req_fn = cfq_set_request,
			.elevator_put_req_fn = cfq_put_request,
			.elevator_may_queue_fn = cfq_may_queue,
			.elevator_init_fn = cfq_init_queue,
			.elevator_exit_fn = cfq_exit_queue,
			.trim = cfq_free_io_context,
			.put_queue = cfq_put_queue,
		},
	.elevator_attrs = cfq_attrs,
	.elevator_name = "cfq",
	.elevator_owner = nullptr,
};

int __init cfq_init(void)
{
	if (!cfq_slice_async)
		cfq_slice_async = 1;
	if (!cfq_slice_idle)
		cfq_slice_idle = 1;
	cfq_pool = kmem_cache_create("cfq_queue", sizeof(struct cfq_queue), 0, 0, nullptr);
	cfq_ioc_pool = kmem_cache_create("cfq_io_context", sizeof(struct cfq_io_context), 0, 0, nullptr);
	// Either pool may have failed alone, so each is destroyed only if it exists.
	if (!cfq_pool || !cfq_ioc_pool) {
		if (cfq_pool)
			kmem_cache_destroy(cfq_pool);
		if (cfq_ioc_pool)
			kmem_cache_destroy(cfq_ioc_pool);
		return -ENOMEM;
	}
	// Registered last: from here on instances can be created, and those need both pools.
	elv_register(&iosched_cfq);
	return 0;
}
