// Extended attributes: the dispatch of names to the per-prefix handlers a
// super block lists, for file systems that keep their attributes through
// handlers (tmpfs keeps its ACLs so).
#include <kavix/xattr.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/string.h>
#include <kavix/errno.h>

// ---- the handler tables ---------------------------------------------------------------------

// The first handler whose prefix starts the name; *name is left at the
// rest of it.
static struct xattr_handler *xattr_resolve_name(struct xattr_handler **handlers, const char **name)
{
	if (!*name || !handlers)
		return nullptr;
	for (; *handlers; handlers++) {
		size_t n = strlen((*handlers)->prefix);
		if (!strncmp((*handlers)->prefix, *name, n)) {
			*name += n;
			return *handlers;
		}
	}
	return nullptr;
}

KAPI ssize_t generic_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size)
{
	struct xattr_handler *handler = xattr_resolve_name(dentry->d_inode->i_sb->s_xattr, &name);
	if (!handler)
		return -EOPNOTSUPP;
	return handler->get(dentry->d_inode, name, buffer, size);
}

KAPI ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
	struct xattr_handler **handlers = dentry->d_inode->i_sb->s_xattr;
	size_t size = 0;
	if (!buffer) {
		for (; *handlers; handlers++)
			size += (*handlers)->list(dentry->d_inode, nullptr, 0, nullptr, 0);
		return (ssize_t)size;
	}
	char *buf = buffer;
	for (; *handlers; handlers++) {
		size = (*handlers)->list(dentry->d_inode, buf, buffer_size, nullptr, 0);
		if (size > buffer_size)
			return -ERANGE;
		buf += size;
		buffer_size -= size;
	}
	return buf - buffer;
}

KAPI int generic_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	struct xattr_handler *handler = xattr_resolve_name(dentry->d_inode->i_sb->s_xattr, &name);
	if (!handler)
		return -EOPNOTSUPP;
	// An empty value is a value, not a removal.
	if (!size)
		value = "";
	return handler->set(dentry->d_inode, name, value, size, flags);
}

KAPI int generic_removexattr(struct dentry *dentry, const char *name)
{
	struct xattr_handler *handler = xattr_resolve_name(dentry->d_inode->i_sb->s_xattr, &name);
	if (!handler)
		return -EOPNOTSUPP;
	return handler->set(dentry->d_inode, name, nullptr, 0, XATTR_REPLACE);
}
