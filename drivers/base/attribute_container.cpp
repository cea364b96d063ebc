// Attribute containers: one global list of containers, offered every device
// event; each container that accepts a device gets a class device for it in
// its class, named after the device, kept in the container's klist.
#include "base.h"
#include <kavix/attribute_container.h>
#include <kavix/mutex.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/init.h>

namespace {

// What a container keeps for one matching device.
struct internal_container {
	// Links the record into cont->containers; the klist hooks turn being on the list into a
	// reference on classdev.
	struct klist_node node;
	// A plain pointer without a reference: attribute_container_unregister refuses while records
	// remain on the klist.
	struct attribute_container *cont;
	// Embedded, so its reference count decides how long the whole record lives.
	struct class_device classdev;
};

// Valid only for class devices embedded in a record; for any other the computed pointer is
// meaningless.
struct internal_container *to_ic(struct class_device *classdev)
{
	return container_of(classdev, struct internal_container, classdev);
}

struct internal_container *node_to_ic(struct klist_node *n) { return container_of(n, struct internal_container, node); }

// The klist holds a reference on each record's class device.
void internal_container_klist_get(struct klist_node *n) { class_device_get(&node_to_ic(n)->classdev); }
void internal_container_klist_put(struct klist_node *n) { class_device_put(&node_to_ic(n)->classdev); }

// Runs when the last reference to the class device goes, and returns the device reference taken in
// attribute_container_add_device. dev is read before the record holding it is freed.
void attribute_container_release(struct class_device *classdev)
{
	struct internal_container *ic = to_ic(classdev);
	put_device(classdev->dev);
	kfree(ic);
}

// Guards the list and every walk over it: match routines and the walks'
// callbacks run with it held.
DEFINE_MUTEX(attribute_container_mutex);
LIST_HEAD(attribute_container_list);

// Visits the records of one device in a container; fn may take the record
// off the klist, which the iterator's own reference makes safe.
template <typename Fn> void for_each_record_of(struct attribute_container *cont, struct device *dev, Fn fn)
{
	struct klist_iter iter;
	klist_iter_init(&cont->containers, &iter);
	while (struct klist_node *n = klist_next(&iter)) {
		struct internal_container *ic = node_to_ic(n);
		if (ic->classdev.dev == dev)
			fn(ic);
	}
	klist_iter_exit(&iter);
}

auto containers() { return list_range<struct attribute_container, &attribute_container::node>(&attribute_container_list); }

} // namespace

KAPI struct attribute_container *attribute_container_classdev_to_container(struct class_device *classdev)
{
	return to_ic(classdev)->cont;
}

KAPI int attribute_container_register(struct attribute_container *cont)
{
	INIT_LIST_HEAD(&cont->node);
	// Done before the container is linked, since a walk may use its klist as soon as it is on the
	// global list.
	klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
	MutexGuard guard(&attribute_container_mutex);
	list_add_tail(&cont->node, &attribute_container_list);
	return 0;
}

KAPI int attribute_container_unregister(struct attribute_container *cont)
{
	MutexGuard guard(&attribute_container_mutex);
	SpinGuard klist_guard(&cont->containers.k_lock);
	// With -EBUSY the container stays registered and must not be freed. The klist's lock is taken
	// inside the mutex and covers both the test and the unlinking.
	if (!list_empty(&cont->containers.k_list))
		return -EBUSY;
	list_del(&cont->node);
	return 0;
}

// Offers dev to each container that keeps class devices. match and fn run under the mutex, so they
// must not call back into functions here that take it, or they would deadlock.
KAPI void attribute_container_add_device(struct device *dev, attribute_container_fn fn)
{
	MutexGuard guard(&attribute_container_mutex);
	for (struct attribute_container *cont : containers()) {
		if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
			continue;
		auto *ic = (struct internal_container *)kzalloc(sizeof(struct internal_container), GFP_KERNEL);
		// Only this container goes without a record; the remaining ones are still offered the
		// device.
		if (!ic) {
			printk(KERN_ERR "%s %s: failed to allocate class container\n", dev_driver_string(dev),
			       dev->bus_id);
			continue;
		}
		ic->cont = cont;
		class_device_initialize(&ic->classdev);
		ic->classdev.dev = get_device(dev);
		ic->classdev.cls = cont->cls;
		// Set for the whole class, so each class device of that class has to be embedded in a
		// record, or the release would free a wrong address.
		cont->cls->release = attribute_container_release;
		strlcpy(ic->classdev.class_id, dev->bus_id, BUS_ID_SIZE);
		// A given fn replaces the default step: the class device is added and gets its attribute
		// files only if fn does so.
		if (fn)
			fn(cont, dev, &ic->classdev);
		else
			(void)attribute_container_add_class_device(&ic->classdev);
		// The klist takes a second reference beside the one from class_device_initialize. The
		// record is listed even when adding the class device failed, so removal still finds it.
		klist_add_tail(&ic->node, &cont->containers);
	}
}

