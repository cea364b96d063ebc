// Named, reference-counted objects shown as sysfs directories (kobject),
// sets of them (kset) and the events that announce them (uevents).
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/kref.h>
#include <kavix/sysfs.h>
#include <kavix/gfp.h>

#define KOBJ_NAME_LEN 20
#define UEVENT_HELPER_PATH_LEN 256
#define UEVENT_NUM_ENVP 32
#define UEVENT_BUFFER_SIZE 2048

enum kobject_action {
	KOBJ_ADD,
	KOBJ_REMOVE,
	KOBJ_CHANGE,
	KOBJ_MOVE,
	KOBJ_START,
	KOBJ_STOP,
	KOBJ_ONLINE,
	KOBJ_OFFLINE,
	KOBJ_MAX
};

struct kset;
struct kobj_type;

struct kobject {
	const char *k_name; // separately allocated; null until named
	struct kref kref;
	struct list_head entry; // in the kset's list
	struct kobject *parent;
	struct kset *kset;
	struct kobj_type *ktype;
	struct sysfs_dirent *sd;
};

struct kobj_type {
	void (*release)(struct kobject *);
	const struct sysfs_ops *sysfs_ops;
	struct attribute **default_attrs;
};

struct kobj_uevent_env {
	char *envp[UEVENT_NUM_ENVP + 1]; // room for the null after the last key
	int envp_idx;
	char buf[UEVENT_BUFFER_SIZE];
	int buflen;
};

struct kset_uevent_ops {
	int (*filter)(struct kset *kset, struct kobject *kobj);
	const char *(*name)(struct kset *kset, struct kobject *kobj);
	int (*uevent)(struct kset *kset, struct kobject *kobj, struct kobj_uevent_env *env);
};

struct kset {
	struct kobj_type *ktype; // imposed on every member when set
	struct list_head list;
	spinlock_t list_lock;
	struct kobject kobj;
	const struct kset_uevent_ops *uevent_ops;
};

// Attributes of a kset shown through the kobject of a set without a type.
struct subsys_attribute {
	struct attribute attr;
	ssize_t (*show)(struct kset *, char *);
	ssize_t (*store)(struct kset *, const char *, size_t);
};

static inline const char *kobject_name(const struct kobject *kobj) { return kobj->k_name; }
static inline struct kset *to_kset(struct kobject *kobj) { return kobj ? container_of(kobj, struct kset, kobj) : nullptr; }

KAPI int kobject_set_name(struct kobject *kobj, const char *fmt, ...) __printf(2, 3);
KAPI void kobject_init(struct kobject *kobj);
KAPI int kobject_add(struct kobject *kobj) __must_check;
KAPI int kobject_register(struct kobject *kobj) __must_check;
KAPI void kobject_del(struct kobject *kobj);
KAPI void kobject_unregister(struct kobject *kobj);
KAPI struct kobject *kobject_get(struct kobject *kobj);
KAPI void kobject_put(struct kobject *kobj);
KAPI char *kobject_get_path(struct kobject *kobj, gfp_t flags);
KAPI int kobject_rename(struct kobject *kobj, const char *new_name) __must_check;
KAPI int kobject_move(struct kobject *kobj, struct kobject *new_parent) __must_check;
KAPI struct kobject *kobject_kset_add_dir(struct kset *kset, struct kobject *parent, const char *name);
KAPI struct kobject *kobject_add_dir(struct kobject *parent, const char *name);
KAPI struct kobj_type *get_ktype(struct kobject *kobj);

KAPI void kset_init(struct kset *kset);
KAPI int kset_add(struct kset *kset) __must_check;
KAPI int kset_register(struct kset *kset) __must_check;
KAPI void kset_unregister(struct kset *kset);
KAPI struct kobject *kset_find_obj(struct kset *kset, const char *name);
KAPI int subsystem_register(struct kset *kset) __must_check;
KAPI void subsystem_unregister(struct kset *kset);
KAPI int subsys_create_file(struct kset *kset, struct subsys_attribute *attr) __must_check;

static inline struct kset *kset_get(struct kset *k) { return k ? to_kset(kobject_get(&k->kobj)) : nullptr; }
static inline void kset_put(struct kset *k) { kobject_put(&k->kobj); }

// Declares a static set with its name and event operations.
#define decl_subsys(_name, _type, _uevent_ops) \
	struct kset _name##_subsys = { .ktype = _type, .list = {}, .list_lock = {}, \
		.kobj = { .k_name = #_name, .kref = {}, .entry = {}, .parent = nullptr, .kset = nullptr, \
			  .ktype = nullptr, .sd = nullptr }, .uevent_ops = _uevent_ops }

// /sys/kernel and its start-up.
KAPI struct kset kernel_subsys;
KAPI int ksysfs_init(void);

// ---- uevents ----
KAPI u64 uevent_seqnum;
KAPI char uevent_helper[UEVENT_HELPER_PATH_LEN];
// The helper runs as host root on every uevent: only the host's
// administrator may name it, through /sys/kernel or kernel.hotplug.
KAPI bool uevent_helper_may_change(void);
KAPI const char *const kobject_actions[KOBJ_MAX];
KAPI int kobject_uevent(struct kobject *kobj, enum kobject_action action);
KAPI int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp[]);
KAPI int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...) __printf(2, 3);
KAPI int kobject_action_type(const char *buf, size_t count, enum kobject_action *type);
KAPI int kobject_uevent_init(void);
