// File attributes: the kstat record from a file system or the inode, and
// the three i386 stat layouts with their overflow rules; readlink; the
// inode space counters.
#include <kavix/fs.h>
#include <kavix/fs_struct.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/mount.h>
#include <kavix/stat.h>
#include <kavix/highuid.h>
#include <kavix/syscalls.h>
#include <kavix/sched.h>
#include <kavix/virtinfo.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <asm/uaccess.h>

struct virt_getattr_data {
	int err;
	struct vfsmount *mnt;
	struct dentry *dentry;
	struct kstat *stat;
};

KAPI void generic_fillattr(struct inode *inode, struct kstat *stat)
{
	stat->dev = inode->i_sb->s_dev;
	stat->ino = inode->i_ino;
	stat->mode = inode->i_mode;
	stat->nlink = inode->i_nlink;
	stat->uid = inode->i_uid;
	stat->gid = inode->i_gid;
	stat->rdev = inode->i_rdev;
	stat->atime = inode->i_atime;
	stat->mtime = inode->i_mtime;
	stat->ctime = inode->i_ctime;
	stat->size = i_size_read(inode);
	stat->blocks = inode->i_blocks;
	stat->blksize = 1UL << inode->i_blkbits;
}

KAPI int vfs_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
	struct virt_getattr_data data = {0, mnt, dentry, stat};
	if (virtinfo_notifier_call(VI_CHAIN_FSAUDIT, 0, &data))
		return data.err;
	struct inode *inode = dentry->d_inode;
	if (inode->i_op->getattr)
		return inode->i_op->getattr(mnt, dentry, stat);
	generic_fillattr(inode, stat);
	return 0;
}

static int stat_at(int dfd, const char *name, unsigned int lookup_flags, struct kstat *stat)
{
	struct nameidata nd;
	int error = __user_walk_fd(dfd, name, lookup_flags, &nd);
	if (!error) {
		error = vfs_getattr(nd.mnt, nd.dentry, stat);
		path_release(&nd);
	}
	return error;
}

KAPI int vfs_stat_fd(int dfd, const char *name, struct kstat *stat) { return stat_at(dfd, name, LOOKUP_FOLLOW, stat); }
KAPI int vfs_lstat_fd(int dfd, const char *name, struct kstat *stat) { return stat_at(dfd, name, 0, stat); }

KAPI int vfs_stat(const char *name, struct kstat *stat) { return vfs_stat_fd(AT_FDCWD, name, stat); }
KAPI int vfs_lstat(const char *name, struct kstat *stat) { return vfs_lstat_fd(AT_FDCWD, name, stat); }

KAPI int vfs_fstat(unsigned int fd, struct kstat *stat)
{
	struct file *f = fget(fd);
	if (!f)
		return -EBADF;
	int error = vfs_getattr(f->f_path.mnt, f->f_path.dentry, stat);
	fput(f);
	return error;
}


// The fields the two layouts with 16-bit owners share; -EOVERFLOW where a
// value does not fit.
template <typename Layout>
static int fill_short_stat(const struct kstat *stat, Layout *tmp)
{
	tmp->st_dev = old_encode_dev(stat->dev);
	tmp->st_ino = (decltype(tmp->st_ino))stat->ino;
	if (tmp->st_ino != stat->ino)
		return -EOVERFLOW;
	tmp->st_mode = stat->mode;
	tmp->st_nlink = (unsigned short)stat->nlink;
	if (tmp->st_nlink != stat->nlink)
		return -EOVERFLOW;
	tmp->st_uid = high2lowuid(stat->uid);
	tmp->st_gid = high2lowgid(stat->gid);
	tmp->st_rdev = old_encode_dev(stat->rdev);
	if (stat->size > MAX_NON_LFS)
		return -EOVERFLOW;
	tmp->st_size = (unsigned long)stat->size;
	tmp->st_atime = stat->atime.tv_sec;
	tmp->st_mtime = stat->mtime.tv_sec;
	tmp->st_ctime = stat->ctime.tv_sec;
	return 0;
}

