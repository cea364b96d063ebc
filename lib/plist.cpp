// Insertion into and removal from priority-sorted lists: the priority list
// keeps one entry per distinct priority so an insert walks priorities, not
// nodes.
#include <kavix/plist.h>
#include <kavix/printk.h>
#include <asm/bug.h>

KAPI void plist_add(struct plist_node *node, struct plist_head *head)
{
	struct list_head *prio_pos = &head->prio_list;
	struct list_head *node_pos = &head->node_list;
	struct plist_node *iter;
	bool new_prio = true;

	// Adding a node that is still on a list corrupts that list.
	WARN_ON(!plist_node_empty(node));

	list_for_each_entry(iter, &head->prio_list, prio_list) {
		if (node->prio < iter->prio) {
			prio_pos = &iter->prio_list;
			node_pos = &iter->node_list;
			break;
		}
		if (node->prio == iter->prio) {
			// Goes behind every node of its priority: before the first
			// node of the next priority, or at the very end.
			struct list_head *next = iter->prio_list.next;
			if (next != &head->prio_list)
				node_pos = &list_entry(next, struct plist_node, prio_list)->node_list;
			new_prio = false;
			break;
		}
	}

	if (new_prio)
		list_add_tail(&node->prio_list, prio_pos);
	list_add_tail(&node->node_list, node_pos);
}

KAPI void plist_del(struct plist_node *node, struct plist_head *head)
{
	if (!list_empty(&node->prio_list)) {
		// node headed its priority: the next node of the same priority,
		// if any, takes its place on the priority list.
		struct list_head *next = node->node_list.next;
		if (next != &head->node_list) {
			struct plist_node *succ = list_entry(next, struct plist_node, node_list);
			if (succ->prio == node->prio)
				list_add(&succ->prio_list, &node->prio_list);
		}
		list_del_init(&node->prio_list);
	}
	list_del_init(&node->node_list);
}
