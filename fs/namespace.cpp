// Mounts and mount namespaces: the mount records and the hash path lookup
// crosses mount points with, the mount and umount calls in all their kinds
// (new, remount, bind, move, propagation type), expiry, pivot_root, copying
// a namespace, /proc/mounts, and the boot-time root on rootfs. Lock order:
// namespace_sem, a place's inode mutex, vfsmount_lock.
#include <kavix/acct.h>
#include <kavix/fs.h>
#include <kavix/quotaops.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/mount.h>
#include <kavix/sysfs.h>
#include <kavix/fs_struct.h>
#include <kavix/nsproxy.h>
#include <kavix/seq_file.h>
#include <kavix/syscalls.h>
#include <kavix/ramfs.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/mm.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/init.h>
#include <kavix/ve.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <kavix/start_kernel.h>
#include <kavix/pid.h>
#include <asm/uaccess.h>
#include <asm/bug.h>

// Keeps each mount reachable three ways: through a hash keyed by parent and mountpoint, through
// its parent's child list, and through its namespace's list. New, cloned and moved trees are
// checked under namespace_sem and then linked in under vfsmount_lock by attach_mnt or commit_tree.
// Removal takes two steps: umount_tree unlinks mounts onto a private list under the spinlock, and
// release_mounts drops their references once it is released. A mount lives as long as mnt_count,
// in which its place in the tree, its attached children and its users each hold a share.
spinlock_t vfsmount_lock = __SPIN_LOCK_UNLOCKED(vfsmount_lock);
static int event __guarded_by(vfsmount_lock); // mount-table changes, for pollers of the namespaces
static struct list_head *mount_hashtable;
// The table is a single page, so these 512 buckets must fit in it: with 8-byte list heads, 512 * 8
// = 4096 bytes exactly. Raising hash_bits without a larger allocation in mnt_init would index past
// the page.
static constexpr unsigned hash_bits = 9, hash_mask = (1u << hash_bits) - 1;
static struct kmem_cache *mnt_cache;
static struct rw_semaphore namespace_sem;

namespace {

// Dividing by 128 drops address bits that barely differ between objects, and adding the shifted
// sum folds higher bits into the index. A sum of 1000 gives 1000 + (1000 >> 9) = 1001, and 1001 &
// 511 picks bucket 489.
unsigned long hash(struct vfsmount *mnt, struct dentry *dentry)
{
	unsigned long tmp = (unsigned long)mnt / 128 + (unsigned long)dentry / 128;
	tmp = tmp + (tmp >> hash_bits);
	return tmp & hash_mask;
}

// A path can lead to a mount of another namespace, or to one already unmounted, whose mnt_ns
// umount_tree has cleared. Both fail this test.
bool check_mnt(struct vfsmount *mnt) { return mnt->mnt_ns == current->nsproxy->mnt_ns; }

// A container changes only the mounts made from inside it.
bool check_mnt_owner(struct vfsmount *mnt)
{
	envid_t id = get_exec_env()->veid;
	return id == get_ve0()->veid || id == (envid_t)mnt->owner;
}

} // namespace

KAPI struct mnt_namespace *current_mnt_ns(void) { return current->nsproxy->mnt_ns; }

// The mount starts with one reference, which belongs to the caller, and is stamped with the
// calling environment as owner, so a clone belongs to whoever clones it and not to the owner of
// the source. Failure to copy the name is tolerated: mnt_devname stays null and /proc/mounts
// prints "none".
KAPI struct vfsmount *alloc_vfsmnt(const char *name)
{
	struct vfsmount *mnt = (struct vfsmount *)kmem_cache_zalloc(mnt_cache, GFP_KERNEL_UBC);
	if (!mnt)
		return nullptr;
	atomic_set(&mnt->mnt_count, 1);
	INIT_LIST_HEAD(&mnt->mnt_hash);
	INIT_LIST_HEAD(&mnt->mnt_child);
	INIT_LIST_HEAD(&mnt->mnt_mounts);
	INIT_LIST_HEAD(&mnt->mnt_list);
	INIT_LIST_HEAD(&mnt->mnt_expire);
	INIT_LIST_HEAD(&mnt->mnt_share);
	INIT_LIST_HEAD(&mnt->mnt_slave_list);
	INIT_LIST_HEAD(&mnt->mnt_slave);
	mnt->owner = get_exec_env()->veid;
	if (name) {
		size_t size = strlen(name) + 1;
		char *newname = (char *)kmalloc(size, GFP_KERNEL_UBC);
		if (newname) {
			memcpy(newname, name, size);
			mnt->mnt_devname = newname;
		}
	}
	return mnt;
}

KAPI int simple_set_mnt(struct vfsmount *mnt, struct super_block *sb)
{
	mnt->mnt_sb = sb;
	mnt->mnt_root = dget(sb->s_root);
	return 0;
}

KAPI void free_vfsmnt(struct vfsmount *mnt)
{
	kfree(mnt->mnt_devname);
	kmem_cache_free(mnt_cache, mnt);
}

KAPI struct vfsmount *mntget(struct vfsmount *mnt)
{
	if (mnt)
		atomic_inc(&mnt->mnt_count);
	return mnt;
}

// Leaves mnt_expiry_mark alone, which sys_umount relies on: its own put must not wipe the mark
// that a first MNT_EXPIRE call has just set. The count reaches zero with vfsmount_lock held, so no
// lookup under that lock can take a new reference in between.
KAPI void mntput_no_expire(struct vfsmount *mnt)
{
repeat:
	if (atomic_dec_and_lock(&mnt->mnt_count, &vfsmount_lock)) {
		if (likely(!mnt->mnt_pinned)) {
			spin_unlock(&vfsmount_lock);
			// The superblock pointer is saved because the mount is freed before the superblock is
			// let go. The root dentry goes first, since it belongs to that superblock. All of this
			// may sleep, hence the unlock above.
			struct super_block *sb = mnt->mnt_sb;
			dput(mnt->mnt_root);
			free_vfsmnt(mnt);
			deactivate_super(sb);
			return;
		}
		// Process-accounting files pinned it: they become counted
		// references while they are closed.
		atomic_add(mnt->mnt_pinned + 1, &mnt->mnt_count);
		// With one pin the count goes from 0 to 2: one for the pinning file to drop and one for
		// the decrement after the jump back. Clearing mnt_pinned makes a later mnt_unpin do
		// nothing, so the pin is not turned into a reference twice.
		mnt->mnt_pinned = 0;
		spin_unlock(&vfsmount_lock);
		acct_auto_close_mnt(mnt);
		goto repeat;
	}
}

// An ordinary put counts as use and clears the expiry mark, so a mount touched between two expiry
// passes survives the second one.
KAPI void mntput(struct vfsmount *mnt)
{
	if (mnt) {
		mnt->mnt_expiry_mark = 0;
		mntput_no_expire(mnt);
	}
}

// Records a holder that must not keep the mount busy: pins are kept apart from mnt_count, so the
// busy checks that read the count do not see them. The caller still has to drop its counted
// reference itself.
KAPI void mnt_pin(struct vfsmount *mnt)
{
	SpinGuard g(&vfsmount_lock);
	mnt->mnt_pinned++;
}

// Turns one pin back into a counted reference, which the caller must then put. With no pins left
// it does nothing, because the final put has already done the conversion.
KAPI void mnt_unpin(struct vfsmount *mnt)
{
	SpinGuard g(&vfsmount_lock);
	if (mnt->mnt_pinned) {
		atomic_inc(&mnt->mnt_count);
		mnt->mnt_pinned--;
	}
}

// Returns the mount without a reference, so the caller must hold vfsmount_lock for as long as it
// uses the result. Mounts are added at the tail of a bucket, so if several sit on the same place a
// nonzero dir finds the oldest and zero the newest.
KAPI struct vfsmount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry, int dir)
{
	struct list_head *head = mount_hashtable + hash(mnt, dentry);
	struct list_head *tmp = head;
	for (;;) {
		tmp = dir ? tmp->next : tmp->prev;
		if (tmp == head)
			return nullptr;
		struct vfsmount *p = list_entry(tmp, struct vfsmount, mnt_hash);
		if (p->mnt_parent == mnt && p->mnt_mountpoint == dentry)
			return p;
	}
}

