// The tmpfs file system: its type and super blocks, the mount options and
// the block and inode limits they set, inode creation and deletion, the
// directory operations (every name pins its dentry until it is unlinked),
// statistics, file handles, and the internal mount that holds the unlinked
// files of shared anonymous memory. File contents are mm/shmem.cpp.
#include <kavix/shmem_fs.h>
#include <kavix/generic_acl.h>
#include <kavix/posix_acl.h>
#include <kavix/xattr.h>
#include <kavix/fs.h>
#include <kavix/splice.h>
#include <kavix/libfs.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/mount.h>
#include <kavix/attr.h>
#include <kavix/stat.h>
#include <kavix/pagemap.h>
#include <kavix/backing-dev.h>
#include <kavix/highmem.h>
#include <kavix/swap.h>
#include <kavix/slab.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/beancounter.h>
#include <kavix/cmdline.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/ctype.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <asm/div64.h>
#include <asm/bug.h>

// A directory's size grows by this much per name.
#define BOGO_DIRENT_SIZE 20

// Builds tmpfs on top of the VFS: it sets up mounts, makes and deletes inodes, and changes
// directories purely in the dentry cache. Creation goes through shmem_get_inode, which reserves
// one inode of the mount's limit, fills the inode and picks its operation table by file type;
// shmem_delete_inode later returns what was taken. The limits and their free counts live in the
// super block's shmem_sb_info under stat_lock, and a limit of 0 means that nothing is counted.
// init_tmpfs must run first, as it creates the inode cache and the internal mount.
static struct kmem_cache *shmem_inode_cachep;

// No readahead, no dirty accounting, no writeback.
struct backing_dev_info shmem_backing_dev_info = {.ra_pages = 0, .state = 0, .capabilities = 0x3};

namespace {

// Counterpart of shmem_reserve_inode. Both skip the count when max_inodes is 0, so the two stay
// balanced only because remount refuses to put a limit on an unlimited mount.
void shmem_free_inode(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	if (sbinfo->max_inodes) {
		SpinGuard g(&sbinfo->stat_lock);
		sbinfo->free_inodes++;
	}
}

// One inode of the limit; false when none is left.
bool shmem_reserve_inode(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	if (!sbinfo->max_inodes)
		return true;
	SpinGuard g(&sbinfo->stat_lock);
	if (!sbinfo->free_inodes)
		return false;
	sbinfo->free_inodes--;
	return true;
}

} // namespace

static int shmem_notify_change(struct dentry *dentry, struct iattr *attr);
static int shmem_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *nd);
static int shmem_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
static int shmem_unlink(struct inode *dir, struct dentry *dentry);
static int shmem_symlink(struct inode *dir, struct dentry *dentry, const char *symname);
static int shmem_mkdir(struct inode *dir, struct dentry *dentry, int mode);
static int shmem_rmdir(struct inode *dir, struct dentry *dentry);
static int shmem_mknod(struct inode *dir, struct dentry *dentry, int mode, dev_t dev);
static int shmem_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			struct dentry *new_dentry);
static void *shmem_follow_link_inline(struct dentry *dentry, struct nameidata *nd);
static void *shmem_follow_link(struct dentry *dentry, struct nameidata *nd);
static void shmem_put_link(struct dentry *dentry, struct nameidata *nd, void *cookie);

// Dirtying a page here sets no more than the page's own flag, since there is no disk copy to
// schedule for writeback.
const struct address_space_operations shmem_aops = {
	.writepage = shmem_writepage,
	.readpage = shmem_readpage,
	.set_page_dirty = __set_page_dirty_no_writeback,
	.write_begin = shmem_write_begin,
	.write_end = shmem_write_end,
};

const struct file_operations shmem_file_operations = {
	.llseek = generic_file_llseek,
	.read = shmem_file_read,
	.write = shmem_file_write,
	.mmap = shmem_mmap,
	.fsync = simple_sync_file,
	.splice_write = generic_file_splice_write,
	.splice_read = generic_file_splice_read,
};

const struct inode_operations shmem_inode_operations = {
	.truncate = shmem_truncate,
	.permission = shmem_permission,
	.setattr = shmem_notify_change,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = generic_listxattr,
	.removexattr = generic_removexattr,
	.truncate_range = shmem_truncate_range,
};

