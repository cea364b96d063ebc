// Fair-share nodes: each groups tasks for CPU scheduling behind one task
// group of the scheduler, whose shares follow the node's weight. The
// container tools make one node per environment through system calls
// 500-505; /proc/fairsched and /proc/fairsched2 list the nodes.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/mutex.h>
#include <kavix/rcupdate.h>
#include <kavix/workqueue.h>

struct task_group;
struct ve_struct;

struct fairsched_node {
	struct task_group *group;
	int nr_tasks;        // tasks pointing here; changed under tasklist_lock
	unsigned int id;
	// In fairsched_node_head, newest first; empty once retired (changed
	// under both fairsched_mutex and tasklist_lock).
	struct list_head nodelist;
	unsigned int weight; // 1 to 65535
	unsigned char rate_limited;
	int rate;
	struct ve_struct *owner_env;
	// The free after its last task's release: the grace period first,
	// then the work that frees it (the one ends before the other starts).
	union {
		struct rcu_head rcu;
		struct work_struct free_work;
	};
};

#define FAIRSCHED_INIT_NODE_ID 0x7fffffffU
#define FAIRSCHED_MAX_WEIGHT 65535U
// A node's CPU share is this over its weight.
#define FAIRSCHED_SHARES_BASE 512000UL

// Operations of the rate call.
enum {
	FAIRSCHED_SET_RATE = 0,
	FAIRSCHED_DROP_RATE = 1,
	FAIRSCHED_GET_RATE = 2,
};

KAPI struct fairsched_node fairsched_init_node;
KAPI struct list_head fairsched_node_head;
KAPI int fairsched_nr_nodes;
KAPI struct mutex fairsched_mutex;

// The node with this id, or null; fairsched_mutex held.
KAPI struct fairsched_node *fairsched_find(unsigned int id);

// The calls' work, fairsched_mutex held and the capability checked.
KAPI [[nodiscard]] int do_fairsched_mknod(unsigned int parent, unsigned int weight, unsigned int newid);
KAPI [[nodiscard]] int do_fairsched_rmnod(unsigned int id);
KAPI [[nodiscard]] int do_fairsched_chwt(unsigned int id, unsigned int weight);
KAPI [[nodiscard]] int do_fairsched_mvpr(pid_t pid, unsigned int nodeid);
KAPI [[nodiscard]] int do_fairsched_rate(unsigned int id, int op, int rate);

// The stop of environment owner: its node (id) leaves the list at once, so
// the id may be made again, and goes with the last task still on it, which
// may have left the environment. Nothing for a node of another owner.
KAPI void fairsched_retire(unsigned int id, struct ve_struct *owner);

// Frees a node that no list holds and no task points at.
KAPI void fairsched_free(struct fairsched_node *node);

// fairsched_free once every task released from the node has made its final
// switch, from process context: callable under tasklist_lock.
KAPI void fairsched_free_released(struct fairsched_node *node);

// A task's count leaves its node, tasklist_lock held for writing: true
// when that was the last task of a retired node, for the caller to free
// once nothing uses it.
static inline bool fairsched_leave(struct fairsched_node *node)
{
	return unlikely(!--node->nr_tasks) && list_empty(&node->nodelist);
}