KAPI struct vfsmount *lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
	SpinGuard g(&vfsmount_lock);
	return mntget(__lookup_mnt(mnt, dentry, 1));
}

// Wakes pollers at most once per value of event, which suits umount_tree, as it calls this for
// each mount it removes. The caller has to advance event beforehand, or nobody is woken.
KAPI void __touch_mnt_namespace(struct mnt_namespace *ns)
{
	if (ns && ns->event != event) {
		ns->event = event;
		wake_up_interruptible(&ns->poll);
	}
}

// Advances event itself, so it wakes the pollers on each call.
KAPI void touch_mnt_namespace(struct mnt_namespace *ns)
{
	if (ns) {
		ns->event = ++event;
		wake_up_interruptible(&ns->poll);
	}
}

namespace {

// The references the mount held on its parent and mountpoint pass to old_nd and are not dropped
// here, so the caller must path_release old_nd after unlocking. The mount becomes its own parent,
// which is how the rest of the code recognises one that is attached nowhere.
void detach_mnt(struct vfsmount *mnt, struct nameidata *old_nd) __requires(vfsmount_lock)
{
	old_nd->dentry = mnt->mnt_mountpoint;
	old_nd->mnt = mnt->mnt_parent;
	mnt->mnt_parent = mnt;
	mnt->mnt_mountpoint = mnt->mnt_root;
	list_del_init(&mnt->mnt_child);
	list_del_init(&mnt->mnt_hash);
	old_nd->dentry->d_mounted--;
}

void attach_mnt(struct vfsmount *mnt, struct nameidata *nd) __requires(vfsmount_lock)
{
	mnt_set_mountpoint(nd->mnt, nd->dentry, mnt);
	list_add_tail(&mnt->mnt_hash, mount_hashtable + hash(nd->mnt, nd->dentry));
	list_add_tail(&mnt->mnt_child, &nd->mnt->mnt_mounts);
}

// Every mount of the tree joins the parent's namespace, and the tree enters
// the hash and the parent's children.
void commit_tree(struct vfsmount *mnt) __requires(vfsmount_lock)
{
	struct vfsmount *parent = mnt->mnt_parent;
	LIST_HEAD(head);
	struct mnt_namespace *n = parent->mnt_ns;
	BUG_ON(parent == mnt);
	// The tree's mounts are already linked in a ring through mnt_list. Inserting the local head
	// just before the root turns that ring into a proper list starting at the root, which is then
	// spliced onto the end of the namespace's list.
	list_add_tail(&head, &mnt->mnt_list);
	for (struct list_head *p = head.next; p != &head; p = p->next)
		list_entry(p, struct vfsmount, mnt_list)->mnt_ns = n;
	list_splice(&head, n->list.prev);
	list_add_tail(&mnt->mnt_hash, mount_hashtable + hash(parent, mnt->mnt_mountpoint));
	list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
	touch_mnt_namespace(n);
}

// Returns the last mount that next_mnt would visit below p, so that stepping on from it leaves the
// whole subtree. If p has children X and Y, and Y has a child Z, the result is Z. A leaf returns
// itself.
struct vfsmount *skip_mnt_tree(struct vfsmount *p)
{
	struct list_head *prev = p->mnt_mounts.prev;
	while (prev != &p->mnt_mounts) {
		p = list_entry(prev, struct vfsmount, mnt_child);
		prev = p->mnt_mounts.prev;
	}
	return p;
}

} // namespace

// Takes the references on parent and mountpoint that detach_mnt hands over or release_mounts
// drops. The child is not yet hashed or on the parent's list: attach_mnt or commit_tree does that.
KAPI void mnt_set_mountpoint(struct vfsmount *mnt, struct dentry *dentry, struct vfsmount *child_mnt)
{
	child_mnt->mnt_parent = mntget(mnt);
	child_mnt->mnt_mountpoint = dget(dentry);
	dentry->d_mounted++;
}

// Walks the tree parent first without recursion: down to the first child, else to the next
// sibling, else up until an ancestor has one. It stops on returning to root, whose own siblings
// are never visited. For A with children B and D, and C below B, the order is A, B, C, D.
KAPI struct vfsmount *next_mnt(struct vfsmount *p, struct vfsmount *root)
{
	struct list_head *next = p->mnt_mounts.next;
	if (next == &p->mnt_mounts) {
		for (;;) {
			if (p == root)
				return nullptr;
			next = p->mnt_child.next;
			if (next != &p->mnt_parent->mnt_mounts)
				break;
			p = p->mnt_parent;
		}
	}
	return list_entry(next, struct vfsmount, mnt_child);
}

// The copy shares the superblock, holding an active reference on it, and is attached nowhere.
// CL_SLAVE makes it receive events from old, CL_PRIVATE keeps it out of propagation, and otherwise
// it joins old's peer group if old is shared and old's master if old is a slave.
KAPI struct vfsmount *clone_mnt(struct vfsmount *old, struct dentry *root, int flag)
{
	struct super_block *sb = old->mnt_sb;
	struct vfsmount *mnt = alloc_vfsmnt(old->mnt_devname);
	if (!mnt)
		return nullptr;
	mnt->mnt_flags = old->mnt_flags;
	atomic_inc(&sb->s_active);
	mnt->mnt_sb = sb;
	mnt->mnt_root = dget(root);
	mnt->mnt_mountpoint = mnt->mnt_root;
	mnt->mnt_parent = mnt;
	if (flag & CL_SLAVE) {
		list_add(&mnt->mnt_slave, &old->mnt_slave_list);
		mnt->mnt_master = old;
		CLEAR_MNT_SHARED(mnt);
	} else if (!(flag & CL_PRIVATE)) {
		if ((flag & CL_PROPAGATION) || IS_MNT_SHARED(old))
			list_add(&mnt->mnt_share, &old->mnt_share);
		if (IS_MNT_SLAVE(old))
			list_add(&mnt->mnt_slave, &old->mnt_slave);
		mnt->mnt_master = old->mnt_master;
	}
	if (flag & CL_MAKE_SHARED)
		set_mnt_shared(mnt);
	// The copy goes on the same expiry list as the source, so whoever expires that list handles
	// the mounts of both namespaces.
	if (flag & CL_EXPIRE) {
		SpinGuard g(&vfsmount_lock);
		if (!list_empty(&old->mnt_expire))
			list_add(&mnt->mnt_expire, &old->mnt_expire);
	}
	return mnt;
}

// Second half of an unmount, for a list filled by umount_tree. It must run without vfsmount_lock,
// which it takes itself, and the puts may sleep. Each mount drops its mountpoint, its hold on the
// parent and finally its own place's reference. A mount still in use elsewhere lives on until its
// last user puts it.
KAPI void release_mounts(struct list_head *head)
{
	while (!list_empty(head)) {
		struct vfsmount *mnt = list_first_entry(head, struct vfsmount, mnt_hash);
		list_del_init(&mnt->mnt_hash);
		// Parent and mountpoint are reset under the lock before their references go, so that
		// nobody walking up from a mount still in use meets freed memory.
		if (mnt->mnt_parent != mnt) {
			spin_lock(&vfsmount_lock);
			struct dentry *dentry = mnt->mnt_mountpoint;
			struct vfsmount *m = mnt->mnt_parent;
			mnt->mnt_mountpoint = mnt->mnt_root;
			mnt->mnt_parent = mnt;
			spin_unlock(&vfsmount_lock);
			dput(dentry);
			mntput(m);
		}
		mntput(mnt);
	}
}

