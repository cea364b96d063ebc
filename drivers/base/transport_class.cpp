// Transport classes on attribute containers: the device's transport class
// devices are made at set-up, shown at add, told at configure and taken
// down at remove and destroy. An anonymous class gets only the calls.
#include "base.h"
#include <kavix/transport_class.h>
#include <kavix/sysfs.h>
#include <kavix/printk.h>
#include <asm/bug.h>

namespace {

int anon_transport_dummy_function(struct transport_container *, struct device *, struct class_device *) { return 0; }

struct transport_class *transport_class_of(struct attribute_container *cont)
{
	return class_to_transport_class(cont->cls);
}

int transport_setup_classdev(struct attribute_container *cont, struct device *dev, struct class_device *classdev)
{
	struct transport_class *tclass = transport_class_of(cont);
	if (tclass->setup)
		(void)tclass->setup(attribute_container_to_transport_container(cont), dev, classdev);
	return 0;
}

// The statistics group is read only once the container is known to be a
// transport container: an anonymous class's container is not one.
int transport_add_class_device(struct attribute_container *cont, struct device *, struct class_device *classdev)
{
	int error = attribute_container_add_class_device(classdev);
	if (error)
		return error;
	struct transport_container *tcont = attribute_container_to_transport_container(cont);
	if (tcont->statistics)
		error = sysfs_create_group(&classdev->kobj, tcont->statistics);
	return error;
}

int transport_configure(struct attribute_container *cont, struct device *dev, struct class_device *classdev)
{
	struct transport_class *tclass = transport_class_of(cont);
	if (tclass->configure)
		(void)tclass->configure(attribute_container_to_transport_container(cont), dev, classdev);
	return 0;
}

int transport_remove_classdev(struct attribute_container *cont, struct device *dev, struct class_device *classdev)
{
	struct transport_class *tclass = transport_class_of(cont);
	struct transport_container *tcont = attribute_container_to_transport_container(cont);
	if (tclass->remove)
		(void)tclass->remove(tcont, dev, classdev);
	if (tclass->remove != anon_transport_dummy_function) {
		if (tcont->statistics)
			sysfs_remove_group(&classdev->kobj, tcont->statistics);
		attribute_container_class_device_del(classdev);
	}
	return 0;
}

void transport_destroy_classdev(struct attribute_container *cont, struct device *, struct class_device *classdev)
{
	if (transport_class_of(cont)->remove != anon_transport_dummy_function)
		class_device_put(classdev);
}

} // namespace

KAPI int transport_class_register(struct transport_class *tclass) { return class_register(&tclass->cls); }

KAPI void transport_class_unregister(struct transport_class *tclass) { class_unregister(&tclass->cls); }

KAPI int anon_transport_class_register(struct anon_transport_class *atc)
{
	atc->container.cls = &atc->tclass.cls;
	attribute_container_set_no_classdevs(&atc->container);
	int error = attribute_container_register(&atc->container);
	if (error)
		return error;
	atc->tclass.setup = anon_transport_dummy_function;
	atc->tclass.remove = anon_transport_dummy_function;
	return 0;
}

KAPI void anon_transport_class_unregister(struct anon_transport_class *atc)
{
	// Its container makes no class devices, so nothing can keep it busy.
	WARN_ON(attribute_container_unregister(&atc->container));
}

KAPI void transport_setup_device(struct device *dev) { attribute_container_add_device(dev, transport_setup_classdev); }

KAPI void transport_add_device(struct device *dev)
{
	attribute_container_device_trigger(dev, transport_add_class_device);
}

KAPI void transport_configure_device(struct device *dev)
{
	attribute_container_device_trigger(dev, transport_configure);
}

KAPI void transport_remove_device(struct device *dev)
{
	attribute_container_device_trigger(dev, transport_remove_classdev);
}

KAPI void transport_destroy_device(struct device *dev)
{
	attribute_container_remove_device(dev, transport_destroy_classdev);
}
