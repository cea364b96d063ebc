// The "noop" scheduler: requests in arrival order, leaving ordering to the
// framework's merging and sorted dispatch. The last-resort default.
#include <kavix/elevator.h>
#include <kavix/slab.h>
#include <kavix/init.h>
#include <asm/bug.h>
#include "blk.h"

// Requests wait on one private list, entering at the tail and leaving from the head, one for each
// dispatch call. The elevator's init hook allocates the list, the other hooks reach it through
// elevator_data, and the exit hook frees it once it is empty. A dispatched request passes to
// elv_dispatch_sort, so arrival order governs only when it leaves this list.
struct noop_data {
	struct list_head queue;
};

// The absorbed request must leave the list, or it would be dispatched a second time on its own.
static void noop_merged_requests(struct request_queue *, struct request *, struct request *next)
{
	list_del_init(&next->queuelist);
}

// Returns the number of requests moved, 0 or 1; the second argument, unnamed here, makes no
// difference.
static int noop_dispatch(struct request_queue *q, int)
{
	auto *nd = (struct noop_data *)q->elevator->elevator_data;
	if (list_empty(&nd->queue))
		return 0;
	struct request *rq = list_entry(nd->queue.next, struct request, queuelist);
	list_del_init(&rq->queuelist);
	elv_dispatch_sort(q, rq);
	return 1;
}

static void noop_add_request(struct request_queue *q, struct request *rq)
{
	auto *nd = (struct noop_data *)q->elevator->elevator_data;
	list_add_tail(&rq->queuelist, &nd->queue);
}

static int noop_queue_empty(struct request_queue *q)
{
	auto *nd = (struct noop_data *)q->elevator->elevator_data;
	return list_empty(&nd->queue);
}

// The neighbour in arrival order, not by sector. The list head is no request, so reaching it gives
// null.
static struct request *noop_former_request(struct request_queue *q, struct request *rq)
{
	auto *nd = (struct noop_data *)q->elevator->elevator_data;
	if (rq->queuelist.prev == &nd->queue)
		return nullptr;
	return list_entry(rq->queuelist.prev, struct request, queuelist);
}

static struct request *noop_latter_request(struct request_queue *q, struct request *rq)
{
	auto *nd = (struct noop_data *)q->elevator->elevator_data;
	if (rq->queuelist.next == &nd->queue)
		return nullptr;
	return list_entry(rq->queuelist.next, struct request, queuelist);
}

static void *noop_init_queue(struct request_queue *)
{
	auto *nd = (struct noop_data *)kmalloc(sizeof(struct noop_data), GFP_KERNEL);
	// A failed allocation is passed on as null.
	if (nd)
		INIT_LIST_HEAD(&nd->queue);
	return nd;
}

static void noop_exit_queue(struct elevator_queue *e)
{
	auto *nd = (struct noop_data *)e->elevator_data;
	// A request still queued here would be lost with the list.
	BUG_ON(!list_empty(&nd->queue));
	kfree(nd);
}

// Hooks left null have no scheduler-specific step here.
static struct elevator_type elevator_noop = {
	.list = {},
	.ops =
		{
			.elevator_merge_fn = nullptr,
			.elevator_merged_fn = nullptr,
			.elevator_merge_req_fn = noop_merged_requests,
			.elevator_allow_merge_fn = nullptr,
			.elevator_dispatch_fn = noop_dispatch,
			.elevator_add_req_fn = noop_add_request,
			.elevator_activate_req_fn = nullptr,
			.elevator_deactivate_req_fn = nullptr,
			.elevator_queue_empty_fn = noop_queue_empty,
			.elevator_completed_req_fn = nullptr,
			.elevator_former_req_fn = noop_former_request,
			.elevator_latter_req_fn = noop_latter_request,
			.elevator_set_req_fn = nullptr,
			.elevator_put_req_fn = nullptr,
			.elevator_may_queue_fn = nullptr,
			.elevator_init_fn = noop_init_queue,
			.elevator_exit_fn = noop_exit_queue,
			.trim = nullptr,
			.put_queue = nullptr,
		},
	.elevator_attrs = nullptr,
	.elevator_name = "noop",
	.elevator_owner = nullptr,
};

int __init noop_init(void)
{
	elv_register(&elevator_noop);
	return 0;
}