// vfsmount_lock held.
KAPI void umount_tree(struct vfsmount *mnt, int propagate, struct list_head *kill)
{
	// mnt_hash doubles as the link of the kill list, so this move also hides the mount from path
	// lookup. The parent and child links must stay whole until the walk ends, which is why they
	// are cut only in the second loop.
	for (struct vfsmount *p = mnt; p; p = next_mnt(p, mnt))
		list_move(&p->mnt_hash, kill);
	if (propagate)
		propagate_umount(kill);
	struct list_head *pos;
	list_for_each(pos, kill) {
		struct vfsmount *p = list_entry(pos, struct vfsmount, mnt_hash);
		list_del_init(&p->mnt_expire);
		// An empty mnt_list marks a mount as already unmounted, and do_umount tests for that after
		// it has waited for the locks.
		list_del_init(&p->mnt_list);
		__touch_mnt_namespace(p->mnt_ns);
		p->mnt_ns = nullptr;
		list_del_init(&p->mnt_child);
		if (p->mnt_parent != p)
			p->mnt_mountpoint->d_mounted--;
		change_mnt_propagation(p, MS_PRIVATE);
	}
}

// Copies the mount and those below it whose mountpoints lie under dentry. Returns null both when
// memory runs out and when the top mount is unbindable and CL_COPY_ALL is not given. The caller
// must keep the source tree still, which the callers here do by holding namespace_sem.
KAPI struct vfsmount *copy_tree(struct vfsmount *mnt, struct dentry *dentry, int flag)
{
	if (!(flag & CL_COPY_ALL) && IS_MNT_UNBINDABLE(mnt))
		return nullptr;
	struct vfsmount *res = clone_mnt(mnt, dentry, flag);
	if (!res)
		return nullptr;
	struct vfsmount *q = res;
	// Borrowed without a reference. That is sound because the top copy is its own parent, and
	// release_mounts puts a mountpoint only when the parent differs.
	q->mnt_mountpoint = mnt->mnt_mountpoint;
	struct vfsmount *p = mnt;
	struct nameidata nd;
	struct list_head *r;
	list_for_each(r, &mnt->mnt_mounts) {
		struct vfsmount *s = list_entry(r, struct vfsmount, mnt_child);
		if (!is_subdir(s->mnt_mountpoint, dentry))
			continue;
		for (; s; s = next_mnt(s, list_entry(r, struct vfsmount, mnt_child))) {
			if (!(flag & CL_COPY_ALL) && IS_MNT_UNBINDABLE(s)) {
				s = skip_mnt_tree(s);
				continue;
			}
			// p is the last source mount copied and q its copy; both climb together until p is the
			// parent of s, so q is where the new copy belongs. With A holding B and D, and C below
			// B, going from C to D climbs C, B, A on one side and the matching copies on the
			// other.
			while (p != s->mnt_parent) {
				p = p->mnt_parent;
				q = q->mnt_parent;
			}
			p = s;
			nd.mnt = q;
			nd.dentry = p->mnt_mountpoint;
			q = clone_mnt(p, p->mnt_root, flag);
			if (!q)
				goto Enomem;
			spin_lock(&vfsmount_lock);
			list_add_tail(&q->mnt_list, &res->mnt_list);
			attach_mnt(q, &nd);
			spin_unlock(&vfsmount_lock);
		}
	}
	return res;
// The copies made so far already form a proper tree, so the normal unmount path takes them down.
// Propagation is off, because nothing of it was visible to others.
Enomem:
	{
		LIST_HEAD(umount_list);
		spin_lock(&vfsmount_lock);
		umount_tree(res, 0, &umount_list);
		spin_unlock(&vfsmount_lock);
		release_mounts(&umount_list);
	}
	return nullptr;
}

KAPI struct vfsmount *collect_mounts(struct vfsmount *mnt, struct dentry *dentry)
{
	down_write(&namespace_sem);
	struct vfsmount *tree = copy_tree(mnt, dentry, CL_COPY_ALL | CL_PRIVATE);
	up_write(&namespace_sem);
	return tree;
}

// Undoes collect_mounts. The release runs after namespace_sem is dropped, so the final puts do not
// hold up other mount operations.
KAPI void drop_collected_mounts(struct vfsmount *mnt)
{
	LIST_HEAD(umount_list);
	down_write(&namespace_sem);
	spin_lock(&vfsmount_lock);
	umount_tree(mnt, 0, &umount_list);
	spin_unlock(&vfsmount_lock);
	up_write(&namespace_sem);
	release_mounts(&umount_list);
}

// ---- grafting ------------------------------------------------------------------------

static int attach_recursive_mnt(struct vfsmount *source_mnt, struct nameidata *nd, struct nameidata *parent_nd)
{
	LIST_HEAD(tree_list);
	struct vfsmount *dest_mnt = nd->mnt;
	struct dentry *dest_dentry = nd->dentry;
	// Copies for the peers and slaves of the destination are prepared first, before the source is
	// touched and before the spinlock, since making them allocates. A failure here leaves the
	// source where it was.
	if (propagate_mnt(dest_mnt, dest_dentry, source_mnt, &tree_list))
		return -EINVAL;
	if (IS_MNT_SHARED(dest_mnt))
		for (struct vfsmount *p = source_mnt; p; p = next_mnt(p, source_mnt))
			set_mnt_shared(p);
	spin_lock(&vfsmount_lock);
	// A non-null parent_nd means a move: the tree is already in the namespace and only changes
	// place, and its old place is returned for the caller to release. Otherwise the tree is new
	// and commit_tree enters it into the namespace.
	if (parent_nd) {
		detach_mnt(source_mnt, parent_nd);
		attach_mnt(source_mnt, nd);
		touch_mnt_namespace(current->nsproxy->mnt_ns);
	} else {
		mnt_set_mountpoint(dest_mnt, dest_dentry, source_mnt);
		commit_tree(source_mnt);
	}
	while (!list_empty(&tree_list)) {
		struct vfsmount *child = list_first_entry(&tree_list, struct vfsmount, mnt_hash);
		// tree_list is linked through mnt_hash, so each copy has to leave it before commit_tree
		// puts the same field into the hash table.
		list_del_init(&child->mnt_hash);
		commit_tree(child);
	}
	spin_unlock(&vfsmount_lock);
	return 0;
}

static int graft_tree(struct vfsmount *mnt, struct nameidata *nd)
{
	if (mnt->mnt_sb->s_flags & MS_NOUSER)
		return -EINVAL;
	// A directory can cover only a directory, and a non-directory only a non-directory.
	if (S_ISDIR(nd->dentry->d_inode->i_mode) != S_ISDIR(mnt->mnt_root->d_inode->i_mode))
		return -ENOTDIR;
	int err = -ENOENT;
	// The inode mutex keeps the place from being removed between the check and the attach. S_DEAD
	// or an unhashed dentry means it has already gone; a root dentry is exempt from the hash test,
	// as it has no name in a parent.
	mutex_lock(&nd->dentry->d_inode->i_mutex);
	if (!(nd->dentry->d_inode->i_flags & S_DEAD) && (IS_ROOT(nd->dentry) || !d_unhashed(nd->dentry)))
		err = attach_recursive_mnt(mnt, nd, nullptr);
	mutex_unlock(&nd->dentry->d_inode->i_mutex);
	return err;
}

// Takes over the caller's reference on newmnt: the tree keeps it on success, and it is put on
// failure, so the caller must not use newmnt after an error. nd may be moved down to the topmost
// mount on the place.
KAPI int do_add_mount(struct vfsmount *newmnt, struct nameidata *nd, int mnt_flags, struct list_head *fslist)
{
	int err;
	down_write(&namespace_sem);
	// Something may have been mounted on the place meanwhile.
	while (d_mountpoint(nd->dentry) && follow_down(&nd->mnt, &nd->dentry))
		;
	err = -EINVAL;
	if (!check_mnt(nd->mnt))
		goto unlock;
	err = -EBUSY;
	// Refuses to stack a filesystem directly on its own root, as when the same mount command is
	// run twice.
	if (nd->mnt->mnt_sb == newmnt->mnt_sb && nd->mnt->mnt_root == nd->dentry)
		goto unlock;
	err = -EINVAL;
	if (S_ISLNK(newmnt->mnt_root->d_inode->i_mode))
		goto unlock;
	newmnt->mnt_flags = mnt_flags;
	if (nd->dentry->d_flags & DCACHE_VIRTUAL)
		newmnt->mnt_root->d_flags |= DCACHE_VIRTUAL;
	err = graft_tree(newmnt, nd);
	if (err)
		goto unlock;
	// Joins the expiry list only after grafting, so an expiry pass never finds a mount that is not
	// yet in place.
	if (fslist) {
		SpinGuard g(&vfsmount_lock);
		list_add_tail(&newmnt->mnt_expire, fslist);
	}
	up_write(&namespace_sem);
	return 0;
unlock:
	up_write(&namespace_sem);
	mntput(newmnt);
	return err;
}

