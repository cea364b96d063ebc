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
