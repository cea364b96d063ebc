// Device-number maps: which object serves a device number, found through
// the most specific registered probe that covers it.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

struct kobject;
struct module;
struct mutex;
struct kobj_map;

typedef struct kobject *kobj_probe_t(dev_t, int *, void *);

KAPI struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock);
// The map and its insertion call share a name; the call never constructs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
KAPI int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module,
		  kobj_probe_t *probe, int (*lock)(dev_t, void *), void *data);
#pragma GCC diagnostic pop
KAPI void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range);
KAPI struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index);
