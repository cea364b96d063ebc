// sysfs: the file system that shows kobjects as directories, their
// attributes as files and their relations as symbolic links.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>
#include <asm/atomic.h>

// Lets kernel code publish a kobject as a directory and place files, groups and links under it.
// Callers describe files with attribute records and hand these, with the kobject, to the create
// and remove calls. A plain attribute has no handlers of its own and relies on a sysfs_ops table,
// while a binary attribute brings its own.
struct kobject;
struct module;
struct vm_area_struct;
struct file_system_type;
struct sysfs_dirent;
struct super_block;
struct vfsmount;

// Has no callbacks, so one show/store pair can serve many attributes and tell them apart by the
// pointer it receives.
struct attribute {
	const char *name;
	struct module *owner;
	umode_t mode;
};

struct attribute_group {
	const char *name; // null: the files go straight into the kobject's directory
	struct attribute **attrs;
};

struct bin_attribute {
	struct attribute attr;
	size_t size; // 0: not fixed
	void *private_data;
	// The offset and size let content be moved in pieces; the whole bin_attribute is passed, so a
	// handler can reach private_data.
	ssize_t (*read)(struct kobject *, struct bin_attribute *, char *, loff_t, size_t);
	ssize_t (*write)(struct kobject *, struct bin_attribute *, char *, loff_t, size_t);
	int (*mmap)(struct kobject *, struct bin_attribute *attr, struct vm_area_struct *vma);
};

struct sysfs_ops {
	// Gets no buffer length, so the handler itself has to bound what it writes.
	ssize_t (*show)(struct kobject *, struct attribute *, char *);
	ssize_t (*store)(struct kobject *, struct attribute *, const char *, size_t);
};

#define SYSFS_MAGIC 0x62656572

KAPI int sysfs_create_dir(struct kobject *kobj) __must_check;
KAPI void sysfs_remove_dir(struct kobject *kobj);
KAPI int sysfs_rename_dir(struct kobject *kobj, const char *new_name) __must_check;
KAPI int sysfs_move_dir(struct kobject *kobj, struct kobject *new_parent_kobj) __must_check;
KAPI int sysfs_create_file(struct kobject *kobj, const struct attribute *attr) __must_check;
KAPI int sysfs_chmod_file(struct kobject *kobj, struct attribute *attr, umode_t mode);
KAPI void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr);
// Finds the group by its name string, not by an attribute_group; without __must_check, a dropped
// error draws no compiler warning.
KAPI int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group);
KAPI void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group);
KAPI int sysfs_create_bin_file(struct kobject *kobj, struct bin_attribute *attr) __must_check;
KAPI int sysfs_remove_bin_file(struct kobject *kobj, struct bin_attribute *attr);
KAPI int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name) __must_check;
KAPI void sysfs_remove_link(struct kobject *kobj, const char *name);
KAPI int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp) __must_check;
KAPI void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
KAPI void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr);
// func receives only data, so a callback that needs the kobject must get it through data.
KAPI int sysfs_schedule_callback(struct kobject *kobj, void (*func)(void *), void *data, struct module *owner);
KAPI int sysfs_init(void);

KAPI struct file_system_type sysfs_fs_type;
// The host's kernel-internal mount (null before sysfs_init).
KAPI struct vfsmount *sysfs_mount;
