// The sysfs tree: directory nodes for kobjects, the add/remove
// transactions, active references, lookup, readdir, rename and move.
#include "sysfs.h"
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/libfs.h>
#include <kavix/idr.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/completion.h>
#include <kavix/attr.h>
#include <kavix/time.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <asm/processor.h>

// Keeps the sysfs tree as sysfs_dirent nodes, linked by parent, first child and next sibling under
// sysfs_mutex. Changes are made as a transaction: sysfs_addrm_start takes the locks, sysfs_add_one
// and sysfs_remove_one edit the child list, and sysfs_addrm_finish unlocks and then disposes of
// the removed nodes. Two counts guard a node: s_count keeps its memory, while s_active marks
// operations running in its owner, which removal waits out. Lookup ties dentries to nodes through
// d_fsdata, and rename and move change the node tree and the dentry tree together.
struct mutex sysfs_mutex;
// Holds names and parent links still while sysfs_get_dentry walks a path. It is taken before any
// i_mutex, and that before sysfs_mutex.
struct mutex sysfs_rename_mutex;
DEFINE_SPINLOCK(sysfs_assoc_lock);
struct sysfs_dirent sysfs_root;

namespace {

DEFINE_SPINLOCK(sysfs_ino_lock);
struct ida sysfs_ino_ida;
bool sysfs_ino_ready;

// Keeps the children in rising s_ino order, which sysfs_readdir needs to resume by number.
// Inserting 7 among 3, 5 and 9 stops at the link to 9. The caller holds sysfs_mutex.
void sysfs_link_sibling(struct sysfs_dirent *sd)
{
	struct sysfs_dirent *parent_sd = sd->s_parent;
	struct sysfs_dirent **pos = &parent_sd->s_dir.children;
	while (*pos && sd->s_ino > (*pos)->s_ino)
		pos = &(*pos)->s_sibling;
	sd->s_sibling = *pos;
	*pos = sd;
}

void sysfs_unlink_sibling(struct sysfs_dirent *sd)
{
	for (struct sysfs_dirent **pos = &sd->s_parent->s_dir.children; *pos; pos = &(*pos)->s_sibling) {
		if (*pos == sd) {
			*pos = sd->s_sibling;
			sd->s_sibling = nullptr;
			break;
		}
	}
}

// Waits until every running operation on the node has finished; none can
// start afterwards.
void sysfs_deactivate(struct sysfs_dirent *sd)
{
	DECLARE_COMPLETION_ONSTACK(wait);
	BUG_ON(sd->s_sibling || !(sd->s_flags & SYSFS_FLAG_REMOVED));
	// Parked before the bias is added, because the last sysfs_put_active may look for the
	// completion as soon as the count turns negative.
	sd->s_sibling = (struct sysfs_dirent *)&wait;
	// With two operations running, v is the bias plus 2 and this waits; their puts bring the count
	// to the bias plus 1, then to the bias, and the second one completes. With none running, v
	// equals the bias and there is nothing to wait for.
	int v = atomic_add_return(SD_DEACTIVATED_BIAS, &sd->s_active);
	if (v != SD_DEACTIVATED_BIAS)
		wait_for_completion(&wait);
	sd->s_sibling = nullptr;
}

int sysfs_alloc_ino(unsigned int *pino)
{
	int ino, rc;
	if (!sysfs_ino_ready) {
		ida_init(&sysfs_ino_ida);
		sysfs_ino_ready = true;
	}
retry:
	spin_lock(&sysfs_ino_lock);
	// Numbers start at 2 because the root has 1 and sysfs_readdir uses positions 0 and 1 for the
	// dot entries.
	rc = ida_get_new_above(&sysfs_ino_ida, 2, &ino);
	spin_unlock(&sysfs_ino_lock);
	if (rc == -EAGAIN) {
		// -EAGAIN means the ida needs memory. Getting it may sleep, so it happens outside the
		// spinlock and the allocation is tried again.
		if (ida_pre_get(&sysfs_ino_ida, GFP_KERNEL))
			goto retry;
		rc = -ENOMEM;
	}
	*pino = ino;
	return rc;
}

void sysfs_free_ino(unsigned int ino)
{
	SpinGuard g(&sysfs_ino_lock);
	ida_remove(&sysfs_ino_ida, ino);
}

// Drops every dentry of a removed node so no path walk reaches it again.
void sysfs_drop_dentry(struct sysfs_dirent *sd)
{
	struct super_block *sb = sysfs_sb_cur();
	if (!sb)
		return;
	struct inode *inode = ilookup(sb, sd->s_ino);
	if (!inode)
		return;
	// Each pass pins one hashed dentry under dcache_lock and unhashes it after unlocking, as
	// d_drop and dput take that lock themselves. The list may change meanwhile, so the search
	// starts over until no hashed alias is left.
	for (;;) {
		struct dentry *dentry = nullptr;
		spin_lock(&dcache_lock);
		for (struct dentry *d : list_range<struct dentry, &dentry::d_alias>(&inode->i_dentry)) {
			if (!d_unhashed(d)) {
				dentry = dget_locked(d);
				break;
			}
		}
		spin_unlock(&dcache_lock);
		if (!dentry)
			break;
		d_drop(dentry);
		dput(dentry);
	}
	mutex_lock(&inode->i_mutex);
	inode->i_ctime = current_kernel_time();
	drop_nlink(inode);
	// A directory also counts the link from its own dot entry, so it loses two.
	if (sysfs_type(sd) == SYSFS_DIR)
		drop_nlink(inode);
	mutex_unlock(&inode->i_mutex);
	iput(inode);
}

int create_dir(struct kobject *kobj, struct sysfs_dirent *parent_sd, const char *name, struct sysfs_dirent **p_sd)
{
	struct sysfs_dirent *sd = sysfs_new_dirent(name, S_IFDIR | 0755, SYSFS_DIR);
	if (!sd)
		return -ENOMEM;
	sd->s_dir.kobj = kobj;
	struct sysfs_addrm_cxt acxt;
	sysfs_addrm_start(&acxt, parent_sd);
	int rc = sysfs_add_one(&acxt, sd);
	sysfs_addrm_finish(&acxt);
	// On success the count of 1 from sysfs_new_dirent passes to the tree, and sysfs_addrm_finish
	// drops it at removal. On failure it is dropped here, which frees the node, and *p_sd is left
	// alone.
	if (rc == 0)
		*p_sd = sd;
	else
		sysfs_put(sd);
	return rc;
}

void __sysfs_remove_dir(struct sysfs_dirent *dir_sd)
{
	if (!dir_sd)
		return;
	struct sysfs_addrm_cxt acxt;
	sysfs_addrm_start(&acxt, dir_sd);
	struct sysfs_dirent **pos = &dir_sd->s_dir.children;
	while (*pos) {
		struct sysfs_dirent *sd = *pos;
		// Removing a child makes *pos the next one, so pos advances only past directories, which
		// are left in place.
		if (sysfs_type(sd) != SYSFS_DIR)
			sysfs_remove_one(&acxt, sd);
		else
			pos = &(*pos)->s_sibling;
	}
	sysfs_addrm_finish(&acxt);
	// Starts a transaction of its own on the parent, so the one above must have released
	// sysfs_mutex first.
	sysfs_remove_subdir(dir_sd);
}

int sysfs_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	struct dentry *dentry = filp->f_path.dentry;
	auto *parent_sd = (struct sysfs_dirent *)dentry->d_fsdata;
	if (filp->f_pos == 0) {
		if (filldir(dirent, ".", 1, filp->f_pos, parent_sd->s_ino, S_IFDIR >> 12) == 0)
			filp->f_pos++;
	}
	if (filp->f_pos == 1) {
		// The root has no parent and gives its own number for the double dot.
		unsigned ino = parent_sd->s_parent ? parent_sd->s_parent->s_ino : parent_sd->s_ino;
		if (filldir(dirent, "..", 2, filp->f_pos, ino, S_IFDIR >> 12) == 0)
			filp->f_pos++;
	}
	if (filp->f_pos >= 2 && filp->f_pos < 0x7fffffff) {
		MutexGuard g(&sysfs_mutex);
		struct sysfs_dirent *pos = parent_sd->s_dir.children;
		// From position 2 on, f_pos is the number of the next child to give. If that child was
		// removed between calls, the walk goes on at the next higher number.
		while (pos && pos->s_ino < filp->f_pos)
			pos = pos->s_sibling;
		for (; pos; pos = pos->s_sibling) {
			filp->f_pos = pos->s_ino;
			unsigned type = (pos->s_mode >> 12) & 15;
			// When the caller's buffer is full, f_pos still names the entry that did not fit, so
			// the next call begins with it. The end is marked by 0x7fffffff.
			if (filldir(dirent, pos->s_name, strlen(pos->s_name), filp->f_pos, pos->s_ino, type) < 0)
				break;
		}
		if (!pos)
			filp->f_pos = 0x7fffffff;
	}
	return 0;
}

