// debugfs: a small in-memory file system in which kernel code publishes
// debugging files, including typed files that show and set one value.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct dentry;
struct file_operations;

struct debugfs_blob_wrapper {
	void *data;
	unsigned long size;
};

#define DEBUGFS_MAGIC 0x64626720

KAPI struct dentry *debugfs_create_file(const char *name, unsigned int mode, struct dentry *parent, void *data,
					const struct file_operations *fops);
KAPI struct dentry *debugfs_create_dir(const char *name, struct dentry *parent);
KAPI struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *dest);
KAPI void debugfs_remove(struct dentry *dentry);
KAPI struct dentry *debugfs_rename(struct dentry *old_dir, struct dentry *old_dentry, struct dentry *new_dir,
				   const char *new_name);
KAPI struct dentry *debugfs_create_u8(const char *name, unsigned int mode, struct dentry *parent, u8 *value);
KAPI struct dentry *debugfs_create_u16(const char *name, unsigned int mode, struct dentry *parent, u16 *value);
KAPI struct dentry *debugfs_create_u32(const char *name, unsigned int mode, struct dentry *parent, u32 *value);
KAPI struct dentry *debugfs_create_u64(const char *name, unsigned int mode, struct dentry *parent, u64 *value);
KAPI struct dentry *debugfs_create_x8(const char *name, unsigned int mode, struct dentry *parent, u8 *value);
KAPI struct dentry *debugfs_create_x16(const char *name, unsigned int mode, struct dentry *parent, u16 *value);
KAPI struct dentry *debugfs_create_x32(const char *name, unsigned int mode, struct dentry *parent, u32 *value);
KAPI struct dentry *debugfs_create_bool(const char *name, unsigned int mode, struct dentry *parent, u32 *value);
KAPI struct dentry *debugfs_create_blob(const char *name, unsigned int mode, struct dentry *parent,
					struct debugfs_blob_wrapper *blob);
KAPI const struct file_operations debugfs_file_operations;
KAPI const struct inode_operations debugfs_link_operations;
KAPI int debugfs_init(void);
KAPI void debugfs_exit(void);
