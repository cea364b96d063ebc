// Fair-share nodes: each groups tasks for CPU scheduling behind one task
// group of the scheduler, whose shares follow the node's weight. The
// container tools make one node per environment through system calls
// 500-505; /proc/fairsched and /proc/fairsched2 list the nodes.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/mutex.h>

struct task_group;
struct ve_struct;

struct fairsched_node {
	struct task_group *group;
	int nr_tasks;        // tasks pointing here; changed under tasklist_lock
	unsigned int id;
	struct list_head nodelist; // in fairsched_node_head, newest first
	unsigned int weight; // 1 to 65535
	unsigned char rate_limited;
	int rate;
	struct ve_struct *owner_env;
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