struct dentry *sysfs_lookup(struct inode *, struct dentry *dentry, struct nameidata *)
{
	auto *parent_sd = (struct sysfs_dirent *)dentry->d_parent->d_fsdata;
	MutexGuard g(&sysfs_mutex);
	struct sysfs_dirent *sd = sysfs_find_dirent(parent_sd, (const char *)dentry->d_name.name);
	if (!sd)
		return (struct dentry *)ERR_PTR(-ENOENT);
	struct inode *inode = sysfs_get_inode(sd);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	dentry->d_op = &sysfs_dentry_ops;
	// The dentry holds a count on the node for as long as it has its inode; sysfs_d_iput drops it.
	dentry->d_fsdata = sysfs_get(sd);
	d_instantiate(dentry, inode);
	d_rehash(dentry);
	return nullptr;
}

void sysfs_d_iput(struct dentry *dentry, struct inode *inode)
{
	sysfs_put((struct sysfs_dirent *)dentry->d_fsdata);
	// A d_iput method replaces the dcache's own iput, so the inode has to be put here.
	iput(inode);
}

} // namespace

const struct dentry_operations sysfs_dentry_ops = {
	.d_revalidate = nullptr, .d_hash = nullptr, .d_compare = nullptr, .d_delete = nullptr,
	.d_release = nullptr, .d_iput = sysfs_d_iput, .d_dname = nullptr,
};

