// Markers: the table of probes registered by name, arming and disarming
// them, and the walk that connects or disconnects every marker of the
// image and of the loaded modules. Marker sites read a marker's state,
// call and private data without locks: the call is set before the state is
// raised, and an unregistered probe's code may go only after a grace
// period (deferred_sync), since another processor may still be in it.
#include <kavix/marker.h>
#include <kavix/module.h>
#include <kavix/extable.h>
#include <kavix/jhash.h>
#include <kavix/list.h>
#include <kavix/mutex.h>
#include <kavix/rcupdate.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <asm/bug.h>

static DEFINE_MUTEX(markers_mutex);
static int deferred_sync;

#define MARKER_HASH_BITS 6
#define MARKER_TABLE_SIZE (1 << MARKER_HASH_BITS)
static struct hlist_head marker_table[MARKER_TABLE_SIZE];

struct marker_entry {
	struct hlist_node hlist;
	char *format;
	marker_probe_func *probe;
	void *private_;
	int refcount; // times armed
	char name[]; // the name, its zero, then the format and its zero
};

KAPI void __mark_empty_function(const struct marker *, void *, const char *, ...) {}

static struct hlist_head *marker_bucket(const char *name)
{
	return &marker_table[jhash(name, (u32)strlen(name), 0) & (MARKER_TABLE_SIZE - 1)];
}

static struct marker_entry *get_marker(const char *name)
{
	struct hlist_node *node;
	hlist_for_each(node, marker_bucket(name)) {
		struct marker_entry *e = hlist_entry(node, struct marker_entry, hlist);
		if (!strcmp(name, e->name))
			return e;
	}
	return nullptr;
}

static struct marker_entry *alloc_entry(const char *name, const char *format)
{
	size_t name_len = strlen(name) + 1, format_len = format ? strlen(format) + 1 : 0;
	auto *e = (struct marker_entry *)kmalloc(sizeof(struct marker_entry) + name_len + format_len, GFP_KERNEL);
	if (!e)
		return nullptr;
	memcpy(e->name, name, name_len);
	e->format = nullptr;
	if (format) {
		e->format = e->name + name_len;
		memcpy(e->format, format, format_len);
	}
	e->probe = nullptr;
	e->private_ = nullptr;
	e->refcount = 0;
	return e;
}

// With markers_mutex held.
static int add_marker(const char *name, const char *format, marker_probe_func *probe, void *private_data)
{
	struct marker_entry *old = get_marker(name);
	if (old) {
		printk(KERN_NOTICE "Marker %s busy, probe %p already installed\n", name, (void *)old->probe);
		return -EBUSY;
	}
	struct marker_entry *e = alloc_entry(name, format);
	if (!e)
		return -ENOMEM;
	e->probe = probe;
	e->private_ = private_data;
	hlist_add_head(&e->hlist, marker_bucket(name));
	if (format)
		trace_mark(core_marker_format, "name %s format %s", e->name, e->format);
	return 0;
}

// The entry's private data, or null when there is none of that name.
// With markers_mutex held.
static void *remove_marker(const char *name)
{
	struct marker_entry *e = get_marker(name);
	if (!e)
		return nullptr;
	void *private_data = e->private_;
	hlist_del(&e->hlist);
	kfree(e);
	return private_data;
}

// The entry is replaced by one carrying the format.
// With markers_mutex held.
static int marker_set_format(struct marker_entry **entry, const char *format)
{
	struct marker_entry *old = *entry, *e = alloc_entry(old->name, format);
	if (!e)
		return -ENOMEM;
	e->probe = old->probe;
	e->private_ = old->private_;
	e->refcount = old->refcount;
	// In the chain where the old one was.
	e->hlist.pprev = old->hlist.pprev;
	e->hlist.next = &old->hlist;
	old->hlist.pprev = &e->hlist.next;
	*e->hlist.pprev = &e->hlist;
	hlist_del(&old->hlist);
	kfree(old);
	*entry = e;
	trace_mark(core_marker_format, "name %s format %s", e->name, e->format);
	return 0;
}

