// inotify. The watch layer: a handle owns watches, each on one inode's list
// and in the handle's id table; the VFS hooks walk an inode's list and hand
// each matching watch's event to the handle's owner. The user interface: a
// descriptor on the internal "inotifyfs" mount whose device queues event
// records for read, with per-user limits on instances and watches and a
// per-device limit on queued events.
//
// Lock order: an inode's inotify_mutex, then a handle's mutex, then a
// device's ev_mutex; a device's up_mutex is taken outside all of them.
//
// A watch counts a reference on the inode and on the mount it was added
// through, not on the dentry: a watch that pinned the dentry would keep
// an unlinked file's entry alive and its deletion would never be reported.
#include <kavix/inotify.h>
#include <kavix/fsnotify.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/mount.h>
#include <kavix/namei.h>
#include <kavix/fdtable.h>
#include <kavix/libfs.h>
#include <kavix/poll.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/user_namespace.h>
#include <kavix/init.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/kernel.h>
#include <kavix/syscalls.h>
#include <asm/uaccess.h>

int inotify_max_user_instances;
int inotify_max_user_watches;
int inotify_max_queued_events;

static atomic_t inotify_cookie;
atomic_t fsnotify_marks; // the directory registrations count themselves in too

// ---- the watch layer ------------------------------------------------------------------------

KAPI u32 inotify_get_cookie(void) { return (u32)atomic_inc_return(&inotify_cookie); }

static void get_inotify_handle(struct inotify_handle *ih) { atomic_inc(&ih->count); }

static void put_inotify_handle(struct inotify_handle *ih)
{
	if (atomic_dec_and_test(&ih->count)) {
		idr_destroy(&ih->idr);
		kfree(ih);
	}
}

KAPI void get_inotify_watch(struct inotify_watch *watch) { atomic_inc(&watch->count); }

KAPI void put_inotify_watch(struct inotify_watch *watch)
{
	if (atomic_dec_and_test(&watch->count)) {
		struct inotify_handle *ih = watch->ih;
		iput(watch->inode);
		if (watch->path.mnt)
			mntput(watch->path.mnt);
		ih->in_ops->destroy_watch(watch);
		put_inotify_handle(ih);
	}
}

// The smallest free descriptor above the last one: descriptors are not
// reused at once. The handle's mutex is held.
static int inotify_handle_get_wd(struct inotify_handle *ih, struct inotify_watch *watch)
{
	int ret, wd;
	do {
		if (!idr_pre_get(&ih->idr, GFP_KERNEL))
			return -ENOSPC;
		ret = idr_get_new_above(&ih->idr, watch, (int)ih->last_wd + 1, &wd);
	} while (ret == -EAGAIN);
	if (ret)
		return ret == -ENOSPC ? ret : -ENOSPC;
	ih->last_wd = (u32)wd;
	watch->wd = wd;
	return 0;
}

static bool inotify_inode_watched(const struct inode *inode) { return !list_empty(&inode->inotify_watches); }

// The entry flag that lets parent events skip unwatched directories,
// set from the parent's watch list by whoever changes it. Entry's d_lock
// held; dcache_lock orders it against a watch's coming and going.
static void set_parent_watched(struct dentry *entry, bool watched) __requires(entry->d_lock)
{
	if (watched)
		entry->d_flags |= DCACHE_INOTIFY_PARENT_WATCHED;
	else
		entry->d_flags &= ~DCACHE_INOTIFY_PARENT_WATCHED;
}

// The inode's first watch came or its last went: every name under each of
// its directory entries follows. The inode's inotify_mutex is held.
static void set_dentry_child_flags(struct inode *inode, bool watched)
{
	spin_lock(&dcache_lock);
	for (struct dentry *alias : list_range<struct dentry, &dentry::d_alias>(&inode->i_dentry))
		for (struct list_head *p = alias->d_subdirs.next; p != &alias->d_subdirs; p = p->next) {
			struct dentry *child = list_entry(p, struct dentry, d_u.d_child);
			spin_lock(&child->d_lock);
			set_parent_watched(child, watched);
			spin_unlock(&child->d_lock);
		}
	spin_unlock(&dcache_lock);
}

