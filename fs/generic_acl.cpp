// The generic ACL layer: file systems that keep ACLs in memory hand over
// their get and set, and this layer speaks the two "system.posix_acl_*"
// attributes, inherits default ACLs at creation and follows chmod.
#include <kavix/generic_acl.h>
#include <kavix/posix_acl.h>
#include <kavix/fs.h>
#include <kavix/fs_struct.h>
#include <kavix/stat.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/string.h>
#include <kavix/err.h>
#include <kavix/errno.h>

// Each entry point gets the file system's getacl and setacl, which do the storing; the code here
// converts attribute values, checks rights and keeps i_mode in step with the access ACL. An access
// ACL that says no more than the mode can is folded into i_mode and not stored, both when it is
// set and when it is inherited. What getacl returns is a reference that is released here, and
// inheritance and chmod change a clone of it, not the ACL itself.
KAPI size_t generic_acl_list(struct inode *inode, const struct generic_acl_operations *ops, int type, char *list,
			     size_t list_size)
{
	const char *name;
	switch (type) {
	case ACL_TYPE_ACCESS:
		name = POSIX_ACL_XATTR_ACCESS;
		break;
	case ACL_TYPE_DEFAULT:
		name = POSIX_ACL_XATTR_DEFAULT;
		break;
	default:
		return 0;
	}
	struct posix_acl *acl = ops->getacl(inode, type);
	if (!acl)
		return 0;
	posix_acl_release(acl);
	size_t size = strlen(name) + 1;
	// A null or too short list is no error: the size with its terminating zero is still returned,
	// and nothing is copied.
	if (list && size <= list_size)
		memcpy(list, name, size);
	return size;
}

KAPI int generic_acl_get(struct inode *inode, const struct generic_acl_operations *ops, int type, void *buffer,
			 size_t size)
{
	struct posix_acl *acl = ops->getacl(inode, type);
	if (!acl)
		return -ENODATA;
	int error = posix_acl_to_xattr(acl, buffer, size);
	posix_acl_release(acl);
	return error;
}

KAPI int generic_acl_set(struct inode *inode, const struct generic_acl_operations *ops, int type, const void *value,
			 size_t size)
{
	if (S_ISLNK(inode->i_mode))
		return -EOPNOTSUPP;
	if (current->fsuid != inode->i_uid && !capable(CAP_FOWNER))
		return -EPERM;
	struct posix_acl *acl = nullptr;
	// No value means removal: acl stays null, the checks are skipped and setacl gets the null.
	if (value) {
		acl = posix_acl_from_xattr(value, size);
		if (IS_ERR(acl))
			return (int)PTR_ERR(acl);
	}
	int error = 0;
	if (acl) {
		error = posix_acl_valid(acl);
		if (error)
			goto failed;
		switch (type) {
		case ACL_TYPE_ACCESS: {
			umode_t mode = inode->i_mode;
			error = posix_acl_equiv_mode(acl, &mode);
			if (error < 0)
				goto failed;
			inode->i_mode = mode;
			if (error == 0) { // the mode says it all
				posix_acl_release(acl);
				acl = nullptr;
			}
			error = 0;
			break;
		}
		case ACL_TYPE_DEFAULT:
			if (!S_ISDIR(inode->i_mode)) {
				error = -EINVAL;
				goto failed;
			}
			break;
		}
	}
	ops->setacl(inode, type, acl);
failed:
	posix_acl_release(acl);
	return error;
}

KAPI int generic_acl_init(struct inode *inode, struct inode *dir, const struct generic_acl_operations *ops)
{
	umode_t mode = inode->i_mode;
	// The umask counts only when no default ACL is found. The variable mode keeps the unmasked
	// bits for posix_acl_create_masq; without a default ACL, 0666 under umask 022 becomes 0644
	// here and stays so.
	inode->i_mode = mode & ~current->fs->umask;
	struct posix_acl *acl = S_ISLNK(inode->i_mode) ? nullptr : ops->getacl(dir, ACL_TYPE_DEFAULT);
	if (!acl)
		return 0;
	int error = -ENOMEM;
	struct posix_acl *clone;
	if (S_ISDIR(inode->i_mode)) {
		clone = posix_acl_clone(acl, GFP_KERNEL);
		if (!clone)
			goto cleanup;
		ops->setacl(inode, ACL_TYPE_DEFAULT, clone);
		posix_acl_release(clone);
	}
	clone = posix_acl_clone(acl, GFP_KERNEL);
	if (!clone)
		goto cleanup;
	error = posix_acl_create_masq(clone, &mode);
	if (error >= 0) {
		inode->i_mode = mode;
		// A positive result means the ACL says more than the mode can; at zero the mode is enough.
		if (error > 0)
			ops->setacl(inode, ACL_TYPE_ACCESS, clone);
		error = 0;
	}
	posix_acl_release(clone);
cleanup:
	posix_acl_release(acl);
	return error;
}

KAPI int generic_acl_chmod(struct inode *inode, const struct generic_acl_operations *ops)
{
	if (S_ISLNK(inode->i_mode))
		return -EOPNOTSUPP;
	struct posix_acl *acl = ops->getacl(inode, ACL_TYPE_ACCESS);
	if (!acl)
		return 0;
	int error = -ENOMEM;
	struct posix_acl *clone = posix_acl_clone(acl, GFP_KERNEL);
	posix_acl_release(acl);
	if (clone) {
		// The clone is stored only once it has been adapted to the new mode, so a failure leaves
		// the old ACL in force.
		error = posix_acl_chmod_masq(clone, inode->i_mode);
		if (!error)
			ops->setacl(inode, ACL_TYPE_ACCESS, clone);
		posix_acl_release(clone);
	}
	return error;
}
