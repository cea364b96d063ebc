// Managed device resources: each acquisition records its undo on the
// device, and a failed probe, an unbind or the device's removal runs the
// undos newest first. Groups mark sections that can be undone alone.
#include "base.h"
#include <kavix/slab.h>
#include <kavix/printk.h>
#include <kavix/moduleparam.h>
#include <kavix/errno.h>
#include <asm/bug.h>

// Keeps on the device a list, devres_head, of records that pair a payload with the routine that
// undoes it. Callers see only the payload pointer: __devres_alloc makes an unlinked record,
// devres_add links it, and lookups walk back from the newest. Releasing takes two steps:
// remove_nodes moves records to a private list under devres_lock, and release_todo runs them once
// the lock is dropped. Group markers sit in the same list and are told apart by their release
// pointer.
#define MODULE_PARAM_PREFIX "devres."

int log_devres;

namespace {

struct devres_node {
	struct list_head entry;
	dr_release_t release;
	const char *name;
	size_t size;
};

// node must stay the first member: release_todo also treats a group's node[0] as a devres, and
// kfree gets the right address for both only because each begins with its node.
struct devres {
	struct devres_node node;
	unsigned long long data[]; // aligned for any payload
};

// node[0] marks where the group opens, node[1] where it closes; while node[1] is unlinked the
// group is open. color is scratch space for one remove_nodes call.
struct devres_group {
	struct devres_node node[2];
	void *id;
	int color;
};

void devres_log(struct device *dev, struct devres_node *node, const char *op)
{
	if (unlikely(log_devres))
		printk(KERN_ERR "%s %s: DEVRES %3s %p %s (%lu bytes)\n", dev_driver_string(dev), dev->bus_id, op, node,
		       node->name, (unsigned long)node->size);
}

void group_open_release(struct device *, void *) {}
void group_close_release(struct device *, void *) {}

struct devres_group *node_to_group(struct devres_node *node)
{
	if (node->release == &group_open_release)
		return container_of(node, struct devres_group, node[0]);
	if (node->release == &group_close_release)
		return container_of(node, struct devres_group, node[1]);
	return nullptr;
}

void add_dr(struct device *dev, struct devres_node *node)
{
	devres_log(dev, node, "ADD");
	// Linking a node twice would corrupt the list, so its entry must be self-linked, as
	// INIT_LIST_HEAD and list_del_init leave it.
	BUG_ON(!list_empty(&node->entry));
	list_add_tail(&node->entry, &dev->devres_head);
}

// The caller holds devres_lock. A null match accepts the newest record with this release routine.
struct devres *find_dr(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	for (struct list_head *p = dev->devres_head.prev; p != &dev->devres_head; p = p->prev) {
		struct devres *dr = container_of(p, struct devres, node.entry);
		if (dr->node.release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		return dr;
	}
	return nullptr;
}

int remove_nodes(struct device *dev, struct list_head *first, struct list_head *end, struct list_head *todo)
{
	int cnt = 0, nr_groups = 0;
	struct list_head *cur = first;
	while (cur != end) {
		struct devres_node *node = container_of(cur, struct devres_node, entry);
		cur = cur->next;
		struct devres_group *grp = node_to_group(node);
		if (grp) {
			grp->color = 0;
			nr_groups++;
		} else {
			if (&node->entry == first)
				first = cur;
			list_del(&node->entry);
			list_add_tail(&node->entry, todo);
			cnt++;
		}
	}
	if (!nr_groups)
		return cnt;
	// A group wholly inside the range is released with it: both of its
	// markers are seen (an open group counts as closed at the end).
	cur = first;
	while (cur != end) {
		struct devres_node *node = container_of(cur, struct devres_node, entry);
		cur = cur->next;
		struct devres_group *grp = node_to_group(node);
		BUG_ON(!grp || list_empty(&grp->node[0].entry));
		// A closed group inside the range gets 1 at its opening marker and 2 at its closing one,
		// and goes. If the range starts inside the group, only the closing marker is met, color
		// stays 1 and the group stays. An open group gets both counts at its opening marker.
		grp->color++;
		if (list_empty(&grp->node[1].entry))
			grp->color++;
		BUG_ON(grp->color <= 0 || grp->color > 2);
		if (grp->color == 2) {
			list_del(&grp->node[0].entry);
			list_add_tail(&grp->node[0].entry, todo);
			list_del_init(&grp->node[1].entry);
		}
	}
	return cnt;
}

// Runs the release routines of nodes taken off the list, outside the lock:
// they may sleep or free what the lock protects.
void release_todo(struct device *dev, struct list_head *todo)
{
	while (!list_empty(todo)) {
		// Taking from the tail frees the groups first, as they were appended last, then the
		// resources from newest to oldest.
		struct devres *dr = container_of(todo->prev, struct devres, node.entry);
		list_del(&dr->node.entry);
		devres_log(dev, &dr->node, "REL");
		dr->node.release(dev, dr->data);
		kfree(dr);
	}
}

struct devres_group *find_group(struct device *dev, void *id)
{
	for (struct list_head *p = dev->devres_head.prev; p != &dev->devres_head; p = p->prev) {
		struct devres_node *node = container_of(p, struct devres_node, entry);
		if (node->release != &group_open_release)
			continue;
		struct devres_group *grp = container_of(node, struct devres_group, node[0]);
		// An id finds its group whether open or closed; a null id means the newest group still
		// open.
		if (id) {
			if (grp->id == id)
				return grp;
		} else if (list_empty(&grp->node[1].entry)) {
			return grp;
		}
	}
	return nullptr;
}

// The payload is the memory itself, so the kfree of the record is all the undoing there is.
void devm_kzalloc_release(struct device *, void *) {}
int devm_kzalloc_match(struct device *, void *res, void *data) { return res == data; }

} // namespace

module_param_named(log, log_devres, int, 0644);

namespace {
struct devres *to_dr(void *res) { return (struct devres *)((char *)res - offsetof_member(struct devres, data)); }
} // namespace

KAPI void *__devres_alloc(dr_release_t release, size_t size, gfp_t gfp, const char *name)
{
	auto *dr = (struct devres *)kzalloc(sizeof(struct devres) + size, gfp);
	if (unlikely(!dr))
		return nullptr;
	INIT_LIST_HEAD(&dr->node.entry);
	dr->node.release = release;
	dr->node.name = name;
	dr->node.size = size;
	return dr->data;
}

KAPI void devres_free(void *res)
{
	if (res) {
		struct devres *dr = to_dr(res);
		// A linked record must come off through devres_remove first; freeing it in place would
		// leave a dangling entry on the device.
		BUG_ON(!list_empty(&dr->node.entry));
		kfree(dr);
	}
}


KAPI void devres_add(struct device *dev, void *res)
{
	struct devres *dr = to_dr(res);
	SpinIrqSaveGuard g(&dev->devres_lock);
	add_dr(dev, &dr->node);
}

KAPI void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	SpinIrqSaveGuard g(&dev->devres_lock);
	struct devres *dr = find_dr(dev, release, match, match_data);
	return dr ? dr->data : nullptr;
}

