// The memory areas mapping a file, kept in the file's priority search tree
// by the interval of file pages each maps.
#include <kavix/prio_tree.h>
#include <kavix/mm.h>
#include <kavix/mm_types.h>

KAPI void vma_prio_tree_index(const struct prio_tree_node *node, unsigned long *radix, unsigned long *heap)
{
	const auto *vma = container_of(node, struct vm_area_struct, shared.prio_tree_node.node);
	*radix = vma->vm_pgoff;
	*heap = vma->vm_pgoff + ((vma->vm_end - vma->vm_start) >> PAGE_SHIFT) - 1;
}
