// Mount propagation: peer groups of shared mounts, master/slave relations,
// and the walks that copy a new mount into every receiving mount, test a
// tree for use, and collect the copies an unmount takes along. Callers
// hold namespace_sem and, where the tree links change, vfsmount_lock.
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/mount.h>
#include <kavix/errno.h>
#include <asm/bug.h>

namespace {

// Peers form a ring through mnt_share with no separate head, so a walk comes back to its start and
// a mount alone in its ring is its own next peer. Slaves hang on their master's mnt_slave_list,
// which does have a head, so test for an empty list or its end before using first_slave or
// next_slave.
struct vfsmount *next_peer(struct vfsmount *p) { return list_entry(p->mnt_share.next, struct vfsmount, mnt_share); }
struct vfsmount *first_slave(struct vfsmount *p)
{
	return list_entry(p->mnt_slave_list.next, struct vfsmount, mnt_slave);
}
struct vfsmount *next_slave(struct vfsmount *p) { return list_entry(p->mnt_slave.next, struct vfsmount, mnt_slave); }

// Takes a mount out of its peer group and hands its slaves on. A peer becomes the new master if
// there is one, else the old master stays; with neither, the slaves are left without a master. The
// peer has to be picked before list_del_init cuts the mount out of the ring.
int do_make_slave(struct vfsmount *mnt)
{
	struct vfsmount *peer_mnt = mnt, *master = mnt->mnt_master;
	// A peer with the same root is the best new master.
	while ((peer_mnt = next_peer(peer_mnt)) != mnt && peer_mnt->mnt_root != mnt->mnt_root)
		;
	if (peer_mnt == mnt) {
		peer_mnt = next_peer(mnt);
		if (peer_mnt == mnt)
			peer_mnt = nullptr;
	}
	list_del_init(&mnt->mnt_share);
	if (peer_mnt)
		master = peer_mnt;
	if (master) {
		struct list_head *p;
		list_for_each(p, &mnt->mnt_slave_list)
			list_entry(p, struct vfsmount, mnt_slave)->mnt_master = master;
		// The mount goes to the front of the master's slave list and its own slaves to the end.
		// The splice leaves the old head pointing into the master's list, hence the reset after
		// it.
		list_move(&mnt->mnt_slave, &master->mnt_slave_list);
		list_splice(&mnt->mnt_slave_list, master->mnt_slave_list.prev);
		INIT_LIST_HEAD(&mnt->mnt_slave_list);
	} else {
		struct list_head *slave_list = &mnt->mnt_slave_list;
		while (!list_empty(slave_list)) {
			struct vfsmount *slave = list_first_entry(slave_list, struct vfsmount, mnt_slave);
			list_del_init(&slave->mnt_slave);
			slave->mnt_master = nullptr;
		}
	}
	mnt->mnt_master = master;
	CLEAR_MNT_SHARED(mnt);
	INIT_LIST_HEAD(&mnt->mnt_slave_list);
	return 0;
}

// The next mount in propagation order: the origin's peers and, depth first,
// all their slaves.
struct vfsmount *propagation_next(struct vfsmount *m, struct vfsmount *origin)
{
	// Say origin A has slaves S1 and S2 and a peer B, none with slaves of their own: the walk
	// gives S1, S2, then climbs to A, gives B, and ends because B's next peer is A. The origin
	// itself is not returned.
	if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
		return first_slave(m);
	for (;;) {
		struct vfsmount *next;
		struct vfsmount *master = m->mnt_master;
		if (master == origin->mnt_master) {
			next = next_peer(m);
			return next == origin ? nullptr : next;
		} else if (m->mnt_slave.next != &master->mnt_slave_list) {
			return next_slave(m);
		}
		m = master;
	}
}

struct vfsmount *get_source(struct vfsmount *dest, struct vfsmount *last_dest, struct vfsmount *last_src,
			    int *type)
{
	struct vfsmount *p_last_src = nullptr, *p_last_dest = nullptr;
	*type = CL_PROPAGATION;
	if (IS_MNT_SHARED(dest))
		*type |= CL_MAKE_SHARED;
	// Climbs from the last receiver and its copy in step up to dest's master. If dest is the next
	// old peer of the mount passed just before, it is copied from that mount's copy without
	// CL_SLAVE; otherwise it becomes a slave of last_src. If no climb is needed, p_last_dest stays
	// null and dest is a slave.
	while (last_dest != dest->mnt_master) {
		p_last_dest = last_dest;
		p_last_src = last_src;
		last_dest = last_dest->mnt_master;
		last_src = last_src->mnt_master;
	}
	if (p_last_dest) {
		do {
			p_last_dest = next_peer(p_last_dest);
		} while (IS_MNT_NEW(p_last_dest));
	}
	if (dest != p_last_dest) {
		*type |= CL_SLAVE;
		return last_src;
	}
	return p_last_src;
}

// The copy of a mount at the same mount point under another parent.
bool do_refcount_check(struct vfsmount *mnt, int count) { return atomic_read(&mnt->mnt_count) > count; }

void __propagate_umount(struct vfsmount *mnt) __requires(vfsmount_lock)
{
	struct vfsmount *parent = mnt->mnt_parent;
	BUG_ON(parent == mnt);
	for (struct vfsmount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		struct vfsmount *child = __lookup_mnt(m, mnt->mnt_mountpoint, 0);
		// Only a copy that has no mounts of its own goes along.
		if (child && list_empty(&child->mnt_mounts)) {
			list_del(&child->mnt_hash);
			// This places the copy just before mnt, so the walk in propagate_umount, already
			// standing at mnt, does not visit it.
			list_add_tail(&child->mnt_hash, &mnt->mnt_hash);
		}
	}
}

} // namespace