KAPI void inotify_d_instantiate(struct dentry *entry, struct inode *inode) __requires(dcache_lock)
{
	if (!inode)
		return;
	struct inode *pinode = entry->d_parent->d_inode;
	const bool watched = pinode && inotify_inode_watched(pinode);
	// Most entries are new and their parents unwatched: no store, no lock.
	if (watched == !!(entry->d_flags & DCACHE_INOTIFY_PARENT_WATCHED))
		return;
	spin_lock(&entry->d_lock);
	set_parent_watched(entry, watched);
	spin_unlock(&entry->d_lock);
}

KAPI void inotify_d_move(struct dentry *entry) __requires(dcache_lock, entry->d_lock)
{
	struct inode *pinode = entry->d_parent->d_inode;
	set_parent_watched(entry, pinode && inotify_inode_watched(pinode));
}

static void remove_watch_no_event(struct inotify_watch *watch, struct inotify_handle *ih)
{
	list_del(&watch->h_list);
	list_del(&watch->i_list);
	if (!inotify_inode_watched(watch->inode))
		set_dentry_child_flags(watch->inode, false);
	atomic_dec(&fsnotify_marks);
	idr_remove(&ih->idr, watch->wd);
}

KAPI void inotify_remove_watch_locked(struct inotify_handle *ih, struct inotify_watch *watch)
{
	remove_watch_no_event(watch, ih);
	ih->in_ops->handle_event(watch, (u32)watch->wd, IN_IGNORED, 0, nullptr, nullptr);
}

KAPI void inotify_inode_queue_event(struct inode *inode, u32 mask, u32 cookie, const char *name,
				    struct inode *n_inode)
{
	if (list_empty(&inode->inotify_watches))
		return;
	mutex_lock(&inode->inotify_mutex);
	struct inotify_watch *watch, *next;
	list_for_each_entry_safe(watch, next, &inode->inotify_watches, i_list) {
		u32 watch_mask = watch->mask;
		if (!(watch_mask & mask))
			continue;
		struct inotify_handle *ih = watch->ih;
		mutex_lock(&ih->mutex);
		// A one-shot watch reports this event in place of IN_IGNORED.
		if (watch_mask & IN_ONESHOT)
			remove_watch_no_event(watch, ih);
		ih->in_ops->handle_event(watch, (u32)watch->wd, mask, cookie, name, n_inode);
		mutex_unlock(&ih->mutex);
	}
	mutex_unlock(&inode->inotify_mutex);
}

KAPI void inotify_dentry_parent_queue_event(struct dentry *dentry, u32 mask, u32 cookie, const char *name)
{
	// An unlocked look first: most directories are not watched.
	if (!(dentry->d_flags & DCACHE_INOTIFY_PARENT_WATCHED))
		return;
	spin_lock(&dentry->d_lock);
	struct dentry *parent = dentry->d_parent;
	struct inode *pinode = parent->d_inode;
	if (!pinode || !inotify_inode_watched(pinode)) {
		spin_unlock(&dentry->d_lock);
		return;
	}
	dget(parent);
	spin_unlock(&dentry->d_lock);
	inotify_inode_queue_event(pinode, mask, cookie, name, dentry->d_inode);
	dput(parent);
}

KAPI void inotify_inode_is_dead(struct inode *inode)
{
	// Called as every deleted file's last name goes, often from dput:
	// an unwatched inode costs no lock.
	if (list_empty(&inode->inotify_watches))
		return;
	mutex_lock(&inode->inotify_mutex);
	struct inotify_watch *watch, *next;
	list_for_each_entry_safe(watch, next, &inode->inotify_watches, i_list) {
		struct inotify_handle *ih = watch->ih;
		mutex_lock(&ih->mutex);
		inotify_remove_watch_locked(ih, watch);
		mutex_unlock(&ih->mutex);
	}
	mutex_unlock(&inode->inotify_mutex);
}

