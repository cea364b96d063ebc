// tmpfs extended attributes: the access and default POSIX ACLs of an inode,
// kept in its info and reached through the two "system.posix_acl_*"
// attributes, and a "security." name space that holds nothing. The mode
// bits decide access unless an access ACL is set.
#include <kavix/shmem_fs.h>
#include <kavix/generic_acl.h>
#include <kavix/posix_acl.h>
#include <kavix/xattr.h>
#include <kavix/namei.h>
#include <kavix/string.h>
#include <kavix/errno.h>

// Connects an inode's two ACLs to the generic ACL code, the xattr handlers and the permission
// check. The two accessors take the inode lock and hand out or swap counted references, so a
// reader's ACL stays valid while a writer replaces it. The attribute handlers, templates on the
// ACL type, and the setup of new inodes reach them through shmem_acl_ops. A permission check runs
// from shmem_permission through generic_permission back to shmem_check_acl.
static struct posix_acl *shmem_get_acl(struct inode *inode, int type)
{
	SpinGuard g(&inode->i_lock);
	switch (type) {
	case ACL_TYPE_ACCESS:
		return posix_acl_dup(SHMEM_I(inode)->i_acl);
	case ACL_TYPE_DEFAULT:
		return posix_acl_dup(SHMEM_I(inode)->i_default_acl);
	}
	return nullptr;
}

static void shmem_set_acl(struct inode *inode, int type, struct posix_acl *acl)
{
	struct posix_acl *old = nullptr;
	{
		SpinGuard g(&inode->i_lock);
		switch (type) {
		case ACL_TYPE_ACCESS:
			old = SHMEM_I(inode)->i_acl;
			// The inode takes a reference of its own, so the caller still owns the one it passed
			// in. A null acl clears the slot.
			SHMEM_I(inode)->i_acl = posix_acl_dup(acl);
			break;
		case ACL_TYPE_DEFAULT:
			old = SHMEM_I(inode)->i_default_acl;
			SHMEM_I(inode)->i_default_acl = posix_acl_dup(acl);
			break;
		}
	}
	// Released after the lock is dropped, since this may be the last reference and free the ACL.
	posix_acl_release(old);
}

const struct generic_acl_operations shmem_acl_ops = {
	.getacl = shmem_get_acl,
	.setacl = shmem_set_acl,
};

// The ACL attributes are the prefix alone: any further name is invalid.
template <int Type> static size_t acl_list(struct inode *inode, char *list, size_t list_size, const char *, size_t)
{
	return generic_acl_list(inode, &shmem_acl_ops, Type, list, list_size);
}

template <int Type> static int acl_get(struct inode *inode, const char *name, void *buffer, size_t size)
{
	if (*name)
		return -EINVAL;
	return generic_acl_get(inode, &shmem_acl_ops, Type, buffer, size);
}

template <int Type>
static int acl_set(struct inode *inode, const char *name, const void *value, size_t size, int)
{
	if (*name)
		return -EINVAL;
	return generic_acl_set(inode, &shmem_acl_ops, Type, value, size);
}

static struct xattr_handler shmem_xattr_acl_access_handler = {
	.prefix = POSIX_ACL_XATTR_ACCESS,
	.list = acl_list<ACL_TYPE_ACCESS>,
	.get = acl_get<ACL_TYPE_ACCESS>,
	.set = acl_set<ACL_TYPE_ACCESS>,
};

static struct xattr_handler shmem_xattr_acl_default_handler = {
	.prefix = POSIX_ACL_XATTR_DEFAULT,
	.list = acl_list<ACL_TYPE_DEFAULT>,
	.get = acl_get<ACL_TYPE_DEFAULT>,
	.set = acl_set<ACL_TYPE_DEFAULT>,
};

// No security module keeps labels here.
static size_t security_list(struct inode *, char *, size_t, const char *, size_t) { return 0; }
// "security.foo" arrives here as "foo" and is unsupported; the bare prefix arrives as an empty
// name and is invalid.
static int security_get(struct inode *, const char *name, void *, size_t) { return *name ? -EOPNOTSUPP : -EINVAL; }
static int security_set(struct inode *, const char *name, const void *, size_t, int)
{
	return *name ? -EOPNOTSUPP : -EINVAL;
}

static struct xattr_handler shmem_xattr_security_handler = {
	.prefix = XATTR_SECURITY_PREFIX,
	.list = security_list,
	.get = security_get,
	.set = security_set,
};

// The generic xattr calls walk this table until the null entry, so that entry must stay last.
struct xattr_handler *shmem_xattr_handlers[] = {
	&shmem_xattr_acl_access_handler,
	&shmem_xattr_acl_default_handler,
	&shmem_xattr_security_handler,
	nullptr,
};

// -EAGAIN sends generic_permission back to the group and other bits; any other result is the ACL's
// verdict.
KAPI int shmem_check_acl(struct inode *inode, int mask)
{
	struct posix_acl *acl = shmem_get_acl(inode, ACL_TYPE_ACCESS);
	if (!acl)
		return -EAGAIN; // the mode bits decide
	int error = posix_acl_permission(inode, acl, mask);
	posix_acl_release(acl);
	return error;
}

KAPI int shmem_permission(struct inode *inode, int mask, struct nameidata *)
{
	return generic_permission(inode, mask, shmem_check_acl);
}

KAPI int shmem_acl_init(struct inode *inode, struct inode *dir) { return generic_acl_init(inode, dir, &shmem_acl_ops); }