static const struct inode_operations shmem_dir_inode_operations = {
	.create = shmem_create,
	.lookup = simple_lookup,
	.link = shmem_link,
	.unlink = shmem_unlink,
	.symlink = shmem_symlink,
	.mkdir = shmem_mkdir,
	.rmdir = shmem_rmdir,
	.mknod = shmem_mknod,
	.rename = shmem_rename,
	.permission = shmem_permission,
	.setattr = shmem_notify_change,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = generic_listxattr,
	.removexattr = generic_removexattr,
};

static const struct inode_operations shmem_special_inode_operations = {
	.permission = shmem_permission,
	.setattr = shmem_notify_change,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = generic_listxattr,
	.removexattr = generic_removexattr,
};

// There is no truncate entry, which keeps shmem_delete_inode away from the overwritten info, and
// no put_link, as following such a link maps no page.
static const struct inode_operations shmem_symlink_inline_operations = {
	.readlink = generic_readlink,
	.follow_link = shmem_follow_link_inline,
};

// The truncate entry also serves as a mark: shmem_delete_inode compares it with shmem_truncate to
// learn that the inode has pages to free.
static const struct inode_operations shmem_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = shmem_follow_link,
	.put_link = shmem_put_link,
	.truncate = shmem_truncate,
};

// ---- inodes --------------------------------------------------------------------------------

KAPI struct inode *shmem_get_inode(struct super_block *sb, int mode, dev_t dev)
{
	// The reservation comes first and is handed back here if new_inode fails. Once the inode
	// exists, a caller that gives up just calls iput, and shmem_delete_inode returns the
	// reservation.
	if (!shmem_reserve_inode(sb))
		return nullptr;
	struct inode *inode = new_inode(sb);
	if (!inode) {
		shmem_free_inode(sb);
		return nullptr;
	}
	inode->i_mode = mode;
	inode->i_uid = current->fsuid;
	inode->i_gid = current->fsgid;
	inode->i_blocks = 0;
	inode->i_mapping->a_ops = &shmem_aops;
	inode->i_mapping->backing_dev_info = &shmem_backing_dev_info;
	inode->i_mapping->flags = GFP_HIGHUSER;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	inode->i_generation = (u32)get_seconds();
	struct shmem_inode_info *info = SHMEM_I(inode);
	// Clears the info up to the embedded VFS inode, which new_inode has already set up and which
	// must survive. The lock and list head are initialised afterwards because this wipes them.
	memset(info, 0, (char *)inode - (char *)info);
	spin_lock_init(&info->lock);
	INIT_LIST_HEAD(&info->swaplist);
	// This reference belongs to the inode until shmem_delete_inode puts it.
	info->shmi_ub = get_beancounter(get_exec_ub());
	switch (mode & S_IFMT) {
	// Devices, pipes and sockets: init_special_inode installs their file operations, and dev
	// matters for device nodes alone.
	default:
		inode->i_op = &shmem_special_inode_operations;
		init_special_inode(inode, (umode_t)mode, dev);
		break;
	case S_IFREG:
		inode->i_op = &shmem_inode_operations;
		inode->i_fop = &shmem_file_operations;
		break;
	case S_IFDIR:
		inc_nlink(inode); // "." as well as its name
		inode->i_size = 2 * BOGO_DIRENT_SIZE;
		inode->i_op = &shmem_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		break;
	case S_IFLNK:
		break; // completed by shmem_symlink
	}
	return inode;
}

static struct inode *shmem_alloc_inode(struct super_block *)
{
	struct shmem_inode_info *info = (struct shmem_inode_info *)kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL);
	return info ? &info->vfs_inode : nullptr;
}

static void shmem_destroy_inode(struct inode *inode)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	// The cache's constructor ran once: the next user expects no ACLs.
	posix_acl_release(info->i_acl);
	posix_acl_release(info->i_default_acl);
	info->i_acl = info->i_default_acl = nullptr;
	kmem_cache_free(shmem_inode_cachep, info);
}

// The slab cache runs this when it creates an object, not on each allocation, so whatever is set
// here must be back in the same state when the object is freed.
static void shmem_init_once(struct kmem_cache *, void *obj)
{
	struct shmem_inode_info *info = (struct shmem_inode_info *)obj;
	inode_init_once(&info->vfs_inode);
	info->i_acl = nullptr;
	info->i_default_acl = nullptr;
}