// The super block's inodes are going (unmount, or its device went away):
// every watch on them ends with IN_UNMOUNT then IN_IGNORED, which also
// drops the inode references that would leave them busy. The walk starts
// again after each watched inode because the list may change while
// inode_lock is dropped; each round empties one inode's watch list.
KAPI void inotify_unmount_inodes(struct list_head *list) __requires(inode_lock)
{
	for (;;) {
		struct inode *watched = nullptr;
		for (struct inode *i : list_range<struct inode, &inode::i_sb_list>(list)) {
			if (i->i_state & (I_FREEING | I_CLEAR | I_WILL_FREE) || !atomic_read(&i->i_count))
				continue;
			if (!list_empty(&i->inotify_watches)) {
				watched = i;
				break;
			}
		}
		if (!watched)
			return;
		__iget(watched);
		spin_unlock(&inode_lock);
		mutex_lock(&watched->inotify_mutex);
		struct inotify_watch *watch, *next;
		list_for_each_entry_safe(watch, next, &watched->inotify_watches, i_list) {
			struct inotify_handle *ih = watch->ih;
			mutex_lock(&ih->mutex);
			ih->in_ops->handle_event(watch, (u32)watch->wd, IN_UNMOUNT, 0, nullptr, nullptr);
			inotify_remove_watch_locked(ih, watch);
			mutex_unlock(&ih->mutex);
		}
		mutex_unlock(&watched->inotify_mutex);
		iput(watched);
		spin_lock(&inode_lock);
	}
}

KAPI struct inotify_handle *inotify_init(const struct inotify_operations *ops)
{
	struct inotify_handle *ih = (struct inotify_handle *)kmalloc(sizeof(*ih), GFP_KERNEL);
	if (!ih)
		return (struct inotify_handle *)ERR_PTR(-ENOMEM);
	idr_init(&ih->idr);
	INIT_LIST_HEAD(&ih->watches);
	mutex_init(&ih->mutex);
	ih->last_wd = 0;
	ih->in_ops = ops;
	atomic_set(&ih->count, 1);
	return ih;
}

KAPI void inotify_init_watch(struct inotify_watch *watch)
{
	INIT_LIST_HEAD(&watch->h_list);
	INIT_LIST_HEAD(&watch->i_list);
	atomic_set(&watch->count, 0);
	watch->path = {nullptr, nullptr};
	watch->inode = nullptr;
}

// A watch with its descriptor joins the handle's and the inode's lists;
// both locks are held. Returns the descriptor.
static int attach_watch(struct inotify_handle *ih, struct inotify_watch *watch, struct vfsmount *mnt,
			struct inode *inode)
{
	get_inotify_handle(ih);
	watch->ih = ih;
	watch->path.mnt = mnt ? mntget(mnt) : nullptr;
	watch->inode = igrab(inode);
	get_inotify_watch(watch); // the lists' reference
	list_add(&watch->h_list, &ih->watches);
	const bool first = !inotify_inode_watched(inode);
	list_add(&watch->i_list, &inode->inotify_watches);
	if (first)
		set_dentry_child_flags(inode, true);
	atomic_inc(&fsnotify_marks);
	return watch->wd;
}

// Both ways of adding: the user interface counts the mount it looked the
// path up through, an in-kernel owner may watch an inode alone.
static int __inotify_add_watch(struct inotify_handle *ih, struct inotify_watch *watch, struct vfsmount *mnt,
			       struct inode *inode, u32 mask)
{
	mask &= IN_ALL_EVENTS | IN_ONESHOT;
	if (!mask)
		return -EINVAL;
	watch->mask = mask;
	mutex_lock(&inode->inotify_mutex);
	mutex_lock(&ih->mutex);
	int ret = inotify_handle_get_wd(ih, watch);
	if (!ret)
		ret = attach_watch(ih, watch, mnt, inode);
	mutex_unlock(&ih->mutex);
	mutex_unlock(&inode->inotify_mutex);
	return ret;
}

