// truncate and ftruncate: a path or an open file cut or extended to a
// length, through do_truncate and the file system's attribute change.
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/mount.h>
#include <kavix/sched.h>
#include <kavix/syscalls.h>
#include <kavix/attr.h>
#include <kavix/locks.h>
#include <kavix/errno.h>

static long do_sys_truncate(const char *path, loff_t length)
{
	if (length < 0)
		return -EINVAL;
	struct nameidata nd;
	long error = user_path_walk(path, &nd);
	if (error)
		return error;
	struct inode *inode = nd.dentry->d_inode;
	error = -EISDIR;
	if (S_ISDIR(inode->i_mode))
		goto dput_and_out;
	error = -EINVAL;
	if (!S_ISREG(inode->i_mode))
		goto dput_and_out;
	error = vfs_permission(&nd, MAY_WRITE);
	if (error)
		goto dput_and_out;
	error = -EROFS;
	if ((inode->i_sb->s_flags & MS_RDONLY))
		goto dput_and_out;
	error = -EPERM;
	if (inode->i_flags & (S_IMMUTABLE | S_APPEND))
		goto dput_and_out;
	error = get_write_access(inode);
	if (error)
		goto dput_and_out;
	// The write access taken keeps a new lease from being granted now.
	error = break_lease(inode, FMODE_WRITE);
	if (!error)
		error = do_truncate(nd.dentry, length, 0, nullptr);
	put_write_access(inode);
dput_and_out:
	path_release(&nd);
	return error;
}

static long do_sys_ftruncate(unsigned int fd, loff_t length, bool small)
{
	if (length < 0)
		return -EINVAL;
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	long error = -EINVAL;
	struct inode *inode = file->f_path.dentry->d_inode;
	if (file->f_flags & O_LARGEFILE)
		small = false;
	if (!S_ISREG(inode->i_mode) || !(file->f_mode & FMODE_WRITE))
		goto out;
	if (small && length > (loff_t)MAX_NON_LFS)
		goto out;
	error = -EPERM;
	if (inode->i_flags & S_APPEND)
		goto out;
	error = do_truncate(file->f_path.dentry, length, ATTR_MTIME | ATTR_CTIME, file);
out:
	fput(file);
	return error;
}

KAPI long sys_truncate(const char *path, long length) { return do_sys_truncate(path, length); }
KAPI long sys_truncate64(const char *path, loff_t length) { return do_sys_truncate(path, length); }
KAPI long sys_ftruncate(unsigned int fd, unsigned long length) { return do_sys_ftruncate(fd, (loff_t)length, true); }
KAPI long sys_ftruncate64(unsigned int fd, loff_t length) { return do_sys_ftruncate(fd, length, false); }

// Space reserved ahead of writes; only a file system that can keep blocks
// without data does anything, the rest refuse the request.
KAPI long sys_fallocate(int fd, int mode, loff_t offset, loff_t len)
{
	if (offset < 0 || len <= 0)
		return -EINVAL;
	if (mode && !(mode & FALLOC_FL_KEEP_SIZE))
		return -EOPNOTSUPP;
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	long ret = -EBADF;
	struct inode *inode = file->f_path.dentry->d_inode;
	if (!(file->f_mode & FMODE_WRITE))
		goto out;
	ret = -ESPIPE;
	if (S_ISFIFO(inode->i_mode))
		goto out;
	ret = -ENODEV;
	if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
		goto out;
	ret = -EFBIG;
	// The sum is taken unsigned so that a wrap shows as a negative end.
	if ((loff_t)((unsigned long long)offset + (unsigned long long)len) < 0 ||
	    (unsigned long long)(offset + len) > inode->i_sb->s_maxbytes)
		goto out;
	ret = -EOPNOTSUPP;
	if (inode->i_op && inode->i_op->fallocate)
		ret = inode->i_op->fallocate(inode, mode, offset, len);
out:
	fput(file);
	return ret;
}