static int cp_old_stat(struct kstat *stat, struct __old_kernel_stat *statbuf)
{
	static int warncount = 5;
	if (warncount > 0) {
		warncount--;
		printk(KERN_WARNING "VFS: Warning: %s using old stat() call. Recompile your binary.\n", current->comm);
	}
	struct __old_kernel_stat tmp = {};
	int error = fill_short_stat(stat, &tmp);
	if (error)
		return error;
	return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static int cp_new_stat(struct kstat *stat, struct kernel_stat_new *statbuf)
{
	if (!old_valid_dev(stat->dev) || !old_valid_dev(stat->rdev))
		return -EOVERFLOW;
	struct kernel_stat_new tmp = {};
	int error = fill_short_stat(stat, &tmp);
	if (error)
		return error;
	tmp.st_atime_nsec = stat->atime.tv_nsec;
	tmp.st_mtime_nsec = stat->mtime.tv_nsec;
	tmp.st_ctime_nsec = stat->ctime.tv_nsec;
	tmp.st_blocks = (unsigned long)stat->blocks;
	tmp.st_blksize = stat->blksize;
	return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static int cp_new_stat64(struct kstat *stat, struct kernel_stat64 *statbuf)
{
	struct kernel_stat64 tmp = {};
	tmp.st_dev = new_encode_dev(stat->dev);
	tmp.st_rdev = new_encode_dev(stat->rdev);
	tmp.st_ino = stat->ino;
	tmp.__st_ino = (unsigned long)stat->ino;
	tmp.st_mode = stat->mode;
	tmp.st_nlink = stat->nlink;
	tmp.st_uid = stat->uid;
	tmp.st_gid = stat->gid;
	tmp.st_atime = stat->atime.tv_sec;
	tmp.st_atime_nsec = stat->atime.tv_nsec;
	tmp.st_mtime = stat->mtime.tv_sec;
	tmp.st_mtime_nsec = stat->mtime.tv_nsec;
	tmp.st_ctime = stat->ctime.tv_sec;
	tmp.st_ctime_nsec = stat->ctime.tv_nsec;
	tmp.st_size = stat->size;
	tmp.st_blocks = stat->blocks;
	tmp.st_blksize = stat->blksize;
	return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// One stat call: look the attributes up, then copy them out in a layout.
template <typename Lookup, typename Arg, typename Buf>
static long stat_call(Lookup lookup, Arg what, Buf *statbuf, int (*copy_out)(struct kstat *, Buf *))
{
	struct kstat stat;
	int error = lookup(what, &stat);
	return error ? error : copy_out(&stat, statbuf);
}

static int by_name(const char *name, struct kstat *st) { return vfs_stat_fd(AT_FDCWD, name, st); }
static int by_link(const char *name, struct kstat *st) { return vfs_lstat_fd(AT_FDCWD, name, st); }
static int by_fd(unsigned long fd, struct kstat *st) { return vfs_fstat(fd, st); }

KAPI long sys_stat(const char *filename, struct __old_kernel_stat *statbuf)
{
	return stat_call(by_name, filename, statbuf, cp_old_stat);
}
KAPI long sys_lstat(const char *filename, struct __old_kernel_stat *statbuf)
{
	return stat_call(by_link, filename, statbuf, cp_old_stat);
}
KAPI long sys_fstat(unsigned int fd, struct __old_kernel_stat *statbuf)
{
	return stat_call(by_fd, fd, statbuf, cp_old_stat);
}
KAPI long sys_newstat(const char *filename, struct kernel_stat_new *statbuf)
{
	return stat_call(by_name, filename, statbuf, cp_new_stat);
}
KAPI long sys_newlstat(const char *filename, struct kernel_stat_new *statbuf)
{
	return stat_call(by_link, filename, statbuf, cp_new_stat);
}
KAPI long sys_newfstat(unsigned int fd, struct kernel_stat_new *statbuf)
{
	return stat_call(by_fd, fd, statbuf, cp_new_stat);
}
KAPI long sys_stat64(const char *filename, struct kernel_stat64 *statbuf)
{
	return stat_call(by_name, filename, statbuf, cp_new_stat64);
}
KAPI long sys_lstat64(const char *filename, struct kernel_stat64 *statbuf)
{
	return stat_call(by_link, filename, statbuf, cp_new_stat64);
}
KAPI long sys_fstat64(unsigned long fd, struct kernel_stat64 *statbuf)
{
	return stat_call(by_fd, fd, statbuf, cp_new_stat64);
}
// An empty name with AT_EMPTY_PATH means the object the descriptor itself
// names; current C libraries build fstat() on exactly this, so their
// directory listings depend on it.
static int stat_empty_path(int dfd, struct kstat *stat)
{
	if (dfd != AT_FDCWD)
		return vfs_fstat(dfd, stat);
	struct fs_struct *fs = current->fs;
	read_lock(&fs->lock);
	struct vfsmount *mnt = mntget(fs->pwdmnt);
	struct dentry *dentry = dget(fs->pwd);
	read_unlock(&fs->lock);
	int error = vfs_getattr(mnt, dentry, stat);
	dput(dentry);
	mntput(mnt);
	return error;
}

KAPI long sys_fstatat64(int dfd, const char *filename, struct kernel_stat64 *statbuf, int flag)
{
	if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	struct kstat stat;
	int error;
	char first = 1;
	if ((flag & AT_EMPTY_PATH) && get_user(first, filename))
		return -EFAULT;
	if (!first)
		error = stat_empty_path(dfd, &stat);
	else
		error = stat_at(dfd, filename, (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW, &stat);
	return error ? error : cp_new_stat64(&stat, statbuf);
}

KAPI long sys_readlinkat(int dfd, const char *path, char *buf, int bufsiz)
{
	if (bufsiz <= 0)
		return -EINVAL;
	struct nameidata nd;
	long error = __user_walk_fd(dfd, path, 0, &nd);
	if (!error) {
		struct inode *inode = nd.dentry->d_inode;
		error = -EINVAL;
		if (inode->i_op && inode->i_op->readlink) {
			touch_atime(nd.mnt, nd.dentry);
			error = inode->i_op->readlink(nd.dentry, buf, bufsiz);
		}
		path_release(&nd);
	}
	return error;
}

KAPI long sys_readlink(const char *path, char *buf, int bufsiz) { return sys_readlinkat(AT_FDCWD, path, buf, bufsiz); }

// ---- space counters -----------------------------------------------------------------

KAPI void inode_sub_bytes(struct inode *inode, loff_t bytes)
{
	SpinGuard g(&inode->i_lock);
	inode->i_blocks -= bytes >> 9;
	bytes &= 511;
	if (inode->i_bytes < bytes) {
		inode->i_blocks--;
		inode->i_bytes += 512;
	}
	inode->i_bytes -= bytes;
}

KAPI loff_t inode_get_bytes(struct inode *inode)
{
	SpinGuard g(&inode->i_lock);
	return (((loff_t)inode->i_blocks) << 9) + inode->i_bytes;
}

KAPI void inode_set_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks = bytes >> 9;
	inode->i_bytes = bytes & 511;
}