// ---- the kinds of mount ---------------------------------------------------------------

static int do_change_type(struct nameidata *nd, int flag)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (nd->dentry != nd->mnt->mnt_root)
		return -EINVAL;
	if (!check_mnt_owner(nd->mnt))
		return -EPERM;
	int recurse = flag & MS_REC;
	int type = flag & ~MS_REC;
	down_write(&namespace_sem);
	spin_lock(&vfsmount_lock);
	// next_mnt starts from nd->mnt, so with MS_REC the whole tree below it changes, and without it
	// the walk ends after one mount.
	for (struct vfsmount *m = nd->mnt; m; m = recurse ? next_mnt(m, nd->mnt) : nullptr)
		change_mnt_propagation(m, type);
	spin_unlock(&vfsmount_lock);
	up_write(&namespace_sem);
	return 0;
}

static int do_loopback(struct nameidata *nd, char *old_name, int recurse, int mnt_flags)
{
	if (!capable(CAP_VE_ADMIN))
		return -EPERM;
	if (!old_name || !*old_name)
		return -EINVAL;
	struct nameidata old_nd;
	int err = path_lookup(old_name, LOOKUP_FOLLOW, &old_nd);
	if (err)
		return err;
	down_write(&namespace_sem);
	struct vfsmount *mnt = nullptr;
	err = -EINVAL;
	if (IS_MNT_UNBINDABLE(old_nd.mnt))
		goto out;
	if (!check_mnt(nd->mnt) || !check_mnt(old_nd.mnt))
		goto out;
	err = -ENOMEM;
	// The clone's root is old_nd.dentry, which need not be the root of the filesystem: that is how
	// a bind shows only a subtree. Without MS_REC, mounts below the source are left out.
	if (recurse)
		mnt = copy_tree(old_nd.mnt, old_nd.dentry, 0);
	else
		mnt = clone_mnt(old_nd.mnt, old_nd.dentry, 0);
	if (!mnt)
		goto out;
	// The requested flags are added to those copied from the source, so a bind can tighten a
	// nosuid or noexec mount but not loosen it.
	mnt->mnt_flags |= mnt_flags;
	err = graft_tree(mnt, nd);
	if (err) {
		LIST_HEAD(umount_list);
		spin_lock(&vfsmount_lock);
		umount_tree(mnt, 0, &umount_list);
		spin_unlock(&vfsmount_lock);
		release_mounts(&umount_list);
	}
out:
	up_write(&namespace_sem);
	path_release(&old_nd);
	return err;
}

static int do_remount(struct nameidata *nd, int flags, int mnt_flags, void *data)
{
	struct super_block *sb = nd->mnt->mnt_sb;
	if (!capable(CAP_VE_ADMIN))
		return -EPERM;
	if (!check_mnt(nd->mnt))
		return -EINVAL;
	if (nd->dentry != nd->mnt->mnt_root)
		return -EINVAL;
	if (!check_mnt_owner(nd->mnt))
		return -EPERM;
	// Flags such as nosuid were already taken out of flags by do_mount, so changing them on a
	// subtree bind works. Asking for read-only leaves MS_RDONLY in flags and gives -EINVAL, since
	// that would alter the whole filesystem.
	if (nd->mnt->mnt_root != sb->s_root) {
		// A bind mount of a subtree: only its own flags change.
		if (flags & ~(MS_BIND | MS_POSIXACL | MS_NOUSER))
			return -EINVAL;
		nd->mnt->mnt_flags = mnt_flags;
		return 0;
	}
	down_write(&sb->s_umount);
	// The per-mount flags change only after the filesystem has accepted its new options, so a
	// refused remount changes neither.
	int err = do_remount_sb(sb, flags, data, 0);
	if (!err)
		nd->mnt->mnt_flags = mnt_flags;
	up_write(&sb->s_umount);
	return err;
}

static bool tree_contains_unbindable(struct vfsmount *mnt)
{
	for (struct vfsmount *p = mnt; p; p = next_mnt(p, mnt))
		if (IS_MNT_UNBINDABLE(p))
			return true;
	return false;
}

static int do_move_mount(struct nameidata *nd, char *old_name)
{
	if (!capable(CAP_VE_ADMIN))
		return -EPERM;
	if (!old_name || !*old_name)
		return -EINVAL;
	struct nameidata old_nd, parent_nd;
	int err = path_lookup(old_name, LOOKUP_FOLLOW, &old_nd);
	if (err)
		return err;
	if (!check_mnt_owner(old_nd.mnt)) {
		path_release(&old_nd);
		return -EPERM;
	}
	down_write(&namespace_sem);
	while (d_mountpoint(nd->dentry) && follow_down(&nd->mnt, &nd->dentry))
		;
	err = -EINVAL;
	if (!check_mnt(nd->mnt) || !check_mnt(old_nd.mnt))
		goto out;
	err = -ENOENT;
	mutex_lock(&nd->dentry->d_inode->i_mutex);
	if (nd->dentry->d_inode->i_flags & S_DEAD)
		goto out1;
	if (!IS_ROOT(nd->dentry) && d_unhashed(nd->dentry))
		goto out1;
	err = -EINVAL;
	// Only a whole mount can be moved, so the old path must be its root, and it must be attached
	// to something: a mount that is its own parent has no place to leave.
	if (old_nd.dentry != old_nd.mnt->mnt_root)
		goto out1;
	if (old_nd.mnt == old_nd.mnt->mnt_parent)
		goto out1;
	if (S_ISDIR(nd->dentry->d_inode->i_mode) != S_ISDIR(old_nd.dentry->d_inode->i_mode))
		goto out1;
	// Moving away from a shared parent is refused, as is moving unbindable mounts under a shared
	// destination, where the peers would need copies of them.
	if (old_nd.mnt->mnt_parent && IS_MNT_SHARED(old_nd.mnt->mnt_parent))
		goto out1;
	if (IS_MNT_SHARED(nd->mnt) && tree_contains_unbindable(old_nd.mnt))
		goto out1;
	err = -ELOOP;
	// Climbs from the destination to the top of the tree. Meeting the moved mount on the way means
	// the destination lies inside it, as in moving /a to /a/b, and the attach would cut off a
	// loop.
	for (struct vfsmount *p = nd->mnt; p->mnt_parent != p; p = p->mnt_parent)
		if (p == old_nd.mnt)
			goto out1;
	err = attach_recursive_mnt(old_nd.mnt, nd, &parent_nd);
	if (err)
		goto out1;
	{
		// A mount moved by hand no longer expires by itself.
		SpinGuard g(&vfsmount_lock);
		list_del_init(&old_nd.mnt->mnt_expire);
	}
out1:
	mutex_unlock(&nd->dentry->d_inode->i_mutex);
out:
	up_write(&namespace_sem);
	// parent_nd is filled only by a successful move; it holds the references on the old place,
	// which are put once the locks are gone.
	if (!err)
		path_release(&parent_nd);
	path_release(&old_nd);
	return err;
}

static int do_new_mount(struct nameidata *nd, char *type, int flags, int mnt_flags, char *name, void *data)
{
	if (!type || !memchr(type, 0, PAGE_SIZE))
		return -EINVAL;
	if (!capable(CAP_VE_ADMIN))
		return -EPERM;
	struct vfsmount *mnt = do_kern_mount(type, flags, name, data);
	if (IS_ERR(mnt))
		return PTR_ERR(mnt);
	return do_add_mount(mnt, nd, mnt_flags, nullptr);
}

