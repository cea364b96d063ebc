// Priority-sorted list: all nodes in ascending priority, first-in first-out
// within one priority, plus a second list holding only the first node of each
// priority so that insertion skips whole runs. The user holds the lock.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>

struct plist_head {
	struct list_head prio_list;
	struct list_head node_list;
};

struct plist_node {
	int prio;
	struct list_head prio_list;
	struct list_head node_list;
};

#define PLIST_HEAD_INIT(head) { LIST_HEAD_INIT((head).prio_list), LIST_HEAD_INIT((head).node_list) }
#define PLIST_NODE_INIT(node, __prio) \
	{ (__prio), LIST_HEAD_INIT((node).prio_list), LIST_HEAD_INIT((node).node_list) }

static inline void plist_head_init(struct plist_head *head)
{
	INIT_LIST_HEAD(&head->prio_list);
	INIT_LIST_HEAD(&head->node_list);
}

static inline void plist_node_init(struct plist_node *node, int prio)
{
	node->prio = prio;
	INIT_LIST_HEAD(&node->prio_list);
	INIT_LIST_HEAD(&node->node_list);
}

static inline int plist_head_empty(const struct plist_head *head) { return list_empty(&head->node_list); }
static inline int plist_node_empty(const struct plist_node *node) { return list_empty(&node->node_list); }

// The node with the lowest priority value; the list must not be empty.
static inline struct plist_node *plist_first(const struct plist_head *head)
{
	return list_entry(head->node_list.next, struct plist_node, node_list);
}
static inline struct plist_node *plist_last(const struct plist_head *head)
{
	return list_entry(head->node_list.prev, struct plist_node, node_list);
}

#define plist_for_each(pos, head) list_for_each_entry(pos, &(head)->node_list, node_list)
#define plist_for_each_safe(pos, n, head) list_for_each_entry_safe(pos, n, &(head)->node_list, node_list)

KAPI void plist_add(struct plist_node *node, struct plist_head *head);
KAPI void plist_del(struct plist_node *node, struct plist_head *head);
