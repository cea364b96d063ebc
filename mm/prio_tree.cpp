// The memory areas mapping a file, kept in the file's priority search tree
// by the interval of file pages each maps. Areas with exactly the same
// interval share one tree node: the first is in the tree, the others hang
// on a list whose first member (the head) points back at the tree node and
// is pointed at by it. A list member has a null parent; a tree node never
// has (the root is its own parent).
#include <kavix/prio_tree.h>
#include <kavix/rmap.h>
#include <kavix/mm.h>
#include <kavix/mm_types.h>

KAPI void vma_prio_tree_index(const struct prio_tree_node *node, unsigned long *radix, unsigned long *heap)
{
	const auto *vma = container_of(node, struct vm_area_struct, shared.prio_tree_node.node);
	*radix = vma->vm_pgoff;
	*heap = vma->vm_pgoff + ((vma->vm_end - vma->vm_start) >> PAGE_SHIFT) - 1;
}

static inline struct prio_tree_node *vma_node(struct vm_area_struct *vma)
{
	return &vma->shared.prio_tree_node.node;
}

static inline struct vm_area_struct *node_vma(struct prio_tree_node *node)
{
	return node ? container_of(node, struct vm_area_struct, shared.prio_tree_node.node) : nullptr;
}

static inline struct vm_area_struct *set_entry(struct list_head *link)
{
	return list_entry(link, struct vm_area_struct, shared.vm_set.list);
}

KAPI void vma_prio_tree_add(struct vm_area_struct *vma, struct vm_area_struct *old)
{
	vma->shared.vm_set.head = nullptr;
	vma->shared.vm_set.parent = nullptr;
	if (!old->shared.vm_set.parent) {
		// old is itself a list member: join its list.
		list_add(&vma->shared.vm_set.list, &old->shared.vm_set.list);
	} else if (old->shared.vm_set.head) {
		list_add_tail(&vma->shared.vm_set.list, &old->shared.vm_set.head->shared.vm_set.list);
	} else {
		INIT_LIST_HEAD(&vma->shared.vm_set.list);
		vma->shared.vm_set.head = old;
		old->shared.vm_set.head = vma;
	}
}

KAPI void vma_prio_tree_insert(struct vm_area_struct *vma, struct prio_tree_root *root)
{
	vma->shared.vm_set.head = nullptr;
	struct prio_tree_node *ptr = prio_tree_insert(root, vma_node(vma));
	if (ptr != vma_node(vma))
		vma_prio_tree_add(vma, node_vma(ptr));
}

KAPI void vma_prio_tree_remove(struct vm_area_struct *vma, struct prio_tree_root *root)
{
	if (!vma->shared.vm_set.parent) {
		struct vm_area_struct *node = vma->shared.vm_set.head;
		if (node) {
			// The head leaves: the next member, if any, takes its role.
			struct vm_area_struct *next = nullptr;
			if (!list_empty(&vma->shared.vm_set.list))
				next = set_entry(vma->shared.vm_set.list.next);
			list_del_init(&vma->shared.vm_set.list);
			node->shared.vm_set.head = next;
			if (next)
				next->shared.vm_set.head = node;
		} else {
			list_del_init(&vma->shared.vm_set.list);
		}
		return;
	}
	struct vm_area_struct *head = vma->shared.vm_set.head;
	if (!head) {
		prio_tree_remove(root, vma_node(vma));
		return;
	}
	// The head takes the tree node's place; its list link is overwritten by
	// the tree links, so the rest of the list is detached first.
	struct vm_area_struct *next = nullptr;
	if (!list_empty(&head->shared.vm_set.list)) {
		next = set_entry(head->shared.vm_set.list.next);
		list_del_init(&head->shared.vm_set.list);
	}
	prio_tree_replace(root, vma_node(vma), vma_node(head));
	head->shared.vm_set.head = next;
	if (next)
		next->shared.vm_set.head = head;
}

KAPI struct vm_area_struct *vma_prio_tree_next(struct vm_area_struct *vma, struct prio_tree_iter *iter)
{
	if (vma) {
		if (vma->shared.vm_set.parent) {
			if (vma->shared.vm_set.head)
				return vma->shared.vm_set.head;
		} else {
			struct vm_area_struct *next = set_entry(vma->shared.vm_set.list.next);
			if (!next->shared.vm_set.head)
				return next;
			// Back at the head: this node's list is done.
		}
	}
	return node_vma(prio_tree_next(iter));
}