KAPI int inotify_add_watch(struct inotify_handle *ih, struct inotify_watch *watch, struct inode *inode, u32 mask)
{
	return __inotify_add_watch(ih, watch, nullptr, inode, mask);
}

KAPI int inotify_add_watch_dget(struct inotify_handle *ih, struct inotify_watch *watch, struct dentry *dentry,
				struct vfsmount *mnt, u32 mask)
{
	return __inotify_add_watch(ih, watch, mnt, dentry->d_inode, mask);
}

// A handle has at most one watch on an inode; both locks are held.
static struct inotify_watch *handle_watch_on(struct inotify_handle *ih, struct inode *inode)
{
	for (struct inotify_watch *w : list_range<struct inotify_watch, &inotify_watch::i_list>(&inode->inotify_watches))
		if (w->ih == ih)
			return w;
	return nullptr;
}

// The handle's watch on the inode, with a reference for the caller.
KAPI int inotify_find_watch(struct inotify_handle *ih, struct inode *inode, struct inotify_watch **watchp)
{
	int ret = -ENOENT;
	mutex_lock(&inode->inotify_mutex);
	mutex_lock(&ih->mutex);
	if (struct inotify_watch *w = handle_watch_on(ih, inode)) {
		get_inotify_watch(w);
		*watchp = w;
		ret = w->wd;
	}
	mutex_unlock(&ih->mutex);
	mutex_unlock(&inode->inotify_mutex);
	return ret;
}

// A second watch of the same handle on the same inode, with the old one's
// mask and a descriptor of its own: an owner that follows an inode across
// a rename keeps both until it drops one. The inode's inotify_mutex is held.
KAPI int inotify_clone_watch(struct inotify_watch *old, struct inotify_watch *new_watch)
{
	struct inotify_handle *ih = old->ih;
	mutex_lock(&ih->mutex);
	new_watch->mask = old->mask;
	int ret = inotify_handle_get_wd(ih, new_watch);
	if (!ret)
		ret = attach_watch(ih, new_watch, old->path.mnt, old->inode);
	mutex_unlock(&ih->mutex);
	return ret;
}

// Takes a watch off its lists without telling its owner; the lists'
// reference becomes the caller's. The inode's inotify_mutex is held.
KAPI void inotify_evict_watch(struct inotify_watch *watch)
{
	struct inotify_handle *ih = watch->ih;
	mutex_lock(&ih->mutex);
	remove_watch_no_event(watch, ih);
	mutex_unlock(&ih->mutex);
}

KAPI int inotify_find_update_watch(struct inotify_handle *ih, struct inode *inode, u32 mask)
{
	bool mask_add = mask & IN_MASK_ADD;
	mask &= IN_ALL_EVENTS | IN_ONESHOT;
	if (!mask)
		return -EINVAL;
	int ret = -ENOENT;
	mutex_lock(&inode->inotify_mutex);
	mutex_lock(&ih->mutex);
	if (struct inotify_watch *w = handle_watch_on(ih, inode)) {
		if (mask_add)
			w->mask |= mask;
		else
			w->mask = mask;
		ret = w->wd;
	}
	mutex_unlock(&ih->mutex);
	mutex_unlock(&inode->inotify_mutex);
	return ret;
}

KAPI int inotify_rm_wd(struct inotify_handle *ih, u32 wd)
{
	mutex_lock(&ih->mutex);
	struct inotify_watch *watch = (struct inotify_watch *)idr_find(&ih->idr, (int)wd);
	if (!watch) {
		mutex_unlock(&ih->mutex);
		return -EINVAL;
	}
	get_inotify_watch(watch);
	struct inode *inode = watch->inode;
	mutex_unlock(&ih->mutex);

	mutex_lock(&inode->inotify_mutex);
	mutex_lock(&ih->mutex);
	// Only if nobody removed it meanwhile.
	if (idr_find(&ih->idr, (int)wd) == watch)
		inotify_remove_watch_locked(ih, watch);
	mutex_unlock(&ih->mutex);
	mutex_unlock(&inode->inotify_mutex);
	put_inotify_watch(watch);
	return 0;
}