const struct file_operations sysfs_dir_operations = {
	.read = generic_read_dir,
	.readdir = sysfs_readdir,
};

const struct inode_operations sysfs_dir_inode_operations = {
	.lookup = sysfs_lookup,
	.setattr = sysfs_setattr,
};

// Must run before anything takes sysfs_mutex or sysfs_rename_mutex, since both are initialised
// here. The root is static and is not numbered by the ida.
KAPI void init_ve0_sysfs_root(void)
{
	atomic_set(&sysfs_root.s_count, 1);
	sysfs_root.s_name = "";
	sysfs_root.s_flags = SYSFS_DIR;
	sysfs_root.s_ino = 1;
	sysfs_root.s_mode = S_IFDIR | 0755;
	mutex_init(&sysfs_mutex);
	mutex_init(&sysfs_rename_mutex);
	get_ve0()->_sysfs_root = &sysfs_root;
}

// Takes an active reference unless the node is being deactivated, which shows as a negative count.
// The exchange succeeds only if the count is still v, so no reference can slip in after the bias;
// otherwise the loop reads it again.
KAPI struct sysfs_dirent *sysfs_get_active(struct sysfs_dirent *sd)
{
	if (!sd)
		return nullptr;
	for (;;) {
		int v = atomic_read(&sd->s_active);
		if (v < 0)
			return nullptr;
		if (atomic_cmpxchg(&sd->s_active, v, v + 1) == v)
			return sd;
		cpu_relax();
	}
}