// The string arguments must be page-sized kernel buffers, because the terminator is searched for
// within PAGE_SIZE. Per-mount flags are split off into mnt_flags, and what is left goes to the
// filesystem.
KAPI long do_mount(char *dev_name, char *dir_name, char *type_page, unsigned long flags, void *data_page)
{
	// The magic value is removed so that its bits are not read as mount flags.
	if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
		flags &= ~MS_MGC_MSK;
	if (!dir_name || !*dir_name || !memchr(dir_name, 0, PAGE_SIZE))
		return -EINVAL;
	if (dev_name && !memchr(dev_name, 0, PAGE_SIZE))
		return -EINVAL;
	if (data_page)
		((char *)data_page)[PAGE_SIZE - 1] = 0;

	int mnt_flags = 0;
	if (flags & MS_NOSUID)
		mnt_flags |= MNT_NOSUID;
	if (flags & MS_NODEV)
		mnt_flags |= MNT_NODEV;
	if (flags & MS_NOEXEC)
		mnt_flags |= MNT_NOEXEC;
	if (flags & MS_NOATIME)
		mnt_flags |= MNT_NOATIME;
	if (flags & MS_NODIRATIME)
		mnt_flags |= MNT_NODIRATIME;
	if (flags & MS_RELATIME)
		mnt_flags |= MNT_RELATIME;
	// MS_ACTIVE and MS_KERNMOUNT belong to the kernel, so a caller cannot pass them in.
	flags &= ~(MS_NOSUID | MS_NOEXEC | MS_NODEV | MS_ACTIVE | MS_NOATIME | MS_NODIRATIME | MS_RELATIME |
		   MS_KERNMOUNT);

	struct nameidata nd;
	long retval = path_lookup(dir_name, LOOKUP_FOLLOW, &nd);
	if (retval)
		return retval;
	// The order decides when several kinds are given: MS_REMOUNT with MS_BIND is a remount, and
	// MS_BIND with MS_MOVE is a bind.
	if (flags & MS_REMOUNT)
		retval = do_remount(&nd, flags & ~MS_REMOUNT, mnt_flags, data_page);
	else if (flags & MS_BIND)
		retval = do_loopback(&nd, dev_name, flags & MS_REC, mnt_flags);
	else if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
		retval = do_change_type(&nd, flags);
	else if (flags & MS_MOVE)
		retval = do_move_mount(&nd, dev_name);
	else
		retval = do_new_mount(&nd, type_page, flags, mnt_flags, dev_name, data_page);
	path_release(&nd);
	return retval;
}

// Copies a mount option string of up to one page, stopping at a fault.
static int copy_mount_options(const void *data, unsigned long *where)
{
	*where = 0;
	if (!data)
		return 0;
	unsigned long page = __get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	unsigned long size = PAGE_SIZE;
	if (!segment_eq(get_fs(), KERNEL_DS)) {
		if ((unsigned long)data >= USER_DS.seg) {
			free_page(page);
			return -EFAULT;
		}
		// Clips the copy at the end of user space: a string starting 100 bytes below the limit is
		// read for at most 100 bytes.
		if (USER_DS.seg - (unsigned long)data < size)
			size = USER_DS.seg - (unsigned long)data;
	}
	unsigned long copied = 0;
	// Goes byte by byte because the caller's string may end just before an unmapped page. With
	// 4096-byte pages, a fault after 30 bytes keeps those 30 and zeroes the other 4066; only a
	// fault on the very first byte is an error.
	for (; copied < size; copied++) {
		char c;
		if (__copy_from_user_ll_nozero(&c, (const char *)data + copied, 1))
			break;
		((char *)page)[copied] = c;
	}
	if (!copied) {
		free_page(page);
		return -EFAULT;
	}
	memset((char *)page + copied, 0, PAGE_SIZE - copied);
	*where = page;
	return 0;
}

// Each argument is copied into kernel memory before the lock is taken, and the labels free them in
// reverse order, so a failure releases just what was obtained before it.
KAPI long sys_mount(char *dev_name, char *dir_name, char *type, unsigned long flags, void *data)
{
	unsigned long type_page, dev_page, data_page;
	long retval = copy_mount_options(type, &type_page);
	if (retval < 0)
		return retval;
	char *dir_page = getname(dir_name);
	retval = PTR_ERR(dir_page);
	if (IS_ERR(dir_page))
		goto out1;
	retval = copy_mount_options(dev_name, &dev_page);
	if (retval < 0)
		goto out2;
	retval = copy_mount_options(data, &data_page);
	if (retval < 0)
		goto out3;
	lock_kernel();
	retval = do_mount((char *)dev_page, dir_page, (char *)type_page, flags, (void *)data_page);
	unlock_kernel();
	free_page(data_page);
out3:
	free_page(dev_page);
out2:
	putname(dir_page);
out1:
	free_page(type_page);
	return retval;
}

// ---- unmounting ---------------------------------------------------------------------

static int do_umount(struct vfsmount *mnt, int flags)
{
	struct super_block *sb = mnt->mnt_sb;
	int retval;
	LIST_HEAD(umount_list);

	if (flags & MNT_EXPIRE) {
		// Two calls in a row with nothing using it in between.
		if (mnt == current->fs->rootmnt || (flags & (MNT_FORCE | MNT_DETACH)))
			return -EINVAL;
		// The two expected references are the mount's place in the tree and the caller's own
		// lookup. The first call that gets here sets the mark and returns -EAGAIN; the second
		// finds it set and goes on to unmount.
		if (atomic_read(&mnt->mnt_count) != 2)
			return -EBUSY;
		if (!xchg(&mnt->mnt_expiry_mark, 1))
			return -EAGAIN;
	}
	if ((flags & MNT_FORCE) && sb->s_op->umount_begin) {
		lock_kernel();
		sb->s_op->umount_begin(mnt, flags);
		unlock_kernel();
	}
	if (mnt == current->fs->rootmnt && !(flags & MNT_DETACH)) {
		// The caller's own root cannot go: it is made read-only instead.
		down_write(&sb->s_umount);
		if (!(sb->s_flags & MS_RDONLY)) {
			// Quotas are switched off while the filesystem can still be written, before the
			// remount to read-only.
			DQUOT_OFF(sb);
			lock_kernel();
			retval = do_remount_sb(sb, MS_RDONLY, nullptr, 0);
			unlock_kernel();
		} else {
			retval = 0;
		}
		up_write(&sb->s_umount);
		return retval;
	}
	down_write(&namespace_sem);
	spin_lock(&vfsmount_lock);
	// Advanced once for the whole operation, so that __touch_mnt_namespace in umount_tree sees a
	// new value and wakes the pollers of each namespace affected.
	event++;
	retval = -EBUSY;
	// MNT_DETACH skips the busy test: the tree disappears from view now and is freed when its last
	// users leave. The 2 again stands for the place in the tree and the caller's lookup.
	if ((flags & MNT_DETACH) || !propagate_mount_busy(mnt, 2)) {
		// Another caller may have unmounted it while this one waited for the locks; then there is
		// nothing to do and the call still succeeds.
		if (!list_empty(&mnt->mnt_list))
			umount_tree(mnt, 1, &umount_list);
		retval = 0;
	}
	spin_unlock(&vfsmount_lock);
	up_write(&namespace_sem);
	release_mounts(&umount_list);
	return retval;
}

KAPI long sys_umount(char *name, int flags)
{
	struct nameidata nd;
	long retval = __user_walk(name, LOOKUP_FOLLOW, &nd);
	if (retval)
		return retval;
	retval = -EINVAL;
	if (nd.dentry != nd.mnt->mnt_root)
		goto dput_and_out;
	if (!check_mnt(nd.mnt))
		goto dput_and_out;
	retval = -EPERM;
	if (!capable(CAP_VE_ADMIN))
		goto dput_and_out;
	// As for remount and move: a container unmounts only its own mounts,
	// not those the host placed in its namespace.
	if (!check_mnt_owner(nd.mnt))
		goto dput_and_out;
	// The mark set by MNT_EXPIRE must outlast this call, which is why the path is put by hand
	// below with mntput_no_expire and not with path_release.
	retval = do_umount(nd.mnt, flags);
dput_and_out:
	dput(nd.dentry);
	mntput_no_expire(nd.mnt);
	return retval;
}