KAPI int inotify_rm_watch(struct inotify_handle *ih, struct inotify_watch *watch)
{
	return inotify_rm_wd(ih, (u32)watch->wd);
}

KAPI void inotify_destroy(struct inotify_handle *ih)
{
	for (;;) {
		mutex_lock(&ih->mutex);
		if (list_empty(&ih->watches)) {
			mutex_unlock(&ih->mutex);
			break;
		}
		struct inotify_watch *watch = list_first_entry(&ih->watches, struct inotify_watch, h_list);
		get_inotify_watch(watch);
		mutex_unlock(&ih->mutex);

		struct inode *inode = watch->inode;
		mutex_lock(&inode->inotify_mutex);
		mutex_lock(&ih->mutex);
		if (idr_find(&ih->idr, watch->wd) == watch)
			inotify_remove_watch_locked(ih, watch);
		mutex_unlock(&ih->mutex);
		mutex_unlock(&inode->inotify_mutex);
		put_inotify_watch(watch);
	}
	put_inotify_handle(ih);
}

// ---- the user interface -------------------------------------------------------------------

#define INOTIFYFS_SUPER_MAGIC 0x2BAD1DEA
#define FIONREAD 0x541B

struct inotify_device {
	wait_queue_head_t wq;
	struct mutex ev_mutex; // events and the counts below
	struct mutex up_mutex; // serialises watch additions
	struct list_head events; // oldest first
	atomic_t count;          // the descriptor's, plus one per watch
	struct user_struct *user;
	struct inotify_handle *ih;
	unsigned int queue_size; // bytes a reader would get
	unsigned int event_count;
	unsigned int max_events;
};

struct inotify_kernel_event {
	struct inotify_event event;
	struct list_head list;
	char *name;
};

struct inotify_user_watch {
	struct inotify_device *dev;
	struct inotify_watch wdata;
};

static struct vfsmount *inotify_mnt;
static struct kmem_cache *watch_cachep;
static struct kmem_cache *event_cachep;

static void get_inotify_dev(struct inotify_device *dev) { atomic_inc(&dev->count); }

static void put_inotify_dev(struct inotify_device *dev)
{
	if (atomic_dec_and_test(&dev->count)) {
		atomic_dec(&dev->user->inotify_devs);
		free_uid(dev->user);
		kfree(dev);
	}
}

static void free_inotify_user_watch(struct inotify_watch *w)
{
	struct inotify_user_watch *watch = container_of(w, struct inotify_user_watch, wdata);
	struct inotify_device *dev = watch->dev;
	atomic_dec(&dev->user->inotify_watches);
	put_inotify_dev(dev);
	kmem_cache_free(watch_cachep, watch);
}

// The record with its name zero-padded to a multiple of 16 bytes.
static struct inotify_kernel_event *kernel_event(s32 wd, u32 mask, u32 cookie, const char *name)
{
	struct inotify_kernel_event *kevent =
		(struct inotify_kernel_event *)kmem_cache_alloc(event_cachep, GFP_NOFS);
	if (!kevent)
		return nullptr;
	memset(&kevent->event, 0, sizeof(kevent->event));
	kevent->event.wd = wd;
	kevent->event.mask = mask;
	kevent->event.cookie = cookie;
	INIT_LIST_HEAD(&kevent->list);
	kevent->name = nullptr;
	if (name) {
		size_t len = strlen(name) + 1;
		size_t rem = (16 - len % 16) % 16;
		kevent->name = (char *)kmalloc(len + rem, GFP_NOFS);
		if (!kevent->name) {
			kmem_cache_free(event_cachep, kevent);
			return nullptr;
		}
		memcpy(kevent->name, name, len);
		memset(kevent->name + len, 0, rem);
		kevent->event.len = (u32)(len + rem);
	}
	return kevent;
}

