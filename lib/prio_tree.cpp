// Radix priority search tree: heap order on the interval end along every path,
// radix bits of the interval start (then of its size) choosing the branch. Used
// for the memory areas mapping a file and for raw interval trees.
#include <kavix/prio_tree.h>
#include <kavix/bitops.h>
#include <asm/bug.h>

// Entry b - 1 is the largest index a tree of b index bits can hold.
static unsigned long index_bits_to_maxindex[BITS_PER_LONG];

KAPI void __init prio_tree_init(void)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(index_bits_to_maxindex) - 1; i++)
		index_bits_to_maxindex[i] = (1UL << (i + 1)) - 1;
	index_bits_to_maxindex[ARRAY_SIZE(index_bits_to_maxindex) - 1] = ~0UL;
}

static inline unsigned long prio_tree_maxindex(unsigned int bits)
{
	return index_bits_to_maxindex[bits - 1];
}

static void get_index(const struct prio_tree_root *root, const struct prio_tree_node *node,
		      unsigned long *radix, unsigned long *heap)
{
	if (root->raw) {
		auto *raw = container_of(node, struct raw_prio_tree_node, node);
		*radix = raw->start;
		*heap = raw->last;
	} else {
		vma_prio_tree_index(node, radix, heap);
	}
}

KAPI struct prio_tree_node *prio_tree_replace(struct prio_tree_root *root, struct prio_tree_node *old,
					      struct prio_tree_node *node)
{
	INIT_PRIO_TREE_NODE(node);

	if (prio_tree_is_root(old)) {
		BUG_ON(root->prio_tree_node != old);
		// index_bits could shrink here, but the gain does not pay for
		// the walk needed to find out.
		node->parent = node;
		root->prio_tree_node = node;
	} else {
		node->parent = old->parent;
		if (old->parent->left == old)
			old->parent->left = node;
		else
			old->parent->right = node;
	}

	if (!prio_tree_left_empty(old)) {
		node->left = old->left;
		old->left->parent = node;
	}
	if (!prio_tree_right_empty(old)) {
		node->right = old->right;
		old->right->parent = node;
	}
	return old;
}

// The tree needs more index bits: every old node keeps its place under a new
// root whose left path has zero bits at the new top levels. Roots taken out
// while growing by more than one bit are chained down that left path.
static struct prio_tree_node *prio_tree_expand(struct prio_tree_root *root, struct prio_tree_node *node,
					       unsigned long max_heap_index)
{
	struct prio_tree_node *first = nullptr, *prev, *last = nullptr;

	if (max_heap_index > prio_tree_maxindex(root->index_bits))
		root->index_bits++;

	while (max_heap_index > prio_tree_maxindex(root->index_bits)) {
		root->index_bits++;

		if (prio_tree_empty(root))
			continue;

		if (!first) {
			first = root->prio_tree_node;
			prio_tree_remove(root, root->prio_tree_node);
			INIT_PRIO_TREE_NODE(first);
			last = first;
		} else {
			prev = last;
			last = root->prio_tree_node;
			prio_tree_remove(root, root->prio_tree_node);
			INIT_PRIO_TREE_NODE(last);
			prev->left = last;
			last->parent = prev;
		}
	}

	INIT_PRIO_TREE_NODE(node);

	if (first) {
		node->left = first;
		first->parent = node;
	} else {
		last = node;
	}

	if (!prio_tree_empty(root)) {
		last->left = root->prio_tree_node;
		last->left->parent = last;
	}

	root->prio_tree_node = node;
	return node;
}

KAPI struct prio_tree_node *prio_tree_insert(struct prio_tree_root *root, struct prio_tree_node *node)
{
	struct prio_tree_node *cur, *res = node;
	unsigned long radix_index, heap_index;
	unsigned long r_index, h_index, index, mask;
	bool size_flag = false;

	get_index(root, node, &radix_index, &heap_index);

	if (prio_tree_empty(root) || heap_index > prio_tree_maxindex(root->index_bits))
		return prio_tree_expand(root, node, heap_index);

	cur = root->prio_tree_node;
	mask = 1UL << (root->index_bits - 1);

	while (mask) {
		get_index(root, cur, &r_index, &h_index);

		if (r_index == radix_index && h_index == heap_index)
			return cur;

		// The larger interval end stays higher; the other one moves on down.
		if (h_index < heap_index || (h_index == heap_index && r_index > radix_index)) {
			struct prio_tree_node *tmp = node;
			node = prio_tree_replace(root, cur, node);
			cur = tmp;
			index = r_index;
			r_index = radix_index;
			radix_index = index;
			index = h_index;
			h_index = heap_index;
			heap_index = index;
		}

		index = size_flag ? heap_index - radix_index : radix_index;

		if (index & mask) {
			if (prio_tree_right_empty(cur)) {
				INIT_PRIO_TREE_NODE(node);
				cur->right = node;
				node->parent = cur;
				return res;
			}
			cur = cur->right;
		} else {
			if (prio_tree_left_empty(cur)) {
				INIT_PRIO_TREE_NODE(node);
				cur->left = node;
				node->parent = cur;
				return res;
			}
			cur = cur->left;
		}

		mask >>= 1;
		if (!mask) {
			mask = 1UL << (BITS_PER_LONG - 1);
			size_flag = true;
		}
	}
	// Two distinct intervals always differ in a radix or a size bit.
	BUG();
}

