// Directory notification: a process asks (fcntl F_NOTIFY) for a signal to
// the directory descriptor's owner when entries of that directory are
// read, changed, created, deleted or renamed.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/fs.h>

struct dentry;
struct files_struct;

#define DN_ACCESS 0x00000001
#define DN_MODIFY 0x00000002
#define DN_CREATE 0x00000004
#define DN_DELETE 0x00000008
#define DN_RENAME 0x00000010
#define DN_ATTRIB 0x00000020
#define DN_MULTISHOT 0x80000000 // the registration stays after an event

// One registration on a directory's list (guarded by the inode's i_lock).
struct dnotify_struct {
	struct dnotify_struct *dn_next;
	unsigned long dn_mask;
	int dn_fd;		       // reported in the signal
	struct file *dn_filp;	       // whose owner is signalled; not counted
	struct files_struct *dn_owner; // the registering table; compared only
};

// sysctl fs.dir-notify-enable: 0 refuses new registrations and sends nothing.
KAPI int dir_notify_enable;

KAPI int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg);
KAPI void __inode_dir_notify(struct inode *inode, unsigned long event);
KAPI void dnotify_parent(struct dentry *dentry, unsigned long event);
// Called on every close of a descriptor: the owner's registration through
// this file goes.
KAPI void dnotify_flush(struct file *filp, struct files_struct *id);

static inline void inode_dir_notify(struct inode *inode, unsigned long event)
{
	// Unlocked: most directories have no registration.
	if (inode->i_dnotify_mask & event)
		__inode_dir_notify(inode, event);
}