static void shmem_delete_inode(struct inode *inode)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	// Only files and long links have contents (an inline link's text lies
	// over the info's counters).
	if (inode->i_op->truncate == shmem_truncate) {
		// The order matters: the accounted size is worked out from i_size, so it is given back
		// before i_size becomes 0, and shmem_truncate then frees everything beyond the new size of
		// 0.
		truncate_inode_pages(inode->i_mapping, 0);
		shmem_unacct_size(info->flags, inode->i_size);
		inode->i_size = 0;
		shmem_truncate(inode);
		// The inode may still be queued for the swap-off scan; it has to leave the list before its
		// memory is reused.
		if (!list_empty(&info->swaplist)) {
			SpinGuard g(&shmem_swaplist_lock);
			list_del_init(&info->swaplist);
		}
	}
	// By now each block must have been given back; a remaining count would mean leaked pages or
	// swap.
	BUG_ON(inode->i_blocks);
	shmem_free_inode(inode->i_sb);
	put_beancounter(info->shmi_ub);
	info->shmi_ub = nullptr;
	clear_inode(inode);
}

static int shmem_notify_change(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	struct page *page = nullptr;
	// Just the shrinking of a regular file needs this preparation; growing it or changing other
	// attributes goes straight to the checks below.
	if (S_ISREG(inode->i_mode) && (attr->ia_valid & ATTR_SIZE) && attr->ia_size < inode->i_size) {
		// A partial last page, if there is one, is held until the
		// truncation is over so that the cut cannot miss it.
		if (attr->ia_size & (PAGE_SIZE - 1))
			(void)shmem_getpage(inode, (unsigned long)(attr->ia_size >> PAGE_SHIFT), &page, SGP_READ,
					    nullptr);
		// Pages added after the page-cache cut show as the page-in flag;
		// a cut to 0 finds them through the page count anyway.
		if (attr->ia_size) {
			struct shmem_inode_info *info = SHMEM_I(inode);
			SpinGuard g(&info->lock);
			info->flags &= ~SHMEM_PAGEIN;
		}
	}
	int error = inode_change_ok(inode, attr);
	if (!error)
		error = inode_setattr(inode, attr);
	// The access ACL holds its own copy of the permission bits, so it is rewritten from the new
	// mode, which inode_setattr has stored by now.
	if (!error && (attr->ia_valid & ATTR_MODE))
		error = generic_acl_chmod(inode, &shmem_acl_ops);
	// The reference is dropped on the error paths too; page stays null when the new size falls on
	// a page boundary or no page was found.
	if (page)
		put_page(page);
	return error;
}

// Common path for files, directories and special nodes. The directory is not touched until the
// inode and its ACLs are ready, so a failure needs no more than iput.
static int shmem_mknod(struct inode *dir, struct dentry *dentry, int mode, dev_t dev)
{
	struct inode *inode = shmem_get_inode(dir->i_sb, mode, dev);
	if (!inode)
		return -ENOSPC;
	// The umask, or the directory's default ACL, shapes the mode.
	int error = shmem_acl_init(inode, dir);
	if (error) {
		iput(inode);
		return error;
	}
	// In a set-group-ID directory new entries inherit the group, and subdirectories also inherit
	// the bit, so the rule carries on down the tree.
	if (dir->i_mode & S_ISGID) {
		inode->i_gid = dir->i_gid;
		if (S_ISDIR(mode))
			inode->i_mode |= S_ISGID;
	}
	dir->i_size += BOGO_DIRENT_SIZE;
	dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	d_instantiate(dentry, inode);
	dget(dentry); // the pin
	return 0;
}

static int shmem_mkdir(struct inode *dir, struct dentry *dentry, int mode)
{
	int error = shmem_mknod(dir, dentry, mode | S_IFDIR, 0);
	// The new directory's ".." is a link to its parent, counted only once the creation has
	// succeeded.
	if (!error)
		inc_nlink(dir);
	return error;
}

static int shmem_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *)
{
	return shmem_mknod(dir, dentry, mode | S_IFREG, 0);
}

static int shmem_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = old_dentry->d_inode;
	// Every link costs an inode of the limit: links are not free memory.
	if (!shmem_reserve_inode(inode->i_sb))
		return -ENOSPC;
	dir->i_size += BOGO_DIRENT_SIZE;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	inc_nlink(inode);
	// The new dentry owns this inode reference; d_instantiate does not take one itself.
	atomic_inc(&inode->i_count);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

