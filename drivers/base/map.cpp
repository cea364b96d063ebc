// Device-number maps: 255 chains by major, each ordered from the most
// specific probe (smallest range) to the catch-all default.
#include <kavix/kobj_map.h>
#include <kavix/module.h>
#include <kavix/mutex.h>
#include <kavix/slab.h>
#include <kavix/fs.h>
#include <kavix/errno.h>

namespace {

struct probe {
	struct probe *next;
	dev_t dev;
	unsigned long range;
	struct module *owner;
	kobj_probe_t *get;
	int (*lock)(dev_t, void *);
	void *data;
};

} // namespace

struct kobj_map {
	struct probe *probes[255];
	struct mutex *lock;
};

KAPI int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module,
		  kobj_probe_t *probe, int (*lock)(dev_t, void *), void *data)
{
	unsigned n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
	unsigned index = MAJOR(dev);
	if (n > 255)
		n = 255;
	auto *p = (struct probe *)kmalloc(sizeof(struct probe) * n, GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	for (unsigned i = 0; i < n; i++, p++) {
		p->owner = module;
		p->get = probe;
		p->lock = lock;
		p->dev = dev;
		p->range = range;
		p->data = data;
	}
	MutexGuard g(domain->lock);
	p -= n;
	for (unsigned i = 0; i < n; i++, p++, index++) {
		struct probe **s = &domain->probes[index % 255];
		while (*s && (*s)->range < range)
			s = &(*s)->next;
		p->next = *s;
		*s = p;
	}
	return 0;
}

KAPI void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range)
{
	unsigned n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
	unsigned index = MAJOR(dev);
	struct probe *found = nullptr;
	if (n > 255)
		n = 255;
	{
		MutexGuard g(domain->lock);
		for (unsigned i = 0; i < n; i++, index++) {
			for (struct probe **s = &domain->probes[index % 255]; *s; s = &(*s)->next) {
				struct probe *p = *s;
				if (p->dev == dev && p->range == range) {
					*s = p->next;
					if (!found)
						found = p;
					break;
				}
			}
		}
	}
	kfree(found);
}

KAPI struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index)
{
	unsigned long best = ~0UL;
retry:
	mutex_lock(domain->lock);
	for (struct probe *p = domain->probes[MAJOR(dev) % 255]; p; p = p->next) {
		if (p->dev > dev || p->dev + p->range - 1 < dev)
			continue;
		if (p->range - 1 >= best)
			break;
		if (!try_module_get(p->owner))
			continue;
		struct module *owner = p->owner;
		kobj_probe_t *probe = p->get;
		void *data = p->data;
		best = p->range - 1;
		*index = dev - p->dev;
		if (p->lock && p->lock(dev, data) < 0) {
			module_put(owner);
			continue;
		}
		mutex_unlock(domain->lock);
		struct kobject *kobj = probe(dev, index, data);
		module_put(owner);
		if (kobj)
			return kobj;
		goto retry;
	}
	mutex_unlock(domain->lock);
	return nullptr;
}

KAPI struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock)
{
	auto *p = (struct kobj_map *)kmalloc(sizeof(struct kobj_map), GFP_KERNEL);
	auto *base = (struct probe *)kzalloc(sizeof(struct probe), GFP_KERNEL);
	if (!p || !base) {
		kfree(p);
		kfree(base);
		return nullptr;
	}
	base->dev = 1;
	base->range = ~0UL;
	base->get = base_probe;
	for (auto &chain : p->probes)
		chain = base;
	p->lock = lock;
	return p;
}
