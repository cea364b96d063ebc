// sysfs symbolic links: a link node holds its target node; its text is the
// relative path from the link's directory up to the root and down again.
#include "sysfs.h"
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/gfp.h>

namespace {

// Creates and removes link nodes and produces their text when a path walk follows one. The text is
// not stored: sysfs_follow_link has sysfs_get_target_path build it in a fresh page from the
// current parents and names, and sysfs_put_link frees that page after the walk. sysfs_create_link
// gives the node a counted reference to its target, so the target node outlives the link's use of
// it.
int sysfs_get_target_path(struct sysfs_dirent *parent_sd, struct sysfs_dirent *target_sd, char *path)
{
	int depth = 0;
	for (struct sysfs_dirent *sd = parent_sd; sd->s_parent; sd = sd->s_parent)
		depth++;
	int size = 0;
	for (struct sysfs_dirent *sd = target_sd; sd->s_parent; sd = sd->s_parent)
		size += strlen(sd->s_name) + 1;
	// size counts one separator per name, one more than the text has, which leaves room for the
	// final zero. From /class/net to /devices/eth0 depth is 2 and size 8 + 5 = 13:
	// "../../devices/eth0" takes 18 bytes and its zero the 19th.
	if (size + 3 * depth > PATH_MAX)
		return -ENAMETOOLONG;
	char *s = path;
	for (int i = 0; i < depth; i++, s += 3)
		memcpy(s, "../", 3);
	// The target's names go in from the end back, each after a "/" but
	// the first; size - 1 characters in all.
	char *end = s + (size ? size - 1 : 0);
	for (struct sysfs_dirent *sd = target_sd; sd->s_parent; sd = sd->s_parent) {
		int len = strlen(sd->s_name);
		end -= len;
		memcpy(end, sd->s_name, len);
		if (end > s)
			*--end = '/';
	}
	return 0;
}

void *sysfs_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	// The path builder writes no terminator; the zeroed page supplies it.
	char *page = (char *)get_zeroed_page(GFP_KERNEL);
	int error = -ENOMEM;
	if (page) {
		auto *sd = (struct sysfs_dirent *)dentry->d_fsdata;
		auto *parent_sd = (struct sysfs_dirent *)dentry->d_parent->d_fsdata;
		MutexGuard g(&sysfs_mutex);
		error = sysfs_get_target_path(parent_sd, sd->s_symlink.target_sd, page);
	}
	if (error && page) {
		free_page((unsigned long)page);
		page = nullptr;
	}
	// A failure travels as an error pointer in the link slot, which sysfs_put_link recognises and
	// does not free.
	nd_set_link(nd, error ? (char *)ERR_PTR(error) : page);
	return nullptr;
}

void sysfs_put_link(struct dentry *, struct nameidata *nd, void *)
{
	char *page = nd_get_link(nd);
	if (!IS_ERR(page))
		free_page((unsigned long)page);
}

} // namespace

const struct inode_operations sysfs_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = sysfs_follow_link,
	.put_link = sysfs_put_link,
};

KAPI int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
	if (!sysfs_sb_cur())
		return 0;
	BUG_ON(!name);
	struct sysfs_dirent *parent_sd = kobj ? kobj->sd : sysfs_root_cur();
	if (!parent_sd)
		return -EFAULT;
	struct sysfs_dirent *target_sd = nullptr;
	// The pointer is read and its reference taken under one hold of the lock, so another holder
	// cannot clear target->sd in between.
	spin_lock(&sysfs_assoc_lock);
	if (target->sd)
		target_sd = sysfs_get(target->sd);
	spin_unlock(&sysfs_assoc_lock);
	if (!target_sd)
		return -ENOENT;
	struct sysfs_dirent *sd = sysfs_new_dirent(name, S_IFLNK | S_IRWXUGO, SYSFS_KOBJ_LINK);
	if (!sd) {
		sysfs_put(target_sd);
		return -ENOMEM;
	}
	// From here the link node owns the target reference; until now a failure had to drop it
	// separately.
	sd->s_symlink.target_sd = target_sd;
	struct sysfs_addrm_cxt acxt;
	sysfs_addrm_start(&acxt, parent_sd);
	int error = sysfs_add_one(&acxt, sd);
	sysfs_addrm_finish(&acxt);
	if (error)
		sysfs_put(sd); // drops the target with it
	return error;
}

KAPI void sysfs_remove_link(struct kobject *kobj, const char *name)
{
	if (!sysfs_sb_cur())
		return;
	struct sysfs_dirent *parent_sd = kobj ? kobj->sd : sysfs_root_cur();
	(void)sysfs_hash_and_remove(parent_sd, name);
}