KAPI void sysfs_put_active(struct sysfs_dirent *sd)
{
	if (!sd)
		return;
	int v = atomic_dec_return(&sd->s_active);
	if (v != SD_DEACTIVATED_BIAS)
		return;
	// The remover parked its completion in s_sibling while deactivating.
	complete((struct completion *)sd->s_sibling);
}

KAPI struct sysfs_dirent *sysfs_get_active_two(struct sysfs_dirent *sd)
{
	if (sd) {
		// The parent comes too because its s_dir.kobj is what the attribute routines are called
		// with. The root has no parent, and sysfs_put_active accepts null.
		if (sd->s_parent && !sysfs_get_active(sd->s_parent))
			return nullptr;
		if (sysfs_get_active(sd))
			return sd;
		sysfs_put_active(sd->s_parent);
	}
	return nullptr;
}

KAPI void sysfs_put_active_two(struct sysfs_dirent *sd)
{
	if (sd) {
		sysfs_put_active(sd);
		// The node is read after its active reference has gone, so the caller needs an s_count
		// reference as well, such as the one of an open file's dentry.
		sysfs_put_active(sd->s_parent);
	}
}

// Frees a node whose s_count has reached zero, then drops the count it held on its parent. Looping
// upwards instead of recursing keeps stack use fixed however deep the chain is.
KAPI void release_sysfs_dirent(struct sysfs_dirent *sd)
{
	struct sysfs_dirent *parent_sd;
repeat:
	parent_sd = sd->s_parent;
	if (sysfs_type(sd) == SYSFS_KOBJ_LINK)
		sysfs_put(sd->s_symlink.target_sd);
	if (sysfs_type(sd) & SYSFS_COPY_NAME)
		kfree(sd->s_name);
	kfree(sd->s_iattr);
	// The number is given back only here, so it cannot be reused while anyone still holds the
	// node.
	sysfs_free_ino(sd->s_ino);
	kmem_cache_free(sysfs_dir_cachep, sd);
	sd = parent_sd;
	if (sd && atomic_dec_and_test(&sd->s_count))
		goto repeat;
}

// Makes an unlinked node with one count, owned by the caller. For types without SYSFS_COPY_NAME
// the name is not copied, and the string must outlive the node.
KAPI struct sysfs_dirent *sysfs_new_dirent(const char *name, umode_t mode, int type)
{
	char *dup_name = nullptr;
	if (type & SYSFS_COPY_NAME) {
		name = dup_name = kstrdup(name, GFP_KERNEL);
		if (!name)
			return nullptr;
	}
	auto *sd = (struct sysfs_dirent *)kmem_cache_zalloc(sysfs_dir_cachep, GFP_KERNEL);
	if (!sd) {
		kfree(dup_name);
		return nullptr;
	}
	if (sysfs_alloc_ino(&sd->s_ino)) {
		kmem_cache_free(sysfs_dir_cachep, sd);
		kfree(dup_name);
		return nullptr;
	}
	atomic_set(&sd->s_count, 1);
	atomic_set(&sd->s_active, 0);
	sd->s_name = name;
	sd->s_mode = mode;
	sd->s_flags = type;
	return sd;
}

namespace {
// Compares the node itself, since a cached inode may bear a number that has since been reused.
int sysfs_ilookup_test(struct inode *inode, void *arg) { return inode->i_private == arg; }
} // namespace

