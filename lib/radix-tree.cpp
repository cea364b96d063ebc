// The radix tree behind the page cache and other per-object maps. Nodes are
// published complete (release stores) and freed only after an RCU grace
// period, so lookups need no lock; tag bits are summarised up the tree and
// in the root's allocation mask so tagged searches skip untagged subtrees.
#include <kavix/radix-tree.h>
#include <kavix/start_kernel.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/bitops.h>
#include <kavix/notifier.h>
#include <kavix/init.h>
#include <asm/bug.h>
#include <asm/percpu.h>

namespace {

// Maps unsigned long indexes to item pointers through nodes that each consume RADIX_TREE_MAP_SHIFT
// bits of the index. An insert first grows the tree until the index fits, then adds missing nodes
// on the way down; a delete empties the slot, frees nodes left empty and may lower the tree. At
// height 0 the root pointer is the item itself, so a marker bit tells a node from an item there.
// Node allocation can fall back on a per-processor pool when it may not sleep. Changes take no
// lock here, so callers must serialise them.
struct preload_pool {
	int nr;
	radix_tree_node *nodes[RADIX_TREE_MAX_PATH];
};

} // namespace

// Nodes set aside by radix_tree_preload for inserts that must not sleep.
static DEFINE_PER_CPU(struct preload_pool, radix_tree_preloads);

