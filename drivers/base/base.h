// What the driver-model units share among themselves.
#pragma once

#include <kavix/device.h>
#include <kavix/sysdev.h>

// Declares what device registration calls to fit a device into its class, where the add steps that
// can fail return an int error, together with the subsystem init entry points.
KAPI struct kobj_type device_ktype;
KAPI int device_add_class_symlinks(struct device *dev);
KAPI void device_remove_class_symlinks(struct device *dev);
KAPI void device_class_add(struct device *dev);
KAPI void device_class_del(struct device *dev);
KAPI int device_add_class_attrs(struct device *dev);
KAPI void device_remove_class_attrs(struct device *dev);
KAPI struct kobject *class_dir_kobj(struct dev_class *cls);
KAPI int firmware_init(void);
KAPI int system_bus_init(void);
KAPI int cpu_dev_init(void);
