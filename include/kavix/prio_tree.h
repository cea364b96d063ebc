// Priority search tree of closed intervals [radix index, heap index]: the
// files' trees of mapping memory areas, and raw interval trees. Overlap queries
// walk it with a prio_tree_iter. The caller holds the tree's lock.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>

// An empty child, and the parent of the root, point back at the node itself.
struct prio_tree_node {
	struct prio_tree_node *left;
	struct prio_tree_node *right;
	struct prio_tree_node *parent;
};

// A node that carries its own interval (trees whose root has raw set).
struct raw_prio_tree_node {
	struct prio_tree_node node;
	unsigned long start;
	unsigned long last;
};

struct prio_tree_root {
	struct prio_tree_node *prio_tree_node;
	unsigned short index_bits;
	unsigned short raw; // 1: raw_prio_tree_node intervals; 0: memory areas
};

struct prio_tree_iter {
	struct prio_tree_node *cur;
	unsigned long mask;
	unsigned long value;
	int size_level;
	struct prio_tree_root *root;
	unsigned long r_index; // query start
	unsigned long h_index; // query end
};

static_assert(sizeof(struct prio_tree_node) == 12);
static_assert(sizeof(struct prio_tree_root) == 8);

#define __INIT_PRIO_TREE_ROOT(ptr, _raw)      \
	do {                                  \
		(ptr)->prio_tree_node = nullptr; \
		(ptr)->index_bits = 1;        \
		(ptr)->raw = (_raw);          \
	} while (0)

#define INIT_PRIO_TREE_ROOT(ptr) __INIT_PRIO_TREE_ROOT(ptr, 0)
#define INIT_RAW_PRIO_TREE_ROOT(ptr) __INIT_PRIO_TREE_ROOT(ptr, 1)

#define INIT_PRIO_TREE_NODE(ptr)                                          \
	do {                                                              \
		(ptr)->left = (ptr)->right = (ptr)->parent = (ptr);       \
	} while (0)

#define prio_tree_entry(ptr, type, member) container_of(ptr, type, member)

static inline void prio_tree_iter_init(struct prio_tree_iter *iter, struct prio_tree_root *root,
				       unsigned long r_index, unsigned long h_index)
{
	iter->root = root;
	iter->r_index = r_index;
	iter->h_index = h_index;
	iter->cur = nullptr;
	iter->mask = 0;
	iter->value = 0;
	iter->size_level = 0;
}

static inline bool prio_tree_empty(const struct prio_tree_root *root) { return !root->prio_tree_node; }
static inline bool prio_tree_is_root(const struct prio_tree_node *node) { return node->parent == node; }
static inline bool prio_tree_left_empty(const struct prio_tree_node *node) { return node->left == node; }
static inline bool prio_tree_right_empty(const struct prio_tree_node *node) { return node->right == node; }

KAPI void prio_tree_init(void);
KAPI struct prio_tree_node *prio_tree_insert(struct prio_tree_root *root, struct prio_tree_node *node);
KAPI void prio_tree_remove(struct prio_tree_root *root, struct prio_tree_node *node);
KAPI struct prio_tree_node *prio_tree_replace(struct prio_tree_root *root, struct prio_tree_node *old,
					      struct prio_tree_node *node);
KAPI struct prio_tree_node *prio_tree_next(struct prio_tree_iter *iter);

// The interval of a memory area's node (file page offset to its last page),
// supplied by the memory-area code that embeds the node; raw trees never ask.
KAPI void vma_prio_tree_index(const struct prio_tree_node *node, unsigned long *radix, unsigned long *heap);
