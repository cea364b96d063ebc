// debugfs: files, directories and links that kernel code creates for
// debugging. Every creation pins the internal mount once and every removal
// releases it once, so the file system stays mounted while it has entries.
#include <kavix/debugfs.h>
#include <kavix/fs.h>
#include <kavix/libfs.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/mount.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/kobject.h>
#include <kavix/init.h>

static struct vfsmount *debugfs_mount;
static int debugfs_mount_count;

static struct inode *debugfs_get_inode(struct super_block *sb, int mode, dev_t dev)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_mode = mode;
	inode->i_uid = 0;
	inode->i_gid = 0;
	inode->i_blocks = 0;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	switch (mode & S_IFMT) {
	default:
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_fop = &debugfs_file_operations;
		break;
	case S_IFLNK:
		inode->i_op = &debugfs_link_operations;
		break;
	case S_IFDIR:
		inode->i_op = &simple_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode);
		break;
	}
	return inode;
}

static int debugfs_mknod(struct inode *dir, struct dentry *dentry, int mode, dev_t dev)
{
	if (dentry->d_inode)
		return -EEXIST;
	struct inode *inode = debugfs_get_inode(dir->i_sb, mode, dev);
	if (!inode)
		return -EPERM;
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;
}

static int debugfs_mkdir(struct inode *dir, struct dentry *dentry, int mode)
{
	mode = (mode & (S_IRWXUGO | S_ISVTX)) | S_IFDIR;
	int res = debugfs_mknod(dir, dentry, mode, 0);
	if (!res)
		inc_nlink(dir);
	return res;
}

static int debugfs_link(struct inode *dir, struct dentry *dentry, int mode)
{
	return debugfs_mknod(dir, dentry, (mode & S_IALLUGO) | S_IFLNK, 0);
}

static int debugfs_create(struct inode *dir, struct dentry *dentry, int mode)
{
	return debugfs_mknod(dir, dentry, (mode & S_IALLUGO) | S_IFREG, 0);
}

static int debug_fill_super(struct super_block *sb, void *, int)
{
	static const struct tree_descr debug_files[] = {{""}};
	return simple_fill_super(sb, DEBUGFS_MAGIC, debug_files);
}

static int debug_get_sb(struct file_system_type *fs_type, int flags, const char *, void *data,
			struct vfsmount *mnt)
{
	return get_sb_single(fs_type, flags, data, debug_fill_super, mnt);
}

static struct file_system_type debug_fs_type = {
	.name = "debugfs",
	.get_sb = debug_get_sb,
	.kill_sb = kill_litter_super,
};

static int debugfs_create_by_name(const char *name, int mode, struct dentry *parent, struct dentry **dentry)
{
	if (!parent) {
		if (debugfs_mount && debugfs_mount->mnt_sb)
			parent = debugfs_mount->mnt_sb->s_root;
	}
	if (!parent)
		return -EFAULT;
	*dentry = nullptr;
	mutex_lock(&parent->d_inode->i_mutex);
	int error;
	*dentry = lookup_one_len(name, parent, strlen(name));
	if (!IS_ERR(*dentry)) {
		switch (mode & S_IFMT) {
		case S_IFDIR:
			error = debugfs_mkdir(parent->d_inode, *dentry, mode);
			break;
		case S_IFLNK:
			error = debugfs_link(parent->d_inode, *dentry, mode);
			break;
		default:
			error = debugfs_create(parent->d_inode, *dentry, mode);
			break;
		}
		dput(*dentry);
	} else {
		error = PTR_ERR(*dentry);
	}
	mutex_unlock(&parent->d_inode->i_mutex);
	return error;
}

KAPI struct dentry *debugfs_create_file(const char *name, unsigned int mode, struct dentry *parent, void *data,
					const struct file_operations *fops)
{
	struct dentry *dentry = nullptr;
	int error = simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count);
	if (error)
		return nullptr;
	error = debugfs_create_by_name(name, mode, parent, &dentry);
	if (error) {
		dentry = nullptr;
		simple_release_fs(&debugfs_mount, &debugfs_mount_count);
		return nullptr;
	}
	if (dentry->d_inode) {
		if (data)
			dentry->d_inode->i_private = data;
		if (fops)
			dentry->d_inode->i_fop = fops;
	}
	return dentry;
}

KAPI struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
	return debugfs_create_file(name, S_IFDIR | 0755, parent, nullptr, nullptr);
}

KAPI struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *target)
{
	char *link = kstrdup(target, GFP_KERNEL);
	if (!link)
		return nullptr;
	struct dentry *result = debugfs_create_file(name, S_IFLNK | S_IRWXUGO, parent, link, nullptr);
	if (!result)
		kfree(link);
	return result;
}

KAPI void debugfs_remove(struct dentry *dentry)
{
	if (!dentry)
		return;
	struct dentry *parent = dentry->d_parent;
	if (!parent || !parent->d_inode)
		return;
	mutex_lock(&parent->d_inode->i_mutex);
	if (!d_unhashed(dentry) && dentry->d_inode) {
		dget(dentry);
		int ret;
		if (S_ISDIR(dentry->d_inode->i_mode)) {
			ret = simple_rmdir(parent->d_inode, dentry);
		} else {
			if (S_ISLNK(dentry->d_inode->i_mode))
				kfree(dentry->d_inode->i_private);
			ret = simple_unlink(parent->d_inode, dentry);
		}
		if (!ret)
			d_delete(dentry);
		dput(dentry);
	}
	mutex_unlock(&parent->d_inode->i_mutex);
	simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}

KAPI struct dentry *debugfs_rename(struct dentry *old_dir, struct dentry *old_dentry, struct dentry *new_dir,
				   const char *new_name)
{
	struct dentry *trap = lock_rename(new_dir, old_dir);
	struct dentry *dentry = nullptr;
	if (!old_dir->d_inode || !new_dir->d_inode)
		goto exit;
	if (!old_dentry->d_inode || old_dentry == trap || d_mountpoint(old_dentry))
		goto exit;
	dentry = lookup_one_len(new_name, new_dir, strlen(new_name));
	if (IS_ERR(dentry) || dentry == trap || dentry->d_inode)
		goto exit;
	if (simple_rename(old_dir->d_inode, old_dentry, new_dir->d_inode, dentry))
		goto exit;
	d_move(old_dentry, dentry);
	unlock_rename(new_dir, old_dir);
	dput(dentry);
	return old_dentry;
exit:
	if (dentry && !IS_ERR(dentry))
		dput(dentry);
	unlock_rename(new_dir, old_dir);
	return nullptr;
}

// /sys/kernel/debug, where the file system is customarily mounted.
static decl_subsys(debug, nullptr, nullptr);

KAPI int __init debugfs_init(void)
{
	debug_subsys.kobj.kset = &kernel_subsys;
	int retval = subsystem_register(&debug_subsys);
	if (retval)
		return retval;
	retval = register_filesystem(&debug_fs_type);
	if (retval)
		subsystem_unregister(&debug_subsys);
	return retval;
}
core_initcall(debugfs_init);

KAPI void debugfs_exit(void)
{
	simple_release_fs(&debugfs_mount, &debugfs_mount_count);
	unregister_filesystem(&debug_fs_type);
	subsystem_unregister(&debug_subsys);
}
