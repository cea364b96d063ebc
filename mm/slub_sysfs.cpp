// /sys/slab: a directory per cache with its geometry, its counts and its
// debug switches. A cache other caches may merge into is named by a unique
// id made from its size and the flags merging must respect, and each name
// it serves is a link to that directory; a cache that never merges has its
// own name. Caches made before sysfs existed (and their aliases) are added
// when it comes up; DMA twins, made where no sleep is allowed, get theirs
// from a work item.
#include <kavix/slab.h>
#include <kavix/kobject.h>
#include <kavix/sysfs.h>
#include <kavix/kallsyms.h>
#include <kavix/workqueue.h>
#include <kavix/rwsem.h>
#include <kavix/init.h>
#include <kavix/mm.h>
#include <kavix/printk.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/slub_debug.h>
#include <kavix/sched.h>
#include <kavix/ve.h>

namespace {

struct kmem_cache *to_cache(struct kobject *k) { return container_of(k, struct kmem_cache, kobj); }

struct slab_attribute {
	struct attribute attr;
	ssize_t (*show)(struct kmem_cache *s, char *buf);
	ssize_t (*store)(struct kmem_cache *s, const char *buf, size_t count);
	bool host_only;
};

#define SLAB_ATTR_RO(_name) \
	struct slab_attribute _name##_attr = {{#_name, nullptr, 0444}, _name##_show, nullptr, false}
#define SLAB_ATTR(_name) \
	struct slab_attribute _name##_attr = {{#_name, nullptr, 0644}, _name##_show, _name##_store, false}
// The debug switches change what every use of a cache checks, prints and
// costs, machine-wide: only the host may work them.
#define SLAB_DEBUG_ATTR(_name) \
	struct slab_attribute _name##_attr = {{#_name, nullptr, 0644}, _name##_show, _name##_store, true}

// The counts of a cache's slabs and the objects in them. CPU records of
// debug slabs (node < 0) do not count as CPU slabs: those slabs are on no
// list and are counted as full.
struct slab_counts {
	unsigned long cpu_slabs, cpu_objects, partial, partial_objects, slabs;
};

slab_counts count_slabs(struct kmem_cache *s)
{
	slab_counts c = {};
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		struct kmem_cache_cpu *k = cpu_online(cpu) ? s->cpu_slab[cpu] : nullptr;
		struct page *page = k ? ACCESS_ONCE(k->page) : nullptr;
		if (page && k->node >= 0) {
			c.cpu_slabs++;
			c.cpu_objects += (unsigned long)slab_inuse(page);
		}
	}
	struct kmem_cache_node *n = &s->local_node;
	{
		SpinIrqSaveGuard guard(&n->list_lock);
		struct page *page;
		list_for_each_entry(page, &n->partial, lru)
			c.partial_objects += (unsigned long)slab_inuse(page);
		c.partial = n->nr_partial;
	}
	c.slabs = (unsigned long)atomic_read(&n->nr_slabs);
	return c;
}

unsigned long full_slabs(const slab_counts &c)
{
	unsigned long busy = c.cpu_slabs + c.partial;
	return c.slabs > busy ? c.slabs - busy : 0;
}

// Whether the layout may change: no CPU slab, no partial slab, no slab at all.
bool any_slab(struct kmem_cache *s)
{
	// Allocated records end after the possible CPUs' pointers: only on-line
	// CPUs' are read.
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu) && s->cpu_slab[cpu] && ACCESS_ONCE(s->cpu_slab[cpu]->page))
			return true;
	slab_counts c = count_slabs(s);
	return c.partial || c.slabs;
}

ssize_t int_show(char *buf, long v) { return sprintf(buf, "%ld\n", v); }
ssize_t flag_show(struct kmem_cache *s, char *buf, unsigned long flag) { return sprintf(buf, "%d\n", !!(s->flags & flag)); }

ssize_t slab_size_show(struct kmem_cache *s, char *buf) { return int_show(buf, s->size); }
ssize_t object_size_show(struct kmem_cache *s, char *buf) { return int_show(buf, s->objsize); }
ssize_t objs_per_slab_show(struct kmem_cache *s, char *buf) { return int_show(buf, s->objects); }
ssize_t order_show(struct kmem_cache *s, char *buf) { return int_show(buf, s->order); }
ssize_t align_show(struct kmem_cache *s, char *buf) { return int_show(buf, s->align); }
ssize_t aliases_show(struct kmem_cache *s, char *buf) { return int_show(buf, s->refcount - 1); }