KAPI long sys_oldumount(char *name) { return sys_umount(name, 0); }

// Unmounts every mount of the given type in the caller's namespace, busy or not, together with
// whatever is mounted below it.
KAPI void umount_ve_fs_type(struct file_system_type *local_fs_type)
{
	LIST_HEAD(kill);
	LIST_HEAD(umount_list);
	down_write(&namespace_sem);
	spin_lock(&vfsmount_lock);
	struct mnt_namespace *ns = current->nsproxy->mnt_ns;
	struct list_head *p, *n;
	for (p = ns->list.next; p != &ns->list; p = n) {
		n = p->next;
		struct vfsmount *mnt = list_entry(p, struct vfsmount, mnt_list);
		if (mnt->mnt_sb->s_type != local_fs_type || list_empty(&mnt->mnt_list))
			continue;
		umount_tree(mnt, 1, &umount_list);
		// umount_tree can take any number of entries off the list, the saved next one included, so
		// the scan restarts from the head. It ends because each restart follows the removal of at
		// least one mount.
		n = ns->list.next; // the list changed under us
	}
	spin_unlock(&vfsmount_lock);
	up_write(&namespace_sem);
	release_mounts(&umount_list);
}

// ---- expiry -----------------------------------------------------------------------------

// vfsmount_lock held; dropped around each unmount, which needs namespace_sem first.
static void expire_mount_list(struct list_head *graveyard, struct list_head *mounts) __requires(vfsmount_lock)
{
	while (!list_empty(graveyard)) {
		LIST_HEAD(umounts);
		struct vfsmount *mnt = list_first_entry(graveyard, struct vfsmount, mnt_expire);
		// Entries arrive with an extra reference from the collector, so mnt stays valid while the
		// lock is dropped below.
		list_del_init(&mnt->mnt_expire);
		struct mnt_namespace *ns = mnt->mnt_ns;
		// __put_mnt_ns clears ns->root when a namespace is being torn down, and that teardown
		// removes the mounts itself.
		if (!ns || !ns->root)
			continue;
		// Keeps the namespace from going away while the spinlock is released.
		get_mnt_ns(ns);
		spin_unlock(&vfsmount_lock);
		down_write(&namespace_sem);
		spin_lock(&vfsmount_lock);
		// Checked again because the mount may have been used or unmounted while no lock was held.
		// The allowance is 2 here: the place in the tree and the collector's reference. A mount
		// that became busy returns to the caller's list.
		if (mnt->mnt_parent != mnt && !propagate_mount_busy(mnt, 2)) {
			touch_mnt_namespace(mnt->mnt_ns);
			umount_tree(mnt, 1, &umounts);
		} else {
			list_add_tail(&mnt->mnt_expire, mounts);
		}
		spin_unlock(&vfsmount_lock);
		up_write(&namespace_sem);
		release_mounts(&umounts);
		mntput(mnt);
		put_mnt_ns(ns);
		spin_lock(&vfsmount_lock);
	}
}

// A mount expires on the second pass that finds it idle. The first pass sets the mark, and any
// mntput in between clears it, so calling this at intervals of T removes a mount after between one
// and two intervals of disuse.
KAPI void mark_mounts_for_expiry(struct list_head *mounts)
{
	LIST_HEAD(graveyard);
	if (list_empty(mounts))
		return;
	spin_lock(&vfsmount_lock);
	struct list_head *p, *n;
	for (p = mounts->next; p != mounts; p = n) {
		n = p->next;
		struct vfsmount *mnt = list_entry(p, struct vfsmount, mnt_expire);
		// The exchange comes first so that the mark is set even on a busy mount. A count of 1
		// means only its place in the tree holds it, with no children or users.
		if (!xchg(&mnt->mnt_expiry_mark, 1) || atomic_read(&mnt->mnt_count) != 1)
			continue;
		mntget(mnt);
		list_move(&mnt->mnt_expire, &graveyard);
	}
	expire_mount_list(&graveyard, mounts);
	spin_unlock(&vfsmount_lock);
}

// vfsmount_lock held: collects the unused shrinkable leaves below parent.
static int select_submounts(struct vfsmount *parent, struct list_head *graveyard) __requires(vfsmount_lock)
{
	struct vfsmount *this_parent = parent;
	int found = 0;
repeat:
	struct list_head *next = this_parent->mnt_mounts.next;
resume:
	while (next != &this_parent->mnt_mounts) {
		struct list_head *tmp = next;
		struct vfsmount *mnt = list_entry(tmp, struct vfsmount, mnt_child);
		next = tmp->next;
		if (!(mnt->mnt_flags & MNT_SHRINKABLE))
			continue;
		if (!list_empty(&mnt->mnt_mounts)) {
			this_parent = mnt;
			goto repeat;
		}
		// The allowance is 1 because this runs before the extra reference is taken.
		if (!propagate_mount_busy(mnt, 1)) {
			mntget(mnt);
			list_move_tail(&mnt->mnt_expire, graveyard);
			found++;
		}
	}
	if (this_parent != parent) {
		next = this_parent->mnt_child.next;
		this_parent = this_parent->mnt_parent;
		goto resume;
	}
	return found;
}

KAPI void shrink_submounts(struct vfsmount *mountpoint, struct list_head *mounts)
{
	LIST_HEAD(graveyard);
	spin_lock(&vfsmount_lock);
	// Only leaves can be taken in one round, and removing them may turn their parents into leaves,
	// so it repeats until a round finds none.
	while (select_submounts(mountpoint, &graveyard))
		expire_mount_list(&graveyard, mounts);
	spin_unlock(&vfsmount_lock);
}

// Allows two references per mount: for three mounts, 3 for their places, 2 that the children hold
// on their parents and 1 for the caller make 6. The total is compared, so the result does not say
// which mount is busy, and it can change once the lock is released.
KAPI int may_umount_tree(struct vfsmount *mnt)
{
	int actual_refs = 0, minimum_refs = 0;
	SpinGuard g(&vfsmount_lock);
	for (struct vfsmount *p = mnt; p; p = next_mnt(p, mnt)) {
		actual_refs += atomic_read(&p->mnt_count);
		minimum_refs += 2;
	}
	return actual_refs <= minimum_refs;
}

KAPI int may_umount(struct vfsmount *mnt)
{
	SpinGuard g(&vfsmount_lock);
	return !propagate_mount_busy(mnt, 2);
}

// ---- namespaces ----------------------------------------------------------------------

// Points one of the context's places (root or working directory) at
// (mnt, dentry) and drops what it held.
static void set_fs_place(struct fs_struct *fs, struct dentry **place, struct vfsmount **place_mnt,
			 struct vfsmount *mnt, struct dentry *dentry)
{
	// The new references are taken before the old ones are dropped, so setting the same place
	// again is harmless. The old ones are put after unlocking, because that may sleep. The old
	// dentry may be null, when the place is set for the first time.
	write_lock(&fs->lock);
	struct dentry *old = *place;
	struct vfsmount *old_mnt = *place_mnt;
	*place_mnt = mntget(mnt);
	*place = dget(dentry);
	write_unlock(&fs->lock);
	if (old) {
		dput(old);
		mntput(old_mnt);
	}
}

KAPI void set_fs_root(struct fs_struct *fs, struct vfsmount *mnt, struct dentry *dentry)
{
	set_fs_place(fs, &fs->root, &fs->rootmnt, mnt, dentry);
}

KAPI void set_fs_pwd(struct fs_struct *fs, struct vfsmount *mnt, struct dentry *dentry)
{
	set_fs_place(fs, &fs->pwd, &fs->pwdmnt, mnt, dentry);
}

static struct mnt_namespace *dup_mnt_ns(struct mnt_namespace *mnt_ns, struct fs_struct *fs)
{
	struct vfsmount *rootmnt = nullptr, *pwdmnt = nullptr, *altrootmnt = nullptr;
	struct mnt_namespace *new_ns = (struct mnt_namespace *)kmalloc(sizeof(*new_ns), GFP_KERNEL);
	if (!new_ns)
		return (struct mnt_namespace *)ERR_PTR(-ENOMEM);
	atomic_set(&new_ns->count, 1);
	INIT_LIST_HEAD(&new_ns->list);
	init_waitqueue_head(&new_ns->poll);
	new_ns->event = 0;

