// nfsservctl: the old control call of the kernel NFS server, which passes
// each command on as a write (and for queries a read back) on a file of
// the "nfsd" file system. That file system is no part of this system, so
// the call ends at the mount; only an administrator gets that far, the
// mount being a module request.
#include <kavix/fs.h>
#include <kavix/namei.h>
#include <kavix/mount.h>
#include <kavix/dcache.h>
#include <kavix/capability.h>
#include <kavix/syscalls.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <asm/uaccess.h>

#define NFSCTL_VERSION 0x0201

static constexpr struct {
	const char *name;
	int wsize, rsize;
} map[] = {
	{".svc", 8, 0},	  {".add", 1136, 0},	  {".del", 1136, 0},	{".export", 2064, 0},
	{".unexport", 2064, 0}, {nullptr, 0, 0},	  {nullptr, 0, 0},	{".getfd", 1048, 32},
	{".getfs", 1048, 132},
};

static struct file *do_open(const char *name, int flags)
{
	struct vfsmount *mnt = do_kern_mount("nfsd", 0, "nfsd", nullptr);
	if (IS_ERR(mnt))
		return (struct file *)mnt;
	struct nameidata nd = {};
	struct inode *dir = mnt->mnt_root->d_inode;
	mutex_lock(&dir->i_mutex);
	struct dentry *dentry = lookup_one_len(name, mnt->mnt_root, (int)strlen(name));
	mutex_unlock(&dir->i_mutex);
	if (IS_ERR(dentry)) {
		mntput(mnt);
		return (struct file *)dentry;
	}
	nd.dentry = dentry;
	nd.mnt = mnt;
	int err = -ENOENT;
	if (dentry->d_inode)
		err = vfs_permission(&nd, (flags & O_RDWR) ? MAY_READ | MAY_WRITE : MAY_WRITE);
	if (err) {
		dput(dentry);
		mntput(mnt);
		return (struct file *)ERR_PTR(err);
	}
	// dentry_open takes over both references.
	return dentry_open(dentry, mnt, flags);
}

KAPI asmlinkage long sys_nfsservctl(int cmd, void *arg, void *res)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	int version;
	if (copy_from_user(&version, arg, sizeof(int)))
		return -EFAULT;
	if (version != NFSCTL_VERSION || cmd < 0 || cmd >= (int)(sizeof(map) / sizeof(map[0])) || !map[cmd].name)
		return -EINVAL;
	struct file *file = do_open(map[cmd].name, map[cmd].rsize ? O_RDWR : O_WRONLY);
	if (IS_ERR(file))
		return PTR_ERR(file);
	long err = -EINVAL;
	if (file->f_op && file->f_op->write)
		err = file->f_op->write(file, (const char *)arg + sizeof(int), (size_t)map[cmd].wsize, &file->f_pos);
	if (err >= 0 && map[cmd].rsize)
		err = file->f_op->read ? file->f_op->read(file, (char *)res, (size_t)map[cmd].rsize, &file->f_pos)
				       : -EINVAL;
	if (err >= 0)
		err = 0;
	fput(file);
	return err;
}
