// A task's file-system context: root, working directory, alternate root
// and umask, shared by CLONE_FS and copied by fork otherwise; the copy
// holds its own references on every place.
#include <kavix/fs_struct.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/mount.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/errno.h>
#include <asm/bug.h>

struct fs_struct init_fs = {ATOMIC_INIT(1), __RW_LOCK_UNLOCKED(init_fs.lock), 0022, nullptr, nullptr, nullptr,
			    nullptr, nullptr, nullptr};

KAPI struct fs_struct *__copy_fs_struct(struct fs_struct *old)
{
	struct fs_struct *fs = (struct fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);
	if (!fs)
		return nullptr;
	atomic_set(&fs->count, 1);
	rwlock_init(&fs->lock);
	fs->umask = old->umask;
	read_lock(&old->lock);
	fs->rootmnt = mntget(old->rootmnt);
	fs->root = dget(old->root);
	fs->pwdmnt = mntget(old->pwdmnt);
	fs->pwd = dget(old->pwd);
	if (old->altroot) {
		fs->altrootmnt = mntget(old->altrootmnt);
		fs->altroot = dget(old->altroot);
	} else {
		fs->altrootmnt = nullptr;
		fs->altroot = nullptr;
	}
	read_unlock(&old->lock);
	return fs;
}

KAPI struct fs_struct *copy_fs_struct(struct fs_struct *old) { return __copy_fs_struct(old); }

// Out of line, as is the last put's release below: sharing the context
// then saves no registers for the copy.
static noinline int copy_fs_private(struct fs_struct *fs, struct task_struct *tsk)
{
	tsk->fs = __copy_fs_struct(fs);
	return tsk->fs ? 0 : -ENOMEM;
}

KAPI int copy_fs(unsigned long clone_flags, struct task_struct *tsk)
{
	struct fs_struct *fs = current->fs; // read once: the count's step is a compiler barrier
	if (!fs)
		return 0;
	if (!(clone_flags & CLONE_FS))
		return copy_fs_private(fs, tsk);
	atomic_inc(&fs->count);
	tsk->fs = fs;
	return 0;
}

static void drop_path(struct dentry *d, struct vfsmount *m)
{
	if (d)
		dput(d);
	if (m)
		mntput(m);
}

static noinline void free_fs_struct(struct fs_struct *fs)
{
	BUG_ON(fs == &init_fs);
	drop_path(fs->root, fs->rootmnt);
	drop_path(fs->pwd, fs->pwdmnt);
	drop_path(fs->altroot, fs->altrootmnt);
	kmem_cache_free(fs_cachep, fs);
}

KAPI void __put_fs_struct(struct fs_struct *fs)
{
	if (atomic_dec_and_test(&fs->count))
		free_fs_struct(fs);
}

KAPI void put_fs_struct(struct fs_struct *fs) { __put_fs_struct(fs); }