ssize_t objects_show(struct kmem_cache *s, char *buf)
{
	slab_counts c = count_slabs(s);
	return sprintf(buf, "%lu\n", c.cpu_objects + c.partial_objects + full_slabs(c) * (unsigned long)s->objects);
}

ssize_t slabs_show(struct kmem_cache *s, char *buf)
{
	slab_counts c = count_slabs(s);
	return sprintf(buf, "%lu\n", c.cpu_slabs + c.partial + full_slabs(c));
}

ssize_t partial_show(struct kmem_cache *s, char *buf) { return sprintf(buf, "%lu\n", count_slabs(s).partial); }
ssize_t cpu_slabs_show(struct kmem_cache *s, char *buf) { return sprintf(buf, "%lu\n", count_slabs(s).cpu_slabs); }

ssize_t ctor_show(struct kmem_cache *s, char *buf)
{
	if (!s->ctor)
		return 0;
	int n = sprint_symbol(buf, (unsigned long)s->ctor);
	return n + sprintf(buf + n, "\n");
}

ssize_t hwcache_align_show(struct kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_HWCACHE_ALIGN); }
ssize_t destroy_by_rcu_show(struct kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_DESTROY_BY_RCU); }
ssize_t cache_dma_show(struct kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_CACHE_DMA); }

// Switches that only change what later operations check.
ssize_t flag_store(struct kmem_cache *s, const char *buf, size_t count, unsigned long flag)
{
	if (count && buf[0] == '1')
		s->flags |= flag;
	else
		s->flags &= ~flag;
	return (ssize_t)count;
}

// Switches that change the slot layout: only while the cache holds no slab.
ssize_t layout_store(struct kmem_cache *s, const char *buf, size_t count, unsigned long flag)
{
	if (any_slab(s))
		return -EBUSY;
	unsigned long old = s->flags;
	if (count && buf[0] == '1')
		s->flags |= flag;
	else
		s->flags &= ~flag;
	int ok = calculate_sizes(s);
	if (!ok) {
		s->flags = old;
		(void)calculate_sizes(s);
	}
	// The CPU records keep their own copy of where the free pointer is.
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		struct kmem_cache_cpu *c = cpu_online(cpu) ? s->cpu_slab[cpu] : nullptr;
		if (c) {
			c->offset = s->offset / sizeof(void *);
			c->objsize = s->objsize;
		}
	}
	return ok ? (ssize_t)count : -EINVAL;
}

ssize_t sanity_checks_show(struct kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_DEBUG_FREE); }
ssize_t sanity_checks_store(struct kmem_cache *s, const char *buf, size_t count)
{
	return flag_store(s, buf, count, SLAB_DEBUG_FREE);
}
ssize_t trace_show(struct kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_TRACE); }
ssize_t trace_store(struct kmem_cache *s, const char *buf, size_t count) { return flag_store(s, buf, count, SLAB_TRACE); }
ssize_t reclaim_account_show(struct kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_RECLAIM_ACCOUNT); }
ssize_t reclaim_account_store(struct kmem_cache *s, const char *buf, size_t count)
{
	return flag_store(s, buf, count, SLAB_RECLAIM_ACCOUNT);
}
ssize_t red_zone_show(struct kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_RED_ZONE); }
ssize_t red_zone_store(struct kmem_cache *s, const char *buf, size_t count)
{
	return layout_store(s, buf, count, SLAB_RED_ZONE);
}
ssize_t poison_show(struct kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_POISON); }
ssize_t poison_store(struct kmem_cache *s, const char *buf, size_t count) { return layout_store(s, buf, count, SLAB_POISON); }
ssize_t store_user_show(struct kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_STORE_USER); }
ssize_t store_user_store(struct kmem_cache *s, const char *buf, size_t count)
{
	return layout_store(s, buf, count, SLAB_STORE_USER);
}

ssize_t shrink_show(struct kmem_cache *, char *) { return 0; }
ssize_t shrink_store(struct kmem_cache *s, const char *buf, size_t count)
{
	if (!count || buf[0] != '1')
		return -EINVAL;
	int ret = kmem_cache_shrink(s);
	return ret ? ret : (ssize_t)count;
}