static int shmem_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	// A file with two names holds two reservations. The first unlink sees i_nlink 2 and returns
	// one; the second sees 1 and leaves the last to shmem_delete_inode. Directories cannot be
	// hard-linked and hold just one, although their count starts at 2.
	if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode))
		shmem_free_inode(inode->i_sb);
	dir->i_size -= BOGO_DIRENT_SIZE;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	drop_nlink(inode);
	dput(dentry); // the pin
	return 0;
}

static int shmem_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	// An empty directory has two links, its name and ".". One goes here and the other in
	// shmem_unlink, which brings it to 0; the parent loses the link from "..".
	drop_nlink(dentry->d_inode);
	drop_nlink(dir);
	return shmem_unlink(dir, dentry);
}

static int shmem_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			struct dentry *new_dentry)
{
	struct inode *inode = old_dentry->d_inode;
	bool they_are_dirs = S_ISDIR(inode->i_mode);
	// A target that does not exist or is not a directory has no children and so passes as empty.
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (new_dentry->d_inode) {
		(void)shmem_unlink(new_dir, new_dentry);
		// The replaced directory's ".." goes and the moved one's arrives, so new_dir's link count
		// stays as it is and only old_dir loses one.
		if (they_are_dirs)
			drop_nlink(old_dir);
	} else if (they_are_dirs) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	// With a replaced target, shmem_unlink has already taken one entry off new_dir: a size of 100
	// goes to 80 there and back to 100 here. Within a single directory the two lines cancel out.
	old_dir->i_size -= BOGO_DIRENT_SIZE;
	new_dir->i_size += BOGO_DIRENT_SIZE;
	old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
		current_fs_time(old_dir->i_sb);
	return 0;
}

static int shmem_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	// The length includes the terminating zero, which is stored with the text, while i_size leaves
	// it out: "abc" gives len 4 and i_size 3.
	size_t len = strlen(symname) + 1;
	if (len > PAGE_SIZE)
		return -ENAMETOOLONG;
	struct inode *inode = shmem_get_inode(dir->i_sb, S_IFLNK | S_IRWXUGO, 0);
	if (!inode)
		return -ENOSPC;
	struct shmem_inode_info *info = SHMEM_I(inode);
	inode->i_size = (loff_t)(len - 1);
	if (len <= SHMEM_SYMLINK_INLINE_LEN) {
		// The text overwrites the start of the info, so the fields beneath it must not be used as
		// such from here on.
		memcpy(info, symname, len);
		inode->i_op = &shmem_symlink_inline_operations;
	} else {
		// Set before the page is requested, so that if shmem_getpage fails, iput leads
		// shmem_delete_inode through its truncating branch.
		inode->i_op = &shmem_symlink_inode_operations;
		struct page *page = nullptr;
		int error = shmem_getpage(inode, 0, &page, SGP_WRITE, nullptr);
		if (error) {
			iput(inode);
			return error;
		}
		char *kaddr = (char *)kmap_atomic(page, KM_USER0);
		memcpy(kaddr, symname, len);
		kunmap_atomic(kaddr, KM_USER0);
		set_page_dirty(page);
		put_page(page);
	}
	if (dir->i_mode & S_ISGID)
		inode->i_gid = dir->i_gid;
	dir->i_size += BOGO_DIRENT_SIZE;
	dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;
}

static void *shmem_follow_link_inline(struct dentry *dentry, struct nameidata *nd)
{
	// The link text is read in place from the inode, so nothing has to be released afterwards.
	nd_set_link(nd, (char *)SHMEM_I(dentry->d_inode));
	return nullptr;
}

// The page stays mapped and referenced while the caller walks the link. It is returned as the
// cookie with which shmem_put_link undoes both.
static void *shmem_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	struct page *page = nullptr;
	int res = shmem_getpage(dentry->d_inode, 0, &page, SGP_READ, nullptr);
	if (!res && !page)
		res = -EIO; // the text page of a long link is never a hole
	// A failure travels in the link pointer itself as an ERR_PTR, and shmem_put_link tests for it
	// before it touches the cookie.
	nd_set_link(nd, res ? (char *)ERR_PTR(res) : (char *)kmap(page));
	return page;
}

static void shmem_put_link(struct dentry *, struct nameidata *nd, void *cookie)
{
	if (IS_ERR(nd_get_link(nd)))
		return;
	struct page *page = (struct page *)cookie;
	kunmap(page);
	mark_page_accessed(page);
	put_page(page);
}


