// Inodes of sysfs nodes, made on demand during lookup; attribute changes
// are kept in the node so they survive the inode being dropped.
#include "sysfs.h"
#include <kavix/dcache.h>
#include <kavix/libfs.h>
#include <kavix/backing-dev.h>
#include <kavix/capability.h>
#include <kavix/cred.h>
#include <kavix/namei.h>
#include <kavix/attr.h>
#include <kavix/time.h>
#include <kavix/slab.h>
#include <kavix/errno.h>

namespace {

// Builds an inode from a sysfs node when a lookup first needs one, and carries attribute changes
// back to the node. sysfs_get_inode finds or allocates the inode by the node's number, and
// sysfs_init_inode fills a new one from s_iattr if the node has that record, else from s_mode and
// defaults. sysfs_setattr goes the other way: it changes the inode first, then stores the new
// values in s_iattr for the next inode built. sysfs_inode_init has to run before inodes are made,
// since they point at the backing device it sets up.
const struct address_space_operations sysfs_aops = {
	.readpage = simple_readpage,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

struct backing_dev_info sysfs_backing_dev_info = {.ra_pages = 0, .state = 0, .capabilities = 0x7f};

const struct inode_operations sysfs_inode_operations = {
	.setattr = sysfs_setattr,
};

// Counts 2 for the directory's own name and its ".", plus one for the ".." of each sub-directory;
// three sub-directories and five files give 5.
unsigned int sysfs_count_nlink(struct sysfs_dirent *sd)
{
	unsigned int nr = 0;
	for (struct sysfs_dirent *child = sd->s_dir.children; child; child = child->s_sibling)
		if (sysfs_type(child) == SYSFS_DIR)
			nr++;
	return nr + 2;
}

void sysfs_init_inode(struct sysfs_dirent *sd, struct inode *inode)
{
	inode->i_blocks = 0;
	inode->i_mapping->a_ops = &sysfs_aops;
	inode->i_mapping->backing_dev_info = &sysfs_backing_dev_info;
	// A default: the directory and link cases below put their own operations in its place.
	inode->i_op = &sysfs_inode_operations;
	inode->i_ino = sd->s_ino;
	inode->i_private = sd;
	if (struct iattr *iattrs = sd->s_iattr) {
		inode->i_mode = iattrs->ia_mode;
		inode->i_uid = iattrs->ia_uid;
		inode->i_gid = iattrs->ia_gid;
		inode->i_atime = iattrs->ia_atime;
		inode->i_mtime = iattrs->ia_mtime;
		inode->i_ctime = iattrs->ia_ctime;
	} else {
		inode->i_mode = sd->s_mode;
		inode->i_uid = 0;
		inode->i_gid = 0;
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
	}
	switch (sysfs_type(sd)) {
	case SYSFS_DIR:
		inode->i_op = &sysfs_dir_inode_operations;
		inode->i_fop = &sysfs_dir_operations;
		inode->i_nlink = sysfs_count_nlink(sd);
		break;
	case SYSFS_KOBJ_ATTR:
		inode->i_size = PAGE_SIZE;
		inode->i_fop = &sysfs_file_operations;
		break;
	case SYSFS_KOBJ_BIN_ATTR:
		inode->i_size = sd->s_bin_attr.bin_attr->size;
		inode->i_fop = &bin_fops;
		break;
	case SYSFS_KOBJ_LINK:
		inode->i_op = &sysfs_symlink_inode_operations;
		break;
	default:
		BUG();
	}
	// iget_locked returned the inode locked and marked I_NEW, and other lookups of the same number
	// wait for this call, so it must come after the last field is set.
	unlock_new_inode(inode);
}

} // namespace

KAPI struct inode *sysfs_get_inode(struct sysfs_dirent *sd)
{
	struct inode *inode = iget_locked(sysfs_sb_cur(), sd->s_ino);
	if (inode && (inode->i_state & I_NEW))
		sysfs_init_inode(sd, inode);
	return inode;
}

KAPI int sysfs_setattr(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = dentry->d_inode;
	auto *sd = (struct sysfs_dirent *)dentry->d_fsdata;
	if (!sd)
		return -EINVAL;
	int error = inode_change_ok(inode, iattr);
	if (error)
		return error;
	error = inode_setattr(inode, iattr);
	if (error)
		return error;
	struct iattr *sd_iattr = sd->s_iattr;
	if (!sd_iattr) {
		sd_iattr = (struct iattr *)kzalloc(sizeof(struct iattr), GFP_KERNEL);
		if (!sd_iattr)
			return -ENOMEM;
		// Starting from the mode and owner that sysfs_init_inode would use keeps those fields
		// unchanged in later inodes when this call sets just the times, for example.
		sd_iattr->ia_mode = sd->s_mode;
		sd_iattr->ia_uid = 0;
		sd_iattr->ia_gid = 0;
		sd_iattr->ia_atime = sd_iattr->ia_mtime = sd_iattr->ia_ctime = current_kernel_time();
		sd->s_iattr = sd_iattr;
	}
	unsigned int ia_valid = iattr->ia_valid;
	if (ia_valid & ATTR_UID)
		sd_iattr->ia_uid = iattr->ia_uid;
	if (ia_valid & ATTR_GID)
		sd_iattr->ia_gid = iattr->ia_gid;
	if (ia_valid & ATTR_ATIME)
		sd_iattr->ia_atime = timespec_trunc(iattr->ia_atime, inode->i_sb->s_time_gran);
	if (ia_valid & ATTR_MTIME)
		sd_iattr->ia_mtime = timespec_trunc(iattr->ia_mtime, inode->i_sb->s_time_gran);
	if (ia_valid & ATTR_CTIME)
		sd_iattr->ia_ctime = timespec_trunc(iattr->ia_ctime, inode->i_sb->s_time_gran);
	if (ia_valid & ATTR_MODE) {
		umode_t mode = iattr->ia_mode;
		// inode_setattr has already run, so a group changed by this same call is the one tested
		// here. The set-group-ID bit stays for a member of it or a holder of CAP_FSETID.
		if (!in_group_p(inode->i_gid) && !capable(CAP_FSETID))
			mode &= ~S_ISGID;
		// Both copies of the mode change together, so s_mode never lags behind the record.
		sd_iattr->ia_mode = sd->s_mode = mode;
	}
	return 0;
}

KAPI int sysfs_inode_init(void) { return bdi_init(&sysfs_backing_dev_info); }