// The directory's inode is found before sysfs_mutex is taken, so the order
// i_mutex then sysfs_mutex holds without a try-lock.
KAPI void sysfs_addrm_start(struct sysfs_addrm_cxt *acxt, struct sysfs_dirent *parent_sd)
{
	memset(acxt, 0, sizeof(*acxt));
	acxt->parent_sd = parent_sd;
	struct super_block *sb = sysfs_sb_cur();
	struct inode *inode = sb ? ilookup5_nowait(sb, parent_sd->s_ino, sysfs_ilookup_test, parent_sd) : nullptr;
	if (inode) {
		// An inode still being set up is let go, and the transaction runs as if the directory had
		// none cached.
		if (inode->i_state & I_NEW) {
			iput(inode);
		} else {
			acxt->parent_inode = inode;
			mutex_lock(&inode->i_mutex);
		}
	}
	mutex_lock(&sysfs_mutex);
}

// Links the node under the transaction's directory. On -EEXIST nothing has changed and the caller
// still owns the node; it must call sysfs_addrm_finish either way.
KAPI int sysfs_add_one(struct sysfs_addrm_cxt *acxt, struct sysfs_dirent *sd)
{
	if (sysfs_find_dirent(acxt->parent_sd, sd->s_name)) {
		printk(KERN_WARNING "sysfs: duplicate filename '%s' can not be created\n", sd->s_name);
		WARN_ON(1);
		return -EEXIST;
	}
	// The child's count on its parent, dropped by release_sysfs_dirent or when sysfs_move_dir
	// changes the parent.
	sd->s_parent = sysfs_get(acxt->parent_sd);
	if (sysfs_type(sd) == SYSFS_DIR && acxt->parent_inode)
		inc_nlink(acxt->parent_inode);
	acxt->cnt++;
	sysfs_link_sibling(sd);
	return 0;
}

KAPI void sysfs_remove_one(struct sysfs_addrm_cxt *acxt, struct sysfs_dirent *sd)
{
	BUG_ON(sd->s_flags & SYSFS_FLAG_REMOVED);
	sysfs_unlink_sibling(sd);
	sd->s_flags |= SYSFS_FLAG_REMOVED;
	// Once off the child list, s_sibling is free to chain the node for sysfs_addrm_finish.
	sd->s_sibling = acxt->removed;
	acxt->removed = sd;
	if (sysfs_type(sd) == SYSFS_DIR && acxt->parent_inode)
		drop_nlink(acxt->parent_inode);
	acxt->cnt++;
}

KAPI void sysfs_addrm_finish(struct sysfs_addrm_cxt *acxt)
{
	mutex_unlock(&sysfs_mutex);
	if (acxt->parent_inode) {
		struct inode *inode = acxt->parent_inode;
		if (acxt->cnt)
			inode->i_ctime = inode->i_mtime = current_kernel_time();
		mutex_unlock(&inode->i_mutex);
		iput(inode);
	}
	// Done with both mutexes released: sysfs_drop_dentry takes an i_mutex, and sysfs_deactivate
	// may wait for a store routine that itself needs sysfs_mutex.
	while (acxt->removed) {
		struct sysfs_dirent *sd = acxt->removed;
		acxt->removed = sd->s_sibling;
		// sysfs_deactivate insists on a null s_sibling, as it parks its completion there.
		sd->s_sibling = nullptr;
		sysfs_drop_dentry(sd);
		sysfs_deactivate(sd);
		sysfs_put(sd);
	}
}

// The caller holds sysfs_mutex, and the result carries no reference.
KAPI struct sysfs_dirent *sysfs_find_dirent(struct sysfs_dirent *parent_sd, const char *name)
{
	for (struct sysfs_dirent *sd = parent_sd->s_dir.children; sd; sd = sd->s_sibling)
		if (!strcmp(sd->s_name, name))
			return sd;
	return nullptr;
}

KAPI struct sysfs_dirent *sysfs_get_dirent(struct sysfs_dirent *parent_sd, const char *name)
{
	MutexGuard g(&sysfs_mutex);
	// The count is taken before the mutex is released, so the node cannot be freed in between.
	return sysfs_get(sysfs_find_dirent(parent_sd, name));
}