ssize_t validate_show(struct kmem_cache *, char *) { return 0; }
ssize_t validate_store(struct kmem_cache *s, const char *buf, size_t count)
{
	if (!count || buf[0] != '1')
		return -EINVAL;
	long ret = validate_slab_cache(s);
	return ret < 0 ? ret : (ssize_t)count;
}

// Only a cache that keeps tracks knows its callers.
ssize_t alloc_calls_show(struct kmem_cache *s, char *buf)
{
	return s->flags & SLAB_STORE_USER ? list_locations(s, buf, TRACK_ALLOC) : -ENOSYS;
}
ssize_t free_calls_show(struct kmem_cache *s, char *buf)
{
	return s->flags & SLAB_STORE_USER ? list_locations(s, buf, TRACK_FREE) : -ENOSYS;
}

SLAB_ATTR_RO(slab_size);
SLAB_ATTR_RO(object_size);
SLAB_ATTR_RO(objs_per_slab);
SLAB_ATTR_RO(order);
SLAB_ATTR_RO(objects);
SLAB_ATTR_RO(slabs);
SLAB_ATTR_RO(partial);
SLAB_ATTR_RO(cpu_slabs);
SLAB_ATTR_RO(ctor);
SLAB_ATTR_RO(aliases);
SLAB_ATTR_RO(align);
SLAB_DEBUG_ATTR(sanity_checks);
SLAB_DEBUG_ATTR(trace);
SLAB_ATTR_RO(hwcache_align);
SLAB_ATTR(reclaim_account);
SLAB_ATTR_RO(destroy_by_rcu);
SLAB_DEBUG_ATTR(red_zone);
SLAB_DEBUG_ATTR(poison);
SLAB_DEBUG_ATTR(store_user);
SLAB_DEBUG_ATTR(validate);
SLAB_DEBUG_ATTR(shrink);
SLAB_ATTR_RO(alloc_calls);
SLAB_ATTR_RO(free_calls);
SLAB_ATTR_RO(cache_dma);

struct attribute *slab_attrs[] = {
	&slab_size_attr.attr, &object_size_attr.attr, &objs_per_slab_attr.attr, &order_attr.attr,
	&objects_attr.attr, &slabs_attr.attr, &partial_attr.attr, &cpu_slabs_attr.attr,
	&ctor_attr.attr, &aliases_attr.attr, &align_attr.attr, &sanity_checks_attr.attr,
	&trace_attr.attr, &hwcache_align_attr.attr, &reclaim_account_attr.attr, &destroy_by_rcu_attr.attr,
	&red_zone_attr.attr, &poison_attr.attr, &store_user_attr.attr, &validate_attr.attr,
	&shrink_attr.attr, &alloc_calls_attr.attr, &free_calls_attr.attr, &cache_dma_attr.attr, nullptr,
};

const struct attribute_group slab_attr_group = {.name = nullptr, .attrs = slab_attrs};

ssize_t slab_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *a = container_of(attr, struct slab_attribute, attr);
	return a->show ? a->show(to_cache(kobj), buf) : -EIO;
}

ssize_t slab_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	auto *a = container_of(attr, struct slab_attribute, attr);
	if (a->host_only && !ve_is_super(get_exec_env()))
		return -EPERM;
	return a->store ? a->store(to_cache(kobj), buf, len) : -EIO;
}

const struct sysfs_ops slab_sysfs_ops = {.show = slab_attr_show, .store = slab_attr_store};

// The record goes with its directory's last reference: an attribute file
// still open keeps it.
void kmem_cache_release(struct kobject *kobj) { kfree(to_cache(kobj)); }

struct kobj_type slab_ktype = {.release = kmem_cache_release, .sysfs_ops = &slab_sysfs_ops, .default_attrs = nullptr};

int uevent_filter(struct kset *, struct kobject *kobj) { return get_ktype(kobj) == &slab_ktype; }

const struct kset_uevent_ops slab_uevent_ops = {.filter = uevent_filter, .name = nullptr, .uevent = nullptr};

decl_subsys(slab, &slab_ktype, &slab_uevent_ops);