// Search and insertion share one hold of the lock, so callers racing for the same match end up
// with one record. new_res is consumed either way, linked or freed, so the caller must go on with
// the returned pointer.
KAPI void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data)
{
	struct devres *new_dr = to_dr(new_res);
	struct devres *dr;
	{
		SpinIrqSaveGuard g(&dev->devres_lock);
		dr = find_dr(dev, new_dr->node.release, match, match_data);
		if (!dr) {
			add_dr(dev, &new_dr->node);
			dr = new_dr;
			new_dr = nullptr;
		}
	}
	if (new_dr)
		kfree(new_dr);
	return dr->data;
}

KAPI void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	SpinIrqSaveGuard g(&dev->devres_lock);
	struct devres *dr = find_dr(dev, release, match, match_data);
	if (!dr)
		return nullptr;
	list_del_init(&dr->node.entry);
	devres_log(dev, &dr->node, "REM");
	return dr->data;
}

// Drops the record without running its release routine; undoing the resource is left to the
// caller.
KAPI int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (unlikely(!res))
		return -ENOENT;
	devres_free(res);
	return 0;
}

KAPI int devres_release_all(struct device *dev)
{
	// A device never initialised has no list to walk.
	if (WARN_ON(dev->devres_head.next == nullptr))
		return -ENODEV;
	LIST_HEAD(todo);
	int cnt;
	{
		SpinIrqSaveGuard g(&dev->devres_lock);
		cnt = remove_nodes(dev, dev->devres_head.next, &dev->devres_head, &todo);
	}
	release_todo(dev, &todo);
	return cnt;
}