KAPI int sysfs_create_subdir(struct kobject *kobj, const char *name, struct sysfs_dirent **p_sd)
{
	return create_dir(kobj, kobj->sd, name, p_sd);
}

KAPI void sysfs_remove_subdir(struct sysfs_dirent *sd)
{
	struct sysfs_addrm_cxt acxt;
	sysfs_addrm_start(&acxt, sd->s_parent);
	sysfs_remove_one(&acxt, sd);
	sysfs_addrm_finish(&acxt);
}

KAPI int sysfs_create_dir(struct kobject *kobj)
{
	BUG_ON(!kobj);
	if (!sysfs_sb_cur())
		return 0;
	struct sysfs_dirent *parent_sd;
	if (kobj->parent)
		parent_sd = kobj->parent->sd;
	else
		parent_sd = sysfs_root_cur();
	// A parent that has no directory (it was never added, or has gone)
	// cannot hold one.
	if (!parent_sd)
		return -ENOENT;
	struct sysfs_dirent *sd;
	int error = create_dir(kobj, parent_sd, kobject_name(kobj), &sd);
	if (!error)
		kobj->sd = sd;
	return error;
}

KAPI void sysfs_remove_dir(struct kobject *kobj)
{
	if (!sysfs_sb_cur())
		return;
	spin_lock(&sysfs_assoc_lock);
	struct sysfs_dirent *sd = kobj->sd;
	// Cleared under the lock, so a second call finds null and removes nothing.
	kobj->sd = nullptr;
	spin_unlock(&sysfs_assoc_lock);
	__sysfs_remove_dir(sd);
}

KAPI int sysfs_hash_and_remove(struct sysfs_dirent *dir_sd, const char *name)
{
	if (!dir_sd)
		return -ENOENT;
	struct sysfs_addrm_cxt acxt;
	sysfs_addrm_start(&acxt, dir_sd);
	struct sysfs_dirent *sd = sysfs_find_dirent(dir_sd, name);
	if (sd)
		sysfs_remove_one(&acxt, sd);
	sysfs_addrm_finish(&acxt);
	// The node may already be freed; its pointer is only tested for null.
	return sd ? 0 : -ENOENT;
}

// Returns the node's dentry with a reference, or an error pointer. Callers hold
// sysfs_rename_mutex.
KAPI struct dentry *sysfs_get_dentry(struct sysfs_dirent *sd)
{
	struct dentry *dentry = dget(sysfs_sb_cur()->s_root);
	while (dentry->d_fsdata != sd) {
		struct sysfs_dirent *cur = sd;
		// Climbs from the target to the child of the dentry reached so far. For a/b/c the passes
		// look up a, then b, then c.
		while (cur->s_parent != dentry->d_fsdata)
			cur = cur->s_parent;
		struct dentry *parent = dentry;
		mutex_lock(&parent->d_inode->i_mutex);
		dentry = lookup_one_noperm(cur->s_name, parent);
		mutex_unlock(&parent->d_inode->i_mutex);
		dput(parent);
		if (IS_ERR(dentry))
			break;
	}
	return dentry;
}