// ":" and the flags merging keeps apart, "-" when there was one, the slot size.
char *create_unique_id(struct kmem_cache *s)
{
	char *name = (char *)kmalloc(64, GFP_KERNEL);
	if (!name)
		return nullptr;
	char *p = name;
	*p++ = ':';
	if (s->flags & SLAB_CACHE_DMA)
		*p++ = 'd';
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		*p++ = 'a';
	if (s->flags & SLAB_DEBUG_FREE)
		*p++ = 'F';
	if (p != name + 1)
		*p++ = '-';
	snprintf(p, 64 - (p - name), "%07d", s->size);
	return name;
}

// Aliases named before sysfs existed, made when it comes up.
struct saved_alias {
	struct kmem_cache *s;
	const char *name;
	struct saved_alias *next;
};
struct saved_alias *alias_list;

void sysfs_add_func(struct work_struct *)
{
	down_write(&slub_lock);
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list) {
		if (s->flags & SLAB_SYSFS_DEFERRED) {
			s->flags &= ~SLAB_SYSFS_DEFERRED;
			(void)sysfs_slab_add(s);
		}
	}
	up_write(&slub_lock);
}

DECLARE_WORK(sysfs_add_work, sysfs_add_func);

} // namespace

KAPI int sysfs_slab_add(struct kmem_cache *s)
{
	if (slab_state < SLAB_STATE_SYSFS)
		return 0; // slab_sysfs_init adds it
	int unmergeable = slab_unmergeable(s);
	const char *name;
	if (unmergeable) {
		// The cache's own name, in place of a link an earlier cache of that
		// name may have left.
		sysfs_remove_link(&slab_subsys.kobj, s->name);
		name = s->name;
	} else {
		name = create_unique_id(s);
		if (!name)
			return -ENOMEM;
	}
	kobject_init(&s->kobj);
	s->kobj.kset = &slab_subsys;
	int err = kobject_set_name(&s->kobj, "%s", name);
	if (!unmergeable)
		kfree(name);
	if (err)
		return err;
	err = kobject_add(&s->kobj);
	if (err)
		return err;
	err = sysfs_create_group(&s->kobj, &slab_attr_group);
	if (err) {
		kobject_del(&s->kobj);
		return err;
	}
	kobject_uevent(&s->kobj, KOBJ_ADD);
	if (!unmergeable) {
		// The cache's first name points at its directory too.
		(void)sysfs_slab_alias(s, s->name);
	}
	return 0;
}

KAPI void sysfs_slab_remove(struct kmem_cache *s)
{
	kobject_uevent(&s->kobj, KOBJ_REMOVE);
	kobject_del(&s->kobj);
	kobject_put(&s->kobj);
}

KAPI int sysfs_slab_alias(struct kmem_cache *s, const char *name)
{
	if (slab_state >= SLAB_STATE_SYSFS) {
		sysfs_remove_link(&slab_subsys.kobj, name);
		return sysfs_create_link(&slab_subsys.kobj, &s->kobj, name);
	}
	auto *al = (struct saved_alias *)kmalloc(sizeof(struct saved_alias), GFP_KERNEL);
	if (!al)
		return -ENOMEM;
	al->s = s;
	al->name = name;
	al->next = alias_list;
	alias_list = al;
	return 0;
}

KAPI void sysfs_slab_add_deferred(void) { schedule_work(&sysfs_add_work); }

KAPI int __init slab_sysfs_init(void)
{
	if (subsystem_register(&slab_subsys)) {
		printk(KERN_ERR "Cannot register slab subsystem.\n");
		return -ENOSYS;
	}
	down_write(&slub_lock);
	slab_state = SLAB_STATE_SYSFS;
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list) {
		if (s->flags & SLAB_SYSFS_DEFERRED)
			s->flags &= ~SLAB_SYSFS_DEFERRED;
		if (sysfs_slab_add(s))
			printk(KERN_ERR "SLUB: Unable to add boot slab %s to sysfs\n", s->name);
	}
	while (alias_list) {
		struct saved_alias *al = alias_list;
		alias_list = al->next;
		if (sysfs_slab_alias(al->s, al->name))
			printk(KERN_ERR "SLUB: Unable to add boot slab alias %s to sysfs\n", al->name);
		kfree(al);
	}
	up_write(&slub_lock);
	return 0;
}
__initcall(slab_sysfs_init);
