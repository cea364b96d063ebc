// Red-black tree balancing, removal and in-order walking for the intrusive
// rb_node. Callers serialise all access to one tree themselves.
#include <kavix/rbtree.h>

// Lifts node's right child into node's place and makes node its left child, keeping in-order
// order; the right child must exist. Insertion and removal set the colours themselves around these
// rotations, which only relink. With 10 over right child 20, whose left child is 15, 20 ends on
// top, 10 to its left and 15 becomes 10's right child.
static void __rb_rotate_left(struct rb_node *node, struct rb_root *root)
{
	struct rb_node *right = node->rb_right;
	struct rb_node *parent = rb_parent(node);

	if ((node->rb_right = right->rb_left))
		rb_set_parent(right->rb_left, node);
	right->rb_left = node;

	rb_set_parent(right, parent);

	if (parent) {
		if (node == parent->rb_left)
			parent->rb_left = right;
		else
			parent->rb_right = right;
	} else {
		root->rb_node = right;
	}
	rb_set_parent(node, right);
}

static void __rb_rotate_right(struct rb_node *node, struct rb_root *root)
{
	struct rb_node *left = node->rb_left;
	struct rb_node *parent = rb_parent(node);

	if ((node->rb_left = left->rb_right))
		rb_set_parent(left->rb_right, node);
	left->rb_right = node;

	rb_set_parent(left, parent);

	if (parent) {
		if (node == parent->rb_right)
			parent->rb_right = left;
		else
			parent->rb_left = left;
	} else {
		root->rb_node = left;
	}
	rb_set_parent(node, left);
}

// Expects node already linked as a leaf and coloured red, so black heights are intact and the only
// possible fault is a red node under a red parent.
KAPI void rb_insert_color(struct rb_node *node, struct rb_root *root)
{
	struct rb_node *parent, *gparent;

	while ((parent = rb_parent(node)) && rb_is_red(parent)) {
		// A red parent is never the root, so the grandparent exists.
		gparent = rb_parent(parent);

		if (parent == gparent->rb_left) {
			struct rb_node *uncle = gparent->rb_right;
			// With a red uncle, recolouring suffices: each path through gparent still meets one
			// black node here. gparent is now red and may clash with its own parent, so the loop
			// resumes from there.
			if (uncle && rb_is_red(uncle)) {
				rb_set_black(uncle);
				rb_set_black(parent);
				rb_set_red(gparent);
				node = gparent;
				continue;
			}
			// An inner grandchild is first rotated to the outside, and the names are swapped so
			// that parent is again the upper node. With gparent 10, parent 5 and node 7, 7 rises
			// above 5 here, and the last rotation then puts 7 over 5 and 10.
			if (parent->rb_right == node) {
				__rb_rotate_left(parent, root);
				struct rb_node *tmp = parent;
				parent = node;
				node = tmp;
			}
			rb_set_black(parent);
			rb_set_red(gparent);
			__rb_rotate_right(gparent, root);
		} else {
			struct rb_node *uncle = gparent->rb_left;
			if (uncle && rb_is_red(uncle)) {
				rb_set_black(uncle);
				rb_set_black(parent);
				rb_set_red(gparent);
				node = gparent;
				continue;
			}
			if (parent->rb_left == node) {
				__rb_rotate_right(parent, root);
				struct rb_node *tmp = parent;
				parent = node;
				node = tmp;
			}
			rb_set_black(parent);
			rb_set_red(gparent);
			__rb_rotate_left(gparent, root);
		}
	}

	// Recolouring may have reddened the root, and a first node arrives red with no parent,
	// skipping the loop.
	rb_set_black(root->rb_node);
}

// Restores the black height after a black node left the path through parent;
// node (possibly null) is the doubly black child that took its place.
static void __rb_erase_color(struct rb_node *node, struct rb_node *parent, struct rb_root *root)
{
	struct rb_node *other;

	// A null node equal to a null root means the tree is now empty, which ends the loop before
	// parent is used.
	while ((!node || rb_is_black(node)) && node != root->rb_node) {
		if (parent->rb_left == node) {
			other = parent->rb_right;
			// A red sibling has black children. Rotating it above parent leaves node short by one
			// black but gives it a black sibling, which the cases below need.
			if (rb_is_red(other)) {
				rb_set_black(other);
				rb_set_red(parent);
				__rb_rotate_left(parent, root);
				other = parent->rb_right;
			}
			// Reddening the sibling takes one black from its side too, so the shortage moves up to
			// parent. If parent is red, the loop stops and the final blackening repays it.
			if ((!other->rb_left || rb_is_black(other->rb_left)) &&
			    (!other->rb_right || rb_is_black(other->rb_right))) {
				rb_set_red(other);
				node = parent;
				parent = rb_parent(node);
			} else {
				// Here the left nephew must be red, so it is non-null; rotating it up puts a red
				// node on the far side.
				if (!other->rb_right || rb_is_black(other->rb_right)) {
					rb_set_black(other->rb_left);
					rb_set_red(other);
					__rb_rotate_right(other, root);
					other = parent->rb_right;
				}
				// The sibling takes over parent's place and colour, while parent turns black and
				// supplies node's missing black. Blackening the far nephew makes up for the
				// sibling that left its side.
				rb_set_color(other, rb_color(parent));
				rb_set_black(parent);
				rb_set_black(other->rb_right);
				__rb_rotate_left(parent, root);
				// Pointing node at the root makes the final blackening harmless.
				node = root->rb_node;
				break;
			}
		} else {
			other = parent->rb_left;
			if (rb_is_red(other)) {
				rb_set_black(other);
				rb_set_red(parent);
				__rb_rotate_right(parent, root);
				other = parent->rb_left;
			}
			if ((!other->rb_left || rb_is_black(other->rb_left)) &&
			    (!other->rb_right || rb_is_black(other->rb_right))) {
				rb_set_red(other);
				node = parent;
				parent = rb_parent(node);
			} else {
				if (!other->rb_left || rb_is_black(other->rb_left)) {
					rb_set_black(other->rb_right);
					rb_set_red(other);
					__rb_rotate_left(other, root);
					other = parent->rb_left;
				}
				rb_set_color(other, rb_color(parent));
				rb_set_black(parent);
				rb_set_black(other->rb_left);
				__rb_rotate_right(parent, root);
				node = root->rb_node;
				break;
			}
		}
	}
	if (node)
		rb_set_black(node);
}

