// Open-file objects: allocation under the host's file-max limit and the
// beancounter's numfile charge, references (lock-free from descriptors, so
// the object outlives its last put by a grace period), the super blocks'
// open-file lists, and the final release.
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/mount.h>
#include <kavix/fdtable.h>
#include <kavix/cdev.h>
#include <kavix/percpu_counter.h>
#include <kavix/beancounter.h>
#include <kavix/capability.h>
#include <kavix/module.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/init.h>
#include <kavix/ve.h>
#include <kavix/pid.h>
#include <kavix/pid_namespace.h>
#include <asm/page.h>
#include <kavix/printk.h>
#include <kavix/eventpoll.h>
#include <kavix/locks.h>
#include <kavix/fsnotify.h>

// Hands out open-file objects and tears them down. get_empty_filp returns a blank one holding a
// single reference, and init_file ties it to a dentry and mount. From then on f_count decides its
// life: fget raises it, fput lowers it, and the put that reaches zero runs __fput, which gives
// back what the file holds and ends in file_free. files_lock covers changes to the lists threaded
// through f_u.fu_list, which fs_may_remount_ro walks.
struct files_stat_struct files_stat = {0, 0, NR_FILE};
spinlock_t files_lock = __SPIN_LOCK_UNLOCKED(files_lock);
struct kmem_cache *filp_cachep;
static struct percpu_counter nr_files;

static void file_free_rcu(struct rcu_head *head)
{
	struct file *f = container_of(head, struct file, f_u.fu_rcuhead);
	put_ve(f->f_env);
	kmem_cache_free(filp_cachep, f);
}

static void file_free(struct file *f)
{
	// nr_files counts only files charged to the host's beancounter, so this test must mirror the
	// one in get_empty_filp or the counter drifts.
	if (f->f_ub == get_ub0())
		percpu_counter_dec(&nr_files);
	ub_file_uncharge(f);
	call_rcu(&f->f_u.fu_rcuhead, file_free_rcu);
}

KAPI int get_nr_files(void) { return (int)percpu_counter_read_positive(&nr_files); }
KAPI int get_max_files(void) { return files_stat.max_files; }

KAPI struct file *get_empty_filp(void)
{
	static int old_max;
	bool host = get_exec_ub() == get_ub0();
	if (host && get_nr_files() >= files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
		// The cheap read says full: only the exact sum decides.
		if (percpu_counter_sum_positive(&nr_files) >= files_stat.max_files) {
			// With a limit of 1000, a first refusal at a count of 1000 prints and sets old_max to
			// 1000; later refusals stay quiet until the count passes that.
			if (get_nr_files() > old_max) {
				printk(KERN_INFO "VFS: file-max limit %d reached\n", files_stat.max_files);
				old_max = get_nr_files();
			}
			return nullptr;
		}
	}
	struct file *f = (struct file *)kmem_cache_zalloc(filp_cachep, GFP_KERNEL);
	if (!f)
		return nullptr;
	if (ub_file_charge(f)) {
		// Nobody else has seen the object yet, so it is freed without a grace period.
		kmem_cache_free(filp_cachep, f);
		return nullptr;
	}
	if (host)
		percpu_counter_inc(&nr_files);
	f->f_env = get_ve(get_exec_env());
	INIT_LIST_HEAD(&f->f_u.fu_list);
	atomic_set(&f->f_count, 1);
	rwlock_init(&f->f_owner.lock);
	f->f_uid = current->fsuid;
	f->f_gid = current->fsgid;
	INIT_LIST_HEAD(&f->f_ep_links);
	spin_lock_init(&f->f_ep_lock);
	return f;
}

KAPI int init_file(struct file *file, struct vfsmount *mnt, struct dentry *dentry, unsigned int mode,
		   const struct file_operations *fop)
{
	// The caller's dentry reference passes to the file: none is taken here, yet __fput drops one.
	// The mount gets a reference of its own. The dentry must already have an inode.
	file->f_path.dentry = dentry;
	file->f_path.mnt = mntget(mnt);
	file->f_mapping = dentry->d_inode->i_mapping;
	file->f_mode = (unsigned short)mode;
	file->f_op = fop;
	return 0;
}

KAPI struct file *alloc_file(struct vfsmount *mnt, struct dentry *dentry, unsigned int mode,
			     const struct file_operations *fop)
{
	struct file *file = get_empty_filp();
	if (!file)
		return nullptr;
	init_file(file, mnt, dentry, mode, fop);
	return file;
}

