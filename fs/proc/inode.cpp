// proc inodes: filled from their entries, and the wrappers around an
// entry's file operations that count the calls running inside it, so that
// a removal can wait for them and later calls fail instead of entering a
// producer that is gone.
#include <kavix/proc_fs.h>
#include <kavix/fs.h>
#include <kavix/libfs.h>
#include <kavix/dcache.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/pid_namespace.h>
#include <kavix/poll.h>
#include <kavix/smp_lock.h>
#include <kavix/time.h>
#include <kavix/errno.h>
#include <kavix/init.h>

// Builds the inodes that stand for proc entries and routes calls on regular files through counting
// wrappers. proc_get_inode ties an inode to its entry and, for a regular file, installs
// proc_reg_file_ops in place of the entry's own table. Each wrapper then enters through pde_enter,
// runs the entry's handler or a default, and leaves through pde_users_dec. The inode holds a
// reference to its entry until proc_delete_inode drops it. proc_init_inodecache must run before
// the first inode is allocated.
static struct kmem_cache *proc_inode_cachep;

static struct inode *proc_alloc_inode(struct super_block *)
{
	auto *ei = (struct proc_inode *)kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL);
	if (!ei)
		return nullptr;
	// The slab constructor does not run again for a reused object, so these fields are reset on
	// each allocation; otherwise proc_delete_inode could put references left by the previous user.
	ei->pid = nullptr;
	ei->fd = 0;
	ei->op.proc_get_link = nullptr;
	ei->pde = nullptr;
	GPDE(&ei->vfs_inode) = nullptr;
	return &ei->vfs_inode;
}

static void proc_destroy_inode(struct inode *inode) { kmem_cache_free(proc_inode_cachep, PROC_I(inode)); }

static void init_once(struct kmem_cache *, void *foo)
{
	auto *ei = (struct proc_inode *)foo;
	inode_init_once(&ei->vfs_inode);
}

static void proc_read_inode(struct inode *inode)
{
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(inode->i_sb);
}

static void proc_delete_inode(struct inode *inode)
{
	// Cached pages go first and clear_inode comes last; in between, the pid and both entry
	// references are dropped and their pointers cleared.
	truncate_inode_pages(&inode->i_data, 0);
	put_pid(PROC_I(inode)->pid);
	PROC_I(inode)->pid = nullptr;
	de_put(PROC_I(inode)->pde);
	PROC_I(inode)->pde = nullptr;
	de_put(GPDE(inode));
	GPDE(inode) = nullptr;
	clear_inode(inode);
}

static int proc_remount(struct super_block *sb, int *flags, char *)
{
	*flags |= MS_NODIRATIME;
	(void)sb;
	return 0;
}

// With generic_delete_inode as drop_inode, an inode is deleted once its last user lets go, which
// is when proc_delete_inode gives the entry back.
KAPI const struct super_operations proc_sops = {
	.alloc_inode = proc_alloc_inode,
	.destroy_inode = proc_destroy_inode,
	.read_inode = proc_read_inode,
	.drop_inode = generic_delete_inode,
	.delete_inode = proc_delete_inode,
	.statfs = simple_statfs,
	.remount_fs = proc_remount,
};

// Enters the entry's operations, or tells the caller it is being removed.
static const struct file_operations *pde_enter(struct proc_dir_entry *pde)
{
	// The test and the increment share one lock hold. If they were split, proc_fops could be
	// cleared in between and the call would run uncounted. Each non-null return must be matched by
	// one pde_users_dec; after nullptr there is nothing to undo.
	SpinGuard g(&pde->pde_unload_lock);
	if (!pde->proc_fops)
		return nullptr;
	pde->pde_users++;
	return pde->proc_fops;
}

static loff_t proc_reg_llseek(struct file *file, loff_t offset, int whence)
{
	struct proc_dir_entry *pde = PDE(file->f_path.dentry->d_inode);
	const struct file_operations *fops = pde_enter(pde);
	if (!fops)
		return -EINVAL;
	// default_llseek also runs inside the counted section, so both paths leave through the same
	// decrement.
	loff_t rv = fops->llseek ? fops->llseek(file, offset, whence) : default_llseek(file, offset, whence);
	pde_users_dec(pde);
	return rv;
}

static ssize_t proc_reg_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	struct proc_dir_entry *pde = PDE(file->f_path.dentry->d_inode);
	const struct file_operations *fops = pde_enter(pde);
	if (!fops)
		return -EIO;
	ssize_t rv = fops->read ? fops->read(file, buf, count, ppos) : -EIO;
	pde_users_dec(pde);
	return rv;
}