static void free_kevent(struct inotify_kernel_event *kevent)
{
	kfree(kevent->name);
	kmem_cache_free(event_cachep, kevent);
}

// With ev_mutex held.
static void remove_kevent(struct inotify_device *dev, struct inotify_kernel_event *kevent)
{
	list_del(&kevent->list);
	dev->event_count--;
	dev->queue_size -= sizeof(struct inotify_event) + kevent->event.len;
}

// Whether a new event repeats the newest queued one: only then is it
// redundant. (Comparing with the oldest would drop an event that repeats a
// stale head while other events came in between.) With ev_mutex held.
static bool repeats_newest(struct inotify_device *dev, s32 wd, u32 mask, u32 cookie, const char *name)
{
	if (list_empty(&dev->events))
		return false;
	struct inotify_kernel_event *last = list_entry(dev->events.prev, struct inotify_kernel_event, list);
	if (last->event.mask != mask || last->event.wd != wd || last->event.cookie != cookie)
		return false;
	if (!name && !last->name)
		return true;
	return name && last->name && !strcmp(last->name, name);
}

static void inotify_dev_queue_event(struct inotify_watch *w, u32 wd, u32 mask, u32 cookie, const char *name,
				    struct inode *)
{
	struct inotify_device *dev = container_of(w, struct inotify_user_watch, wdata)->dev;
	get_inotify_dev(dev); // the watch's put below may be the device's last but one
	mutex_lock(&dev->ev_mutex);
	// The final event of the watch: its lists' reference goes. A one-shot
	// watch was unlinked before its event, unless unmount is reporting on
	// it (IN_IGNORED follows then and is the final one).
	if ((mask & IN_IGNORED) || ((w->mask & IN_ONESHOT) && !(mask & IN_UNMOUNT)))
		put_inotify_watch(w);
	if (!repeats_newest(dev, (s32)wd, mask, cookie, name) && dev->event_count <= dev->max_events) {
		struct inotify_kernel_event *kevent = dev->event_count == dev->max_events
							      ? kernel_event(-1, IN_Q_OVERFLOW, cookie, nullptr)
							      : kernel_event((s32)wd, mask, cookie, name);
		// No memory: the event is dropped without notice.
		if (kevent) {
			dev->event_count++;
			dev->queue_size += sizeof(struct inotify_event) + kevent->event.len;
			list_add_tail(&kevent->list, &dev->events);
			wake_up_interruptible(&dev->wq);
		}
	}
	mutex_unlock(&dev->ev_mutex);
	put_inotify_dev(dev);
}

static const struct inotify_operations inotify_user_ops = {
	.handle_event = inotify_dev_queue_event,
	.destroy_watch = free_inotify_user_watch,
};

static unsigned int inotify_poll(struct file *file, poll_table *wait)
{
	struct inotify_device *dev = (struct inotify_device *)file->private_data;
	poll_wait(file, &dev->wq, wait);
	mutex_lock(&dev->ev_mutex);
	unsigned int ret = list_empty(&dev->events) ? 0 : POLLIN | POLLRDNORM;
	mutex_unlock(&dev->ev_mutex);
	return ret;
}