// With markers_mutex held.
static int set_marker(struct marker_entry **entry, struct marker *elem)
{
	WARN_ON(strcmp((*entry)->name, elem->name) != 0);
	if ((*entry)->format) {
		if (strcmp((*entry)->format, elem->format) != 0) {
			printk(KERN_NOTICE "Format mismatch for probe %s (%s), marker (%s)\n", (*entry)->name,
			       (*entry)->format, elem->format);
			return -EPERM;
		}
	} else {
		int ret = marker_set_format(entry, elem->format);
		if (ret)
			return ret;
	}
	elem->call = (*entry)->probe;
	elem->private_ = (*entry)->private_;
	__atomic_store_n(&elem->state, 1, __ATOMIC_RELEASE);
	return 0;
}

// The private data stays: a probe may still be running with it.
static void disable_marker(struct marker *elem)
{
	__atomic_store_n(&elem->state, 0, __ATOMIC_RELEASE);
	elem->call = __mark_empty_function;
}

KAPI void marker_update_probe_range(struct marker *begin, struct marker *end, struct module *probe_module,
				    int *refcount)
{
	MutexGuard g(&markers_mutex);
	for (struct marker *iter = begin; iter < end; iter++) {
		struct marker_entry *e = get_marker(iter->name);
		if (e && e->refcount) {
			if (set_marker(&e, iter))
				continue; // this marker stays as it was
			if (probe_module && __module_text_address((unsigned long)e->probe) == probe_module)
				(*refcount)++;
		} else {
			disable_marker(iter);
		}
	}
}

KAPI void marker_update_probes(struct module *probe_module)
{
	int refcount = 0;
	marker_update_probe_range(__start___markers, __stop___markers, probe_module, &refcount);
	module_update_markers(probe_module, &refcount);
	if (probe_module && refcount == 0) {
		// Nothing calls the module's probes any more: once a grace
		// period has passed, none is running either.
		synchronize_rcu();
		MutexGuard g(&markers_mutex);
		deferred_sync = 0;
	}
}

KAPI int marker_probe_register(const char *name, const char *format, marker_probe_func *probe, void *private_data)
{
	int ret;
	{
		MutexGuard g(&markers_mutex);
		struct marker_entry *e = get_marker(name);
		if (e && e->refcount)
			return -EBUSY;
		if (deferred_sync) {
			synchronize_rcu();
			deferred_sync = 0;
		}
		ret = add_marker(name, format, probe, private_data);
	}
	if (!ret)
		marker_update_probes(nullptr);
	return ret;
}

KAPI void *marker_probe_unregister(const char *name)
{
	struct module *probe_module;
	void *private_data;
	{
		MutexGuard g(&markers_mutex);
		struct marker_entry *e = get_marker(name);
		if (!e)
			return ERR_PTR(-ENOENT);
		probe_module = __module_text_address((unsigned long)e->probe);
		private_data = remove_marker(name);
		deferred_sync = 1;
	}
	marker_update_probes(probe_module);
	return private_data;
}

KAPI void *marker_probe_unregister_private_data(void *private_data)
{
	struct module *probe_module = nullptr;
	struct marker_entry *found = nullptr;
	void *result;
	{
		MutexGuard g(&markers_mutex);
		for (struct hlist_head &head : marker_table) {
			struct hlist_node *node;
			hlist_for_each(node, &head) {
				struct marker_entry *e = hlist_entry(node, struct marker_entry, hlist);
				if (e->private_ == private_data) {
					found = e;
					break;
				}
			}
			if (found)
				break;
		}
		if (!found)
			return ERR_PTR(-ENOENT);
		probe_module = __module_text_address((unsigned long)found->probe);
		result = remove_marker(found->name);
		deferred_sync = 1;
	}
	marker_update_probes(probe_module);
	return result;
}

KAPI int marker_arm(const char *name)
{
	int ret = 0;
	{
		MutexGuard g(&markers_mutex);
		struct marker_entry *e = get_marker(name);
		if (!e)
			ret = -ENOENT;
		else
			e->refcount++;
	}
	marker_update_probes(nullptr);
	return ret;
}

KAPI int marker_disarm(const char *name)
{
	int ret = 0;
	{
		MutexGuard g(&markers_mutex);
		struct marker_entry *e = get_marker(name);
		if (!e)
			ret = -ENOENT;
		else if (!e->refcount)
			ret = -EPERM;
		else
			e->refcount--;
	}
	marker_update_probes(nullptr);
	return ret;
}

KAPI void *marker_get_private_data(const char *name)
{
	struct marker_entry *e = get_marker(name);
	return e ? e->private_ : ERR_PTR(-ENOENT);
}
