// Mounts: one instance of a file system (or a subtree of it) attached to a
// directory of another mount, in a tree per mount namespace.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/wait.h>
#include <asm/atomic.h>

struct dentry;
struct super_block;
struct mnt_namespace;
struct fs_struct;
struct file_system_type;
struct seq_operations;

#define MNT_NOSUID 0x01
#define MNT_NODEV 0x02
#define MNT_NOEXEC 0x04
#define MNT_NOATIME 0x08
#define MNT_NODIRATIME 0x10
#define MNT_RELATIME 0x20
#define MNT_SHRINKABLE 0x100
#define MNT_SHARED 0x1000
#define MNT_UNBINDABLE 0x2000
#define MNT_PNODE_MASK (MNT_SHARED | MNT_UNBINDABLE)

#define MNT_FORCE 0x1
#define MNT_DETACH 0x2
#define MNT_EXPIRE 0x4

// Copying mounts.
#define CL_EXPIRE 0x01
#define CL_SLAVE 0x02
#define CL_COPY_ALL 0x04
#define CL_MAKE_SHARED 0x08
#define CL_PROPAGATION 0x10
#define CL_PRIVATE 0x20

struct vfsmount {
	struct list_head mnt_hash;
	struct vfsmount *mnt_parent;
	struct dentry *mnt_mountpoint;
	struct dentry *mnt_root;
	struct super_block *mnt_sb;
	struct list_head mnt_mounts;
	struct list_head mnt_child;
	int mnt_flags;
	char *mnt_devname;
	struct list_head mnt_list;
	struct list_head mnt_expire;
	struct list_head mnt_share;
	struct list_head mnt_slave_list;
	struct list_head mnt_slave;
	struct vfsmount *mnt_master;
	struct mnt_namespace *mnt_ns;
	atomic_t mnt_count;
	int mnt_expiry_mark;
	int mnt_pinned;
	unsigned owner; // environment id of its creator
};

struct mnt_namespace {
	atomic_t count;
	struct vfsmount *root;
	struct list_head list;
	wait_queue_head_t poll;
	int event;
};

KAPI spinlock_t vfsmount_lock;

KAPI struct vfsmount *mntget(struct vfsmount *mnt);
KAPI void mntput_no_expire(struct vfsmount *mnt);
KAPI void mntput(struct vfsmount *mnt);
KAPI void mnt_pin(struct vfsmount *mnt);
KAPI void mnt_unpin(struct vfsmount *mnt);
KAPI struct vfsmount *alloc_vfsmnt(const char *name);
KAPI void free_vfsmnt(struct vfsmount *mnt);
KAPI int simple_set_mnt(struct vfsmount *mnt, struct super_block *sb);
KAPI struct vfsmount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry, int dir) __requires(vfsmount_lock);
KAPI struct vfsmount *lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
KAPI struct vfsmount *next_mnt(struct vfsmount *p, struct vfsmount *root);
KAPI void mnt_set_mountpoint(struct vfsmount *mnt, struct dentry *dentry, struct vfsmount *child_mnt)
	__requires(vfsmount_lock);
KAPI int do_add_mount(struct vfsmount *newmnt, struct nameidata *nd, int mnt_flags, struct list_head *fslist);
KAPI void mark_mounts_for_expiry(struct list_head *mounts);
KAPI void shrink_submounts(struct vfsmount *mountpoint, struct list_head *mounts);
KAPI int may_umount_tree(struct vfsmount *mnt);
KAPI int may_umount(struct vfsmount *mnt);
KAPI struct vfsmount *collect_mounts(struct vfsmount *mnt, struct dentry *dentry);
KAPI void drop_collected_mounts(struct vfsmount *mnt);
KAPI struct vfsmount *copy_tree(struct vfsmount *mnt, struct dentry *dentry, int flag);
KAPI struct vfsmount *clone_mnt(struct vfsmount *old, struct dentry *root, int flag);
KAPI void umount_tree(struct vfsmount *mnt, int propagate, struct list_head *kill) __requires(vfsmount_lock);
KAPI void release_mounts(struct list_head *head);
KAPI struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct fs_struct *new_fs);
// Entered with vfsmount_lock held (the last reference gone); releases it.
KAPI void __put_mnt_ns(struct mnt_namespace *ns) __releases(vfsmount_lock);
KAPI void put_mnt_ns(struct mnt_namespace *ns);
static inline void get_mnt_ns(struct mnt_namespace *ns) { atomic_inc(&ns->count); }
KAPI void __touch_mnt_namespace(struct mnt_namespace *ns) __requires(vfsmount_lock);
KAPI void touch_mnt_namespace(struct mnt_namespace *ns) __requires(vfsmount_lock);
KAPI void set_fs_root(struct fs_struct *fs, struct vfsmount *mnt, struct dentry *dentry);
KAPI void set_fs_pwd(struct fs_struct *fs, struct vfsmount *mnt, struct dentry *dentry);
KAPI void umount_ve_fs_type(struct file_system_type *local_fs_type);
KAPI long do_mount(char *dev_name, char *dir_name, char *type_page, unsigned long flags, void *data_page);
KAPI void mnt_init(void);
KAPI struct mnt_namespace *current_mnt_ns(void);
// What a /proc/PID/mounts (or mountstats) reader keeps beside its sequence
// file: the namespace it lists and, for polling, the namespace's event
// count when it last reported a change.
struct proc_mounts {
	struct mnt_namespace *ns;
	int event;
};

KAPI const struct seq_operations mounts_op;
KAPI const struct seq_operations mountstats_op;

// Propagation between shared, slave, private and unbindable mounts.
KAPI int change_mnt_propagation(struct vfsmount *mnt, int type);
KAPI int propagate_mnt(struct vfsmount *dest_mnt, struct dentry *dest_dentry, struct vfsmount *source_mnt,
		       struct list_head *tree_list);
KAPI int propagate_mount_busy(struct vfsmount *mnt, int refcnt) __requires(vfsmount_lock);
KAPI int propagate_umount(struct list_head *list) __requires(vfsmount_lock);
static inline int IS_MNT_SHARED(struct vfsmount *mnt) { return mnt->mnt_flags & MNT_SHARED; }
static inline int IS_MNT_SLAVE(struct vfsmount *mnt) { return mnt->mnt_master != nullptr; }
static inline int IS_MNT_NEW(struct vfsmount *mnt) { return !mnt->mnt_ns; }
static inline int IS_MNT_UNBINDABLE(struct vfsmount *mnt) { return mnt->mnt_flags & MNT_UNBINDABLE; }
static inline void CLEAR_MNT_SHARED(struct vfsmount *mnt) { mnt->mnt_flags &= ~MNT_SHARED; }
static inline void set_mnt_shared(struct vfsmount *mnt)
{
	mnt->mnt_flags &= ~MNT_PNODE_MASK;
	mnt->mnt_flags |= MNT_SHARED;
}
