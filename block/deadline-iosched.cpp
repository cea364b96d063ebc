// The "deadline" scheduler: requests sorted by sector per direction and
// served in batches, with a FIFO deadline per request bounding latency and
// a count that keeps reads from starving writes for ever.
#include <kavix/elevator.h>
#include <kavix/slab.h>
#include <kavix/init.h>
#include <kavix/jiffies.h>
#include <kavix/time.h>
#include <kavix/kernel.h>
#include <kavix/sprintf.h>
#include <asm/bug.h>
#include "blk.h"

// Each waiting request is held twice, in a tree by sector and in a list by arrival, one pair per
// direction, and requests move one at a time to the queue's dispatch list. A request enters
// through deadline_add_request, may grow or be absorbed in the merge hooks, and leaves when
// deadline_dispatch_requests chooses it and deadline_move_request hands it over. The shared state
// hangs off q->elevator->elevator_data: next_rq says where the sector run goes on, batching how
// long it has lasted, starved how often reads went ahead of waiting writes. Both lists must be
// empty by the time deadline_exit_queue runs.
static const int read_expire = 500;  // ms
static const int write_expire = 5000; // ms
static const int writes_starved = 2;  // read batches while writes wait
static const int fifo_batch = 16;     // requests per batch

// The arrays are indexed by direction, READ or WRITE. A request is added to and taken from both
// structures of its direction together, so the dispatcher can test the list for work and treat an
// empty tree as a bug.
struct deadline_data {
	struct rb_root sort_list[2];
	struct list_head fifo_list[2];
	// The request after the last one moved, in sector order and in the same direction. The other
	// entry is null, so at most one of the two is set.
	struct request *next_rq[2];
	unsigned int batching;
	// End of the last request moved, which equals the start sector of a request that follows on
	// directly.
	sector_t last_sector;
	// Read batches chosen while writes were waiting, counted since the last write batch.
	unsigned int starved;
	// Held in jiffies. A changed value affects only requests added later, as each one stores its
	// own absolute deadline.
	int fifo_expire[2];
	int fifo_batch;
	int writes_starved;
	int front_merges;
};

// While queued here a request's deadline sits in the first word of its
// completion link, which completion does not need before then.
static unsigned long &rq_fifo_time(struct request *rq) { return *(unsigned long *)&rq->donelist.next; }

static struct deadline_data *dd_of(struct request_queue *q)
{
	return (struct deadline_data *)q->elevator->elevator_data;
}

static struct rb_root *deadline_rb_root(struct deadline_data *dd, struct request *rq)
{
	return &dd->sort_list[rq_data_dir(rq)];
}

static struct request *deadline_latter_request(struct request *rq)
{
	struct rb_node *node = rb_next(&rq->rb_node);
	return node ? rb_entry_rq(node) : nullptr;
}

static void deadline_move_request(struct deadline_data *dd, struct request *rq);

// elv_rb_add links nothing when the sector is taken and returns the request that holds it. Moving
// that one out frees the key, so the loop tries again until rq itself is in the tree.
static void deadline_add_rq_rb(struct deadline_data *dd, struct request *rq)
{
	struct rb_root *root = deadline_rb_root(dd, rq);
	struct request *alias;
	// A request at the same sector goes to the driver first.
	while (unlikely((alias = elv_rb_add(root, rq))))
		deadline_move_request(dd, alias);
}

static void deadline_del_rq_rb(struct deadline_data *dd, struct request *rq)
{
	const int data_dir = rq_data_dir(rq);
	// The cached pointer must advance while rq is still linked: once it is erased, rb_next can no
	// longer find its neighbour.
	if (dd->next_rq[data_dir] == rq)
		dd->next_rq[data_dir] = deadline_latter_request(rq);
	elv_rb_del(deadline_rb_root(dd, rq), rq);
}

static void deadline_add_request(struct request_queue *q, struct request *rq)
{
	struct deadline_data *dd = dd_of(q);
	const int data_dir = rq_data_dir(rq);
	deadline_add_rq_rb(dd, rq);
	// The deadline is absolute: with fifo_expire at 500 jiffies, a request added at jiffies 10000
	// expires after 10500. Adding at the tail keeps the oldest arrival at the head, the only entry
	// deadline_check_fifo looks at.
	rq_fifo_time(rq) = jiffies + dd->fifo_expire[data_dir];
	list_add_tail(&rq->queuelist, &dd->fifo_list[data_dir]);
}

static void deadline_remove_request(struct request_queue *q, struct request *rq)
{
	struct deadline_data *dd = dd_of(q);
	list_del_init(&rq->queuelist);
	// The deadline overwrote the first word of this link, so it is made an empty list head again
	// before completion uses it.
	INIT_LIST_HEAD(&rq->donelist);
	deadline_del_rq_rb(dd, rq);
}

