// Sparse arrays from 32-bit indexes to pointers with two tags per entry:
// 64 slots per node, at most six levels. Readers walk under RCU without
// locks; writers hold the owner's lock and preload nodes beforehand so an
// insert never sleeps.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/gfp.h>
#include <kavix/rcupdate.h>

struct notifier_block;

#define RADIX_TREE_MAP_SHIFT 6
#define RADIX_TREE_MAP_SIZE (1UL << RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_MAP_MASK (RADIX_TREE_MAP_SIZE - 1)
#define RADIX_TREE_MAX_TAGS 2
#define RADIX_TREE_TAG_LONGS ((RADIX_TREE_MAP_SIZE + 31) / 32)
#define RADIX_TREE_INDEX_BITS 32
#define RADIX_TREE_MAX_PATH ((RADIX_TREE_INDEX_BITS + RADIX_TREE_MAP_SHIFT - 1) / RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_INDIRECT_PTR 1 // bit 0 of the root pointer: it points to a node

struct radix_tree_node {
	unsigned int height; // distance from the items: lock-free readers trust this, not the root's
	unsigned int count;
	struct rcu_head rcu_head;
	void *slots[RADIX_TREE_MAP_SIZE];
	unsigned long tags[RADIX_TREE_MAX_TAGS][RADIX_TREE_TAG_LONGS];
};
static_assert(sizeof(struct radix_tree_node) == 288);

struct radix_tree_root {
	unsigned int height;
	gfp_t gfp_mask; // the bits above the allocation flags summarise the tags
	struct radix_tree_node *rnode;
};

#define RADIX_TREE_INIT(mask) {0, (mask), nullptr}
#define INIT_RADIX_TREE(root, mask) \
	do {                           \
		(root)->height = 0;    \
		(root)->gfp_mask = (mask); \
		(root)->rnode = nullptr; \
	} while (0)

KAPI int radix_tree_preload(gfp_t gfp_mask);
KAPI int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item);
KAPI void *radix_tree_lookup(struct radix_tree_root *root, unsigned long index);
KAPI void **radix_tree_lookup_slot(struct radix_tree_root *root, unsigned long index);
KAPI void *radix_tree_delete(struct radix_tree_root *root, unsigned long index);
KAPI void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag);
KAPI void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag);
KAPI int radix_tree_tagged(struct radix_tree_root *root, unsigned int tag);
KAPI unsigned int radix_tree_gang_lookup(struct radix_tree_root *root, void **results, unsigned long first_index,
					 unsigned int max_items);
KAPI unsigned int radix_tree_gang_lookup_tag(struct radix_tree_root *root, void **results,
					     unsigned long first_index, unsigned int max_items, unsigned int tag);
KAPI unsigned long radix_tree_next_hole(struct radix_tree_root *root, unsigned long index, unsigned long max_scan);
KAPI int radix_tree_callback(struct notifier_block *nfb, unsigned long action, void *hcpu);

static inline void *radix_tree_deref_slot(void **pslot) { return rcu_dereference(*pslot); }
static inline void radix_tree_replace_slot(void **pslot, void *item) { rcu_assign_pointer(*pslot, item); }