KAPI void attribute_container_remove_device(struct device *dev,
					   void (*fn)(struct attribute_container *, struct device *,
						      struct class_device *))
{
	MutexGuard guard(&attribute_container_mutex);
	for (struct attribute_container *cont : containers()) {
		if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
			continue;
		for_each_record_of(cont, dev, [&](struct internal_container *ic) {
			// Drops the klist's reference; the iterator keeps the record alive until it moves on.
			klist_del(&ic->node);
			// As in adding, fn takes over the whole job, including dropping the initial reference
			// that class_device_unregister gives up in the default branch.
			if (fn) {
				fn(cont, dev, &ic->classdev);
			} else {
				attribute_container_remove_attrs(&ic->classdev);
				class_device_unregister(&ic->classdev);
			}
		});
	}
}

KAPI void attribute_container_device_trigger(struct device *dev, attribute_container_fn fn)
{
	MutexGuard guard(&attribute_container_mutex);
	for (struct attribute_container *cont : containers()) {
		if (!cont->match(cont, dev))
			continue;
		// A container without class devices still gets one call, with a null class device that fn
		// has to expect. Unlike in the add and remove functions, fn itself is required.
		if (attribute_container_no_classdevs(cont)) {
			fn(cont, dev, nullptr);
			continue;
		}
		for_each_record_of(cont, dev, [&](struct internal_container *ic) { fn(cont, dev, &ic->classdev); });
	}
}

// Calls fn once for each matching container, however many records it holds for dev, and ignores
// the result.
KAPI void attribute_container_trigger(struct device *dev, int (*fn)(struct attribute_container *, struct device *))
{
	MutexGuard guard(&attribute_container_mutex);
	for (struct attribute_container *cont : containers())
		if (cont->match(cont, dev))
			fn(cont, dev);
}

// A failure leaves the files made before it: the caller removes the
// class device, and its files with it.
KAPI int attribute_container_add_attrs(struct class_device *classdev)
{
	struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
	if (!cont->attrs)
		return 0;
	// attrs ends with a null pointer; a null attrs means the container has no files.
	for (int i = 0; cont->attrs[i]; i++) {
		int error = class_device_create_file(classdev, cont->attrs[i]);
		if (error)
			return error;
	}
	return 0;
}

KAPI int attribute_container_add_class_device(struct class_device *classdev)
{
	// The class device is added first because the attribute files are created under it; teardown
	// goes in the reverse order.
	int error = class_device_add(classdev);
	if (error)
		return error;
	return attribute_container_add_attrs(classdev);
}

// Gives attribute_container_add_class_device the signature of an attribute_container_fn, so that
// it can be passed as a callback.
KAPI int attribute_container_add_class_device_adapter(struct attribute_container *, struct device *,
						      struct class_device *classdev)
{
	return attribute_container_add_class_device(classdev);
}

KAPI void attribute_container_remove_attrs(struct class_device *classdev)
{
	struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
	if (!cont->attrs)
		return;
	for (int i = 0; cont->attrs[i]; i++)
		class_device_remove_file(classdev, cont->attrs[i]);
}

KAPI void attribute_container_class_device_del(struct class_device *classdev)
{
	attribute_container_remove_attrs(classdev);
	class_device_del(classdev);
}

// Returns the first record's class device for dev, or null. No reference is taken for the caller,
// so the pointer is good only while something else keeps the record alive.
KAPI struct class_device *attribute_container_find_class_device(struct attribute_container *cont,
								 struct device *dev)
{
	struct class_device *found = nullptr;
	struct klist_iter iter;
	klist_iter_init(&cont->containers, &iter);
	while (struct klist_node *n = klist_next(&iter)) {
		if (node_to_ic(n)->classdev.dev == dev) {
			found = &node_to_ic(n)->classdev;
			break;
		}
	}
	// Needed after the break too, because the iterator still holds a reference on the node where
	// it stopped.
	klist_iter_exit(&iter);
	return found;
}

KAPI int __init attribute_container_init(void)
{
	// Empties the list, so this must run before the first registration: containers already linked
	// would be lost.
	INIT_LIST_HEAD(&attribute_container_list);
	return 0;
}
