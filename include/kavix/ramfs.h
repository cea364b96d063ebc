// ramfs and rootfs: the in-memory file system whose files live only in the
// page cache and the dentry cache; rootfs is the same under a name user
// space cannot mount, the first root.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct inode;
struct super_block;
struct dentry;
struct vfsmount;
struct file_system_type;

#define RAMFS_MAGIC 0x858458f6

KAPI struct inode *ramfs_get_inode(struct super_block *sb, int mode, dev_t dev);
KAPI int ramfs_fill_super(struct super_block *sb, void *data, int silent);
KAPI int ramfs_get_sb(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
		      struct vfsmount *mnt);
KAPI int rootfs_get_sb(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
		       struct vfsmount *mnt);
KAPI int init_rootfs(void);
KAPI int init_ramfs_fs(void);
KAPI void exit_ramfs_fs(void);