static int deadline_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
	struct deadline_data *dd = dd_of(q);
	if (dd->front_merges) {
		// A front merge needs a request that starts where the bio ends: a bio of 8 sectors at
		// sector 100 looks up 108. Back merges were already tried through the hash in
		// elv_merge_lookup.
		const sector_t sector = bio->bi_sector + bio_sectors(bio);
		struct request *__rq = elv_rb_find(&dd->sort_list[bio_data_dir(bio)], sector);
		if (__rq) {
			BUG_ON(sector != __rq->sector);
			if (elv_rq_merge_ok(__rq, bio)) {
				*req = __rq;
				return ELEVATOR_FRONT_MERGE;
			}
		}
	}
	return ELEVATOR_NO_MERGE;
}

static void deadline_merged_request(struct request_queue *q, struct request *req, int type)
{
	struct deadline_data *dd = dd_of(q);
	if (type == ELEVATOR_FRONT_MERGE) {
		// A front merge lowers the request's start sector, which is the tree key, so it has to be
		// linked in anew. elv_rb_del is called directly and next_rq left alone, because the
		// request stays queued and the pointer to it stays good.
		elv_rb_del(deadline_rb_root(dd, req), req);
		deadline_add_rq_rb(dd, req);
	}
}

static void deadline_merged_requests(struct request_queue *q, struct request *req, struct request *next)
{
	// The merged request keeps the earlier of the two deadlines.
	if (!list_empty(&req->queuelist) && !list_empty(&next->queuelist)) {
		if (time_before(rq_fifo_time(next), rq_fifo_time(req))) {
			// req takes over the place of next in the list along with its deadline, which keeps
			// the list in order once next is removed below.
			list_move(&req->queuelist, &next->queuelist);
			rq_fifo_time(req) = rq_fifo_time(next);
		}
	}
	deadline_remove_request(q, next);
}

// Moves one request from the scheduler to the tail of the dispatch list. The successor is looked
// up before the removal, while rq is still in the tree, and the other direction's entry is
// cleared, so a later change of direction starts from the list head.
static void deadline_move_request(struct deadline_data *dd, struct request *rq)
{
	const int data_dir = rq_data_dir(rq);
	struct request_queue *q = rq->q;
	dd->next_rq[READ] = nullptr;
	dd->next_rq[WRITE] = nullptr;
	dd->next_rq[data_dir] = deadline_latter_request(rq);
	dd->last_sector = rq_end_sector(rq);
	deadline_remove_request(q, rq);
	elv_dispatch_add_tail(q, rq);
}

static bool deadline_check_fifo(struct deadline_data *dd, int ddir)
{
	// The list must not be empty, or this would turn the list head itself into a request. Callers
	// get here only after seeing a request in this direction.
	struct request *rq = list_entry(dd->fifo_list[ddir].next, struct request, queuelist);
	return time_after(jiffies, rq_fifo_time(rq));
}

static int deadline_dispatch_requests(struct request_queue *q, int)
{
	struct deadline_data *dd = dd_of(q);
	const int reads = !list_empty(&dd->fifo_list[READ]);
	const int writes = !list_empty(&dd->fifo_list[WRITE]);
	struct request *rq = dd->next_rq[WRITE] ? dd->next_rq[WRITE] : dd->next_rq[READ];
	int data_dir;

	if (rq) {
		// A request that does not start where the last one ended finishes the batch. With
		// fifo_batch 16 and 3 requests moved, a jump makes batching 19 and the test below fails; a
		// contiguous request leaves it at 3 and goes straight out.
		if (dd->last_sector != rq->sector)
			dd->batching += dd->fifo_batch;
		if ((int)dd->batching < dd->fifo_batch)
			goto dispatch_request;
	}

	if (reads) {
		BUG_ON(RB_EMPTY_ROOT(&dd->sort_list[READ]));
		// The count rises only while writes wait. With writes_starved 2 it reads 0 and then 1 for
		// two read batches; the third choice reads 2 and goes to the writes, which set it back to
		// 0.
		if (writes && (int)(dd->starved++) >= dd->writes_starved)
			goto dispatch_writes;
		data_dir = READ;
		goto dispatch_find_request;
	}
	if (writes) {
	dispatch_writes:
		BUG_ON(RB_EMPTY_ROOT(&dd->sort_list[WRITE]));
		dd->starved = 0;
		data_dir = WRITE;
		goto dispatch_find_request;
	}
	return 0;

dispatch_find_request:
	// The sweep goes back to the oldest request when that one has expired, or when there is no
	// next request: the last move was in the other direction or reached the highest sector.
	// Otherwise it carries on upwards from where it stopped.
	if (deadline_check_fifo(dd, data_dir) || !dd->next_rq[data_dir])
		rq = list_entry(dd->fifo_list[data_dir].next, struct request, queuelist);
	else
		rq = dd->next_rq[data_dir];
	dd->batching = 0;

// Both paths meet here, so a new batch starts at 1 and a continued one counts on. One request
// moves per call, and the return value 1 tells elv_drain_elevator to call again.
dispatch_request:
	dd->batching++;
	deadline_move_request(dd, rq);
	return 1;
}

static int deadline_queue_empty(struct request_queue *q)
{
	struct deadline_data *dd = dd_of(q);
	return list_empty(&dd->fifo_list[WRITE]) && list_empty(&dd->fifo_list[READ]);
}

