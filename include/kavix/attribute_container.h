// Attribute containers give every device their match routine accepts an
// extra class device in the container's class, with the container's
// attributes; transport classes (kavix/transport_class.h) build on them.
#pragma once

#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/klist.h>
#include <kavix/device.h>

// The list node and the klist are embedded, not pointed to, so the container must keep its address
// and stay allocated while it is registered.
struct attribute_container {
	struct list_head node; // in the global container list
	struct klist containers; // the records made for matching devices
	struct dev_class *cls;
	struct class_device_attribute **attrs;
	int (*match)(struct attribute_container *, struct device *);
#define ATTRIBUTE_CONTAINER_NO_CLASSDEVS 0x01
	unsigned long flags;
};

// The result is the masked bit itself, 1 when set because the flag is 0x01, and 0 otherwise.
static inline int attribute_container_no_classdevs(struct attribute_container *atc)
{
	return atc->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

// Other flags survive the OR and a repeated call changes nothing. The update is a plain
// read-modify-write, so concurrent changes to flags need exclusion by the callers.
static inline void attribute_container_set_no_classdevs(struct attribute_container *atc)
{
	atc->flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

typedef int (*attribute_container_fn)(struct attribute_container *, struct device *, struct class_device *);

KAPI int attribute_container_register(struct attribute_container *cont);
// The compiler warns when the result is dropped. Release the container's storage only after
// success, since its list links live inside it.
KAPI int attribute_container_unregister(struct attribute_container *cont) __must_check;
KAPI void attribute_container_add_device(struct device *dev, attribute_container_fn fn);
// Unlike attribute_container_fn, this callback returns void, so it cannot report a failure during
// removal.
KAPI void attribute_container_remove_device(struct device *dev,
					   void (*fn)(struct attribute_container *, struct device *,
						      struct class_device *));
KAPI void attribute_container_device_trigger(struct device *dev, attribute_container_fn fn);
// This callback gets no class device and so works on the container and device alone;
// attribute_container_device_trigger hands its callback the class device too.
KAPI void attribute_container_trigger(struct device *dev, int (*fn)(struct attribute_container *, struct device *));
KAPI int attribute_container_add_attrs(struct class_device *classdev);
KAPI int attribute_container_add_class_device(struct class_device *classdev);
KAPI int attribute_container_add_class_device_adapter(struct attribute_container *cont, struct device *dev,
						      struct class_device *classdev);
KAPI void attribute_container_remove_attrs(struct class_device *classdev);
KAPI void attribute_container_class_device_del(struct class_device *classdev);
KAPI struct attribute_container *attribute_container_classdev_to_container(struct class_device *classdev);
KAPI struct class_device *attribute_container_find_class_device(struct attribute_container *cont,
								 struct device *dev);
KAPI int attribute_container_init(void);
