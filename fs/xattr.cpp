// Extended attributes: the twelve calls (by path, by path without following
// a final link, by descriptor), the name-space checks every access goes
// through before the file system's attribute operations, and the dispatch
// of names to the per-prefix handlers a super block lists.
#include <kavix/xattr.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/security.h>
#include <kavix/fsnotify.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/syscalls.h>
#include <asm/uaccess.h>

// Carries each extended attribute call from user memory down to the file system and back. A system
// call resolves its path or descriptor with on_path or on_fd and hands the dentry to a helper,
// which copies name and value into kernel memory and calls the matching vfs_ function; that one
// checks access, where a name is given, and calls the inode operation. File systems may use the
// generic_ functions as those operations, which pick a handler from the super block by prefix.
// Results are a length, zero or a negative error throughout.
static bool has_prefix(const char *name, const char *prefix) { return !strncmp(name, prefix, strlen(prefix)); }

// Returns 0 or a negative error, with the checks in a deliberate order: a write to a read-only,
// immutable or append-only target fails whatever the name space. security. and system. names then
// skip the mode check, while trusted. and user. names must pass their own tests and also
// permission(). A name with none of these prefixes gets permission() alone.
static int xattr_permission(struct inode *inode, const char *name, int mask)
{
	if (mask & MAY_WRITE) {
		if (inode->i_sb->s_flags & MS_RDONLY)
			return -EROFS;
		if (inode->i_flags & (S_IMMUTABLE | S_APPEND))
			return -EPERM;
	}
	// Those name spaces have their own checks.
	if (has_prefix(name, XATTR_SECURITY_PREFIX) || has_prefix(name, XATTR_SYSTEM_PREFIX))
		return 0;
	if (has_prefix(name, XATTR_TRUSTED_PREFIX)) {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
	} else if (has_prefix(name, XATTR_USER_PREFIX)) {
		// User attributes of devices or links would be anybody's to set.
		if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
			return -EPERM;
		// In a sticky directory such as /tmp many users have write permission, so the mode alone
		// would let them change each other's view of it; writing is kept to the owner or
		// CAP_FOWNER.
		if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && (mask & MAY_WRITE) &&
		    current->fsuid != inode->i_uid && !capable(CAP_FOWNER))
			return -EPERM;
	}
	return permission(inode, mask, nullptr);
}

static void xattr_notify(struct dentry *dentry)
{
	fsnotify_self_and_parent(dentry, IN_ATTRIB);
}

// The capability check and the operation run under one hold of i_mutex, so changes made through
// here to the same inode are serialised. Watchers are told only after the operation succeeds.
KAPI int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	struct inode *inode = dentry->d_inode;
	int error = xattr_permission(inode, name, MAY_WRITE);
	if (error)
		return error;
	mutex_lock(&inode->i_mutex);
	error = cap_inode_setxattr(dentry, name, value, size, flags);
	if (!error) {
		error = -EOPNOTSUPP;
		if (inode->i_op && inode->i_op->setxattr) {
			error = inode->i_op->setxattr(dentry, name, value, size, flags);
			if (!error)
				xattr_notify(dentry);
		}
	}
	mutex_unlock(&inode->i_mutex);
	return error;
}

// Runs without i_mutex, unlike set and remove. A size of 0 asks for the value's length, and the
// operation must then leave the buffer alone, as getxattr passes null.
KAPI ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size)
{
	struct inode *inode = dentry->d_inode;
	int error = xattr_permission(inode, name, MAY_READ);
	if (error)
		return error;
	if (inode->i_op && inode->i_op->getxattr)
		return inode->i_op->getxattr(dentry, name, value, size);
	return -EOPNOTSUPP;
}

KAPI ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size)
{
	struct inode *inode = dentry->d_inode;
	if (inode->i_op && inode->i_op->listxattr)
		return inode->i_op->listxattr(dentry, list, size);
	// A file system without the operation has an empty list, not an error as in vfs_getxattr.
	return 0;
}

KAPI int vfs_removexattr(struct dentry *dentry, const char *name)
{
	struct inode *inode = dentry->d_inode;
	// Tested first, so a missing operation is reported ahead of any permission error and the call
	// under the lock needs no further test.
	if (!inode->i_op || !inode->i_op->removexattr)
		return -EOPNOTSUPP;
	int error = xattr_permission(inode, name, MAY_WRITE);
	if (error)
		return error;
	error = cap_inode_removexattr(dentry, name);
	if (error)
		return error;
	mutex_lock(&inode->i_mutex);
	error = inode->i_op->removexattr(dentry, name);
	mutex_unlock(&inode->i_mutex);
	if (!error)
		xattr_notify(dentry);
	return error;
}