static ssize_t proc_reg_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	struct proc_dir_entry *pde = PDE(file->f_path.dentry->d_inode);
	const struct file_operations *fops = pde_enter(pde);
	if (!fops)
		return -EIO;
	ssize_t rv = fops->write ? fops->write(file, buf, count, ppos) : -EIO;
	pde_users_dec(pde);
	return rv;
}

static unsigned int proc_reg_poll(struct file *file, struct poll_table_struct *pts)
{
	struct proc_dir_entry *pde = PDE(file->f_path.dentry->d_inode);
	const struct file_operations *fops = pde_enter(pde);
	if (!fops)
		return DEFAULT_POLLMASK;
	unsigned int rv = fops->poll ? fops->poll(file, pts) : DEFAULT_POLLMASK;
	pde_users_dec(pde);
	return rv;
}

static long proc_reg_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct proc_dir_entry *pde = PDE(file->f_path.dentry->d_inode);
	const struct file_operations *fops = pde_enter(pde);
	if (!fops)
		return -ENOTTY;
	long rv = -ENOTTY;
	// The unlocked handler wins when both are set. Its -ENOIOCTLCMD is an internal code and
	// becomes -EINVAL for the caller; an entry with neither handler gives -ENOTTY.
	if (fops->unlocked_ioctl) {
		rv = fops->unlocked_ioctl(file, cmd, arg);
		if (rv == -ENOIOCTLCMD)
			rv = -EINVAL;
	} else if (fops->ioctl) {
		// The older ioctl form expects the big kernel lock to be held around it.
		lock_kernel();
		rv = fops->ioctl(file->f_path.dentry->d_inode, file, cmd, arg);
		unlock_kernel();
	}
	pde_users_dec(pde);
	return rv;
}

static int proc_reg_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct proc_dir_entry *pde = PDE(file->f_path.dentry->d_inode);
	const struct file_operations *fops = pde_enter(pde);
	if (!fops)
		return -EIO;
	int rv = fops->mmap ? fops->mmap(file, vma) : -EIO;
	pde_users_dec(pde);
	return rv;
}

static int proc_reg_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = PDE(inode);
	const struct file_operations *fops = pde_enter(pde);
	if (!fops)
		return 0;
	int rv = fops->open ? fops->open(inode, file) : 0;
	pde_users_dec(pde);
	return rv;
}

static int proc_reg_release(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = PDE(inode);
	const struct file_operations *fops = pde_enter(pde);
	// Once proc_fops is cleared, the entry's release handler is no longer called from here.
	if (!fops)
		return 0;
	int rv = fops->release ? fops->release(inode, file) : 0;
	pde_users_dec(pde);
	return rv;
}

static const struct file_operations proc_reg_file_ops = {
	.llseek = proc_reg_llseek,
	.read = proc_reg_read,
	.write = proc_reg_write,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
	.mmap = proc_reg_mmap,
	.open = proc_reg_open,
	.release = proc_reg_release,
};

KAPI struct inode *proc_get_inode(struct super_block *sb, unsigned int ino, struct proc_dir_entry *de)
{
	struct inode *inode = iget_locked(sb, ino);
	if (!inode)
		return nullptr;
	// I_NEW marks an inode just created by iget_locked, which others wait on until
	// unlock_new_inode.
	if (inode->i_state & I_NEW) {
		proc_read_inode(inode);
		unlock_new_inode(inode);
	} else {
		// A live inode found again: it holds the entry already.
		de_put(PROC_I(inode)->pde);
	}
	PROC_I(inode)->fd = 0;
	// The inode takes over the caller's reference to de, and proc_delete_inode puts it later.
	PROC_I(inode)->pde = de;
	if (de) {
		if (de->mode) {
			inode->i_mode = de->mode;
			inode->i_uid = de->uid;
			inode->i_gid = de->gid;
		}
		if (de->size)
			inode->i_size = de->size;
		if (de->nlink)
			inode->i_nlink = de->nlink;
		if (de->proc_iops)
			inode->i_op = de->proc_iops;
		// i_mode must be settled by now, since it picks the table: regular files get the counting
		// wrappers, other types use the entry's table directly.
		if (de->proc_fops)
			inode->i_fop = S_ISREG(inode->i_mode) ? &proc_reg_file_ops : de->proc_fops;
	}
	return inode;
}

KAPI void __init proc_init_inodecache(void)
{
	// SLAB_PANIC stops the boot if the cache cannot be made, so the result needs no check.
	proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(struct proc_inode), 0,
					      SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, init_once);
}