static ssize_t inotify_read(struct file *file, char *buf, size_t count, loff_t *)
{
	struct inotify_device *dev = (struct inotify_device *)file->private_data;
	ssize_t ret;
	DEFINE_WAIT(wait);
	for (;;) {
		prepare_to_wait(&dev->wq, &wait, TASK_INTERRUPTIBLE);
		mutex_lock(&dev->ev_mutex);
		bool events = !list_empty(&dev->events);
		mutex_unlock(&dev->ev_mutex);
		if (events) {
			ret = 0;
			break;
		}
		if (file->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		schedule();
	}
	finish_wait(&dev->wq, &wait);
	if (ret)
		return ret;

	const size_t event_size = sizeof(struct inotify_event);
	mutex_lock(&dev->ev_mutex);
	while (!list_empty(&dev->events)) {
		struct inotify_kernel_event *kevent = list_first_entry(&dev->events, struct inotify_kernel_event, list);
		size_t len = kevent->event.len;
		if (event_size + len > count) {
			if (ret == 0 && count > 0)
				ret = -EINVAL;
			break;
		}
		// An event leaves the queue only once it reached the reader.
		if (copy_to_user(buf, &kevent->event, event_size) || (len && copy_to_user(buf + event_size, kevent->name, len))) {
			if (!ret)
				ret = -EFAULT;
			break;
		}
		remove_kevent(dev, kevent);
		free_kevent(kevent);
		buf += event_size + len;
		count -= event_size + len;
		ret += (ssize_t)(event_size + len);
	}
	mutex_unlock(&dev->ev_mutex);
	return ret;
}

static long inotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct inotify_device *dev = (struct inotify_device *)file->private_data;
	if (cmd != FIONREAD)
		return -ENOTTY;
	return put_user((int)dev->queue_size, (int *)arg);
}

static int inotify_release(struct inode *, struct file *file)
{
	struct inotify_device *dev = (struct inotify_device *)file->private_data;
	inotify_destroy(dev->ih);
	mutex_lock(&dev->ev_mutex);
	while (!list_empty(&dev->events)) {
		struct inotify_kernel_event *kevent = list_first_entry(&dev->events, struct inotify_kernel_event, list);
		remove_kevent(dev, kevent);
		free_kevent(kevent);
	}
	mutex_unlock(&dev->ev_mutex);
	put_inotify_dev(dev);
	return 0;
}

static const struct file_operations inotify_fops = {
	.read = inotify_read,
	.poll = inotify_poll,
	.unlocked_ioctl = inotify_ioctl,
	.compat_ioctl = inotify_ioctl,
	.release = inotify_release,
};

KAPI long sys_inotify_init(void)
{
	int fd = get_unused_fd();
	if (fd < 0)
		return fd;
	long ret;
	struct inotify_device *dev;
	struct inotify_handle *ih;
	struct file *filp = get_empty_filp();
	if (!filp) {
		ret = -ENFILE;
		goto out_put_fd;
	}
	{
		struct user_struct *user = get_uid(current->user);
		if (atomic_read(&user->inotify_devs) >= inotify_max_user_instances) {
			ret = -EMFILE;
			goto out_free_uid;
		}
		dev = (struct inotify_device *)kmalloc(sizeof(*dev), GFP_KERNEL);
		if (!dev) {
			ret = -ENOMEM;
			goto out_free_uid;
		}
		ih = inotify_init(&inotify_user_ops);
		if (IS_ERR(ih)) {
			ret = PTR_ERR(ih);
			kfree(dev);
			goto out_free_uid;
		}
		init_waitqueue_head(&dev->wq);
		mutex_init(&dev->ev_mutex);
		mutex_init(&dev->up_mutex);
		INIT_LIST_HEAD(&dev->events);
		atomic_set(&dev->count, 1);
		dev->user = user;
		dev->ih = ih;
		dev->queue_size = dev->event_count = 0;
		dev->max_events = (unsigned)inotify_max_queued_events;
		atomic_inc(&user->inotify_devs);

		init_file(filp, inotify_mnt, dget(inotify_mnt->mnt_root), FMODE_READ, &inotify_fops);
		filp->f_flags = O_RDONLY;
		filp->f_pos = 0;
		filp->private_data = dev;
		fd_install((unsigned)fd, filp);
		return fd;
out_free_uid:
		free_uid(user);
		put_filp(filp);
	}
out_put_fd:
	put_unused_fd((unsigned)fd);
	return ret;
}

