// The root of /proc and the file system type: one super block per pid
// namespace, whose root merges the mounting environment's local tree with
// the global tree and adds the process directories.
#include <kavix/proc_fs.h>
#include <kavix/start_kernel.h>
#include <kavix/fs.h>
#include <kavix/libfs.h>
#include <kavix/dcache.h>
#include <kavix/mount.h>
#include <kavix/pid_namespace.h>
#include <kavix/nsproxy.h>
#include <kavix/sched.h>
#include <kavix/smp_lock.h>
#include <kavix/stat.h>
#include <kavix/printk.h>
#include <kavix/ve.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/sysctl.h>

// A mount finds or creates the super block of its pid namespace, and proc_fill_super gives the new
// root inode two entries: the environment's local tree and this global one. Lookup and listing at
// the root try the static entries first and the processes after them. The entries' operations must
// be set before the first mount, which proc_root_init itself makes.
struct proc_dir_entry proc_root = {
	.low_ino = PROC_ROOT_INO,
	.namelen = 5,
	.name = "/proc",
	.mode = S_IFDIR | 0555,
	.nlink = 2,
	.proc_iops = nullptr, // set at start-up: the tables are in this unit
	.parent = &proc_root,
	.count = ATOMIC_INIT(1),
};

struct proc_dir_entry ve0_proc_root = {
	.low_ino = 0,
	.namelen = 5,
	.name = "/proc",
	.mode = S_IFDIR | 0555,
	.nlink = 2,
	.parent = &ve0_proc_root,
	.count = ATOMIC_INIT(1),
};

struct proc_dir_entry *proc_root_fs = nullptr, *proc_root_driver = nullptr, *proc_bus = nullptr;

static struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd)
{
	struct dentry *res = proc_lookup(dir, dentry, nd);
	// Null also counts as success here, so only an error from the static entries sends the name on
	// to the processes.
	if (!IS_ERR(res))
		return res;
	return proc_pid_lookup(dir, dentry, nd);
}

static int proc_root_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	// Positions below FIRST_PROCESS_ENTRY belong to the static entries. A result of 0 or less
	// means the listing stopped early or failed, so f_pos stays in that range and the next call
	// resumes there.
	if (filp->f_pos < FIRST_PROCESS_ENTRY) {
		int result = proc_readdir(filp, dirent, filldir);
		if (result <= 0)
			return result;
		filp->f_pos = FIRST_PROCESS_ENTRY;
	}
	return proc_pid_readdir(filp, dirent, filldir);
}

static int proc_root_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	generic_fillattr(dentry->d_inode, stat);
	// Each process is a directory here too, so the link count is worked out at every stat.
	stat->nlink = proc_root.nlink + (unsigned int)proc_nr_processes();
	return 0;
}

static const struct file_operations proc_root_operations = {
	.read = generic_read_dir,
	.readdir = proc_root_readdir,
};

static const struct inode_operations proc_root_inode_operations = {
	.lookup = proc_root_lookup,
	.getattr = proc_root_getattr,
};

KAPI int proc_fill_super(struct super_block *s)
{
	s->s_flags |= MS_NODIRATIME | MS_NOSUID | MS_NOEXEC;
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = PROC_SUPER_MAGIC;
	s->s_time_gran = 1;
	s->s_op = &proc_sops;
	de_get(&proc_root);
	struct inode *root_inode = proc_get_inode(s, PROC_ROOT_INO, &proc_root);
	if (!root_inode)
		goto out_no_root;
	root_inode->i_uid = 0;
	root_inode->i_gid = 0;
	s->s_root = d_alloc_root(root_inode);
	if (!s->s_root)
		goto out_no_root;
	{
		// The root shows the mounting environment's tree over the global one.
		struct ve_struct *env = get_exec_env();
		// Chosen once, when the super block is filled: a later mount in the same pid namespace
		// shares this root and the tree of the first mounter.
		PROC_I(root_inode)->pde = de_get(env && env->proc_root ? env->proc_root : &ve0_proc_root);
		GPDE(root_inode) = &proc_root; // the reference taken above
	}
	return 0;

out_no_root:
	printk("proc_read_super: get root inode failed\n");
	iput(root_inode);
	de_put(&proc_root);
	return -ENOMEM;
}