namespace {

// Must be filled before the first insert, since radix_tree_extend picks the new height from it.
unsigned long height_to_maxindex[RADIX_TREE_MAX_PATH + 1];
struct kmem_cache *radix_tree_node_cachep;

// The bits of gfp_mask above the allocation flags hold one summary bit per tag; tag 1 sits at bit
// __GFP_BITS_SHIFT + 1.
constexpr unsigned ROOT_TAG_SHIFT = __GFP_BITS_SHIFT;

// Only root->rnode carries the marker; slots inside nodes hold plain pointers, so code moving a
// node pointer between the two has to add or strip it.
void *ptr_to_indirect(radix_tree_node *n) { return (void *)((unsigned long)n | RADIX_TREE_INDIRECT_PTR); }
radix_tree_node *indirect_to_ptr(void *p) { return (radix_tree_node *)((unsigned long)p & ~RADIX_TREE_INDIRECT_PTR); }
bool is_indirect(void *p) { return (unsigned long)p & RADIX_TREE_INDIRECT_PTR; }

unsigned long maxindex(unsigned int height) { return height_to_maxindex[height]; }

void tag_set(radix_tree_node *n, unsigned tag, int offset) { __set_bit(offset, n->tags[tag]); }
void tag_clear(radix_tree_node *n, unsigned tag, int offset) { __clear_bit(offset, n->tags[tag]); }
bool tag_get(radix_tree_node *n, unsigned tag, int offset) { return test_bit(offset, n->tags[tag]); }
bool any_tag_set(radix_tree_node *n, unsigned tag)
{
	for (unsigned i = 0; i < RADIX_TREE_TAG_LONGS; i++)
		if (n->tags[tag][i])
			return true;
	return false;
}

void root_tag_set(radix_tree_root *root, unsigned tag) { root->gfp_mask |= 1u << (tag + ROOT_TAG_SHIFT); }
void root_tag_clear(radix_tree_root *root, unsigned tag) { root->gfp_mask &= ~(1u << (tag + ROOT_TAG_SHIFT)); }
void root_tag_clear_all(radix_tree_root *root) { root->gfp_mask &= __GFP_BITS_MASK; }
bool root_tag_get(radix_tree_root *root, unsigned tag) { return root->gfp_mask & (1u << (tag + ROOT_TAG_SHIFT)); }

// Largest index a tree of this height can hold. With 64 index bits and a map shift of 6, height 2
// covers 12 bits, and ~0UL >> 52 is 4095. Height 0 would shift by the full word width, which C++
// leaves undefined, so it returns 0; a height covering more bits than an index has returns ~0UL.
unsigned long __maxindex(unsigned int height)
{
	unsigned int width = height * RADIX_TREE_MAP_SHIFT;
	int shift = RADIX_TREE_INDEX_BITS - width;
	if (shift < 0)
		return ~0UL;
	if (shift >= (int)(sizeof(unsigned long) * 8))
		return 0UL;
	return ~0UL >> shift;
}

void radix_tree_init_maxindex(void)
{
	for (unsigned i = 0; i < ARRAY_SIZE(height_to_maxindex); i++)
		height_to_maxindex[i] = __maxindex(i);
}

void radix_tree_node_ctor(struct kmem_cache *, void *node) { memset(node, 0, sizeof(radix_tree_node)); }

radix_tree_node *radix_tree_node_alloc(radix_tree_root *root)
{
	gfp_t gfp = root->gfp_mask & __GFP_BITS_MASK;
	BUG_ON((gfp & GFP_MOVABLE_MASK) == GFP_MOVABLE_MASK);
	radix_tree_node *ret = (radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp | __GFP_RECLAIMABLE);
	// The pool is tapped only when the allocator failed and sleeping is ruled out; a caller that
	// may wait gets null.
	if (!ret && !(gfp & __GFP_WAIT)) {
		preload_pool *rtp = &__get_cpu_var(radix_tree_preloads);
		if (rtp->nr) {
			ret = rtp->nodes[rtp->nr - 1];
			rtp->nodes[rtp->nr - 1] = nullptr;
			rtp->nr--;
		}
	}
	BUG_ON(is_indirect(ret));
	return ret;
}

void radix_tree_node_rcu_free(struct rcu_head *head)
{
	radix_tree_node *node = container_of(head, radix_tree_node, rcu_head);
	kmem_cache_free(radix_tree_node_cachep, node);
}

// Nodes go back zeroed: the cache's constructor runs only once per object.
void radix_tree_node_free(radix_tree_node *node)
{
	node->height = 0;
	node->count = 0;
	memset(node->slots, 0, sizeof(node->slots));
	memset(node->tags, 0, sizeof(node->tags));
	call_rcu(&node->rcu_head, radix_tree_node_rcu_free);
}

// Raises the tree until index fits. The caller has checked that the present height is too small,
// so at least one level is added. If an allocation fails midway, the levels already added remain
// as a valid, taller tree.
int radix_tree_extend(radix_tree_root *root, unsigned long index)
{
	unsigned int height = root->height + 1;
	while (index > maxindex(height))
		height++;
	// With nothing to hang below new nodes, only the height is recorded; the insert then builds
	// the path.
	if (!root->rnode) {
		root->height = height;
		return 0;
	}
	do {
		radix_tree_node *node = radix_tree_node_alloc(root);
		if (!node)
			return -ENOMEM;
		node->slots[0] = indirect_to_ptr(root->rnode);
		// Slot 0 of the new top covers the whole old tree, so it inherits each tag the root
		// summarises.
		for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			if (root_tag_get(root, tag))
				tag_set(node, tag, 0);
		unsigned int newheight = root->height + 1;
		node->height = newheight;
		node->count = 1;
		rcu_assign_pointer(root->rnode, (radix_tree_node *)ptr_to_indirect(node));
		root->height = newheight;
	} while (height > root->height);
	return 0;
}

// Height 1 is the leaf level. With a map shift of 6, index 200 gives slot 3 at height 2 (200 >> 6)
// and slot 8 at height 1 (200 & 63).
unsigned int offset_at(unsigned long index, unsigned int height)
{
	return (index >> ((height - 1) * RADIX_TREE_MAP_SHIFT)) & RADIX_TREE_MAP_MASK;
}

// Drops top nodes whose sole entry is slot 0, as the remaining indexes then have zero top bits.
// With a map shift of 6, a tree left with index 0 alone ends at height 0; one left with index 3
// alone stops at height 1, because slot 0 is empty there.
void radix_tree_shrink(radix_tree_root *root)
{
	while (root->height > 0) {
		radix_tree_node *to_free = indirect_to_ptr(root->rnode);
		if (to_free->count != 1 || !to_free->slots[0])
			break;
		void *newptr = to_free->slots[0];
		if (root->height > 1)
			newptr = ptr_to_indirect((radix_tree_node *)newptr);
		root->rnode = (radix_tree_node *)newptr;
		root->height--;
		// The old top's tags were the root's summary: keep them.
		radix_tree_node_free(to_free);
	}
}

// The way from the root down to one slot: steps[0] is a sentinel with no
// node, leaf the step whose node holds the slot.
struct radix_path {
	struct step {
		radix_tree_node *node;
		unsigned int offset;
	} steps[RADIX_TREE_MAX_PATH + 1];
	step *leaf;
};

// Walks down to index recording the way; returns the item there, if any.
void *descend(radix_tree_root *root, unsigned long index, radix_path *path)
{
	radix_path::step *pathp = path->steps;
	pathp->node = nullptr;
	// At height 0 leaf stays on the sentinel, so clearing a tag goes straight to the root. It also
	// stays there when the walk breaks off; the null result then tells callers not to use the
	// path.
	path->leaf = pathp;
	unsigned int height = root->height;
	if (index > maxindex(height))
		return nullptr;
	radix_tree_node *slot = indirect_to_ptr(root->rnode);
	while (height > 0) {
		if (!slot)
			return nullptr;
		pathp++;
		pathp->offset = offset_at(index, height);
		pathp->node = slot;
		slot = (radix_tree_node *)slot->slots[pathp->offset];
		height--;
	}
	path->leaf = pathp;
	return slot;
}

// Clears the tag at the leaf, and upwards while a node has no other slot
// with it, then in the root once no node below has it.
void clear_tag_upwards(radix_tree_root *root, const radix_path *path, unsigned int tag)
{
	for (const radix_path::step *pathp = path->leaf; pathp->node; pathp--) {
		if (!tag_get(pathp->node, tag, pathp->offset))
			return;
		tag_clear(pathp->node, tag, pathp->offset);
		// Another slot in this node still has the tag, so the bits above must stay.
		if (any_tag_set(pathp->node, tag))
			return;
	}
	if (root_tag_get(root, tag))
		root_tag_clear(root, tag);
}

} // namespace