	down_write(&namespace_sem);
	// CL_COPY_ALL includes unbindable mounts too, so the copy has exactly the shape of the
	// original, which the walk in step below depends on.
	new_ns->root = copy_tree(mnt_ns->root, mnt_ns->root->mnt_root, CL_COPY_ALL | CL_EXPIRE);
	if (!new_ns->root) {
		up_write(&namespace_sem);
		kfree(new_ns);
		return (struct mnt_namespace *)ERR_PTR(-ENOMEM);
	}
	spin_lock(&vfsmount_lock);
	// Inserts the namespace's head into the ring of copies just before the root, so the list
	// begins with the root mount.
	list_add_tail(&new_ns->list, &new_ns->root->mnt_list);
	spin_unlock(&vfsmount_lock);

	// Walk both trees in step: every copy joins the namespace, and the
	// task's root and directories move to their copies.
	struct vfsmount *p = mnt_ns->root, *q = new_ns->root;
	while (p) {
		q->mnt_ns = new_ns;
		if (fs) {
			if (p == fs->rootmnt) {
				rootmnt = p;
				// The task's reference on the old mount is not lost: it is remembered in rootmnt
				// and put after namespace_sem is released. The dentry stays as it is, since both
				// mounts show the same filesystem.
				fs->rootmnt = mntget(q);
			}
			if (p == fs->pwdmnt) {
				pwdmnt = p;
				fs->pwdmnt = mntget(q);
			}
			if (p == fs->altrootmnt) {
				altrootmnt = p;
				fs->altrootmnt = mntget(q);
			}
		}
		p = next_mnt(p, mnt_ns->root);
		q = next_mnt(q, new_ns->root);
	}
	up_write(&namespace_sem);
	if (rootmnt)
		mntput(rootmnt);
	if (pwdmnt)
		mntput(pwdmnt);
	if (altrootmnt)
		mntput(altrootmnt);
	return new_ns;
}

// The caller gets one reference either way: on ns itself without CLONE_NEWNS, or on the new
// namespace, in which case the temporary hold on ns is dropped. A failed copy comes back as an
// ERR_PTR.
KAPI struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct fs_struct *new_fs)
{
	BUG_ON(!ns);
	get_mnt_ns(ns);
	if (!(flags & CLONE_NEWNS))
		return ns;
	struct mnt_namespace *new_ns = dup_mnt_ns(ns, new_fs);
	put_mnt_ns(ns);
	return new_ns;
}

// Entered with the count at zero and vfsmount_lock held, and returns with it released. The lock
// has to be dropped to take namespace_sem in the right order; clearing root first tells
// expire_mount_list to leave this namespace alone.
KAPI void __put_mnt_ns(struct mnt_namespace *ns)
{
	struct vfsmount *root = ns->root;
	LIST_HEAD(umount_list);
	ns->root = nullptr;
	spin_unlock(&vfsmount_lock);
	down_write(&namespace_sem);
	spin_lock(&vfsmount_lock);
	umount_tree(root, 0, &umount_list);
	spin_unlock(&vfsmount_lock);
	up_write(&namespace_sem);
	release_mounts(&umount_list);
	kfree(ns);
}

KAPI void put_mnt_ns(struct mnt_namespace *ns)
{
	if (atomic_dec_and_lock(&ns->count, &vfsmount_lock))
		__put_mnt_ns(ns); // releases vfsmount_lock
}

// ---- pivot_root ----------------------------------------------------------------------

static void chroot_fs_refs(struct nameidata *old_nd, struct nameidata *new_nd)
{
	ReadGuard g(&tasklist_lock);
	struct task_struct *p = &init_task;
	while ((p = list_entry(p->tasks.next, struct task_struct, tasks)) != &init_task) {
		// Inside a container only its own tasks are changed; the host's environment changes tasks
		// of all of them.
		if (!ve_is_super(get_exec_env()) && p->ve_task_info.owner_env != get_exec_env())
			continue;
		task_lock(p);
		struct fs_struct *fs = p->fs;
		if (fs) {
			// The extra count keeps the fs_struct alive after task_unlock, should the task exit or
			// replace it meanwhile. Root and working directory move only if both dentry and mount
			// match the old root; a task elsewhere stays where it is.
			atomic_inc(&fs->count);
			task_unlock(p);
			if (fs->root == old_nd->dentry && fs->rootmnt == old_nd->mnt)
				set_fs_root(fs, new_nd->mnt, new_nd->dentry);
			if (fs->pwd == old_nd->dentry && fs->pwdmnt == old_nd->mnt)
				set_fs_pwd(fs, new_nd->mnt, new_nd->dentry);
			put_fs_struct(fs);
		} else {
			task_unlock(p);
		}
	}
}

// Puts new_root in the place of the caller's root mount and hangs the old root at put_old. With
// new_root /mnt and put_old /mnt/old, the filesystem at /mnt becomes / and the former root is
// found at /old.
KAPI long sys_pivot_root(const char *new_root, const char *put_old)
{
	struct vfsmount *tmp;
	struct nameidata new_nd, old_nd, parent_nd, root_parent, user_nd;
	long error;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	lock_kernel();
	error = __user_walk(new_root, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &new_nd);
	if (error)
		goto out0;
	error = -EINVAL;
	if (!check_mnt(new_nd.mnt))
		goto out1;
	error = __user_walk(put_old, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &old_nd);
	if (error)
		goto out1;
	read_lock(&current->fs->lock);
	user_nd.mnt = mntget(current->fs->rootmnt);
	user_nd.dentry = dget(current->fs->root);
	read_unlock(&current->fs->lock);
	down_write(&namespace_sem);
	mutex_lock(&old_nd.dentry->d_inode->i_mutex);
	error = -EINVAL;
	// None of the mounts that gain or lose a child may be shared, since the swap is not passed on
	// to peers.
	if (IS_MNT_SHARED(old_nd.mnt) || IS_MNT_SHARED(new_nd.mnt->mnt_parent) ||
	    IS_MNT_SHARED(user_nd.mnt->mnt_parent))
		goto out2;
	if (!check_mnt(user_nd.mnt))
		goto out2;
	error = -ENOENT;
	if (new_nd.dentry->d_inode->i_flags & S_DEAD)
		goto out2;
	if (d_unhashed(new_nd.dentry) && !IS_ROOT(new_nd.dentry))
		goto out2;
	if (d_unhashed(old_nd.dentry) && !IS_ROOT(old_nd.dentry))
		goto out2;
	error = -EBUSY;
	// new_root must be on a different mount from the current root; a plain directory of the root
	// filesystem gives -EBUSY.
	if (new_nd.mnt == user_nd.mnt || old_nd.mnt == user_nd.mnt)
		goto out2;
	error = -EINVAL;
	// Both the caller's root and new_root must be the root of a mount, and each mount must be
	// attached somewhere. A root mount that is its own parent has no place to hand over.
	if (user_nd.mnt->mnt_root != user_nd.dentry)
		goto out2;
	if (user_nd.mnt->mnt_parent == user_nd.mnt)
		goto out2;
	if (new_nd.mnt->mnt_root != new_nd.dentry)
		goto out2;
	if (new_nd.mnt->mnt_parent == new_nd.mnt)
		goto out2;
	// put_old must lie under new_root.
	tmp = old_nd.mnt;
	spin_lock(&vfsmount_lock);
	// Climbs from put_old to the mount sitting directly on new_root's mount and tests that one's
	// mountpoint. Reaching a mount that is its own parent means put_old lies outside new_root.
	if (tmp != new_nd.mnt) {
		for (;;) {
			if (tmp->mnt_parent == tmp)
				goto out3;
			if (tmp->mnt_parent == new_nd.mnt)
				break;
			tmp = tmp->mnt_parent;
		}
		if (!is_subdir(tmp->mnt_mountpoint, new_nd.dentry))
			goto out3;
	} else if (!is_subdir(old_nd.dentry, new_nd.dentry)) {
		goto out3;
	}
	// Both mounts are detached before either is attached, and root_parent keeps the old root's
	// place for the new one. The two places' references, handed over by detach_mnt, are put after
	// the spinlock is released.
	detach_mnt(new_nd.mnt, &parent_nd);
	detach_mnt(user_nd.mnt, &root_parent);
	attach_mnt(user_nd.mnt, &old_nd);
	attach_mnt(new_nd.mnt, &root_parent);
	touch_mnt_namespace(current->nsproxy->mnt_ns);
	spin_unlock(&vfsmount_lock);
	chroot_fs_refs(&user_nd, &new_nd);
	error = 0;
	path_release(&root_parent);
	path_release(&parent_nd);
out2:
	mutex_unlock(&old_nd.dentry->d_inode->i_mutex);
	up_write(&namespace_sem);
	path_release(&user_nd);
	path_release(&old_nd);
out1:
	path_release(&new_nd);
out0:
	unlock_kernel();
	return error;
out3:
	spin_unlock(&vfsmount_lock);
	goto out2;
}

