// The file-system change notifications the VFS sends at each kind of
// change: one inline call per event that feeds inotify's watches on the
// object and on its parent directory, and the directory's dnotify
// registrations. Reads and writes cost a list or mask test when nothing
// watches.
#pragma once

#include <kavix/inotify.h>
#include <kavix/dnotify.h>
#include <kavix/dcache.h>
#include <kavix/fs.h>
#include <kavix/attr.h>

static inline const char *fsnotify_name(struct dentry *dentry) { return (const char *)dentry->d_name.name; }

static inline void fsnotify_move(struct inode *old_dir, struct inode *new_dir, const char *old_name,
				 const char *new_name, bool isdir, struct inode *target, struct inode *source)
{
	if (old_dir == new_dir) {
		inode_dir_notify(old_dir, DN_RENAME);
	} else {
		inode_dir_notify(old_dir, DN_DELETE);
		inode_dir_notify(new_dir, DN_CREATE);
	}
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
	dnotify_parent(dentry, DN_DELETE);
	inotify_dentry_parent_queue_event(dentry, IN_DELETE | (isdir ? IN_ISDIR : 0), 0, fsnotify_name(dentry));
}

static inline void fsnotify_inoderemove(struct inode *inode)
{
	inotify_inode_queue_event(inode, IN_DELETE_SELF, 0, nullptr, nullptr);
	inotify_inode_is_dead(inode);
}

static inline void fsnotify_create(struct inode *dir, struct dentry *dentry)
{
	inode_dir_notify(dir, DN_CREATE);
	inotify_inode_queue_event(dir, IN_CREATE, 0, fsnotify_name(dentry), dentry->d_inode);
}

static inline void fsnotify_mkdir(struct inode *dir, struct dentry *dentry)
{
	inode_dir_notify(dir, DN_CREATE);
	inotify_inode_queue_event(dir, IN_CREATE | IN_ISDIR, 0, fsnotify_name(dentry), dentry->d_inode);
}

static inline void fsnotify_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry)
{
	inode_dir_notify(dir, DN_CREATE);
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

// The inotify watches and directory registrations alive anywhere: while
// there are none, a read or write looks no further than this count.
KAPI atomic_t fsnotify_marks;

// Whether anything watches a file read or written, or its directory: one
// unlocked look at each, as the senders themselves begin with, since
// nearly every read and write has no watcher.
static inline bool fsnotify_rw_watched(struct dentry *dentry, unsigned long dn_event)
{
	if (likely(atomic_read_is(&fsnotify_marks, 0)))
		return false;
	struct inode *pinode = dentry->d_parent->d_inode;
	return !list_empty(&dentry->d_inode->inotify_watches) ||
	       (pinode && (!list_empty(&pinode->inotify_watches) || (pinode->i_dnotify_mask & dn_event)));
}

static inline void fsnotify_access(struct dentry *dentry)
{
	if (likely(!fsnotify_rw_watched(dentry, DN_ACCESS)))
		return;
	dnotify_parent(dentry, DN_ACCESS);
	fsnotify_self_and_parent(dentry, IN_ACCESS);
}

static inline void fsnotify_modify(struct dentry *dentry)
{
	if (likely(!fsnotify_rw_watched(dentry, DN_MODIFY)))
		return;
	dnotify_parent(dentry, DN_MODIFY);
	fsnotify_self_and_parent(dentry, IN_MODIFY);
}

static inline void fsnotify_open(struct dentry *dentry) { fsnotify_self_and_parent(dentry, IN_OPEN); }

static inline void fsnotify_close(struct file *file)
{
	fsnotify_self_and_parent(file->f_path.dentry, (file->f_mode & FMODE_WRITE) ? IN_CLOSE_WRITE : IN_CLOSE_NOWRITE);
}

static inline void fsnotify_change(struct dentry *dentry, unsigned int ia_valid)
{
	u32 mask = 0;
	unsigned long dn_mask = 0;
	if (ia_valid & (ATTR_UID | ATTR_GID | ATTR_MODE)) {
		mask |= IN_ATTRIB;
		dn_mask |= DN_ATTRIB;
	}
	if (ia_valid & ATTR_SIZE) {
		mask |= IN_MODIFY;
		dn_mask |= DN_MODIFY;
	}
	// Both times at once are a touch: an attribute change.
	if ((ia_valid & (ATTR_ATIME | ATTR_MTIME)) == (ATTR_ATIME | ATTR_MTIME)) {
		mask |= IN_ATTRIB;
		dn_mask |= DN_ATTRIB;
	} else if (ia_valid & ATTR_ATIME) {
		mask |= IN_ACCESS;
		dn_mask |= DN_ACCESS;
	} else if (ia_valid & ATTR_MTIME) {
		mask |= IN_MODIFY;
		dn_mask |= DN_MODIFY;
	}
	if (dn_mask)
		dnotify_parent(dentry, dn_mask);
	if (mask)
		fsnotify_self_and_parent(dentry, mask);
}
