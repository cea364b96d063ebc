// sysfs internals shared by its units: the tree of nodes, the add/remove
// transaction and the active references that let removal wait for running
// attribute calls.
#pragma once

#include <kavix/sysfs.h>
#include <kavix/kobject.h>
#include <kavix/fs.h>
#include <kavix/mutex.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <asm/bug.h>

// Defines the node that stands for each sysfs directory, attribute or link, and the calls that
// work on the tree of them. A node's type bits in s_flags decide which union member is valid, and
// parent, sibling and children pointers form the tree. Changes to the tree go through a
// sysfs_addrm_cxt, begun with sysfs_addrm_start and closed with sysfs_addrm_finish. Lifetime rests
// on s_count through sysfs_get and sysfs_put, apart from the active count in s_active.
struct sysfs_open_dirent;
struct iattr;

struct sysfs_elem_dir {
	struct kobject *kobj;
	struct sysfs_dirent *children; // ordered by inode number
};

struct sysfs_elem_symlink {
	// A counted reference, taken in sysfs_create_link and given up when the link node is released.
	struct sysfs_dirent *target_sd;
};

struct sysfs_elem_attr {
	struct attribute *attr;
	struct sysfs_open_dirent *open;
};

struct sysfs_elem_bin_attr {
	struct bin_attribute *bin_attr;
};

struct sysfs_dirent {
	atomic_t s_count;
	atomic_t s_active;
	// Null at a root, which is where the path walks in the link code stop.
	struct sysfs_dirent *s_parent;
	struct sysfs_dirent *s_sibling;
	const char *s_name;
	// Check sysfs_type before touching a member: the four share storage, so the wrong one reads
	// another type's pointers.
	union {
		struct sysfs_elem_dir s_dir;
		struct sysfs_elem_symlink s_symlink;
		struct sysfs_elem_attr s_attr;
		struct sysfs_elem_bin_attr s_bin_attr;
	};
	unsigned int s_flags;
	unsigned int s_ino;
	umode_t s_mode;
	// Null until the first sysfs_setattr; while it is null, new inodes take s_mode, owner 0 and
	// the current time.
	struct iattr *s_iattr;
};

// The lowest int: added to a count that is not negative it gives a negative result from which the
// count can still be recovered, as 3 becomes -2147483645.
#define SD_DEACTIVATED_BIAS ((int)0x80000000)

// Each type is a single bit, so several can be tested with one mask, as SYSFS_COPY_NAME does.
// Flags must stay above this mask: a removed directory has 0x0201, and sysfs_type still yields
// 0x0001.
#define SYSFS_TYPE_MASK 0x00ff
#define SYSFS_DIR 0x0001
#define SYSFS_KOBJ_ATTR 0x0002
#define SYSFS_KOBJ_BIN_ATTR 0x0004
#define SYSFS_KOBJ_LINK 0x0008
#define SYSFS_COPY_NAME (SYSFS_DIR | SYSFS_KOBJ_LINK)
#define SYSFS_FLAG_REMOVED 0x0200

static inline unsigned int sysfs_type(const struct sysfs_dirent *sd) { return sd->s_flags & SYSFS_TYPE_MASK; }

// State of one add or remove transaction, kept by the caller, on its stack in sysfs_create_link.
// The same record must be passed from start to finish.
struct sysfs_addrm_cxt {
	struct sysfs_dirent *parent_sd;
	struct inode *parent_inode;
	struct sysfs_dirent *removed;
	int cnt;
};

KAPI struct sysfs_dirent sysfs_root;
KAPI struct kmem_cache *sysfs_dir_cachep;
KAPI struct mutex sysfs_mutex;
KAPI struct mutex sysfs_rename_mutex;
KAPI spinlock_t sysfs_assoc_lock;
KAPI const struct file_operations sysfs_dir_operations;
KAPI const struct file_operations sysfs_file_operations;
KAPI const struct file_operations bin_fops;
KAPI const struct inode_operations sysfs_dir_inode_operations;
KAPI const struct inode_operations sysfs_symlink_inode_operations;
KAPI const struct dentry_operations sysfs_dentry_ops;

// The calling task's instance: its super block (null: no sysfs) and root.
static inline struct super_block *sysfs_sb_cur() { return get_exec_env()->sysfs_sb; }
static inline struct sysfs_dirent *sysfs_root_cur() { return get_exec_env()->_sysfs_root; }

KAPI struct sysfs_dirent *sysfs_get_active(struct sysfs_dirent *sd);
KAPI void sysfs_put_active(struct sysfs_dirent *sd);
KAPI struct sysfs_dirent *sysfs_get_active_two(struct sysfs_dirent *sd);
KAPI void sysfs_put_active_two(struct sysfs_dirent *sd);
KAPI void sysfs_addrm_start(struct sysfs_addrm_cxt *acxt, struct sysfs_dirent *parent_sd);
KAPI int sysfs_add_one(struct sysfs_addrm_cxt *acxt, struct sysfs_dirent *sd);
KAPI void sysfs_remove_one(struct sysfs_addrm_cxt *acxt, struct sysfs_dirent *sd);
KAPI void sysfs_addrm_finish(struct sysfs_addrm_cxt *acxt);
KAPI struct sysfs_dirent *sysfs_find_dirent(struct sysfs_dirent *parent_sd, const char *name);
// The node found comes with a reference; sysfs_remove_group ends with the matching sysfs_put.
KAPI struct sysfs_dirent *sysfs_get_dirent(struct sysfs_dirent *parent_sd, const char *name);
KAPI struct sysfs_dirent *sysfs_new_dirent(const char *name, umode_t mode, int type);
KAPI void release_sysfs_dirent(struct sysfs_dirent *sd);
KAPI struct dentry *sysfs_get_dentry(struct sysfs_dirent *sd);
KAPI int sysfs_create_subdir(struct kobject *kobj, const char *name, struct sysfs_dirent **p_sd);
KAPI void sysfs_remove_subdir(struct sysfs_dirent *sd);
KAPI int sysfs_hash_and_remove(struct sysfs_dirent *dir_sd, const char *name);
KAPI int sysfs_add_file(struct sysfs_dirent *dir_sd, const struct attribute *attr, int type);
KAPI struct inode *sysfs_get_inode(struct sysfs_dirent *sd);
KAPI int sysfs_setattr(struct dentry *dentry, struct iattr *iattr);
KAPI int sysfs_inode_init(void);
KAPI void init_ve0_sysfs_root(void);

// Takes null and returns its argument, so it can wrap an assignment. The caller must already be
// sure the node is alive: a count of zero means release has begun, and raising it would not bring
// the node back.
static inline struct sysfs_dirent *sysfs_get(struct sysfs_dirent *sd)
{
	if (sd) {
		WARN_ON(!atomic_read(&sd->s_count));
		atomic_inc(&sd->s_count);
	}
	return sd;
}

// The last put releases the node, so the caller must not touch sd afterwards unless it holds
// another reference.
static inline void sysfs_put(struct sysfs_dirent *sd)
{
	if (sd && atomic_dec_and_test(&sd->s_count))
		release_sysfs_dirent(sd);
}