static int create_watch(struct inotify_device *dev, u32 mask, struct nameidata *nd)
{
	if (atomic_read(&dev->user->inotify_watches) >= inotify_max_user_watches)
		return -ENOSPC;
	struct inotify_user_watch *watch = (struct inotify_user_watch *)kmem_cache_alloc(watch_cachep, GFP_KERNEL);
	if (!watch)
		return -ENOMEM;
	get_inotify_dev(dev);
	watch->dev = dev;
	atomic_inc(&dev->user->inotify_watches);
	inotify_init_watch(&watch->wdata);
	int ret = inotify_add_watch_dget(dev->ih, &watch->wdata, nd->dentry, nd->mnt, mask);
	if (ret < 0)
		free_inotify_user_watch(&watch->wdata);
	return ret;
}

// The inotify device behind a descriptor, with a reference on its file.
static long inotify_fget(int fd, struct file **filp)
{
	*filp = fget((unsigned)fd);
	if (!*filp)
		return -EBADF;
	if ((*filp)->f_op != &inotify_fops) {
		fput(*filp);
		return -EINVAL;
	}
	return 0;
}

KAPI long sys_inotify_add_watch(int fd, const char *path, u32 mask)
{
	struct file *filp;
	long ret = inotify_fget(fd, &filp);
	if (ret)
		return ret;
	unsigned flags = 0;
	if (!(mask & IN_DONT_FOLLOW))
		flags |= LOOKUP_FOLLOW;
	if (mask & IN_ONLYDIR)
		flags |= LOOKUP_DIRECTORY;
	struct nameidata nd;
	ret = __user_walk(path, flags, &nd);
	if (!ret) {
		ret = vfs_permission(&nd, MAY_READ);
		if (!ret) {
			struct inotify_device *dev = (struct inotify_device *)filp->private_data;
			mutex_lock(&dev->up_mutex);
			ret = inotify_find_update_watch(dev->ih, nd.dentry->d_inode, mask);
			if (ret == -ENOENT)
				ret = create_watch(dev, mask, &nd);
			mutex_unlock(&dev->up_mutex);
		}
		path_release(&nd);
	}
	fput(filp);
	return ret;
}

KAPI long sys_inotify_rm_watch(int fd, u32 wd)
{
	struct file *filp;
	long ret = inotify_fget(fd, &filp);
	if (ret)
		return ret;
	ret = inotify_rm_wd(((struct inotify_device *)filp->private_data)->ih, wd);
	fput(filp);
	return ret;
}

static int inotify_get_sb(struct file_system_type *fs_type, int, const char *, void *, struct vfsmount *mnt)
{
	return get_sb_pseudo(fs_type, "inotify", nullptr, INOTIFYFS_SUPER_MAGIC, mnt);
}

static struct file_system_type inotify_fs_type = {
	.name = "inotifyfs",
	.get_sb = inotify_get_sb,
	.kill_sb = kill_anon_super,
};

static int __init inotify_user_setup(void)
{
	atomic_set(&inotify_cookie, 0);
	int ret = register_filesystem(&inotify_fs_type);
	if (ret)
		panic("inotify: register_filesystem returned %d!\n", ret);
	inotify_mnt = kern_mount(&inotify_fs_type);
	if (IS_ERR(inotify_mnt))
		panic("inotify: kern_mount ret %ld!\n", PTR_ERR(inotify_mnt));
	inotify_max_queued_events = 16384;
	inotify_max_user_instances = 128;
	inotify_max_user_watches = 8192;
	watch_cachep = kmem_cache_create("inotify_watch_cache", sizeof(struct inotify_user_watch), 0, SLAB_PANIC,
					 nullptr);
	event_cachep = kmem_cache_create("inotify_event_cache", sizeof(struct inotify_kernel_event), 0, SLAB_PANIC,
					 nullptr);
	return 0;
}
device_initcall(inotify_user_setup);