// ---- file handles --------------------------------------------------------------------------

static DEFINE_SPINLOCK(shmem_export_lock);

// Word 0 of the handle is the generation, words 1 and 2 the low and high halves of the inode
// number. Comparing the generation rejects an old handle whose inode number has been reused.
static int shmem_match(struct inode *ino, void *vfh)
{
	u32 *fh = (u32 *)vfh;
	u64 inum = fh[2];
	inum = (inum << 32) | fh[1];
	return ino->i_ino == inum && fh[0] == ino->i_generation;
}

static int shmem_encode_fh(struct dentry *dentry, u32 *fh, int *len, int)
{
	struct inode *inode = dentry->d_inode;
	// Lengths count 32-bit words, and 255 tells the caller that the handle does not fit.
	if (*len < 3)
		return 255;
	if (hlist_unhashed(&inode->i_hash)) {
		// Hashed on first use only: most tmpfs inodes are never exported.
		SpinGuard g(&shmem_export_lock);
		// Tested again under the lock, because two callers may both have found the inode unhashed
		// and it must be inserted just once.
		if (hlist_unhashed(&inode->i_hash))
			__insert_inode_hash(inode, inode->i_ino + inode->i_generation);
	}
	fh[0] = inode->i_generation;
	fh[1] = (u32)inode->i_ino;
	fh[2] = 0; // the high half of the inode number
	*len = 3;
	return 1;
}

static struct dentry *shmem_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int)
{
	if (fh_len < 3)
		return nullptr;
	u32 *fh = (u32 *)fid;
	// The hash key must be the same sum of inode number and generation that shmem_encode_fh used,
	// or the lookup searches the wrong chain.
	struct inode *inode = ilookup5(sb, fh[1] + fh[0], shmem_match, fh);
	if (!inode)
		return nullptr;
	// The dentry found carries its own reference, so the inode's can go. A file that still has a
	// name has a pinned dentry to find.
	struct dentry *dentry = d_find_alias(inode);
	iput(inode);
	return dentry;
}

// Handles do not record the parent directory, so it cannot be found from one.
static struct dentry *shmem_get_parent(struct dentry *) { return (struct dentry *)ERR_PTR(-ESTALE); }

static const struct export_operations shmem_export_ops = {
	.encode_fh = shmem_encode_fh,
	.fh_to_dentry = shmem_fh_to_dentry,
	.get_parent = shmem_get_parent,
};

// ---- mounts -----------------------------------------------------------------------------------

KAPI int shmem_parse_options(char *options, int *mode, uid_t *uid, gid_t *gid, unsigned long *blocks,
			     unsigned long *inodes)
{
	// The string is cut up in place, so it must be writable. Results are stored only for options
	// that appear, which lets callers preload their defaults; a null string changes nothing.
	char *this_char, *value = nullptr, *rest;
	while (options) {
		this_char = options;
		// A comma before a digit belongs to the value (node lists).
		for (;;) {
			options = strchr(options, ',');
			if (!options)
				break;
			options++;
			// "mpol=x:0,2,size=4k" splits into "mpol=x:0,2" and "size=4k": the comma before 2 is
			// skipped and the one before s becomes the terminator.
			if (!isdigit(*options)) {
				options[-1] = '\0';
				break;
			}
		}
		// Doubled or trailing commas leave empty options, which are ignored.
		if (!*this_char)
			continue;
		value = strchr(this_char, '=');
		if (!value) {
			printk(KERN_ERR "tmpfs: No value for mount option '%s'\n", this_char);
			return -EINVAL;
		}
		*value++ = 0;
		if (!strcmp(this_char, "size")) {
			unsigned long long size = memparse(value, &rest);
			// A percentage is of total memory. With 1000 pages, "50%" becomes 50 pages' worth of
			// bytes, times 1000, divided by 100, which the shift below turns into 500 pages.
			if (*rest == '%') {
				size <<= PAGE_SHIFT;
				size *= totalram_pages;
				do_div(size, 100);
				rest++;
			}
			if (*rest)
				goto bad_val;
			*blocks = (unsigned long)(size >> PAGE_SHIFT);
		} else if (!strcmp(this_char, "nr_blocks")) {
			*blocks = (unsigned long)memparse(value, &rest);
			if (*rest)
				goto bad_val;
		} else if (!strcmp(this_char, "nr_inodes")) {
			*inodes = (unsigned long)memparse(value, &rest);
			if (*rest)
				goto bad_val;
		} else if (!strcmp(this_char, "mode")) {
			// Remount passes null for mode, uid and gid: these options are then accepted, but
			// their values are neither parsed nor applied.
			if (!mode)
				continue;
			*mode = (int)(simple_strtoul(value, &rest, 8) & 07777);
			if (*rest)
				goto bad_val;
		} else if (!strcmp(this_char, "uid")) {
			if (!uid)
				continue;
			*uid = (uid_t)simple_strtoul(value, &rest, 0);
			if (*rest)
				goto bad_val;
		} else if (!strcmp(this_char, "gid")) {
			if (!gid)
				continue;
			*gid = (gid_t)simple_strtoul(value, &rest, 0);
			if (*rest)
				goto bad_val;
		} else if (!strcmp(this_char, "mpol")) {
			goto bad_val; // no memory policies here
		} else {
			printk(KERN_ERR "tmpfs: Bad mount option %s\n", this_char);
			return -EINVAL;
		}
	}
	return 0;
bad_val:
	printk(KERN_ERR "tmpfs: Bad value '%s' for mount option '%s'\n", value, this_char);
	return -EINVAL;
}

