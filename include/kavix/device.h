// The driver model: devices, the buses they sit on, the drivers bound to
// them and the classes that group them by function, all shown in sysfs.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/kobject.h>
#include <kavix/klist.h>
#include <kavix/semaphore.h>
#include <kavix/notifier.h>
#include <kavix/gfp.h>

#define BUS_ID_SIZE KOBJ_NAME_LEN

struct device;
struct device_driver;
struct class_device;
struct class_device_attribute;
struct dma_coherent_mem;
struct bus_type;
struct dev_class;
struct module;

typedef struct pm_message {
	int event;
} pm_message_t;

struct dev_pm_info {
	pm_message_t power_state;
	unsigned can_wakeup : 1;    // the device can wake the system
	unsigned should_wakeup : 1; // and is allowed to ("wakeup" file)
	struct list_head entry;     // on one of the power-management lists
};

struct bus_attribute {
	struct attribute attr;
	ssize_t (*show)(struct bus_type *bus, char *buf);
	ssize_t (*store)(struct bus_type *bus, const char *buf, size_t count);
};

struct driver_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device_driver *driver, char *buf);
	ssize_t (*store)(struct device_driver *driver, const char *buf, size_t count);
};

struct device_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
	ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
};

#define __ATTR(_name, _mode, _show, _store) { .attr = { .name = #_name, .owner = nullptr, .mode = _mode }, .show = _show, .store = _store }

