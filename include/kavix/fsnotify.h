// The file-system change notifications the VFS sends at each kind of
// change: one inline call per event that feeds inotify's watches on the
// object and on its parent directory. Each costs a list test when nothing
// watches.
#pragma once

#include <kavix/inotify.h>
#include <kavix/dcache.h>
#include <kavix/fs.h>
#include <kavix/attr.h>

static inline const char *fsnotify_name(struct dentry *dentry) { return (const char *)dentry->d_name.name; }

static inline void fsnotify_move(struct inode *old_dir, struct inode *new_dir, const char *old_name,
				 const char *new_name, bool isdir, struct inode *target, struct inode *source)
{
	u32 cookie = inotify_get_cookie();
	u32 dirbit = isdir ? IN_ISDIR : 0;
	inotify_inode_queue_event(old_dir, IN_MOVED_FROM | dirbit, cookie, old_name, source);
	inotify_inode_queue_event(new_dir, IN_MOVED_TO | dirbit, cookie, new_name, source);
	if (target) {
		inotify_inode_queue_event(target, IN_DELETE_SELF, 0, nullptr, nullptr);
		inotify_inode_is_dead(target);
	}
	if (source)
		inotify_inode_queue_event(source, IN_MOVE_SELF, 0, nullptr, nullptr);
}

static inline void fsnotify_nameremove(struct dentry *dentry, bool isdir)
{
	inotify_dentry_parent_queue_event(dentry, IN_DELETE | (isdir ? IN_ISDIR : 0), 0, fsnotify_name(dentry));
}

static inline void fsnotify_inoderemove(struct inode *inode)
{
	inotify_inode_queue_event(inode, IN_DELETE_SELF, 0, nullptr, nullptr);
	inotify_inode_is_dead(inode);
}

static inline void fsnotify_create(struct inode *dir, struct dentry *dentry)
{
	inotify_inode_queue_event(dir, IN_CREATE, 0, fsnotify_name(dentry), dentry->d_inode);
}

static inline void fsnotify_mkdir(struct inode *dir, struct dentry *dentry)
{
	inotify_inode_queue_event(dir, IN_CREATE | IN_ISDIR, 0, fsnotify_name(dentry), dentry->d_inode);
}

static inline void fsnotify_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry)
{
	inotify_inode_queue_event(inode, IN_ATTRIB, 0, nullptr, nullptr); // its link count
	inotify_inode_queue_event(dir, IN_CREATE, 0, fsnotify_name(new_dentry), inode);
}

// An event on the object itself and, with its name, on its directory.
static inline void fsnotify_self_and_parent(struct dentry *dentry, u32 mask)
{
	struct inode *inode = dentry->d_inode;
	if (S_ISDIR(inode->i_mode))
		mask |= IN_ISDIR;
	inotify_dentry_parent_queue_event(dentry, mask, 0, fsnotify_name(dentry));
	inotify_inode_queue_event(inode, mask, 0, nullptr, nullptr);
}

static inline void fsnotify_access(struct dentry *dentry) { fsnotify_self_and_parent(dentry, IN_ACCESS); }
static inline void fsnotify_modify(struct dentry *dentry) { fsnotify_self_and_parent(dentry, IN_MODIFY); }
static inline void fsnotify_open(struct dentry *dentry) { fsnotify_self_and_parent(dentry, IN_OPEN); }

static inline void fsnotify_close(struct file *file)
{
	fsnotify_self_and_parent(file->f_path.dentry, (file->f_mode & FMODE_WRITE) ? IN_CLOSE_WRITE : IN_CLOSE_NOWRITE);
}

static inline void fsnotify_change(struct dentry *dentry, unsigned int ia_valid)
{
	u32 mask = 0;
	if (ia_valid & (ATTR_UID | ATTR_GID | ATTR_MODE))
		mask |= IN_ATTRIB;
	if (ia_valid & ATTR_SIZE)
		mask |= IN_MODIFY;
	// Both times at once are a touch: an attribute change.
	if ((ia_valid & (ATTR_ATIME | ATTR_MTIME)) == (ATTR_ATIME | ATTR_MTIME))
		mask |= IN_ATTRIB;
	else if (ia_valid & ATTR_ATIME)
		mask |= IN_ACCESS;
	else if (ia_valid & ATTR_MTIME)
		mask |= IN_MODIFY;
	if (mask)
		fsnotify_self_and_parent(dentry, mask);
}
