// The sysfs file system type, its super block and the start-up that mounts
// the host's instance for the kernel's own use.
#include "sysfs.h"
#include <kavix/dcache.h>
#include <kavix/libfs.h>
#include <kavix/mount.h>
#include <kavix/slab.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/init.h>

// Registers sysfs, mounts it once for the kernel and fills the super block on the way. sysfs_init
// sets up the root node, the node cache and the backing device before it registers the type,
// because kern_mount leads through sysfs_get_sb to sysfs_fill_super, which already needs the root
// node and an inode. The mount is kept both in sysfs_mount and in the host environment.
struct kmem_cache *sysfs_dir_cachep;
struct vfsmount *sysfs_mount;

namespace {

// generic_delete_inode discards an inode at its last reference instead of caching it, which is why
// changed attributes live in the node.
const struct super_operations sysfs_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
};

int sysfs_fill_super(struct super_block *sb, void *, int)
{
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = SYSFS_MAGIC;
	sb->s_op = &sysfs_ops;
	sb->s_time_gran = 1;
	// Must precede sysfs_get_inode, which finds its super block through the environment.
	get_exec_env()->sysfs_sb = sb;

	struct inode *inode;
	{
		MutexGuard g(&sysfs_mutex);
		inode = sysfs_get_inode(sysfs_root_cur());
	}
	if (!inode) {
		printk(KERN_DEBUG "sysfs: could not get root inode\n");
		return -ENOMEM;
	}
	struct dentry *root = d_alloc_root(inode);
	if (!root) {
		printk(KERN_DEBUG "%s: could not get root dentry!\n", "sysfs_fill_super");
		// d_alloc_root takes over the inode reference only when it succeeds, so here it is still
		// ours to drop.
		iput(inode);
		return -ENOMEM;
	}
	// sysfs_setattr and the link code get from a dentry to its node through d_fsdata.
	root->d_fsdata = sysfs_root_cur();
	sb->s_root = root;
	return 0;
}

int sysfs_get_sb(struct file_system_type *fs_type, int flags, const char *, void *data, struct vfsmount *mnt)
{
	return get_sb_single(fs_type, flags, data, sysfs_fill_super, mnt);
}

} // namespace

struct file_system_type sysfs_fs_type = {
	.name = "sysfs",
	.fs_flags = 0,
	.get_sb = sysfs_get_sb,
	.kill_sb = kill_anon_super,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = {},
	.origin = nullptr,
	.env = nullptr,
};

KAPI int __init sysfs_init(void)
{
	init_ve0_sysfs_root();
	sysfs_dir_cachep = kmem_cache_create("sysfs_dir_cache", sizeof(struct sysfs_dirent), 0, 0, nullptr);
	if (!sysfs_dir_cachep)
		return -ENOMEM;
	int err = sysfs_inode_init();
	if (err)
		goto out_err;
	err = register_filesystem(&sysfs_fs_type);
	if (!err) {
		sysfs_mount = kern_mount(&sysfs_fs_type);
		if (IS_ERR(sysfs_mount)) {
			printk(KERN_ERR "sysfs: could not mount!\n");
			err = PTR_ERR(sysfs_mount);
			// Cleared so that later readers find null and not an encoded error pointer.
			sysfs_mount = nullptr;
			get_ve0()->sysfs_mnt = nullptr;
			unregister_filesystem(&sysfs_fs_type);
			goto out_err;
		}
		get_ve0()->sysfs_mnt = sysfs_mount;
	} else {
		goto out_err;
	}
	return 0;
out_err:
	kmem_cache_destroy(sysfs_dir_cachep);
	sysfs_dir_cachep = nullptr;
	return err;
}
