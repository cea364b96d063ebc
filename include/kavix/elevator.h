// I/O schedulers ("elevators"): the registry of types, the per-queue instance
// and the operations that carry a request from allocation to dispatch.
#pragma once

#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/kobject.h>
#include <kavix/mutex.h>
#include <kavix/blkdev.h>

struct elevator_queue;
struct module;

// These are function types, not pointer types, which is why elevator_ops puts a star on each
// member. Changing one changes the signature every scheduler's hook must have.
typedef int(elevator_merge_fn_t)(struct request_queue *, struct request **, struct bio *);
typedef void(elevator_merge_req_fn_t)(struct request_queue *, struct request *, struct request *);
typedef void(elevator_merged_fn_t)(struct request_queue *, struct request *, int);
typedef int(elevator_allow_merge_fn_t)(struct request_queue *, struct request *, struct bio *);
typedef int(elevator_dispatch_fn_t)(struct request_queue *, int);
typedef void(elevator_add_req_fn_t)(struct request_queue *, struct request *);
typedef int(elevator_queue_empty_fn_t)(struct request_queue *);
// One type serves two hooks, elevator_former_req_fn and elevator_latter_req_fn.
typedef struct request *(elevator_request_list_fn_t)(struct request_queue *, struct request *);
typedef void(elevator_completed_req_fn_t)(struct request_queue *, struct request *);
typedef int(elevator_may_queue_fn_t)(struct request_queue *, int);
typedef int(elevator_set_req_fn_t)(struct request_queue *, struct request *, gfp_t);
typedef void(elevator_put_req_fn_t)(struct request *);
typedef void(elevator_activate_req_fn_t)(struct request_queue *, struct request *);
typedef void(elevator_deactivate_req_fn_t)(struct request_queue *, struct request *);
typedef void *(elevator_init_fn_t)(struct request_queue *);
typedef void(elevator_exit_fn_t)(struct elevator_queue *);

struct elevator_ops {
	elevator_merge_fn_t *elevator_merge_fn;
	elevator_merged_fn_t *elevator_merged_fn;
	elevator_merge_req_fn_t *elevator_merge_req_fn;
	elevator_allow_merge_fn_t *elevator_allow_merge_fn;
	elevator_dispatch_fn_t *elevator_dispatch_fn;
	elevator_add_req_fn_t *elevator_add_req_fn;
	elevator_activate_req_fn_t *elevator_activate_req_fn;
	elevator_deactivate_req_fn_t *elevator_deactivate_req_fn;
	elevator_queue_empty_fn_t *elevator_queue_empty_fn;
	elevator_completed_req_fn_t *elevator_completed_req_fn;
	elevator_request_list_fn_t *elevator_former_req_fn;
	elevator_request_list_fn_t *elevator_latter_req_fn;
	elevator_set_req_fn_t *elevator_set_req_fn;
	elevator_put_req_fn_t *elevator_put_req_fn;
	elevator_may_queue_fn_t *elevator_may_queue_fn;
	elevator_init_fn_t *elevator_init_fn;
	elevator_exit_fn_t *elevator_exit_fn;
	// Unlike the typed hooks, trim and put_queue are given neither a request queue nor a request,
	// so an implementation has to reach its data from the argument alone.
	void (*trim)(struct io_context *);
	void (*put_queue)(void *);
};

// The attribute is embedded, so code handed only a struct attribute can get back to its entry with
// container_of. Both handlers take the elevator instance, not the request queue.
struct elv_fs_entry {
	struct attribute attr;
	ssize_t (*show)(struct elevator_queue *, char *);
	ssize_t (*store)(struct elevator_queue *, const char *, size_t);
};

// Includes the terminating zero, which leaves 15 characters for a name.
#define ELV_NAME_MAX 16

// The operations are held by value while an elevator_queue refers to them by pointer, so a type
// must stay in place as long as an instance uses it. The single list node lets it be on one list
// at a time.
struct elevator_type {
	struct list_head list;
	struct elevator_ops ops;
	struct elv_fs_entry *elevator_attrs; // ended by an entry without name
	char elevator_name[ELV_NAME_MAX];
	struct module *elevator_owner;
};

#define ELV_HASH_SHIFT 6
// 1 << 6 gives 64 chains, indexed 0 to 63.
#define ELV_HASH_ENTRIES (1 << ELV_HASH_SHIFT)

struct elevator_queue {
	struct elevator_ops *ops;
	void *elevator_data;
	struct kobject kobj;
	struct elevator_type *elevator_type;
	struct mutex sysfs_lock;
	// Points to the chains and does not contain them. They are keyed by end sector: a request of 8
	// sectors starting at 100 is filed under 108, where a bio starting at 108 finds it. Once that
	// request grows to 16 sectors its key is 116, and the old chain is wrong for it.
	struct hlist_head *hash;
	// The one request that may still be on the chain of an end sector it
	// has grown past (block/blk.h); null when every chain is right.
	struct request *hash_stale;
};

