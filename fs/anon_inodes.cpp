// The anonymous-inode file system: one internal mount and one shared inode
// behind every file that user space reaches only through a descriptor
// (epoll instances, signal files, event counters). Each such file gets a
// dentry of its own under the mount's root, carrying the file's kind as its
// name, so that the descriptor directory can show it.
#include <kavix/anon_inodes.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/mount.h>
#include <kavix/fdtable.h>
#include <kavix/libfs.h>
#include <kavix/sched.h>
#include <kavix/string.h>
#include <kavix/init.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>

static struct vfsmount *anon_inode_mnt;
static struct inode *anon_inode_inode;
static const struct file_operations anon_inode_fops = {};

// The dentry was never in the hash table: say so before dput looks, and
// have it freed at once.
static int anon_inodefs_delete_dentry(struct dentry *dentry)
{
	dentry->d_flags |= DCACHE_UNHASHED;
	return 1;
}

static const struct dentry_operations anon_inodefs_dentry_operations = {
	.d_delete = anon_inodefs_delete_dentry,
};

static int anon_inodefs_get_sb(struct file_system_type *fs_type, int, const char *, void *, struct vfsmount *mnt)
{
	return get_sb_pseudo(fs_type, "anon_inode:", nullptr, ANON_INODE_FS_MAGIC, mnt);
}

static struct file_system_type anon_inode_fs_type = {
	.name = "anon_inodefs",
	.get_sb = anon_inodefs_get_sb,
	.kill_sb = kill_anon_super,
};

KAPI int anon_inode_getfd(int *pfd, struct inode **pinode, struct file **pfile, const char *name,
			  const struct file_operations *fops, void *priv)
{
	if (!anon_inode_inode)
		return -ENODEV;
	struct file *file = get_empty_filp();
	if (!file)
		return -ENFILE;
	int fd = get_unused_fd();
	if (fd < 0) {
		put_filp(file);
		return fd;
	}
	struct qstr this_ = {.hash = 0, .len = (unsigned)strlen(name), .name = (const unsigned char *)name};
	struct dentry *dentry = d_alloc(anon_inode_mnt->mnt_sb->s_root, &this_);
	if (!dentry) {
		put_unused_fd((unsigned)fd);
		put_filp(file);
		return -ENOMEM;
	}
	// Hashed for the descriptor directory, but never found by a lookup.
	dentry->d_op = &anon_inodefs_dentry_operations;
	dentry->d_flags &= ~DCACHE_UNHASHED;
	atomic_inc(&anon_inode_inode->i_count);
	d_instantiate(dentry, anon_inode_inode);

	init_file(file, anon_inode_mnt, dentry, FMODE_READ | FMODE_WRITE, fops);
	file->f_pos = 0;
	file->f_flags = O_RDWR;
	file->f_version = 0;
	file->private_data = priv;
	fd_install((unsigned)fd, file);
	*pfd = fd;
	if (pinode)
		*pinode = anon_inode_inode;
	if (pfile)
		*pfile = file;
	return 0;
}

static struct inode *anon_inode_mkinode(void)
{
	struct inode *inode = new_inode(anon_inode_mnt->mnt_sb);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	inode->i_fop = &anon_inode_fops;
	// Never on a dirty list.
	inode->i_state = I_DIRTY;
	inode->i_mode = S_IRUSR | S_IWUSR;
	inode->i_uid = current->fsuid;
	inode->i_gid = current->fsgid;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
	return inode;
}

KAPI int __init anon_inode_init(void)
{
	int error = register_filesystem(&anon_inode_fs_type);
	if (error)
		goto err_exit;
	anon_inode_mnt = kern_mount(&anon_inode_fs_type);
	if (IS_ERR(anon_inode_mnt)) {
		error = (int)PTR_ERR(anon_inode_mnt);
		goto err_unregister;
	}
	anon_inode_inode = anon_inode_mkinode();
	if (IS_ERR(anon_inode_inode)) {
		error = (int)PTR_ERR(anon_inode_inode);
		anon_inode_inode = nullptr;
		goto err_mntput;
	}
	return 0;

err_mntput:
	mntput(anon_inode_mnt);
err_unregister:
	unregister_filesystem(&anon_inode_fs_type);
err_exit:
	panic("anon_inode_init() failed (%d)\n", error);
}
fs_initcall(anon_inode_init);
