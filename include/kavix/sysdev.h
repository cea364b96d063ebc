// System devices: the platform's core parts (processors, interrupt
// controllers, timers) that sit on no bus, grouped in classes under
// /sys/devices/system/<class>/ and told apart from bus devices because
// they are shut down, suspended and resumed by themselves, last and first.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/kobject.h>
#include <kavix/device.h>

struct sys_device;

struct sysdev_class {
	struct list_head drivers; // auxiliary drivers told of every device
	int (*shutdown)(struct sys_device *);
	int (*suspend)(struct sys_device *, pm_message_t state);
	int (*resume)(struct sys_device *);
	struct kset kset; // named by the class's definition ("cpu")
};

struct sysdev_class_attribute {
	struct attribute attr;
	ssize_t (*show)(struct sysdev_class *, char *);
	ssize_t (*store)(struct sysdev_class *, const char *, size_t);
};

// Drivers that hang on a class rather than a bus: each is told of every
// device of the class, present and future.
struct sysdev_driver {
	struct list_head entry;
	int (*add)(struct sys_device *);
	int (*remove)(struct sys_device *);
	int (*shutdown)(struct sys_device *);
	int (*suspend)(struct sys_device *, pm_message_t state);
	int (*resume)(struct sys_device *);
};

struct sys_device {
	u32 id;
	struct sysdev_class *cls;
	struct kobject kobj; // "<class name><id>"
};

struct sysdev_attribute {
	struct attribute attr;
	ssize_t (*show)(struct sys_device *, char *);
	ssize_t (*store)(struct sys_device *, const char *, size_t);
};

// A class defined statically, its directory named _name.
#define SYSDEV_CLASS_INIT(_name) \
	{ .drivers = {}, .shutdown = nullptr, .suspend = nullptr, .resume = nullptr, \
	  .kset = { .ktype = nullptr, .list = {}, .list_lock = {}, \
		    .kobj = { .k_name = _name, .kref = {}, .entry = {}, .parent = nullptr, .kset = nullptr, \
			      .ktype = nullptr, .sd = nullptr }, .uevent_ops = nullptr } }

#define _SYSDEV_ATTR(_name, _mode, _show, _store) \
	{ .attr = { .name = #_name, .owner = nullptr, .mode = _mode }, .show = _show, .store = _store }
#define SYSDEV_ATTR(_name, _mode, _show, _store) \
	struct sysdev_attribute attr_##_name = _SYSDEV_ATTR(_name, _mode, _show, _store)
#define SYSDEV_CLASS_ATTR(_name, _mode, _show, _store) \
	struct sysdev_class_attribute attr_##_name = _SYSDEV_ATTR(_name, _mode, _show, _store)

KAPI struct kset system_subsys;

KAPI int sysdev_class_register(struct sysdev_class *cls) __must_check;
KAPI void sysdev_class_unregister(struct sysdev_class *cls);
KAPI int sysdev_class_create_file(struct sysdev_class *cls, struct sysdev_class_attribute *attr) __must_check;
KAPI void sysdev_class_remove_file(struct sysdev_class *cls, struct sysdev_class_attribute *attr);
KAPI int sysdev_driver_register(struct sysdev_class *cls, struct sysdev_driver *drv) __must_check;
KAPI void sysdev_driver_unregister(struct sysdev_class *cls, struct sysdev_driver *drv);
KAPI int sysdev_register(struct sys_device *dev) __must_check;
KAPI void sysdev_unregister(struct sys_device *dev);
KAPI int sysdev_create_file(struct sys_device *dev, struct sysdev_attribute *attr) __must_check;
KAPI void sysdev_remove_file(struct sys_device *dev, struct sysdev_attribute *attr);

// Called by the restart, power-off and suspend paths; suspend and resume
// run with the other processors stopped and interrupts off.
KAPI void sysdev_shutdown(void);
KAPI int sysdev_suspend(pm_message_t state);
KAPI int sysdev_resume(void);

// /sys/firmware/<name>.
KAPI struct kset firmware_subsys;
KAPI int firmware_register(struct kset *kset) __must_check;
KAPI void firmware_unregister(struct kset *kset);