static int proc_test_super(struct super_block *sb, void *data) { return sb->s_fs_info == data; }

static int proc_set_super(struct super_block *sb, void *data)
{
	auto *ns = (struct pid_namespace *)data;
	// The initial namespace is not counted; proc_kill_sb makes the same distinction when it gives
	// the reference back.
	sb->s_fs_info = ns == &init_pid_ns ? ns : get_pid_ns(ns);
	return set_anon_super(sb, nullptr);
}

static int proc_get_sb(struct file_system_type *fs_type, int flags, const char *, void *data, struct vfsmount *mnt)
{
	// Only a kernel mount carries a namespace in data; for any other mount the caller's own is
	// used.
	struct pid_namespace *ns = (flags & MS_KERNMOUNT) ? (struct pid_namespace *)data
							   : current->nsproxy->pid_ns;
	struct super_block *sb = sget(fs_type, proc_test_super, proc_set_super, ns);
	if (IS_ERR(sb))
		return (int)PTR_ERR(sb);
	if (!sb->s_root) {
		sb->s_flags = (unsigned long)flags;
		int err = proc_fill_super(sb);
		if (err) {
			// sget returns with s_umount held for writing, and deactivate_super takes it itself,
			// so it is released first. The teardown reaches proc_kill_sb, which drops the
			// namespace reference.
			up_write(&sb->s_umount);
			deactivate_super(sb);
			return err;
		}
		sb->s_flags |= MS_ACTIVE;
	}
	return simple_set_mnt(mnt, sb);
}

static void proc_kill_sb(struct super_block *sb)
{
	auto *ns = (struct pid_namespace *)sb->s_fs_info;
	kill_anon_super(sb);
	if (ns != &init_pid_ns)
		put_pid_ns(ns);
}

struct file_system_type proc_fs_type = {
	.name = "proc",
	.fs_flags = 0,
	.get_sb = proc_get_sb,
	.kill_sb = proc_kill_sb,
};

// The mount pins the super block, which in turn holds a reference to any namespace but the initial
// one. Such a namespace therefore cannot go away until pid_ns_release_proc drops the mount.
KAPI int pid_ns_prepare_proc(struct pid_namespace *ns)
{
	struct vfsmount *mnt = kern_mount_data(&proc_fs_type, ns);
	if (IS_ERR(mnt))
		return (int)PTR_ERR(mnt);
	ns->proc_mnt = mnt;
	return 0;
}

KAPI void pid_ns_release_proc(struct pid_namespace *ns) { mntput(ns->proc_mnt); }

KAPI void __init proc_root_init(void)
{
	// The inode cache comes first because the mount below already allocates the root inode.
	proc_init_inodecache();
	proc_root.proc_iops = &proc_root_inode_operations;
	proc_root.proc_fops = &proc_root_operations;
	ve0_proc_root.proc_iops = &proc_root_inode_operations;
	ve0_proc_root.proc_fops = &proc_root_operations;
	int err = register_filesystem(&proc_fs_type);
	if (err)
		return;
	err = pid_ns_prepare_proc(&init_pid_ns);
	if (err) {
		unregister_filesystem(&proc_fs_type);
		return;
	}
	proc_misc_init();
	proc_mkdir("sysvipc", nullptr);
	// Made before "fs/nfsd", whose path needs it as a parent.
	proc_root_fs = proc_mkdir("fs", nullptr);
	proc_root_driver = proc_mkdir("driver", nullptr);
	proc_mkdir("fs/nfsd", nullptr);
	proc_tty_init();
	proc_bus = proc_mkdir("bus", nullptr);
	proc_sys_init();
}