KAPI int shmem_remount_fs(struct super_block *sb, int *flags, char *data)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	// Parsing works on local copies, so options left out keep their present limits and a rejected
	// remount changes nothing.
	unsigned long max_blocks = sbinfo->max_blocks, max_inodes = sbinfo->max_inodes;
	if (shmem_parse_options(data, nullptr, nullptr, nullptr, &max_blocks, &max_inodes))
		return -EINVAL;
	SpinGuard g(&sbinfo->stat_lock);
	// Usage is not stored but derived: a limit of 1000 with 700 free means 300 in use. A new limit
	// of 500 then leaves 200 free, while 200 is refused. stat_lock keeps usage still between the
	// check and the update.
	unsigned long blocks = sbinfo->max_blocks - sbinfo->free_blocks;
	unsigned long inodes = sbinfo->max_inodes - sbinfo->free_inodes;
	// Not below what is in use; and no limit on a mount that has none,
	// whose files never counted their blocks.
	if (max_blocks < blocks || max_inodes < inodes)
		return -EINVAL;
	if ((max_blocks && !sbinfo->max_blocks) || (max_inodes && !sbinfo->max_inodes))
		return -EINVAL;
	sbinfo->max_blocks = max_blocks;
	sbinfo->free_blocks = max_blocks - blocks;
	sbinfo->max_inodes = max_inodes;
	sbinfo->free_inodes = max_inodes - inodes;
	return 0;
}

// Also the error path of shmem_fill_super; clearing the pointer keeps later teardown from finding
// freed memory.
static void shmem_put_super(struct super_block *sb)
{
	kfree(sb->s_fs_info);
	sb->s_fs_info = nullptr;
}

KAPI int shmem_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(dentry->d_sb);
	buf->f_type = TMPFS_MAGIC;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = NAME_MAX;
	SpinGuard g(&sbinfo->stat_lock);
	// Without a limit the fields are left as the caller set them.
	if (sbinfo->max_blocks) {
		buf->f_blocks = sbinfo->max_blocks;
		buf->f_bavail = buf->f_bfree = sbinfo->free_blocks;
	}
	if (sbinfo->max_inodes) {
		buf->f_files = sbinfo->max_inodes;
		buf->f_ffree = sbinfo->free_inodes;
	}
	return 0;
}

// generic_delete_inode drops an inode as soon as its last reference goes, since an unlinked tmpfs
// inode could never be read back.
static const struct super_operations shmem_ops = {
	.alloc_inode = shmem_alloc_inode,
	.destroy_inode = shmem_destroy_inode,
	.drop_inode = generic_delete_inode,
	.delete_inode = shmem_delete_inode,
	.put_super = shmem_put_super,
	.statfs = shmem_statfs,
	.remount_fs = shmem_remount_fs,
};

