// Transport classes: a bus-independent transport attaches its attributes and
// its own set-up, configuration and removal steps to the devices of many
// drivers through an attribute container of its class.
#pragma once

#include <kavix/attribute_container.h>

struct transport_container;

struct transport_class {
	struct dev_class cls;
	int (*setup)(struct transport_container *, struct device *, struct class_device *);
	int (*configure)(struct transport_container *, struct device *, struct class_device *);
	int (*remove)(struct transport_container *, struct device *, struct class_device *);
};

struct transport_container {
	struct attribute_container ac;
	struct attribute_group *statistics;
};

// A transport that only wants the calls: its container makes no class
// devices.
struct anon_transport_class {
	struct transport_class tclass;
	struct attribute_container container;
};

static inline struct transport_class *class_to_transport_class(struct dev_class *cls)
{
	return container_of(cls, struct transport_class, cls);
}

static inline struct transport_container *attribute_container_to_transport_container(struct attribute_container *ac)
{
	return container_of(ac, struct transport_container, ac);
}

KAPI int transport_class_register(struct transport_class *tclass) __must_check;
KAPI void transport_class_unregister(struct transport_class *tclass);
KAPI int anon_transport_class_register(struct anon_transport_class *atc) __must_check;
KAPI void anon_transport_class_unregister(struct anon_transport_class *atc);
KAPI void transport_setup_device(struct device *dev);
KAPI void transport_add_device(struct device *dev);
KAPI void transport_configure_device(struct device *dev);
KAPI void transport_remove_device(struct device *dev);
KAPI void transport_destroy_device(struct device *dev);