// Fills this processor's pool up to RADIX_TREE_MAX_PATH nodes. Call it before entering the section
// that must not sleep. On -ENOMEM the nodes gathered so far stay in the pool.
KAPI int radix_tree_preload(gfp_t gfp_mask)
{
	preload_pool *rtp = &__get_cpu_var(radix_tree_preloads);
	while (rtp->nr < (int)ARRAY_SIZE(rtp->nodes)) {
		radix_tree_node *node = (radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp_mask);
		if (!node)
			return -ENOMEM;
		rtp = &__get_cpu_var(radix_tree_preloads); // the allocation may have slept
		if (rtp->nr < (int)ARRAY_SIZE(rtp->nodes))
			rtp->nodes[rtp->nr++] = node;
		else
			kmem_cache_free(radix_tree_node_cachep, node);
	}
	return 0;
}

KAPI int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item)
{
	// An item with the marker bit set would be taken for a node when stored in the root.
	BUG_ON(is_indirect(item));
	if (index > maxindex(root->height)) {
		int error = radix_tree_extend(root, index);
		if (error)
			return error;
	}
	radix_tree_node *node = nullptr, *slot = indirect_to_ptr(root->rnode);
	unsigned int height = root->height, offset = 0;
	while (height > 0) {
		if (!slot) {
			if (!(slot = radix_tree_node_alloc(root)))
				return -ENOMEM;
			// Lookups start from the top node's own height, so it has to be set before the node is
			// linked in.
			slot->height = height;
			if (node) {
				rcu_assign_pointer(node->slots[offset], slot);
				node->count++;
			} else {
				rcu_assign_pointer(root->rnode, (radix_tree_node *)ptr_to_indirect(slot));
			}
		}
		offset = offset_at(index, height);
		node = slot;
		slot = (radix_tree_node *)node->slots[offset];
		height--;
	}
	if (slot)
		return -EEXIST;
	if (node) {
		node->count++;
		rcu_assign_pointer(node->slots[offset], (radix_tree_node *)item);
		// An empty slot must carry no tags; radix_tree_delete clears them before it empties a
		// slot.
		BUG_ON(tag_get(node, 0, offset) || tag_get(node, 1, offset));
	} else {
		rcu_assign_pointer(root->rnode, (radix_tree_node *)item);
		BUG_ON(root_tag_get(root, 0) || root_tag_get(root, 1));
	}
	return 0;
}