// ---- /proc/mounts ---------------------------------------------------------------------

static void *m_start(struct seq_file *m, loff_t *pos)
{
	struct mnt_namespace *n = ((struct proc_mounts *)m->private_)->ns;
	// Held from here to m_stop, so the list cannot change while one buffer is filled. seq_file
	// calls stop even when start returns null, so the two stay paired. Between reads it is
	// released, and the position is just an index into the list.
	down_read(&namespace_sem);
	return seq_list_start(&n->list, *pos);
}

static void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct mnt_namespace *n = ((struct proc_mounts *)m->private_)->ns;
	return seq_list_next(v, &n->list, pos);
}

static void m_stop(struct seq_file *, void *) { up_read(&namespace_sem); }

// Escapes blanks, tabs, newlines and backslashes, so that a name containing them cannot break a
// line into extra fields.
static inline void mangle(struct seq_file *m, const char *s) { seq_escape(m, s, " \t\n\\"); }

static int show_vfsmnt(struct seq_file *m, void *v)
{
	struct vfsmount *mnt = list_entry((struct list_head *)v, struct vfsmount, mnt_list);
	if (mnt->mnt_sb->s_flags & MS_NOUSER)
		return 0;
	if (d_root_check(mnt->mnt_root, mnt))
		return 0; // not reachable from the reader's root
	static const struct {
		int flag;
		const char *str;
	} fs_info[] = {{MS_SYNCHRONOUS, ",sync"}, {MS_DIRSYNC, ",dirsync"}, {MS_MANDLOCK, ",mand"}},
	  mnt_info[] = {{MNT_NOSUID, ",nosuid"},	 {MNT_NODEV, ",nodev"},		{MNT_NOEXEC, ",noexec"},
			{MNT_NOATIME, ",noatime"},	 {MNT_NODIRATIME, ",nodiratime"}, {MNT_RELATIME, ",relatime"}};
	// For types marked FS_MANGLE_PROC a container sees the type name in place of the device, which
	// keeps the host's device names from it.
	if (!ve_is_super(get_exec_env()) && (mnt->mnt_sb->s_type->fs_flags & FS_MANGLE_PROC))
		mangle(m, mnt->mnt_sb->s_type->name);
	else
		mangle(m, mnt->mnt_devname ? mnt->mnt_devname : "none");
	seq_putc(m, ' ');
	seq_path(m, mnt, mnt->mnt_root, " \t\n\\");
	seq_putc(m, ' ');
	mangle(m, mnt->mnt_sb->s_type->name);
	if (mnt->mnt_sb->s_subtype && mnt->mnt_sb->s_subtype[0]) {
		seq_putc(m, '.');
		mangle(m, mnt->mnt_sb->s_subtype);
	}
	// Read-only is a state of the superblock, so all mounts of one filesystem show the same word
	// here.
	seq_puts(m, (mnt->mnt_sb->s_flags & MS_RDONLY) ? " ro" : " rw");
	for (auto &fs : fs_info)
		if (mnt->mnt_sb->s_flags & fs.flag)
			seq_puts(m, fs.str);
	for (auto &mi : mnt_info)
		if (mnt->mnt_flags & mi.flag)
			seq_puts(m, mi.str);
	int err = 0;
	if (mnt->mnt_sb->s_op->show_options)
		err = mnt->mnt_sb->s_op->show_options(m, mnt);
	seq_puts(m, " 0 0\n");
	return err;
}

const struct seq_operations mounts_op = {m_start, m_stop, m_next, show_vfsmnt};

// Unlike /proc/mounts, this shows a container the type name as device for each mount, whatever the
// type's flags.
static int show_vfsstat(struct seq_file *m, void *v)
{
	struct vfsmount *mnt = list_entry((struct list_head *)v, struct vfsmount, mnt_list);
	if (mnt->mnt_sb->s_flags & MS_NOUSER)
		return 0;
	if (d_root_check(mnt->mnt_root, mnt))
		return 0;
	if (!ve_is_super(get_exec_env())) {
		seq_puts(m, "device ");
		mangle(m, mnt->mnt_sb->s_type->name);
	} else if (mnt->mnt_devname) {
		seq_puts(m, "device ");
		mangle(m, mnt->mnt_devname);
	} else {
		seq_puts(m, "no device");
	}
	seq_puts(m, " mounted on ");
	seq_path(m, mnt, mnt->mnt_root, " \t\n\\");
	seq_putc(m, ' ');
	seq_puts(m, "with fstype ");
	mangle(m, mnt->mnt_sb->s_type->name);
	int err = 0;
	if (mnt->mnt_sb->s_op->show_stats) {
		seq_putc(m, ' ');
		err = mnt->mnt_sb->s_op->show_stats(m, mnt);
	}
	seq_putc(m, '\n');
	return err;
}

const struct seq_operations mountstats_op = {m_start, m_stop, m_next, show_vfsstat};

// ---- start-up -----------------------------------------------------------------------

static void __init init_mount_tree(void)
{
	// This early there is nothing to fall back on, so failure to make the root mount or its
	// namespace stops the boot.
	struct vfsmount *mnt = do_kern_mount("rootfs", 0, "rootfs", nullptr);
	if (IS_ERR(mnt))
		panic("Can't create rootfs");
	struct mnt_namespace *ns = (struct mnt_namespace *)kmalloc(sizeof(*ns), GFP_KERNEL);
	if (!ns)
		panic("Can't allocate initial namespace");
	atomic_set(&ns->count, 1);
	INIT_LIST_HEAD(&ns->list);
	init_waitqueue_head(&ns->poll);
	ns->event = 0;
	list_add(&mnt->mnt_list, &ns->list);
	ns->root = mnt;
	mnt->mnt_ns = ns;
	init_nsproxy.mnt_ns = ns;
	// Brings the count to 2, the first one having been set when the namespace was made.
	get_mnt_ns(ns);
	set_fs_pwd(current->fs, ns->root, ns->root->mnt_root);
	set_fs_root(current->fs, ns->root, ns->root->mnt_root);
}

// The order matters: the semaphore, the mount cache and the hash table must exist before the first
// mount is made, and rootfs must be registered before init_mount_tree asks for it by name. A sysfs
// failure is only reported, and the boot goes on.
KAPI void __init mnt_init(void)
{
	init_rwsem(&namespace_sem);
	mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct vfsmount), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				      nullptr);
	mount_hashtable = (struct list_head *)__get_free_page(GFP_ATOMIC);
	if (!mount_hashtable)
		panic("Failed to allocate mount hash table\n");
	printk("Mount-cache hash table entries: %d\n", (int)(PAGE_SIZE / sizeof(struct list_head)));
	for (unsigned i = 0; i < PAGE_SIZE / sizeof(struct list_head); i++)
		INIT_LIST_HEAD(&mount_hashtable[i]);
	int err = sysfs_init();
	if (err)
		printk(KERN_WARNING "%s: sysfs_init error: %d\n", "mnt_init", err);
	init_rootfs();
	init_mount_tree();
}