// Merge kinds.
#define ELEVATOR_NO_MERGE 0
// For a request covering sectors 100 to 107, a bio of 8 sectors at 92 is a front merge and one at
// 108 is a back merge. A front merge moves the start sector, a back merge the end sector.
#define ELEVATOR_FRONT_MERGE 1
#define ELEVATOR_BACK_MERGE 2

// Insertion positions.
#define ELEVATOR_INSERT_FRONT 1
// The numbers overlap with the merge kinds (2 is both a back merge and a back insertion), and both
// travel as plain int, so the compiler will not catch a mix-up.
#define ELEVATOR_INSERT_BACK 2
#define ELEVATOR_INSERT_SORT 3
#define ELEVATOR_INSERT_REQUEUE 4

// may_queue answers.
enum { ELV_MQUEUE_MAY, ELV_MQUEUE_NO, ELV_MQUEUE_MUST };

// prep_rq_fn answers.
#define BLKPREP_OK 0
#define BLKPREP_KILL 1
#define BLKPREP_DEFER 2

KAPI void elv_register(struct elevator_type *e);
KAPI void elv_unregister(struct elevator_type *e);
KAPI int elevator_init(struct request_queue *q, const char *name);
// Takes the elevator instance where elevator_init takes the request queue.
KAPI void elevator_exit(struct elevator_queue *e);
KAPI int elv_register_queue(struct request_queue *q);
KAPI void elv_unregister_queue(struct request_queue *q);

// The return value is a merge kind; a request to merge with comes back through req, so look at the
// kind before using it.
KAPI int elv_merge(struct request_queue *q, struct request **req, struct bio *bio);
KAPI int elv_rq_merge_ok(struct request *rq, struct bio *bio);
// type is the merge kind, which tells whether the request's start or its end has moved.
KAPI void elv_merged_request(struct request_queue *q, struct request *rq, int type);
KAPI void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next);
KAPI void __elv_add_request(struct request_queue *q, struct request *rq, int where, int plug);
KAPI void elv_add_request(struct request_queue *q, struct request *rq, int where, int plug);
KAPI void elv_insert(struct request_queue *q, struct request *rq, int where);
KAPI void elv_drain_elevator(struct request_queue *q);
KAPI void elv_dispatch_sort(struct request_queue *q, struct request *rq);
KAPI void elv_dispatch_add_tail(struct request_queue *q, struct request *rq);
KAPI struct request *elv_next_request(struct request_queue *q);
KAPI void elv_dequeue_request(struct request_queue *q, struct request *rq);
KAPI void elv_requeue_request(struct request_queue *q, struct request *rq);
KAPI void elv_completed_request(struct request_queue *q, struct request *rq);
KAPI int elv_queue_empty(struct request_queue *q);
KAPI struct request *elv_former_request(struct request_queue *q, struct request *rq);
KAPI struct request *elv_latter_request(struct request_queue *q, struct request *rq);
KAPI int elv_set_request(struct request_queue *q, struct request *rq, gfp_t gfp_mask);
KAPI void elv_put_request(struct request_queue *q, struct request *rq);
KAPI int elv_may_queue(struct request_queue *q, int rw);
KAPI ssize_t elv_iosched_show(struct request_queue *q, char *page);
KAPI ssize_t elv_iosched_store(struct request_queue *q, const char *page, size_t count);

// The tree is ordered by start sector, and two requests may start at the same one. A non-null
// result is the request already there; rq has then not been inserted.
KAPI struct request *elv_rb_add(struct rb_root *root, struct request *rq);
KAPI void elv_rb_del(struct rb_root *root, struct request *rq);
KAPI struct request *elv_rb_find(struct rb_root *root, sector_t sector);
// This and the next function have the signature of elevator_request_list_fn_t, so a scheduler that
// sorts its requests in such a tree can use them directly as its former and latter hooks.
KAPI struct request *elv_rb_former_request(struct request_queue *q, struct request *rq);
KAPI struct request *elv_rb_latter_request(struct request_queue *q, struct request *rq);

// Test the node for null before converting it: the macro only subtracts the member's offset, so a
// null node does not reliably give a null request.
#define rb_entry_rq(node) rb_entry((node), struct request, rb_node)
// Points the link at itself without touching its neighbours. The request must already be off its
// list, or the neighbours would still lead to it.
#define rq_fifo_clear(rq) INIT_LIST_HEAD(&(rq)->queuelist)
// A node that is its own parent marks a request in no tree; a root's parent is null, so the two
// cannot be confused. A merely zeroed node therefore does not count as empty and needs
// RB_CLEAR_NODE first.
#define RB_EMPTY_NODE(node) (rb_parent(node) == (node))
// Sets the mark only. A node still in a tree has to be erased before this, since its parent link
// is overwritten.
#define RB_CLEAR_NODE(node) (rb_set_parent(node, node))
