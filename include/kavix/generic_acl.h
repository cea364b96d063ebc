// The generic ACL layer of in-memory file systems: the two ACL attributes
// listed, read and written through the file system's get and set of its
// stored ACLs, ACLs inherited at creation, and the access ACL following a
// chmod.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct inode;
struct posix_acl;

struct generic_acl_operations {
	struct posix_acl *(*getacl)(struct inode *inode, int type); // a reference, or null
	void (*setacl)(struct inode *inode, int type, struct posix_acl *acl); // takes its own reference
};

KAPI size_t generic_acl_list(struct inode *inode, const struct generic_acl_operations *ops, int type, char *list,
			     size_t list_size);
KAPI int generic_acl_get(struct inode *inode, const struct generic_acl_operations *ops, int type, void *buffer,
			 size_t size);
KAPI int generic_acl_set(struct inode *inode, const struct generic_acl_operations *ops, int type, const void *value,
			 size_t size);
KAPI int generic_acl_init(struct inode *inode, struct inode *dir, const struct generic_acl_operations *ops);
KAPI int generic_acl_chmod(struct inode *inode, const struct generic_acl_operations *ops);
