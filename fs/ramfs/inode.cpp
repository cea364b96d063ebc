// ramfs: files, directories, links and device nodes kept only in the page
// cache and the dentry cache. Every entry holds one extra reference that
// pins it in memory until it is unlinked; nothing is written back and
// nothing limits the size.
#include <kavix/ramfs.h>
#include <kavix/splice.h>
#include <kavix/aio.h>
#include <kavix/fs.h>
#include <kavix/libfs.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/mount.h>
#include <kavix/backing-dev.h>
#include <kavix/sched.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <asm/page.h>

// Builds a file system out of the kernel's generic page cache and dentry helpers, adding little
// beyond inode creation and entry pinning. The operation tables meet in ramfs_get_inode, which
// picks them by file type; the create, mkdir and mknod calls go through ramfs_mknod, while
// symlinks take a path of their own. Both registered types fill their superblocks with
// ramfs_fill_super and share one backing_dev_info, which init_rootfs alone initialises.
static const struct super_operations ramfs_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
};

// No readahead, no dirty accounting or writeback; any kind of mapping.
static struct backing_dev_info ramfs_backing_dev_info = {.ra_pages = 0, .state = 0, .capabilities = 0x7f};

// A page absent from the cache was never written, so simple_readpage fills it with zeros instead
// of fetching anything.
static const struct address_space_operations ramfs_aops = {
	.readpage = simple_readpage,
	.set_page_dirty = __set_page_dirty_no_writeback,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

// The plain read and write slots are adapters that call back into the aio slots of this same
// table, so neither pair can be dropped alone.
static const struct file_operations ramfs_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = generic_file_aio_write,
	.mmap = generic_file_mmap,
	.fsync = simple_sync_file,
	.splice_read = generic_file_splice_read,
};

static const struct inode_operations ramfs_file_inode_operations = {
	.getattr = simple_getattr,
};

static int ramfs_mknod(struct inode *dir, struct dentry *dentry, int mode, dev_t dev);
static int ramfs_mkdir(struct inode *dir, struct dentry *dentry, int mode);
static int ramfs_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *nd);
static int ramfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname);

static const struct inode_operations ramfs_dir_inode_operations = {
	.create = ramfs_create,
	.lookup = simple_lookup,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = ramfs_symlink,
	.mkdir = ramfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = ramfs_mknod,
	.rename = simple_rename,
};

// Returns an inode with one reference, which the caller must hand to a dentry or drop with iput,
// or null when none can be allocated. mode must carry the type bits; dev matters only for special
// files.
KAPI struct inode *ramfs_get_inode(struct super_block *sb, int mode, dev_t dev)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_mode = mode;
	inode->i_uid = current->fsuid;
	inode->i_gid = current->fsgid;
	inode->i_blocks = 0;
	inode->i_mapping->a_ops = &ramfs_aops;
	inode->i_mapping->backing_dev_info = &ramfs_backing_dev_info;
	inode->i_mapping->flags = GFP_HIGHUSER;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	switch (mode & S_IFMT) {
	default:
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_op = &ramfs_file_inode_operations;
		inode->i_fop = &ramfs_file_operations;
		break;
	case S_IFDIR:
		inode->i_op = &ramfs_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode); // "." as well as its name
		break;
	// No i_fop: a link is followed, not opened. Its target lives in the page cache, written
	// through the a_ops set above.
	case S_IFLNK:
		inode->i_op = &page_symlink_inode_operations;
		break;
	}
	return inode;
}

static int ramfs_mknod(struct inode *dir, struct dentry *dentry, int mode, dev_t dev)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, mode, dev);
	if (!inode)
		return -ENOSPC;
	// In a setgid directory the group comes from the parent, not the caller: with parent group 50
	// and fsgid 100, the entry gets 50. A subdirectory also inherits the bit, so the rule carries
	// on down the tree.
	if (dir->i_mode & S_ISGID) {
		inode->i_gid = dir->i_gid;
		if (S_ISDIR(mode))
			inode->i_mode |= S_ISGID;
	}
	// The dentry takes over the inode's reference here, so no iput follows.
	d_instantiate(dentry, inode);
	dget(dentry); // the pin
	dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
	return 0;
}

static int ramfs_mkdir(struct inode *dir, struct dentry *dentry, int mode)
{
	int retval = ramfs_mknod(dir, dentry, mode | S_IFDIR, 0);
	// The child's ".." links to the parent, counted only once the child exists: a parent at 2 goes
	// to 3.
	if (!retval)
		inc_nlink(dir);
	return retval;
}

static int ramfs_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *)
{
	return ramfs_mknod(dir, dentry, mode | S_IFREG, 0);
}

static int ramfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, S_IFLNK | S_IRWXUGO, 0);
	if (!inode)
		return -ENOSPC;
	// The length includes the terminating zero: "abc" gives 4.
	int l = strlen(symname) + 1;
	// The target is stored before the dentry is attached, so a failure needs only the iput to undo
	// everything.
	int error = page_symlink(inode, symname, l);
	if (error) {
		iput(inode);
		return error;
	}
	if (dir->i_mode & S_ISGID)
		inode->i_gid = dir->i_gid;
	d_instantiate(dentry, inode);
	dget(dentry);
	dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
	return 0;
}

KAPI int ramfs_fill_super(struct super_block *sb, void *, int)
{
	sb->s_maxbytes = 0x7FFFFFFFFFFULL;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = RAMFS_MAGIC;
	sb->s_op = &ramfs_ops;
	// Must precede ramfs_get_inode, whose current_fs_time rounds to this granularity; 1 keeps full
	// nanoseconds.
	sb->s_time_gran = 1;
	struct inode *inode = ramfs_get_inode(sb, S_IFDIR | 0755, 0);
	if (!inode)
		return -ENOMEM;
	struct dentry *root = d_alloc_root(inode);
	if (!root) {
		// A failed d_alloc_root has not taken the inode, so its reference is still ours.
		iput(inode);
		return -ENOMEM;
	}
	sb->s_root = root;
	return 0;
}

KAPI int ramfs_get_sb(struct file_system_type *fs_type, int flags, const char *, void *data, struct vfsmount *mnt)
{
	// Each mount gets a new superblock, hence its own empty tree.
	return get_sb_nodev(fs_type, flags, data, ramfs_fill_super, mnt);
}

KAPI int rootfs_get_sb(struct file_system_type *fs_type, int flags, const char *, void *data, struct vfsmount *mnt)
{
	return get_sb_nodev(fs_type, flags | MS_NOUSER, data, ramfs_fill_super, mnt);
}

// kill_litter_super drops the pins of entries still present at unmount; without that their
// dentries would stay in use.
static struct file_system_type ramfs_fs_type = {
	.name = "ramfs",
	.get_sb = ramfs_get_sb,
	.kill_sb = kill_litter_super,
};

static struct file_system_type rootfs_fs_type = {
	.name = "rootfs",
	.get_sb = rootfs_get_sb,
	.kill_sb = kill_litter_super,
};

KAPI int __init init_ramfs_fs(void) { return register_filesystem(&ramfs_fs_type); }
device_initcall(init_ramfs_fs);

KAPI void exit_ramfs_fs(void) { unregister_filesystem(&ramfs_fs_type); }

KAPI int __init init_rootfs(void)
{
	// Comes before registration because a registered type can be mounted at once, and its inodes
	// point at this structure.
	int err = bdi_init(&ramfs_backing_dev_info);
	if (err)
		return err;
	err = register_filesystem(&rootfs_fs_type);
	if (err)
		bdi_destroy(&ramfs_backing_dev_info);
	return err;
}
