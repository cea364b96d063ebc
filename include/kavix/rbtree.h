// Intrusive red-black tree: the user embeds an rb_node in its record, links a
// new node as a leaf itself (rb_link_node) and then lets rb_insert_color
// rebalance. Ordering and locking are the user's business.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>

#define RB_RED 0
#define RB_BLACK 1

// The parent pointer and the node's colour share one word: nodes are at
// least 4-byte aligned, so bit 0 is free for the colour.
struct rb_node {
	unsigned long rb_parent_color;
	struct rb_node *rb_right;
	struct rb_node *rb_left;
} __aligned(sizeof(long));

struct rb_root {
	struct rb_node *rb_node;
};

static_assert(sizeof(struct rb_node) == 12, "rb_node is three words");

#define RB_ROOT (rb_root{ nullptr })
#define rb_entry(ptr, type, member) container_of(ptr, type, member)

static inline struct rb_node *rb_parent(const struct rb_node *r)
{
	return (struct rb_node *)(r->rb_parent_color & ~3UL);
}
static inline unsigned long rb_color(const struct rb_node *r) { return r->rb_parent_color & 1; }
static inline bool rb_is_red(const struct rb_node *r) { return !rb_color(r); }
static inline bool rb_is_black(const struct rb_node *r) { return rb_color(r); }
static inline void rb_set_red(struct rb_node *r) { r->rb_parent_color &= ~1UL; }
static inline void rb_set_black(struct rb_node *r) { r->rb_parent_color |= 1UL; }

static inline void rb_set_parent(struct rb_node *rb, struct rb_node *p)
{
	rb->rb_parent_color = (rb->rb_parent_color & 3) | (unsigned long)p;
}
static inline void rb_set_color(struct rb_node *rb, unsigned long color)
{
	rb->rb_parent_color = (rb->rb_parent_color & ~1UL) | color;
}

#define RB_EMPTY_ROOT(root) ((root)->rb_node == nullptr)
// A node whose parent is itself is known not to be in any tree.
#define RB_EMPTY_NODE(node) (rb_parent(node) == (node))
#define RB_CLEAR_NODE(node) (rb_set_parent(node, node))

// Links a fresh red leaf under parent at *rb_link; rb_insert_color follows.
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **rb_link)
{
	node->rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = nullptr;
	*rb_link = node;
}

KAPI void rb_insert_color(struct rb_node *node, struct rb_root *root);
KAPI void rb_erase(struct rb_node *node, struct rb_root *root);

KAPI struct rb_node *rb_next(const struct rb_node *node);
KAPI struct rb_node *rb_prev(const struct rb_node *node);
KAPI struct rb_node *rb_first(const struct rb_root *root);
KAPI struct rb_node *rb_last(const struct rb_root *root);

KAPI void rb_replace_node(struct rb_node *victim, struct rb_node *n, struct rb_root *root);