static void deadline_exit_queue(struct elevator_queue *e)
{
	auto *dd = (struct deadline_data *)e->elevator_data;
	BUG_ON(!list_empty(&dd->fifo_list[READ]));
	BUG_ON(!list_empty(&dd->fifo_list[WRITE]));
	kfree(dd);
}

static void *deadline_init_queue(struct request_queue *)
{
	// Zeroed memory gives the right start for the rest: no next request, no batch and no starved
	// writes.
	auto *dd = (struct deadline_data *)kzalloc(sizeof(struct deadline_data), GFP_KERNEL);
	if (!dd)
		return nullptr;
	INIT_LIST_HEAD(&dd->fifo_list[READ]);
	INIT_LIST_HEAD(&dd->fifo_list[WRITE]);
	dd->sort_list[READ] = RB_ROOT;
	dd->sort_list[WRITE] = RB_ROOT;
	dd->fifo_expire[READ] = msecs_to_jiffies(read_expire);
	dd->fifo_expire[WRITE] = msecs_to_jiffies(write_expire);
	dd->writes_starved = writes_starved;
	dd->front_merges = 1;
	dd->fifo_batch = fifo_batch;
	return dd;
}

static ssize_t deadline_var_show(int var, char *page) { return sprintf(page, "%d\n", var); }

static int deadline_var_store(const char *page) { return simple_strtol(page, nullptr, 10); }

// Each attribute: how the stored value is bounded and whether it is a
// duration shown in milliseconds.
#define DEADLINE_ATTR(name, field, lo, hi, ms)                                                         \
	static ssize_t deadline_##name##_show(struct elevator_queue *e, char *page)                     \
	{                                                                                              \
		auto *dd = (struct deadline_data *)e->elevator_data;                                     \
		return deadline_var_show(ms ? jiffies_to_msecs(dd->field) : dd->field, page);          \
	}                                                                                              \
	static ssize_t deadline_##name##_store(struct elevator_queue *e, const char *page, size_t count) \
	{                                                                                              \
		auto *dd = (struct deadline_data *)e->elevator_data;                                     \
		int v = deadline_var_store(page);                                                      \
		if (v < (lo))                                                                          \
			v = (lo);                                                                      \
		else if (v > (hi))                                                                     \
			v = (hi);                                                                      \
		dd->field = ms ? msecs_to_jiffies(v) : v;                                              \
		return count;                                                                          \
	}

// Stored values are clamped, so writing 5 to front_merges stores 1. With writes_starved at 0 or
// below, waiting writes win each new choice, and with fifo_batch at 0 each request is chosen
// afresh.
DEADLINE_ATTR(read_expire, fifo_expire[READ], 0, __INT_MAX__, 1)
DEADLINE_ATTR(write_expire, fifo_expire[WRITE], 0, __INT_MAX__, 1)
DEADLINE_ATTR(writes_starved, writes_starved, (-__INT_MAX__ - 1), __INT_MAX__, 0)
DEADLINE_ATTR(front_merges, front_merges, 0, 1, 0)
DEADLINE_ATTR(fifo_batch, fifo_batch, 0, __INT_MAX__, 0)

#define DD_ATTR(name) {{#name, nullptr, 0644}, deadline_##name##_show, deadline_##name##_store}

static struct elv_fs_entry deadline_attrs[] = {
	DD_ATTR(read_expire), DD_ATTR(write_expire), DD_ATTR(writes_starved), DD_ATTR(front_merges),
	DD_ATTR(fifo_batch),  {{nullptr, nullptr, 0}, nullptr, nullptr},
};

// The framework tests the optional hooks before calling them, so a null entry takes its default.
// The init, dispatch and add hooks are called without a test and must be set.
static struct elevator_type iosched_deadline = {
	.list = {},
	.ops =
		{
			.elevator_merge_fn = deadline_merge,
			.elevator_merged_fn = deadline_merged_request,
			.elevator_merge_req_fn = deadline_merged_requests,
			.elevator_allow_merge_fn = nullptr,
			.elevator_dispatch_fn = deadline_dispatch_requests,
			.elevator_add_req_fn = deadline_add_request,
			.elevator_activate_req_fn = nullptr,
			.elevator_deactivate_req_fn = nullptr,
			.elevator_queue_empty_fn = deadline_queue_empty,
			.elevator_completed_req_fn = nullptr,
			.elevator_former_req_fn = elv_rb_former_request,
			.elevator_latter_req_fn = elv_rb_latter_request,
			.elevator_set_req_fn = nullptr,
			.elevator_put_req_fn = nullptr,
			.elevator_may_queue_fn = nullptr,
			.elevator_init_fn = deadline_init_queue,
			.elevator_exit_fn = deadline_exit_queue,
			.trim = nullptr,
			.put_queue = nullptr,
		},
	.elevator_attrs = deadline_attrs,
	.elevator_name = "deadline",
	.elevator_owner = nullptr,
};

int __init deadline_init(void)
{
	elv_register(&iosched_deadline);
	return 0;
}