struct bus_type {
	const char *name;
	struct kset subsys;
	struct kset drivers;
	struct kset devices;
	struct klist klist_devices;
	struct klist klist_drivers;
	struct blocking_notifier_head bus_notifier;
	struct bus_attribute *bus_attrs;
	struct device_attribute *dev_attrs;
	struct driver_attribute *drv_attrs;
	int (*match)(struct device *dev, struct device_driver *drv);
	int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
	int (*probe)(struct device *dev);
	int (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
	int (*suspend)(struct device *dev, pm_message_t state);
	int (*suspend_late)(struct device *dev, pm_message_t state);
	int (*resume_early)(struct device *dev);
	int (*resume)(struct device *dev);
	unsigned int drivers_autoprobe : 1;
};

// Bus notifier events; the data is the device.
#define BUS_NOTIFY_ADD_DEVICE 0x00000001
#define BUS_NOTIFY_DEL_DEVICE 0x00000002
#define BUS_NOTIFY_BOUND_DRIVER 0x00000003
#define BUS_NOTIFY_UNBIND_DRIVER 0x00000004

struct device_driver {
	const char *name;
	struct bus_type *bus;
	struct kobject kobj;
	struct klist klist_devices;
	struct klist_node knode_bus;
	struct module *owner;
	const char *mod_name;
	struct kobject *mkobj; // the owner module's, when linked
	int (*probe)(struct device *dev);
	int (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
	int (*suspend)(struct device *dev, pm_message_t state);
	int (*resume)(struct device *dev);
};

struct device_type {
	const char *name;
	struct attribute_group **groups;
	int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
	void (*release)(struct device *dev);
	int (*suspend)(struct device *dev, pm_message_t state);
	int (*resume)(struct device *dev);
};

struct class_attribute {
	struct attribute attr;
	ssize_t (*show)(struct dev_class *cls, char *buf);
	ssize_t (*store)(struct dev_class *cls, const char *buf, size_t count);
};

// A class of devices (the type is named dev_class: "class" is a C++ keyword).
struct dev_class {
	const char *name;
	struct module *owner;
	struct kset subsys;
	struct list_head children; // class_device records
	struct list_head devices;
	struct list_head interfaces;
	struct kset class_dirs;
	struct semaphore sem;
	struct class_attribute *class_attrs;
	struct class_device_attribute *class_dev_attrs;
	struct device_attribute *dev_attrs;
	int (*uevent)(struct class_device *dev, struct kobj_uevent_env *env);
	int (*dev_uevent)(struct device *dev, struct kobj_uevent_env *env);
	void (*release)(struct class_device *dev);
	void (*class_release)(struct dev_class *cls);
	void (*dev_release)(struct device *dev);
	int (*suspend)(struct device *dev, pm_message_t state);
	int (*resume)(struct device *dev);
};

struct class_interface {
	struct list_head node;
	struct dev_class *cls;
	int (*add)(struct class_device *, struct class_interface *);
	void (*remove)(struct class_device *, struct class_interface *);
	int (*add_dev)(struct device *, struct class_interface *);
	void (*remove_dev)(struct device *, struct class_interface *);
};

// The older, lighter member of a class: a directory under its class (or
// under a parent class device) with its own attributes, "dev" file and
// uevents, standing for a physical device or for nothing.
struct class_device {
	struct list_head node; // in the class's children
	struct kobject kobj;
	struct dev_class *cls;
	dev_t devt;
	struct device *dev;
	void *class_data;
	struct class_device *parent;
	struct attribute_group **groups;
	void (*release)(struct class_device *dev);
	int (*uevent)(struct class_device *dev, struct kobj_uevent_env *env);
	char class_id[BUS_ID_SIZE];
};

struct class_device_attribute {
	struct attribute attr;
	ssize_t (*show)(struct class_device *, char *buf);
	ssize_t (*store)(struct class_device *, const char *buf, size_t count);
};

#define CLASS_DEVICE_ATTR(_name, _mode, _show, _store) \
	struct class_device_attribute class_device_attr_##_name = __ATTR(_name, _mode, _show, _store)

static inline void *class_get_devdata(struct class_device *dev) { return dev->class_data; }
static inline void class_set_devdata(struct class_device *dev, void *data) { dev->class_data = data; }

#define DEVICE_FLAG_REGISTERED 1
#define DEVICE_FLAG_UEVENT_SUPPRESS 2

struct device {
	struct klist klist_children;
	struct klist_node knode_parent;
	struct klist_node knode_driver;
	struct klist_node knode_bus;
	struct device *parent;
	struct kobject kobj;
	char bus_id[BUS_ID_SIZE];
	struct device_type *type;
	unsigned is_registered : 1;
	unsigned uevent_suppress : 1;
	struct semaphore sem;
	struct bus_type *bus;
	struct device_driver *driver;
	void *driver_data;
	void *platform_data;
	struct dev_pm_info power;
	u64 *dma_mask;
	u64 coherent_dma_mask;
	struct list_head dma_pools;
	struct dma_coherent_mem *dma_mem;
	void *archdata;
	spinlock_t devres_lock;
	struct list_head devres_head;
	struct list_head node; // in the class's device list
	struct dev_class *cls;
	dev_t devt;
	struct attribute_group **groups;
	void (*release)(struct device *dev);
};

static inline void *dev_get_drvdata(struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }
static inline struct device *kobj_to_dev(struct kobject *k) { return container_of(k, struct device, kobj); }

// ---- Device core ----
KAPI struct kset devices_subsys;
KAPI int (*platform_notify)(struct device *dev);
KAPI int (*platform_notify_remove)(struct device *dev);
KAPI void device_initialize(struct device *dev);
KAPI int device_add(struct device *dev) __must_check;
KAPI int device_register(struct device *dev) __must_check;
KAPI void device_del(struct device *dev);
KAPI void device_unregister(struct device *dev);
KAPI struct device *get_device(struct device *dev);
KAPI void put_device(struct device *dev);
KAPI int device_create_file(struct device *dev, struct device_attribute *attr) __must_check;
KAPI void device_remove_file(struct device *dev, struct device_attribute *attr);
KAPI int device_create_bin_file(struct device *dev, struct bin_attribute *attr) __must_check;
KAPI void device_remove_bin_file(struct device *dev, struct bin_attribute *attr);
KAPI int device_schedule_callback_owner(struct device *dev, void (*func)(struct device *), struct module *owner);
KAPI int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data));
KAPI struct device *device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data));
KAPI struct device *device_create(struct dev_class *cls, struct device *parent, dev_t devt, const char *fmt, ...)
	__printf(4, 5);
KAPI void device_destroy(struct dev_class *cls, dev_t devt);
KAPI int device_rename(struct device *dev, const char *new_name);
KAPI int device_move(struct device *dev, struct device *new_parent);
KAPI const char *dev_driver_string(struct device *dev);
KAPI char *make_class_name(const char *name, struct kobject *kobj);

// ---- Buses and drivers ----
KAPI struct kset bus_subsys;
KAPI int bus_register(struct bus_type *bus) __must_check;
KAPI void bus_unregister(struct bus_type *bus);
KAPI int bus_create_file(struct bus_type *bus, struct bus_attribute *attr) __must_check;
KAPI void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr);
KAPI struct bus_type *bus_get(struct bus_type *bus);
KAPI void bus_put(struct bus_type *bus);
KAPI int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb);
KAPI int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb);
KAPI int bus_add_device(struct device *dev);
KAPI void bus_attach_device(struct device *dev);
KAPI void bus_remove_device(struct device *dev);
KAPI int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data, int (*fn)(struct device *, void *));
KAPI struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
				    int (*match)(struct device *, void *));