KAPI int change_mnt_propagation(struct vfsmount *mnt, int type)
{
	if (type == MS_SHARED) {
		set_mnt_shared(mnt);
		return 0;
	}
	do_make_slave(mnt);
	// Private and unbindable mounts pass through the slave state first, so that their slaves are
	// handed on before the link to the master is cut.
	if (type != MS_SLAVE) {
		list_del_init(&mnt->mnt_slave);
		mnt->mnt_master = nullptr;
		if (type == MS_UNBINDABLE)
			mnt->mnt_flags |= MNT_UNBINDABLE;
	}
	return 0;
}

KAPI int propagate_mnt(struct vfsmount *dest_mnt, struct dentry *dest_dentry, struct vfsmount *source_mnt,
		       struct list_head *tree_list)
{
	struct vfsmount *prev_dest_mnt = dest_mnt, *prev_src_mnt = source_mnt;
	LIST_HEAD(tmp_list);
	LIST_HEAD(umount_list);
	int ret = 0;
	for (struct vfsmount *m = propagation_next(dest_mnt, dest_mnt); m; m = propagation_next(m, dest_mnt)) {
		if (IS_MNT_NEW(m))
			continue;
		int type;
		struct vfsmount *source = get_source(m, prev_dest_mnt, prev_src_mnt, &type);
		struct vfsmount *child = copy_tree(source, source->mnt_root, type);
		if (!child) {
			ret = -ENOMEM;
			// Copies already made join the ones to be undone. The head tree_list is not reset, so
			// a caller that gets -ENOMEM must not walk it.
			list_splice(tree_list, tmp_list.prev);
			goto out;
		}
		// The receiver may show a subtree without the mount point. Its copy is still made and kept
		// until the end, because get_source may need it as the source for later receivers.
		if (is_subdir(dest_dentry, m->mnt_root)) {
			spin_lock(&vfsmount_lock);
			mnt_set_mountpoint(m, dest_dentry, child);
			list_add_tail(&child->mnt_hash, tree_list);
			spin_unlock(&vfsmount_lock);
		} else {
			// A bind mount that does not contain the place: undone below.
			list_add_tail(&child->mnt_hash, &tmp_list);
		}
		prev_dest_mnt = m;
		prev_src_mnt = child;
	}
out:
	spin_lock(&vfsmount_lock);
	while (!list_empty(&tmp_list)) {
		struct vfsmount *child = list_first_entry(&tmp_list, struct vfsmount, mnt_hash);
		list_del_init(&child->mnt_hash);
		// umount_tree runs under the spinlock and gathers the mounts; release_mounts drops them
		// after the unlock.
		umount_tree(child, 0, &umount_list);
	}
	spin_unlock(&vfsmount_lock);
	release_mounts(&umount_list);
	return ret;
}

KAPI int propagate_mount_busy(struct vfsmount *mnt, int refcnt)
{
	struct vfsmount *parent = mnt->mnt_parent;
	if (mnt == parent)
		return do_refcount_check(mnt, refcnt);
	if (!list_empty(&mnt->mnt_mounts) || do_refcount_check(mnt, refcnt))
		return 1;
	for (struct vfsmount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		struct vfsmount *child = __lookup_mnt(m, mnt->mnt_mountpoint, 0);
		// Copies with mounts of their own do not count, as __propagate_umount leaves them in
		// place. One reference is normal for a copy; a second makes the whole unmount busy.
		if (child && list_empty(&child->mnt_mounts) && do_refcount_check(child, 1))
			return 1;
	}
	return 0;
}

KAPI int propagate_umount(struct list_head *list)
{
	struct list_head *p;
	list_for_each(p, list)
		__propagate_umount(list_entry(p, struct vfsmount, mnt_hash));
	return 0;
}