// Returns where the item is stored: a slot in a leaf node, or root->rnode itself in a height 0
// tree. An empty slot gives null, so this cannot be used to find room for a new item.
KAPI void **radix_tree_lookup_slot(struct radix_tree_root *root, unsigned long index)
{
	radix_tree_node *node = rcu_dereference(root->rnode);
	if (!node)
		return nullptr;
	if (!is_indirect(node))
		return index == 0 ? (void **)&root->rnode : nullptr;
	node = indirect_to_ptr(node);
	// root->height is updated separately from root->rnode, so a lookup running beside a change
	// could pair the wrong two.
	unsigned int height = node->height;
	if (index > maxindex(height))
		return nullptr;
	void **slot;
	do {
		slot = &node->slots[offset_at(index, height)];
		node = (radix_tree_node *)rcu_dereference(*slot);
		if (!node)
			return nullptr;
		height--;
	} while (height > 0);
	return slot;
}

KAPI void *radix_tree_lookup(struct radix_tree_root *root, unsigned long index)
{
	void **slot = radix_tree_lookup_slot(root, index);
	return slot ? rcu_dereference(*slot) : nullptr;
}

// The item must be present; a gap on the way down hits the BUG_ON. Each slot on the path gets the
// tag, and the root's summary comes last, so a search from the top can follow the tag to the item.
KAPI void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	unsigned int height = root->height;
	BUG_ON(index > maxindex(height));
	radix_tree_node *slot = indirect_to_ptr(root->rnode);
	while (height > 0) {
		unsigned int offset = offset_at(index, height);
		if (!tag_get(slot, tag, offset))
			tag_set(slot, tag, offset);
		slot = (radix_tree_node *)slot->slots[offset];
		BUG_ON(!slot);
		height--;
	}
	if (slot && !root_tag_get(root, tag))
		root_tag_set(root, tag);
	return slot;
}

KAPI void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	radix_path path;
	void *item = descend(root, index, &path);
	if (item)
		clear_tag_upwards(root, &path, tag);
	return item;
}

KAPI int radix_tree_tagged(struct radix_tree_root *root, unsigned int tag) { return root_tag_get(root, tag); }

KAPI void *radix_tree_delete(struct radix_tree_root *root, unsigned long index)
{
	if (index > maxindex(root->height))
		return nullptr;
	if (root->height == 0) {
		void *item = root->rnode;
		root_tag_clear_all(root);
		root->rnode = nullptr;
		return item;
	}
	radix_path path;
	void *slot = descend(root, index, &path);
	if (!slot)
		return nullptr;
	radix_path::step *pathp = path.leaf;
	// Tags go before the slots, because clear_tag_upwards needs the path's nodes, which the loop
	// below may free.
	for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		if (tag_get(pathp->node, tag, pathp->offset))
			clear_tag_upwards(root, &path, tag);

	radix_tree_node *to_free = nullptr;
	while (pathp->node) {
		pathp->node->slots[pathp->offset] = nullptr;
		pathp->node->count--;
		// The child is released only after its parent's slot has been cleared.
		if (to_free)
			radix_tree_node_free(to_free);
		// Other entries remain, so the nodes above stay. In the top node, slot 0 may now be the
		// sole entry, which lets the tree be lowered.
		if (pathp->node->count) {
			if (pathp->node == indirect_to_ptr(root->rnode))
				radix_tree_shrink(root);
			return slot;
		}
		to_free = pathp->node;
		pathp--;
	}
	root_tag_clear_all(root);
	root->height = 0;
	root->rnode = nullptr;
	if (to_free)
		radix_tree_node_free(to_free);
	return slot;
}