KAPI void __fput(struct file *file)
{
	struct dentry *dentry = file->f_path.dentry;
	struct vfsmount *mnt = file->f_path.mnt;
	struct inode *inode = dentry->d_inode;
	fsnotify_close(file);
	if (unlikely(!list_empty(&file->f_ep_links)))
		eventpoll_release_file(file);
	locks_remove_flock(file);
	if (file->f_op && file->f_op->release)
		file->f_op->release(inode, file);
	if (S_ISCHR(inode->i_mode) && inode->i_cdev)
		cdev_put(inode->i_cdev);
	if (file->f_op && file->f_op->owner)
		module_put(file->f_op->owner);
	if (file->f_mode & FMODE_WRITE)
		put_write_access(inode);
	put_pid(file->f_owner.pid);
	// Off its list before the dentry is cleared, because fs_may_remount_ro follows f_path.dentry
	// of the files it finds there.
	file_kill(file);
	file->f_path.dentry = nullptr;
	file->f_path.mnt = nullptr;
	file_free(file);
	dput(dentry);
	mntput(mnt);
}

KAPI void fput(struct file *file)
{
	if (atomic_dec_and_test(&file->f_count))
		__fput(file);
}

KAPI struct file *fget(unsigned int fd)
{
	struct files_struct *files = current->files;
	rcu_read_lock();
	struct file *file = fcheck_files(files, fd);
	if (file) {
		// A file in its final put is not revived.
		int c = atomic_read(&file->f_count);
		for (;;) {
			if (!c) {
				file = nullptr;
				break;
			}
			// The count rises only if it still equals c. If c is 2 and another task has dropped it
			// to 1, the exchange returns 1 and the loop retries from there.
			int old = atomic_cmpxchg(&file->f_count, c, c + 1);
			if (old == c)
				break;
			c = old;
		}
	}
	rcu_read_unlock();
	return file;
}

KAPI struct file *fget_light(unsigned int fd, int *fput_needed)
{
	struct files_struct *files = current->files;
	*fput_needed = 0;
	// A table with one user cannot have the descriptor closed by another task, so no reference is
	// taken. The caller must not close fd while it uses the file.
	if (atomic_read(&files->count) == 1)
		return fcheck_files(files, fd);
	struct file *file = fget(fd);
	if (file)
		*fput_needed = 1;
	return file;
}

KAPI void put_filp(struct file *file)
{
	// Calls no release method and drops no dentry or mount reference, so it suits only a file that
	// holds neither.
	if (atomic_dec_and_test(&file->f_count)) {
		file_kill(file);
		file_free(file);
	}
}

KAPI void file_move(struct file *file, struct list_head *list)
{
	if (!list)
		return;
	SpinGuard g(&files_lock);
	list_move(&file->f_u.fu_list, list);
}

KAPI void file_kill(struct file *file)
{
	if (!list_empty(&file->f_u.fu_list)) {
		SpinGuard g(&files_lock);
		list_del_init(&file->f_u.fu_list);
	}
}

KAPI int fs_may_remount_ro(struct super_block *sb)
{
	SpinGuard g(&files_lock);
	struct list_head *p;
	list_for_each(p, &sb->s_files) {
		struct file *file = list_entry(p, struct file, f_u.fu_list);
		struct inode *inode = file->f_path.dentry->d_inode;
		if (inode->i_nlink == 0) // pending delete
			return 0;
		if (S_ISREG(inode->i_mode) && (file->f_mode & FMODE_WRITE))
			return 0;
	}
	return 1;
}

KAPI int filp_close(struct file *filp, struct files_struct *id)
{
	if (!atomic_read(&filp->f_count)) {
		printk(KERN_ERR "VFS: Close: file count is 0\n");
		return 0;
	}
	int retval = 0;
	if (filp->f_op && filp->f_op->flush)
		retval = filp->f_op->flush(filp, id);
	// Directory notification joins here with its subsystem.
	locks_remove_posix(filp, id);
	// The reference goes even when flush fails; the error is only reported, and the caller must
	// not close filp again.
	fput(filp);
	return retval;
}

KAPI void __init files_init(unsigned long mempages)
{
	// About one file per 1 KB of ten percent of memory.
	unsigned long n = (mempages * (PAGE_SIZE / 1024)) / 10;
	// With 4 KB pages, 262144 pages give 104857 files; small machines get NR_FILE.
	files_stat.max_files = n > NR_FILE ? (int)n : NR_FILE;
	fdtable_defer_init();
	(void)percpu_counter_init(&nr_files, 0);
}