// ---- the system calls --------------------------------------------------------------------------

// Copies a name: at most 255 characters; empty or too long is -ERANGE.
static int copy_xattr_name(char (&kname)[XATTR_NAME_MAX + 1], const char *name)
{
	// The result is the length without the zero, or the full buffer size if no zero was met. A
	// name of 255 characters gives 255 and passes; one of 256 gives 256 and would be left
	// unterminated, so it is refused.
	long error = strncpy_from_user(kname, name, sizeof(kname));
	if (error == 0 || error == (long)sizeof(kname))
		return -ERANGE;
	return error < 0 ? (int)error : 0;
}

// Copies name and value in before any lock is taken, since reading user memory may fault and
// sleep. A size of 0 is valid and leaves kvalue null, which kfree accepts.
static long setxattr(struct dentry *d, const char *name, const void *value, size_t size, int flags)
{
	if (flags & ~(XATTR_CREATE | XATTR_REPLACE))
		return -EINVAL;
	char kname[XATTR_NAME_MAX + 1];
	long error = copy_xattr_name(kname, name);
	if (error)
		return error;
	void *kvalue = nullptr;
	if (size) {
		// Refused rather than cut as in getxattr: storing part of a value would silently change
		// it.
		if (size > XATTR_SIZE_MAX)
			return -E2BIG;
		kvalue = kmalloc(size, GFP_KERNEL);
		if (!kvalue)
			return -ENOMEM;
		if (copy_from_user(kvalue, value, size)) {
			kfree(kvalue);
			return -EFAULT;
		}
	}
	error = vfs_setxattr(d, kname, kvalue, size, flags);
	kfree(kvalue);
	return error;
}

// The copy-out common to get and list: a result that did not fit a
// buffer of the largest size becomes -E2BIG.
static long copy_out_result(ssize_t error, void *kbuf, void *ubuf, size_t size)
{
	// With size 0 the caller asked just for the length, so the number is returned and nothing
	// copied. Otherwise error is the count of bytes to copy, which relies on the operation never
	// reporting more than size.
	if (error > 0) {
		if (size && copy_to_user(ubuf, kbuf, (size_t)error))
			error = -EFAULT;
	} else if (error == -ERANGE && size >= XATTR_SIZE_MAX) {
		// -ERANGE tells the caller to retry with a larger buffer, which cannot help once the
		// largest has been tried.
		error = -E2BIG;
	}
	return error;
}

static long getxattr(struct dentry *d, const char *name, void *value, size_t size)
{
	char kname[XATTR_NAME_MAX + 1];
	long error = copy_xattr_name(kname, name);
	if (error)
		return error;
	void *kvalue = nullptr;
	if (size) {
		// The user's size is merely an upper bound here, so capping it limits the allocation
		// without failing a caller who offers a generous buffer.
		if (size > XATTR_SIZE_MAX)
			size = XATTR_SIZE_MAX;
		// Zeroed, so bytes an operation counts but does not write reach the user as zeros.
		kvalue = kzalloc(size, GFP_KERNEL);
		if (!kvalue)
			return -ENOMEM;
	}
	error = copy_out_result(vfs_getxattr(d, kname, kvalue, size), kvalue, value, size);
	kfree(kvalue);
	return error;
}

// Same course as getxattr without a name: size 0 leaves klist null and asks for the length of the
// list.
static long listxattr(struct dentry *d, char *list, size_t size)
{
	char *klist = nullptr;
	if (size) {
		if (size > XATTR_LIST_MAX)
			size = XATTR_LIST_MAX;
		klist = (char *)kmalloc(size, GFP_KERNEL);
		if (!klist)
			return -ENOMEM;
	}
	long error = copy_out_result(vfs_listxattr(d, klist, size), klist, list, size);
	kfree(klist);
	return error;
}

static long removexattr(struct dentry *d, const char *name)
{
	char kname[XATTR_NAME_MAX + 1];
	long error = copy_xattr_name(kname, name);
	if (error)
		return error;
	return vfs_removexattr(d, kname);
}

// Runs fn on the dentry of a path (following a final link or not) or of
// a descriptor.
template <typename Fn>
static long on_path(const char *path, bool follow, Fn fn)
{
	struct nameidata nd;
	// A failed walk leaves nothing to release, so the early return skips path_release; after a
	// good one the path is held until fn has finished.
	long error = follow ? user_path_walk(path, &nd) : user_path_walk_link(path, &nd);
	if (error)
		return error;
	error = fn(nd.dentry);
	path_release(&nd);
	return error;
}