namespace {

// Collects items from the leaf that holds index; returns how many and the
// index to continue from (0 when the search wrapped or ended).
unsigned int gang_lookup(radix_tree_node *slot, void **results, unsigned long index, unsigned int max_items,
			 unsigned long *next_index, int tag)
{
	unsigned int nr_found = 0;
	unsigned int height = slot->height;
	unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	for (; height > 1; height--) {
		unsigned long i = (index >> shift) & RADIX_TREE_MAP_MASK;
		for (;;) {
			bool taken = tag < 0 ? slot->slots[i] != nullptr : tag_get(slot, tag, (int)i);
			if (taken)
				break;
			// Skips to the first index of the next subtree: with shift 6, index 130 becomes 128,
			// then 192.
			index &= ~((1UL << shift) - 1);
			index += 1UL << shift;
			if (index == 0)
				goto out; // 32-bit wrap
			i++;
			// This node is exhausted; index already points past it, and gang starts again from the
			// top with that index.
			if (i == RADIX_TREE_MAP_SIZE)
				goto out;
		}
		shift -= RADIX_TREE_MAP_SHIFT;
		slot = (radix_tree_node *)rcu_dereference(slot->slots[i]);
		if (!slot)
			goto out;
	}
	for (unsigned long i = index & RADIX_TREE_MAP_MASK; i < RADIX_TREE_MAP_SIZE; i++) {
		// Advanced before the checks, so that index names the next slot to visit even when
		// max_items ends the loop.
		index++;
		if (tag >= 0 && !tag_get(slot, tag, (int)i))
			continue;
		void *item = rcu_dereference(slot->slots[i]);
		if (item) {
			results[nr_found++] = item;
			if (nr_found == max_items)
				goto out;
		}
	}
out:
	*next_index = index;
	return nr_found;
}

// A negative tag accepts any item; otherwise the root's summary bit can end the search at once.
unsigned int gang(radix_tree_root *root, void **results, unsigned long first_index, unsigned int max_items, int tag)
{
	if (tag >= 0 && !root_tag_get(root, tag))
		return 0;
	radix_tree_node *node = rcu_dereference(root->rnode);
	if (!node)
		return 0;
	if (!is_indirect(node)) {
		if (first_index > 0)
			return 0;
		results[0] = node;
		return 1;
	}
	node = indirect_to_ptr(node);
	unsigned long max_index = maxindex(node->height);
	unsigned int ret = 0;
	unsigned long cur_index = first_index;
	while (ret < max_items) {
		if (cur_index > max_index)
			break;
		unsigned long next_index;
		unsigned int nr_found = gang_lookup(node, results + ret, cur_index, max_items - ret, &next_index, tag);
		ret += nr_found;
		// Zero means the index wrapped past its largest value; going on would start the tree over.
		if (next_index == 0)
			break;
		cur_index = next_index;
	}
	return ret;
}

} // namespace

KAPI unsigned int radix_tree_gang_lookup(struct radix_tree_root *root, void **results, unsigned long first_index,
					 unsigned int max_items)
{
	return gang(root, results, first_index, max_items, -1);
}

KAPI unsigned int radix_tree_gang_lookup_tag(struct radix_tree_root *root, void **results,
					     unsigned long first_index, unsigned int max_items, unsigned int tag)
{
	return gang(root, results, first_index, max_items, (int)tag);
}

// Finds the first empty index at or after index. With items at 5, 6 and 7, a search from 5 returns
// 8; with max_scan 2 it returns 7, which is occupied, so a result max_scan away from the start
// means no hole was found. Wrapping past the top returns 0.
KAPI unsigned long radix_tree_next_hole(struct radix_tree_root *root, unsigned long index, unsigned long max_scan)
{
	for (unsigned long i = 0; i < max_scan; i++) {
		if (!radix_tree_lookup(root, index))
			break;
		index++;
		if (index == 0)
			break;
	}
	return index;
}

// A dead processor's preloaded nodes go back to the cache.
KAPI int radix_tree_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;
	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		preload_pool *rtp = &per_cpu(radix_tree_preloads, cpu);
		while (rtp->nr) {
			// Pool nodes were never linked into a tree, so they go back directly, without an RCU
			// wait.
			kmem_cache_free(radix_tree_node_cachep, rtp->nodes[rtp->nr - 1]);
			rtp->nodes[rtp->nr - 1] = nullptr;
			rtp->nr--;
		}
	}
	return NOTIFY_OK;
}

KAPI void __init radix_tree_init(void)
{
	// SLAB_PANIC stops the boot if the cache cannot be created, so the result needs no check.
	radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(struct radix_tree_node), 0,
						   SLAB_PANIC, radix_tree_node_ctor);
	radix_tree_init_maxindex();
	static struct notifier_block radix_tree_nb = {radix_tree_callback, nullptr, 0};
	register_cpu_notifier(&radix_tree_nb);
}
