// Attribute changes: the checks of who may change mode, owner, size and
// times, their application to an inode, truncation, and the chmod and
// chown calls that unpacking the initial RAM file system uses.
#include <kavix/security.h>
#include <kavix/fs.h>
#include <kavix/quotaops.h>
#include <kavix/mm.h>
#include <kavix/fsnotify.h>
#include <kavix/attr.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/cred.h>
#include <kavix/mount.h>
#include <kavix/syscalls.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/errno.h>

KAPI int inode_change_ok(struct inode *inode, struct iattr *attr)
{
	unsigned int ia_valid = attr->ia_valid;
	if (ia_valid & ATTR_FORCE)
		return 0;
	if ((ia_valid & ATTR_UID) && (current->fsuid != inode->i_uid || attr->ia_uid != inode->i_uid) &&
	    !capable(CAP_CHOWN))
		return -EPERM;
	if ((ia_valid & ATTR_GID) &&
	    (current->fsuid != inode->i_uid || (!in_group_p(attr->ia_gid) && attr->ia_gid != inode->i_gid)) &&
	    !capable(CAP_CHOWN))
		return -EPERM;
	if (ia_valid & ATTR_MODE) {
		if (current->fsuid != inode->i_uid && !capable(CAP_FOWNER))
			return -EPERM;
		if (!in_group_p((ia_valid & ATTR_GID) ? attr->ia_gid : inode->i_gid) && !capable(CAP_FSETID))
			attr->ia_mode &= ~S_ISGID;
	}
	if ((ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET)) && current->fsuid != inode->i_uid &&
	    !capable(CAP_FOWNER))
		return -EPERM;
	return 0;
}

KAPI int inode_setattr(struct inode *inode, struct iattr *attr)
{
	unsigned int ia_valid = attr->ia_valid;
	if ((ia_valid & ATTR_SIZE) && attr->ia_size != i_size_read(inode)) {
		int error = vmtruncate(inode, attr->ia_size);
		if (error)
			return error;
	}
	if (ia_valid & ATTR_UID)
		inode->i_uid = attr->ia_uid;
	if (ia_valid & ATTR_GID)
		inode->i_gid = attr->ia_gid;
	if (ia_valid & ATTR_ATIME)
		inode->i_atime = timespec_trunc(attr->ia_atime, inode->i_sb->s_time_gran);
	if (ia_valid & ATTR_MTIME)
		inode->i_mtime = timespec_trunc(attr->ia_mtime, inode->i_sb->s_time_gran);
	if (ia_valid & ATTR_CTIME)
		inode->i_ctime = timespec_trunc(attr->ia_ctime, inode->i_sb->s_time_gran);
	if (ia_valid & ATTR_MODE) {
		umode_t mode = attr->ia_mode;
		if (!in_group_p(inode->i_gid) && !capable(CAP_FSETID))
			mode &= ~S_ISGID;
		inode->i_mode = mode;
	}
	mark_inode_dirty_sync(inode);
	return 0;
}

KAPI int notify_change(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	umode_t mode = inode->i_mode;
	struct timespec now = current_fs_time(inode->i_sb);
	unsigned int ia_valid = attr->ia_valid;
	if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID)) {
		if (inode->i_flags & (S_IMMUTABLE | S_APPEND))
			return -EPERM;
	}
	attr->ia_ctime = now;
	if (!(ia_valid & ATTR_ATIME_SET))
		attr->ia_atime = now;
	if (!(ia_valid & ATTR_MTIME_SET))
		attr->ia_mtime = now;
	if (ia_valid & ATTR_KILL_PRIV) {
		attr->ia_valid &= ~ATTR_KILL_PRIV;
		ia_valid &= ~ATTR_KILL_PRIV;
		if (cap_inode_need_killpriv(dentry)) {
			int error = cap_inode_killpriv(dentry);
			if (error)
				return error;
		}
	}
	if (ia_valid & ATTR_KILL_SUID) {
		attr->ia_valid &= ~ATTR_KILL_SUID;
		if (mode & S_ISUID) {
			attr->ia_valid |= ATTR_MODE;
			attr->ia_mode = (inode->i_mode & ~S_ISUID);
		}
	}
	if (ia_valid & ATTR_KILL_SGID) {
		attr->ia_valid &= ~ATTR_KILL_SGID;
		if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
			// A mode the set-user-id kill just made counts.
			if (!(attr->ia_valid & ATTR_MODE)) {
				attr->ia_valid |= ATTR_MODE;
				attr->ia_mode = inode->i_mode;
			}
			attr->ia_mode &= ~S_ISGID;
		}
	}
	if (!attr->ia_valid)
		return 0;
	int error;
	if (inode->i_op && inode->i_op->setattr) {
		error = inode->i_op->setattr(dentry, attr);
	} else {
		error = inode_change_ok(inode, attr);
		if (!error && (((ia_valid & ATTR_UID) && attr->ia_uid != inode->i_uid) ||
			       ((ia_valid & ATTR_GID) && attr->ia_gid != inode->i_gid)))
			error = DQUOT_TRANSFER(inode, attr);
		if (!error)
			error = inode_setattr(inode, attr);
	}
	if (!error)
		fsnotify_change(dentry, ia_valid);
	return error;
}