// Only unlinks and rebalances; node's own link fields are left as they were.
KAPI void rb_erase(struct rb_node *node, struct rb_root *root)
{
	struct rb_node *child, *parent;
	unsigned long color;

	if (!node->rb_left) {
		child = node->rb_right;
	} else if (!node->rb_right) {
		child = node->rb_left;
	} else {
		// Two children: the in-order successor takes node's place, colour
		// and children; the successor's old slot is what loses a node.
		struct rb_node *old = node, *left;

		node = node->rb_right;
		while ((left = node->rb_left))
			node = left;

		if (rb_parent(old)) {
			if (rb_parent(old)->rb_left == old)
				rb_parent(old)->rb_left = node;
			else
				rb_parent(old)->rb_right = node;
		} else {
			root->rb_node = node;
		}

		// Saved before the successor's fields are overwritten, since rebalancing depends on the
		// slot and colour it leaves.
		child = node->rb_right;
		parent = rb_parent(node);
		color = rb_color(node);

		// The successor is old's own right child: it keeps its right subtree and becomes the
		// parent of the vacated slot.
		if (parent == old) {
			parent = node;
		} else {
			if (child)
				rb_set_parent(child, parent);
			parent->rb_left = child;

			node->rb_right = old->rb_right;
			rb_set_parent(old->rb_right, node);
		}

		// Copies parent and colour together, so black heights at old's position do not change.
		node->rb_parent_color = old->rb_parent_color;
		node->rb_left = old->rb_left;
		rb_set_parent(old->rb_left, node);

		if (color == RB_BLACK)
			__rb_erase_color(child, parent, root);
		return;
	}

	parent = rb_parent(node);
	color = rb_color(node);

	if (child)
		rb_set_parent(child, parent);
	if (parent) {
		if (parent->rb_left == node)
			parent->rb_left = child;
		else
			parent->rb_right = child;
	} else {
		root->rb_node = child;
	}

	if (color == RB_BLACK)
		__rb_erase_color(child, parent, root);
}

KAPI struct rb_node *rb_first(const struct rb_root *root)
{
	struct rb_node *n = root->rb_node;
	if (!n)
		return nullptr;
	while (n->rb_left)
		n = n->rb_left;
	return n;
}

KAPI struct rb_node *rb_last(const struct rb_root *root)
{
	struct rb_node *n = root->rb_node;
	if (!n)
		return nullptr;
	while (n->rb_right)
		n = n->rb_right;
	return n;
}

KAPI struct rb_node *rb_next(const struct rb_node *node)
{
	struct rb_node *parent;

	if (RB_EMPTY_NODE(node))
		return nullptr;

	// With a right subtree, the successor is its leftmost node.
	if (node->rb_right) {
		node = node->rb_right;
		while (node->rb_left)
			node = node->rb_left;
		return const_cast<struct rb_node *>(node);
	}

	// Otherwise climb while we are a right child; the first parent reached
	// from the left is the successor.
	while ((parent = rb_parent(node)) && node == parent->rb_right)
		node = parent;
	// Null if the climb passed the root, meaning node was the last.
	return parent;
}

KAPI struct rb_node *rb_prev(const struct rb_node *node)
{
	struct rb_node *parent;

	if (RB_EMPTY_NODE(node))
		return nullptr;

	if (node->rb_left) {
		node = node->rb_left;
		while (node->rb_right)
			node = node->rb_right;
		return const_cast<struct rb_node *>(node);
	}

	while ((parent = rb_parent(node)) && node == parent->rb_left)
		node = parent;
	return parent;
}

// Does no rebalancing or comparing, so n must sort exactly where victim did.
KAPI void rb_replace_node(struct rb_node *victim, struct rb_node *n, struct rb_root *root)
{
	struct rb_node *parent = rb_parent(victim);

	if (parent) {
		if (victim == parent->rb_left)
			parent->rb_left = n;
		else
			parent->rb_right = n;
	} else {
		root->rb_node = n;
	}
	if (victim->rb_left)
		rb_set_parent(victim->rb_left, n);
	if (victim->rb_right)
		rb_set_parent(victim->rb_right, n);

	*n = *victim;
}
