// Extended attributes: named values on inodes in the "user.", "trusted.",
// "security." and "system." name spaces, the VFS checks before a file
// system's attribute operations, and the per-prefix handler tables file
// systems hang on their super blocks.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct inode;
struct dentry;

#define XATTR_CREATE 0x1  // set only if the attribute does not exist
#define XATTR_REPLACE 0x2 // set only if it exists

#define XATTR_NAME_MAX 255
#define XATTR_SIZE_MAX 65536
#define XATTR_LIST_MAX 65536

#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SYSTEM_PREFIX "system."
#define XATTR_TRUSTED_PREFIX "trusted."
#define XATTR_USER_PREFIX "user."

struct xattr_handler {
	const char *prefix;
	size_t (*list)(struct inode *inode, char *list, size_t list_size, const char *name, size_t name_len);
	int (*get)(struct inode *inode, const char *name, void *buffer, size_t size);
	int (*set)(struct inode *inode, const char *name, const void *buffer, size_t size, int flags);
};

KAPI int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
KAPI ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size);
KAPI ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size);
KAPI int vfs_removexattr(struct dentry *dentry, const char *name);

KAPI ssize_t generic_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size);
KAPI ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size);
KAPI int generic_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
KAPI int generic_removexattr(struct dentry *dentry, const char *name);