KAPI int shmem_fill_super(struct super_block *sb, void *data, int)
{
	int mode = S_IRWXUGO | S_ISVTX;
	uid_t uid = current->fsuid;
	gid_t gid = current->fsgid;
	unsigned long blocks = 0, inodes = 0;
	// The internal mount has no limits and takes no options.
	if (!(sb->s_flags & MS_NOUSER)) {
		blocks = totalram_pages / 2;
		// Inodes need low memory, so high pages do not count. With 1000 pages, 300 of them high,
		// 700 is capped to the block limit of 500; with 600 high the result is 400.
		inodes = totalram_pages - totalhigh_pages;
		if (inodes > blocks)
			inodes = blocks;
		if (shmem_parse_options((char *)data, &mode, &uid, &gid, &blocks, &inodes))
			return -EINVAL;
	}
	struct shmem_sb_info *sbinfo = (struct shmem_sb_info *)kmalloc(sizeof(*sbinfo), GFP_KERNEL);
	if (!sbinfo)
		return -ENOMEM;
	spin_lock_init(&sbinfo->stat_lock);
	sbinfo->max_blocks = sbinfo->free_blocks = blocks;
	sbinfo->max_inodes = sbinfo->free_inodes = inodes;
	sbinfo->policy = 0; // the default policy, over the nodes with high memory
	sbinfo->policy_nodes = 1;
	// Must be in place before the root inode is made, as shmem_get_inode reserves from these
	// counters.
	sb->s_fs_info = sbinfo;
	sb->s_export_op = &shmem_export_ops;
	sb->s_maxbytes = SHMEM_MAX_BYTES;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = TMPFS_MAGIC;
	sb->s_op = &shmem_ops;
	sb->s_time_gran = 1;
	// With this flag the VFS leaves the umask to the file system, and shmem_acl_init applies it.
	sb->s_flags |= MS_POSIXACL;
	sb->s_xattr = shmem_xattr_handlers;

	struct inode *inode = shmem_get_inode(sb, S_IFDIR | mode, 0);
	if (!inode)
		goto failed;
	// shmem_get_inode gave the root the mounter's ids; the uid and gid options override them here.
	inode->i_uid = uid;
	inode->i_gid = gid;
	sb->s_root = d_alloc_root(inode);
	if (!sb->s_root) {
		// This reaches shmem_delete_inode, which still uses the counters, so they are freed after
		// it at the label below.
		iput(inode);
		goto failed;
	}
	return 0;
failed:
	shmem_put_super(sb);
	return -ENOMEM;
}

static int shmem_get_sb(struct file_system_type *fs_type, int flags, const char *, void *data, struct vfsmount *mnt)
{
	// Each mount gets a super block of its own, so separate mounts share neither files nor limits.
	return get_sb_nodev(fs_type, flags, data, shmem_fill_super, mnt);
}

// kill_litter_super drops the reference that pins each remaining name; an ordinary kill would find
// those dentries still in use.
struct file_system_type tmpfs_fs_type = {
	.name = "tmpfs",
	.get_sb = shmem_get_sb,
	.kill_sb = kill_litter_super,
};

KAPI int __init init_tmpfs(void)
{
	int error = bdi_init(&shmem_backing_dev_info);
	if (error)
		goto out4;
	// SLAB_PANIC stops the boot if the cache cannot be made, so the result needs no check.
	shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(struct shmem_inode_info), 0, SLAB_PANIC,
					       shmem_init_once);
	error = register_filesystem(&tmpfs_fs_type);
	if (error) {
		printk(KERN_ERR "Could not register tmpfs\n");
		goto out2;
	}
	{
		// The file system must be registered and the cache ready by now, since this mount already
		// allocates a root inode. MS_NOUSER makes shmem_fill_super skip the limits and options.
		struct vfsmount *mnt = vfs_kern_mount(&tmpfs_fs_type, MS_NOUSER, tmpfs_fs_type.name, nullptr);
		if (IS_ERR(mnt)) {
			error = (int)PTR_ERR(mnt);
			printk(KERN_ERR "Could not kern_mount tmpfs\n");
			goto out1;
		}
		get_ve0()->shmem_mount = mnt;
	}
	return 0;
// The labels undo the steps in reverse order, each falling through to the next, and end by storing
// the error in place of the mount.
out1:
	unregister_filesystem(&tmpfs_fs_type);
out2:
	kmem_cache_destroy(shmem_inode_cachep);
	bdi_destroy(&shmem_backing_dev_info);
out4:
	// shmem_file_setup hands this error on.
	get_ve0()->shmem_mount = (struct vfsmount *)ERR_PTR(error);
	return error;
}
device_initcall(init_tmpfs);