// The file reference keeps the dentry in place while fn runs. A negative fd becomes a huge
// unsigned number, for which fget finds no file, and ends as -EBADF.
template <typename Fn>
static long on_fd(int fd, Fn fn)
{
	struct file *f = fget((unsigned)fd);
	if (!f)
		return -EBADF;
	long error = fn(f->f_path.dentry);
	fput(f);
	return error;
}

KAPI long sys_setxattr(const char *path, const char *name, const void *value, size_t size, int flags)
{
	// Capturing by reference is sound because on_path calls the lambda before it returns and does
	// not keep it.
	return on_path(path, true, [&](struct dentry *d) { return setxattr(d, name, value, size, flags); });
}

KAPI long sys_lsetxattr(const char *path, const char *name, const void *value, size_t size, int flags)
{
	// The l calls differ from their plain forms in the false alone: a final link is itself the
	// object, not what it points to.
	return on_path(path, false, [&](struct dentry *d) { return setxattr(d, name, value, size, flags); });
}

KAPI long sys_fsetxattr(int fd, const char *name, const void *value, size_t size, int flags)
{
	return on_fd(fd, [&](struct dentry *d) { return setxattr(d, name, value, size, flags); });
}

KAPI long sys_getxattr(const char *path, const char *name, void *value, size_t size)
{
	return on_path(path, true, [&](struct dentry *d) { return getxattr(d, name, value, size); });
}

KAPI long sys_lgetxattr(const char *path, const char *name, void *value, size_t size)
{
	return on_path(path, false, [&](struct dentry *d) { return getxattr(d, name, value, size); });
}

KAPI long sys_fgetxattr(int fd, const char *name, void *value, size_t size)
{
	return on_fd(fd, [&](struct dentry *d) { return getxattr(d, name, value, size); });
}

KAPI long sys_listxattr(const char *path, char *list, size_t size)
{
	return on_path(path, true, [&](struct dentry *d) { return listxattr(d, list, size); });
}

KAPI long sys_llistxattr(const char *path, char *list, size_t size)
{
	return on_path(path, false, [&](struct dentry *d) { return listxattr(d, list, size); });
}

KAPI long sys_flistxattr(int fd, char *list, size_t size)
{
	return on_fd(fd, [&](struct dentry *d) { return listxattr(d, list, size); });
}

KAPI long sys_removexattr(const char *path, const char *name)
{
	return on_path(path, true, [&](struct dentry *d) { return removexattr(d, name); });
}

KAPI long sys_lremovexattr(const char *path, const char *name)
{
	return on_path(path, false, [&](struct dentry *d) { return removexattr(d, name); });
}

KAPI long sys_fremovexattr(int fd, const char *name)
{
	return on_fd(fd, [&](struct dentry *d) { return removexattr(d, name); });
}

// ---- the handler tables ---------------------------------------------------------------------

// The first handler whose prefix starts the name; *name is left at the
// rest of it.
static struct xattr_handler *xattr_resolve_name(struct xattr_handler **handlers, const char **name)
{
	if (!*name || !handlers)
		return nullptr;
	// The table ends with a null entry. For "user.mime" a handler with prefix "user." is returned
	// and *name becomes "mime". The first match wins, so a longer prefix must be listed before a
	// shorter one that begins it. Without a match *name is unchanged.
	for (; *handlers; handlers++) {
		size_t n = strlen((*handlers)->prefix);
		if (!strncmp((*handlers)->prefix, *name, n)) {
			*name += n;
			return *handlers;
		}
	}
	return nullptr;
}

// Suits a file system's getxattr operation: the handler gets the name without its prefix, because
// xattr_resolve_name has moved the local pointer on.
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
	// With no buffer the handlers report the space they need, and the sum is what the caller
	// should allocate.
	if (!buffer) {
		for (; *handlers; handlers++)
			size += (*handlers)->list(dentry->d_inode, nullptr, 0, nullptr, 0);
		return (ssize_t)size;
	}
	char *buf = buffer;
	for (; *handlers; handlers++) {
		size = (*handlers)->list(dentry->d_inode, buf, buffer_size, nullptr, 0);
		// Tested before the subtraction, as buffer_size is unsigned and would wrap. With 20 bytes
		// and handlers needing 12 and 10, the first leaves 8 and the second returns -ERANGE. The
		// handler has already run by then, so it must itself keep within the length it was given.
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
	// Removal shares the handler's set: a null value asks for it, and XATTR_REPLACE demands that
	// the attribute exist, so removing a missing one can be reported as an error.
	return handler->set(dentry->d_inode, name, nullptr, 0, XATTR_REPLACE);
}
