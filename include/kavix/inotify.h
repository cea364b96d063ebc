// inotify: watches on inodes that turn file-system changes into event
// records queued on a descriptor. The watch layer (handles, watches, the
// per-inode lists and the hooks the VFS calls) and the user interface (the
// descriptor's device and the three calls) both live in fs/notify.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/mutex.h>
#include <kavix/idr.h>
#include <kavix/fs.h>
#include <asm/atomic.h>

struct inode;
struct dentry;
struct vfsmount;

#define IN_ACCESS 0x00000001
#define IN_MODIFY 0x00000002
#define IN_ATTRIB 0x00000004
#define IN_CLOSE_WRITE 0x00000008
#define IN_CLOSE_NOWRITE 0x00000010
#define IN_OPEN 0x00000020
#define IN_MOVED_FROM 0x00000040
#define IN_MOVED_TO 0x00000080
#define IN_CREATE 0x00000100
#define IN_DELETE 0x00000200
#define IN_DELETE_SELF 0x00000400
#define IN_MOVE_SELF 0x00000800
#define IN_ALL_EVENTS 0x00000fff
#define IN_UNMOUNT 0x00002000
#define IN_Q_OVERFLOW 0x00004000
#define IN_IGNORED 0x00008000
#define IN_ONLYDIR 0x01000000
#define IN_DONT_FOLLOW 0x02000000
#define IN_MASK_ADD 0x20000000
#define IN_ISDIR 0x40000000
#define IN_ONESHOT 0x80000000

// The record a read returns, followed by len bytes of zero-padded name.
struct inotify_event {
	s32 wd;
	u32 mask;
	u32 cookie;
	u32 len;
};
static_assert(sizeof(struct inotify_event) == 16);

struct inotify_watch;

struct inotify_operations {
	void (*handle_event)(struct inotify_watch *, u32 wd, u32 mask, u32 cookie, const char *name,
			     struct inode *);
	void (*destroy_watch)(struct inotify_watch *);
};

struct inotify_handle {
	struct idr idr;       // watch descriptor -> watch
	struct mutex mutex;   // inside the inodes' inotify_mutex
	struct list_head watches;
	atomic_t count;       // the owner's, plus one per watch
	u32 last_wd;
	const struct inotify_operations *in_ops;
};

struct inotify_watch {
	struct list_head h_list; // in the handle's list
	struct list_head i_list; // in the inode's list
	atomic_t count;
	struct inotify_handle *ih;
	struct path path;        // the mount is counted; see fs/notify/inotify.cpp
	struct inode *inode;     // counted
	s32 wd;
	u32 mask;
};

KAPI int inotify_max_user_instances;
KAPI int inotify_max_user_watches;
KAPI int inotify_max_queued_events;

// The VFS's hooks.
KAPI void inotify_inode_queue_event(struct inode *inode, u32 mask, u32 cookie, const char *name,
				    struct inode *n_inode);
KAPI void inotify_dentry_parent_queue_event(struct dentry *dentry, u32 mask, u32 cookie, const char *name);
KAPI u32 inotify_get_cookie(void);
// Keep an entry's parent-watched flag right as it gets an inode (under
// dcache_lock) or a new parent (under dcache_lock and its d_lock).
KAPI void inotify_d_instantiate(struct dentry *entry, struct inode *inode);
KAPI void inotify_d_move(struct dentry *entry);
KAPI void inotify_inode_is_dead(struct inode *inode);
// When a super block's inodes go, with inode_lock held (dropped and
// retaken): ends every watch on its inode list.
KAPI void inotify_unmount_inodes(struct list_head *list) __requires(inode_lock);

// The watch layer.
KAPI struct inotify_handle *inotify_init(const struct inotify_operations *ops);
KAPI void inotify_init_watch(struct inotify_watch *watch);
KAPI int inotify_add_watch_dget(struct inotify_handle *ih, struct inotify_watch *watch, struct dentry *dentry,
				struct vfsmount *mnt, u32 mask);
KAPI int inotify_add_watch(struct inotify_handle *ih, struct inotify_watch *watch, struct inode *inode, u32 mask);
KAPI int inotify_find_watch(struct inotify_handle *ih, struct inode *inode, struct inotify_watch **watchp);
KAPI int inotify_find_update_watch(struct inotify_handle *ih, struct inode *inode, u32 mask);
KAPI int inotify_rm_watch(struct inotify_handle *ih, struct inotify_watch *watch);
KAPI void inotify_remove_watch_locked(struct inotify_handle *ih, struct inotify_watch *watch);
KAPI int inotify_clone_watch(struct inotify_watch *old, struct inotify_watch *new_watch);
KAPI void inotify_evict_watch(struct inotify_watch *watch);
KAPI int inotify_rm_wd(struct inotify_handle *ih, u32 wd);
KAPI void inotify_destroy(struct inotify_handle *ih);
KAPI void get_inotify_watch(struct inotify_watch *watch);
KAPI void put_inotify_watch(struct inotify_watch *watch);
