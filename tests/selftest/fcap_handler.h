// A "security.capability" attribute for one inode of an in-tree file
// system, which keeps no such attributes itself: the inode's attribute
// operations are swapped for ones that answer from a buffer, so exec and
// writes meet file capabilities as a file system that stores them would
// give them.
#pragma once

#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/capability.h>
#include <kavix/string.h>
#include <kavix/errno.h>

struct fcap_attr {
	struct inode *inode;
	const struct inode_operations *saved;
	struct inode_operations ops;
	u8 value[16];
	size_t len; // 0: no attribute
	int removed;
};

static inline struct fcap_attr *fcap_current_attr(struct fcap_attr *set = nullptr)
{
	static struct fcap_attr *attr;
	if (set)
		attr = set;
	return attr;
}

static inline ssize_t fcap_getxattr(struct dentry *dentry, const char *name, void *buf, size_t size)
{
	struct fcap_attr *a = fcap_current_attr();
	if (dentry->d_inode != a->inode || strcmp(name, XATTR_NAME_CAPS) || !a->len)
		return -ENODATA;
	if (!buf)
		return (ssize_t)a->len;
	if (size < a->len)
		return -ERANGE;
	memcpy(buf, a->value, a->len);
	return (ssize_t)a->len;
}

static inline int fcap_removexattr(struct dentry *dentry, const char *name)
{
	struct fcap_attr *a = fcap_current_attr();
	if (dentry->d_inode != a->inode || strcmp(name, XATTR_NAME_CAPS) || !a->len)
		return -ENODATA;
	a->len = 0;
	a->removed++;
	return 0;
}

static inline void fcap_attach(struct fcap_attr *a, struct inode *inode)
{
	a->inode = inode;
	a->saved = inode->i_op;
	a->ops = *inode->i_op;
	a->ops.getxattr = fcap_getxattr;
	a->ops.removexattr = fcap_removexattr;
	a->len = 0;
	a->removed = 0;
	fcap_current_attr(a);
	inode->i_op = &a->ops;
}

static inline void fcap_detach(struct fcap_attr *a) { a->inode->i_op = a->saved; }

// The value of words (little-endian), n of them.
static inline void fcap_set(struct fcap_attr *a, const u32 *words, int n)
{
	memcpy(a->value, words, (size_t)n * 4);
	a->len = (size_t)n * 4;
}