KAPI void prio_tree_remove(struct prio_tree_root *root, struct prio_tree_node *node)
{
	struct prio_tree_node *cur = node;
	unsigned long r_index, h_index_right, h_index_left;

	// Walk down along the larger interval ends to a leaf; the nodes on that
	// path then move up one place each, which keeps the heap order.
	while (!prio_tree_left_empty(cur) || !prio_tree_right_empty(cur)) {
		if (prio_tree_left_empty(cur)) {
			cur = cur->right;
			continue;
		}
		get_index(root, cur->left, &r_index, &h_index_left);
		if (prio_tree_right_empty(cur)) {
			cur = cur->left;
			continue;
		}
		get_index(root, cur->right, &r_index, &h_index_right);
		cur = h_index_left >= h_index_right ? cur->left : cur->right;
	}

	if (prio_tree_is_root(cur)) {
		BUG_ON(root->prio_tree_node != cur);
		__INIT_PRIO_TREE_ROOT(root, root->raw);
		return;
	}

	if (cur->parent->right == cur)
		cur->parent->right = cur->parent;
	else
		cur->parent->left = cur->parent;

	while (cur != node)
		cur = prio_tree_replace(root, cur->parent, cur);
}

// One step down: the mask moves to the next radix bit, then into the size
// bits; a size-phase node whose mask runs out can only be a leaf.
static void iter_descend(struct prio_tree_iter *iter)
{
	iter->mask >>= 1;
	if (iter->mask) {
		if (iter->size_level)
			iter->size_level++;
	} else if (iter->size_level) {
		iter->size_level++;
		iter->mask = ~0UL;
	} else {
		iter->size_level = 1;
		iter->mask = 1UL << (BITS_PER_LONG - 1);
	}
}

static struct prio_tree_node *prio_tree_left(struct prio_tree_iter *iter, unsigned long *r_index,
					     unsigned long *h_index)
{
	if (prio_tree_left_empty(iter->cur))
		return nullptr;

	get_index(iter->root, iter->cur->left, r_index, h_index);
	if (iter->r_index <= *h_index) {
		iter->cur = iter->cur->left;
		iter_descend(iter);
		return iter->cur;
	}
	return nullptr;
}

static struct prio_tree_node *prio_tree_right(struct prio_tree_iter *iter, unsigned long *r_index,
					      unsigned long *h_index)
{
	unsigned long value;

	if (prio_tree_right_empty(iter->cur))
		return nullptr;

	value = iter->size_level ? iter->value : iter->value | iter->mask;
	// Every interval on the right starts at or above value.
	if (iter->h_index < value)
		return nullptr;

	get_index(iter->root, iter->cur->right, r_index, h_index);
	if (iter->r_index <= *h_index) {
		iter->cur = iter->cur->right;
		iter->value = value;
		iter_descend(iter);
		return iter->cur;
	}
	return nullptr;
}

static struct prio_tree_node *prio_tree_parent(struct prio_tree_iter *iter)
{
	iter->cur = iter->cur->parent;
	if (iter->mask == ~0UL || iter->size_level == 1)
		iter->mask = 1UL;
	else
		iter->mask <<= 1;
	if (iter->size_level)
		iter->size_level--;
	if (!iter->size_level && (iter->value & iter->mask))
		iter->value ^= iter->mask;
	return iter->cur;
}

static inline bool overlap(const struct prio_tree_iter *iter, unsigned long r_index, unsigned long h_index)
{
	return iter->h_index >= r_index && iter->r_index <= h_index;
}

static struct prio_tree_node *prio_tree_first(struct prio_tree_iter *iter)
{
	struct prio_tree_root *root = iter->root;
	unsigned long r_index, h_index;

	iter->cur = nullptr;
	iter->mask = 0;
	iter->value = 0;
	iter->size_level = 0;

	if (prio_tree_empty(root))
		return nullptr;

	get_index(root, root->prio_tree_node, &r_index, &h_index);
	if (iter->r_index > h_index)
		return nullptr;

	iter->mask = 1UL << (root->index_bits - 1);
	iter->cur = root->prio_tree_node;

	for (;;) {
		if (overlap(iter, r_index, h_index))
			return iter->cur;
		if (prio_tree_left(iter, &r_index, &h_index))
			continue;
		if (prio_tree_right(iter, &r_index, &h_index))
			continue;
		break;
	}
	return nullptr;
}

KAPI struct prio_tree_node *prio_tree_next(struct prio_tree_iter *iter)
{
	unsigned long r_index, h_index;

	if (!iter->cur)
		return prio_tree_first(iter);

	for (;;) {
		while (prio_tree_left(iter, &r_index, &h_index))
			if (overlap(iter, r_index, h_index))
				return iter->cur;

		while (!prio_tree_right(iter, &r_index, &h_index)) {
			while (!prio_tree_is_root(iter->cur) && iter->cur->parent->right == iter->cur)
				prio_tree_parent(iter);
			if (prio_tree_is_root(iter->cur))
				return nullptr;
			prio_tree_parent(iter);
		}

		if (overlap(iter, r_index, h_index))
			return iter->cur;
	}
}