KAPI int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
			  int (*fn)(struct device_driver *, void *));
KAPI int bus_rescan_devices(struct bus_type *bus) __must_check;
KAPI int driver_register(struct device_driver *drv) __must_check;
KAPI void driver_unregister(struct device_driver *drv);
KAPI struct device_driver *get_driver(struct device_driver *drv);
KAPI void put_driver(struct device_driver *drv);
KAPI struct device_driver *driver_find(const char *name, struct bus_type *bus);
KAPI int driver_create_file(struct device_driver *drv, struct driver_attribute *attr) __must_check;
KAPI void driver_remove_file(struct device_driver *drv, struct driver_attribute *attr);
KAPI int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
				int (*fn)(struct device *, void *));
KAPI struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
				       int (*match)(struct device *, void *));
KAPI int device_bind_driver(struct device *dev) __must_check;
KAPI void device_release_driver(struct device *dev);
KAPI int device_attach(struct device *dev) __must_check;
KAPI int driver_attach(struct device_driver *drv) __must_check;
KAPI void driver_detach(struct device_driver *drv);
KAPI int device_reprobe(struct device *dev) __must_check;
KAPI int driver_probe_device(struct device_driver *drv, struct device *dev);
KAPI int driver_probe_done(void);

// ---- Classes ----
KAPI struct kset class_subsys;
KAPI int class_register(struct dev_class *cls) __must_check;
KAPI void class_unregister(struct dev_class *cls);
KAPI struct dev_class *class_create(struct module *owner, const char *name);
KAPI void class_destroy(struct dev_class *cls);
KAPI int class_create_file(struct dev_class *cls, const struct class_attribute *attr) __must_check;
KAPI void class_remove_file(struct dev_class *cls, const struct class_attribute *attr);
KAPI struct dev_class *class_get(struct dev_class *cls);
KAPI void class_put(struct dev_class *cls);
// The host's class sets become ve0's; other environments bring their own.
KAPI void prepare_sysfs_classes(void);
KAPI int class_interface_register(struct class_interface *iface);
KAPI void class_interface_unregister(struct class_interface *iface);

// ---- Class devices ----
KAPI struct kset class_obj_subsys;
KAPI void class_device_initialize(struct class_device *dev);
KAPI int class_device_add(struct class_device *dev) __must_check;
KAPI int class_device_register(struct class_device *dev) __must_check;
KAPI void class_device_del(struct class_device *dev);
KAPI void class_device_unregister(struct class_device *dev);
KAPI struct class_device *class_device_get(struct class_device *dev);
KAPI void class_device_put(struct class_device *dev);
KAPI struct class_device *class_device_create(struct dev_class *cls, struct class_device *parent, dev_t devt,
					      struct device *device, const char *fmt, ...) __printf(5, 6);
KAPI void class_device_destroy(struct dev_class *cls, dev_t devt);
KAPI int class_device_create_file(struct class_device *dev, const struct class_device_attribute *attr) __must_check;
KAPI void class_device_remove_file(struct class_device *dev, const struct class_device_attribute *attr);
KAPI int class_device_create_bin_file(struct class_device *dev, struct bin_attribute *attr) __must_check;
KAPI void class_device_remove_bin_file(struct class_device *dev, struct bin_attribute *attr);

// ---- Managed resources ----
typedef void (*dr_release_t)(struct device *dev, void *res);
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);
KAPI void *__devres_alloc(dr_release_t release, size_t size, gfp_t gfp, const char *name);
#define devres_alloc(release, size, gfp) __devres_alloc(release, size, gfp, #release)
KAPI void devres_free(void *res);
KAPI void devres_add(struct device *dev, void *res);
KAPI void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
KAPI void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data);
KAPI void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
KAPI int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
KAPI int devres_release_all(struct device *dev);
KAPI void *devres_open_group(struct device *dev, void *id, gfp_t gfp);
KAPI void devres_close_group(struct device *dev, void *id);
KAPI void devres_remove_group(struct device *dev, void *id);
KAPI int devres_release_group(struct device *dev, void *id);
KAPI void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp);
KAPI void devm_kfree(struct device *dev, void *p);
KAPI int log_devres;

// ---- Start-up ----
KAPI int devices_init(void);
KAPI int buses_init(void);
KAPI int classes_init(void);
KAPI int platform_bus_init(void);