KAPI int sysfs_rename_dir(struct kobject *kobj, const char *new_name)
{
	// An object with no directory here (none was made where it was added:
	// a device of an environment without sysfs renamed from the host) is
	// still renamed, only not on the tree.
	struct sysfs_dirent *sd = kobj->sd;
	if (!sysfs_sb_cur() || !sd)
		return kobject_set_name(kobj, "%s", new_name);
	MutexGuard rename_guard(&sysfs_rename_mutex);
	if (!strcmp(sd->s_name, new_name))
		return 0;
	struct dentry *old_dentry = sysfs_get_dentry(sd);
	if (IS_ERR(old_dentry))
		return PTR_ERR(old_dentry);
	struct dentry *parent = old_dentry->d_parent;
	struct dentry *new_dentry = nullptr;
	const char *dup_name = nullptr, *old_name = nullptr;
	int error;
	mutex_lock(&parent->d_inode->i_mutex);
	mutex_lock(&sysfs_mutex);
	error = -EEXIST;
	if (sysfs_find_dirent(sd->s_parent, new_name))
		goto out_unlock;
	error = -ENOMEM;
	new_dentry = d_alloc_name(parent, new_name);
	if (!new_dentry)
		goto out_unlock;
	dup_name = kstrdup(new_name, GFP_KERNEL);
	if (!dup_name)
		goto out_unlock;
	// Every allocation of this function comes before this call, so nothing after it can fail and
	// leave the object renamed but its node not.
	error = kobject_set_name(kobj, "%s", new_name);
	if (error)
		goto out_unlock;
	old_name = sd->s_name;
	// The number is unchanged, so the node keeps its place among its siblings.
	sd->s_name = dup_name;
	dup_name = nullptr;
	d_add(new_dentry, nullptr);
	d_move(old_dentry, new_dentry);
	error = 0;
out_unlock:
	mutex_unlock(&sysfs_mutex);
	mutex_unlock(&parent->d_inode->i_mutex);
	// On failure this frees the unused copy, on success the next line frees the old name; the
	// other pointer is null.
	kfree(dup_name);
	kfree(old_name);
	dput(old_dentry);
	if (new_dentry)
		dput(new_dentry);
	return error;
}

KAPI int sysfs_move_dir(struct kobject *kobj, struct kobject *new_parent_kobj)
{
	struct sysfs_dirent *sd = kobj->sd;
	if (!sysfs_sb_cur() || !sd)
		return 0;
	MutexGuard rename_guard(&sysfs_rename_mutex);
	BUG_ON(!sd->s_parent);
	struct sysfs_dirent *new_parent_sd =
		new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_cur();
	// Needed beyond saving work: with equal parents the trylock below would fail forever on the
	// mutex already held.
	if (sd->s_parent == new_parent_sd)
		return 0;
	struct dentry *old_dentry = sysfs_get_dentry(sd);
	if (IS_ERR(old_dentry))
		return PTR_ERR(old_dentry);
	struct dentry *old_parent = old_dentry->d_parent;
	struct dentry *new_parent = sysfs_get_dentry(new_parent_sd);
	if (IS_ERR(new_parent)) {
		dput(old_dentry);
		return PTR_ERR(new_parent);
	}
	int error;
	struct dentry *new_dentry = nullptr;
again:
	mutex_lock(&old_parent->d_inode->i_mutex);
	// Two directory mutexes have no fixed order here, so the second is only tried. On failure the
	// first is released, and two opposite moves cannot block each other.
	if (!mutex_trylock(&new_parent->d_inode->i_mutex)) {
		mutex_unlock(&old_parent->d_inode->i_mutex);
		goto again;
	}
	mutex_lock(&sysfs_mutex);
	error = -EEXIST;
	if (sysfs_find_dirent(new_parent_sd, sd->s_name))
		goto out_unlock;
	error = -ENOMEM;
	new_dentry = d_alloc_name(new_parent, sd->s_name);
	if (!new_dentry)
		goto out_unlock;
	error = 0;
	d_add(new_dentry, nullptr);
	d_move(old_dentry, new_dentry);
	dput(new_dentry);
	// Unlinking goes through s_parent, so it must come before the change of parent, and linking
	// after it.
	sysfs_unlink_sibling(sd);
	sysfs_get(new_parent_sd);
	sysfs_put(sd->s_parent);
	sd->s_parent = new_parent_sd;
	sysfs_link_sibling(sd);
out_unlock:
	mutex_unlock(&sysfs_mutex);
	mutex_unlock(&new_parent->d_inode->i_mutex);
	mutex_unlock(&old_parent->d_inode->i_mutex);
	dput(new_parent);
	dput(old_dentry);
	return error;
}