KAPI void *devres_open_group(struct device *dev, void *id, gfp_t gfp)
{
	auto *grp = (struct devres_group *)kmalloc(sizeof(struct devres_group), gfp);
	if (unlikely(!grp))
		return nullptr;
	grp->node[0].release = &group_open_release;
	grp->node[1].release = &group_close_release;
	INIT_LIST_HEAD(&grp->node[0].entry);
	INIT_LIST_HEAD(&grp->node[1].entry);
	grp->node[0].name = "grp<";
	grp->node[1].name = "grp>";
	grp->node[0].size = grp->node[1].size = 0;
	// A null id makes the group's own address its id; the caller needs the returned value to name
	// the group later.
	grp->id = id ? id : grp;
	grp->color = 0;
	SpinIrqSaveGuard g(&dev->devres_lock);
	add_dr(dev, &grp->node[0]);
	return grp->id;
}

KAPI void devres_close_group(struct device *dev, void *id)
{
	SpinIrqSaveGuard g(&dev->devres_lock);
	struct devres_group *grp = find_group(dev, id);
	if (grp)
		add_dr(dev, &grp->node[1]);
	else
		WARN_ON(1);
}

// Forgets the group but keeps its resources, which stay on the device in their old order.
KAPI void devres_remove_group(struct device *dev, void *id)
{
	struct devres_group *grp;
	{
		SpinIrqSaveGuard g(&dev->devres_lock);
		grp = find_group(dev, id);
		if (grp) {
			list_del_init(&grp->node[0].entry);
			list_del_init(&grp->node[1].entry);
			devres_log(dev, &grp->node[0], "REM");
		} else {
			WARN_ON(1);
		}
	}
	kfree(grp);
}

KAPI int devres_release_group(struct device *dev, void *id)
{
	LIST_HEAD(todo);
	int cnt = 0;
	{
		SpinIrqSaveGuard g(&dev->devres_lock);
		struct devres_group *grp = find_group(dev, id);
		if (!grp) {
			WARN_ON(1);
			return 0;
		}
		struct list_head *end = &dev->devres_head;
		// end is exclusive, so it lies one past the closing marker. An open group runs to the end
		// of the list.
		if (!list_empty(&grp->node[1].entry))
			end = grp->node[1].entry.next;
		cnt = remove_nodes(dev, &grp->node[0].entry, end, &todo);
	}
	release_todo(dev, &todo);
	return cnt;
}

KAPI void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp)
{
	void *dr = __devres_alloc(devm_kzalloc_release, size, gfp, "devm_kzalloc_release");
	if (unlikely(!dr))
		return nullptr;
	devres_add(dev, dr);
	return dr;
}

KAPI void devm_kfree(struct device *dev, void *p)
{
	int rc = devres_destroy(dev, devm_kzalloc_release, devm_kzalloc_match, p);
	WARN_ON(rc);
}
