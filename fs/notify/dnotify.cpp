// Directory notification: registrations hang off the directory inode under
// its i_lock; an event signals each matching registration's file owner and
// drops the one-shot ones.
#include <kavix/dnotify.h>
#include <kavix/fsnotify.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/fdtable.h>
#include <kavix/sched.h>
#include <kavix/pid.h>
#include <kavix/slab.h>
#include <kavix/spinlock.h>
#include <kavix/init.h>
#include <kavix/errno.h>
#include <asm/siginfo.h>

// Zero refuses new registrations and silences dnotify_parent, but existing ones can still be
// removed.
int dir_notify_enable = 1;

static struct kmem_cache *dn_cache;

// The union of the registrations' events; caller holds i_lock.
static void redo_inode_mask(struct inode *inode)
{
	unsigned long mask = 0;
	for (struct dnotify_struct *dn = inode->i_dnotify; dn; dn = dn->dn_next)
		mask |= dn->dn_mask & ~DN_MULTISHOT;
	inode->i_dnotify_mask = mask;
}

void dnotify_flush(struct file *filp, struct files_struct *id)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	if (!S_ISDIR(inode->i_mode))
		return;
	struct dnotify_struct *found = nullptr;
	spin_lock(&inode->i_lock);
	for (struct dnotify_struct **prev = &inode->i_dnotify; *prev; prev = &(*prev)->dn_next) {
		struct dnotify_struct *dn = *prev;
		// One match at most: fcntl_dirnotify merges a repeated request by the same owner and file
		// into the existing entry.
		if (dn->dn_owner == id && dn->dn_filp == filp) {
			*prev = dn->dn_next;
			redo_inode_mask(inode);
			found = dn;
			break;
		}
	}
	spin_unlock(&inode->i_lock);
	if (found) {
		atomic_dec(&fsnotify_marks);
		kmem_cache_free(dn_cache, found);
	}
}

int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg)
{
	struct files_struct *id = current->files;
	// No event bits, even with DN_MULTISHOT set, means cancel; this comes before the enable check,
	// so it works while the feature is off.
	if (!(arg & ~DN_MULTISHOT)) {
		dnotify_flush(filp, id);
		return 0;
	}
	if (!dir_notify_enable)
		return -EINVAL;
	struct inode *inode = filp->f_path.dentry->d_inode;
	if (!S_ISDIR(inode->i_mode))
		return -ENOTDIR;
	// Allocated before i_lock is taken, as GFP_KERNEL may sleep; out_free gives it back when it
	// turns out not to be needed.
	auto *dn = (struct dnotify_struct *)kmem_cache_alloc(dn_cache, GFP_KERNEL);
	if (!dn)
		return -ENOMEM;
	int error = 0;
	spin_lock(&inode->i_lock);
	for (struct dnotify_struct *odn = inode->i_dnotify; odn; odn = odn->dn_next) {
		if (odn->dn_owner == id && odn->dn_filp == filp) {
			odn->dn_fd = fd;
			// Events only accumulate: asking for one event and later another leaves both set, and
			// DN_MULTISHOT once set stays.
			odn->dn_mask |= arg;
			inode->i_dnotify_mask |= arg & ~DN_MULTISHOT;
			goto out_free;
		}
	}
	{
		// A racing close took the descriptor away: nothing to register.
		rcu_read_lock();
		struct file *f = fcheck(fd);
		rcu_read_unlock();
		// f is only compared, never dereferenced, so it may be used after the RCU section. error
		// is still 0 here, so the caller sees success.
		if (f != filp)
			goto out_free;
	}
	// The owner is set before the entry is linked, so the first event already has someone to
	// signal.
	error = __f_setown(filp, task_pid(current), PIDTYPE_PID, 0);
	if (error)
		goto out_free;
	dn->dn_mask = arg;
	dn->dn_fd = fd;
	dn->dn_filp = filp;
	dn->dn_owner = id;
	inode->i_dnotify_mask |= arg & ~DN_MULTISHOT;
	dn->dn_next = inode->i_dnotify;
	inode->i_dnotify = dn;
	atomic_inc(&fsnotify_marks);
	spin_unlock(&inode->i_lock);
	if (filp->f_op && filp->f_op->dir_notify)
		return filp->f_op->dir_notify(filp, arg);
	return 0;
out_free:
	spin_unlock(&inode->i_lock);
	kmem_cache_free(dn_cache, dn);
	return error;
}

// prev moves on only past entries that stay. A one-shot entry is unlinked and chained through its
// own dn_next onto gone, to be freed after i_lock is dropped; the mask is recomputed once, and
// only if something left.
void __inode_dir_notify(struct inode *inode, unsigned long event)
{
	struct dnotify_struct *gone = nullptr;
	spin_lock(&inode->i_lock);
	struct dnotify_struct **prev = &inode->i_dnotify;
	while (struct dnotify_struct *dn = *prev) {
		if (!(dn->dn_mask & event)) {
			prev = &dn->dn_next;
			continue;
		}
		send_sigio(&dn->dn_filp->f_owner, dn->dn_fd, POLL_MSG);
		if (dn->dn_mask & DN_MULTISHOT) {
			prev = &dn->dn_next;
		} else {
			*prev = dn->dn_next;
			dn->dn_next = gone;
			gone = dn;
		}
	}
	if (gone)
		redo_inode_mask(inode);
	spin_unlock(&inode->i_lock);
	while (gone) {
		struct dnotify_struct *next = gone->dn_next;
		atomic_dec(&fsnotify_marks);
		kmem_cache_free(dn_cache, gone);
		gone = next;
	}
}

void dnotify_parent(struct dentry *dentry, unsigned long event)
{
	if (!dir_notify_enable)
		return;
	// Every read and write comes here: an unlocked look first, as most
	// directories have no registration.
	struct inode *pinode = dentry->d_parent->d_inode;
	if (!pinode || !(pinode->i_dnotify_mask & event))
		return;
	spin_lock(&dentry->d_lock);
	// The parent is read again under d_lock, since a rename may have changed it after the unlocked
	// look. The reference keeps it, and so its inode, alive once the lock is dropped for the walk.
	struct dentry *parent = dentry->d_parent;
	if (parent->d_inode && (parent->d_inode->i_dnotify_mask & event)) {
		dget(parent);
		spin_unlock(&dentry->d_lock);
		__inode_dir_notify(parent->d_inode, event);
		dput(parent);
	} else {
		spin_unlock(&dentry->d_lock);
	}
}

static int __init dnotify_init(void)
{
	dn_cache = kmem_cache_create("dnotify_cache", sizeof(struct dnotify_struct), 0, SLAB_PANIC, nullptr);
	return 0;
}
module_init(dnotify_init);