KAPI int do_truncate(struct dentry *dentry, loff_t length, unsigned int time_attrs, struct file *filp)
{
	if (length < 0)
		return -EINVAL;
	struct iattr newattrs = {};
	newattrs.ia_size = length;
	newattrs.ia_valid = ATTR_SIZE | time_attrs;
	if (filp) {
		newattrs.ia_file = filp;
		newattrs.ia_valid |= ATTR_FILE;
	}
	// The set-id bits a write would drop, and only those: not for a
	// caller who may keep them.
	newattrs.ia_valid |= should_remove_suid(dentry);
	mutex_lock(&dentry->d_inode->i_mutex);
	int err = notify_change(dentry, &newattrs);
	mutex_unlock(&dentry->d_inode->i_mutex);
	return err;
}

// Applies the attributes fill sets up (under the inode's mutex) unless the
// file may not change at all.
template <typename Fill>
static long change_attrs(struct dentry *dentry, Fill fill)
{
	struct inode *inode = dentry->d_inode;
	if (inode->i_sb->s_flags & MS_RDONLY)
		return -EROFS;
	if (inode->i_flags & (S_IMMUTABLE | S_APPEND))
		return -EPERM;
	struct iattr newattrs = {};
	mutex_lock(&inode->i_mutex);
	fill(inode, &newattrs);
	long error = notify_change(dentry, &newattrs);
	mutex_unlock(&inode->i_mutex);
	return error;
}

static long chmod_common(struct dentry *dentry, unsigned int mode)
{
	return change_attrs(dentry, [=](struct inode *inode, struct iattr *newattrs) {
		newattrs->ia_mode = (mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO);
		newattrs->ia_valid = ATTR_MODE | ATTR_CTIME;
	});
}

static long chown_common(struct dentry *dentry, uid_t user, gid_t group)
{
	return change_attrs(dentry, [=](struct inode *inode, struct iattr *newattrs) {
		newattrs->ia_valid = ATTR_CTIME;
		if (user != (uid_t)-1) {
			newattrs->ia_valid |= ATTR_UID;
			newattrs->ia_uid = user;
		}
		if (group != (gid_t)-1) {
			newattrs->ia_valid |= ATTR_GID;
			newattrs->ia_gid = group;
		}
		if (!S_ISDIR(inode->i_mode))
			newattrs->ia_valid |= ATTR_KILL_SUID | ATTR_KILL_SGID | ATTR_KILL_PRIV;
	});
}

KAPI long do_fchmodat(int dfd, const char *filename, unsigned int mode, int flags)
{
	struct nameidata nd;
	long error = __user_walk_fd(dfd, filename, (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW, &nd);
	if (error)
		return error;
	error = chmod_common(nd.dentry, mode);
	path_release(&nd);
	return error;
}

KAPI long sys_chmod(const char *filename, unsigned int mode) { return do_fchmodat(AT_FDCWD, filename, mode, 0); }

KAPI long sys_fchmodat(int dfd, const char *filename, unsigned int mode)
{
	return do_fchmodat(dfd, filename, mode, 0);
}

// The container calls that act on a link itself; a host may switch them off.
int lsyscall_enable = 1;

KAPI long sys_lchmod(const char *filename, unsigned int mode)
{
	if (!lsyscall_enable)
		return -ENOSYS;
	return do_fchmodat(AT_FDCWD, filename, mode, AT_SYMLINK_NOFOLLOW);
}

KAPI long sys_fchmod(unsigned int fd, unsigned int mode)
{
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	long error = chmod_common(file->f_path.dentry, mode);
	fput(file);
	return error;
}

static long chown_path(int dfd, const char *filename, unsigned int lookup_flags, uid_t user, gid_t group)
{
	struct nameidata nd;
	long error = __user_walk_fd(dfd, filename, lookup_flags, &nd);
	if (error)
		return error;
	error = chown_common(nd.dentry, user, group);
	path_release(&nd);
	return error;
}

KAPI long sys_chown(const char *filename, uid_t user, gid_t group)
{
	return chown_path(AT_FDCWD, filename, LOOKUP_FOLLOW, user, group);
}

KAPI long sys_lchown(const char *filename, uid_t user, gid_t group)
{
	return chown_path(AT_FDCWD, filename, 0, user, group);
}

KAPI long sys_fchownat(int dfd, const char *filename, uid_t user, gid_t group, int flag)
{
	if (flag & ~AT_SYMLINK_NOFOLLOW)
		return -EINVAL;
	return chown_path(dfd, filename, (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW, user, group);
}

KAPI long sys_fchown(unsigned int fd, uid_t user, gid_t group)
{
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	long error = chown_common(file->f_path.dentry, user, group);
	fput(file);
	return error;
}
