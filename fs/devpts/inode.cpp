// devpts: the nodes of pseudo-terminal slaves, named by their numbers. The
// nodes live only in the dentry cache; the slave tty is kept in its inode.
// Every environment has its own instance (root, internal mount and mount
// options), reached through the caller's exec environment, so an
// environment sees and makes only its own nodes.
#include <kavix/devpts.h>
#include <kavix/tty.h>
#include <kavix/fs.h>
#include <kavix/libfs.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/mount.h>
#include <kavix/init.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/printk.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/sched.h>
#include <kavix/parser.h>
#include <kavix/slab.h>
#include <kavix/ve.h>
#include <asm/bug.h>

struct devpts_config {
	int setuid;
	int setgid;
	uid_t uid;
	gid_t gid;
	umode_t mode;
};

// The host's options.
static struct devpts_config devpts_config = {0, 0, 0, 0, 0600};

enum { Opt_uid, Opt_gid, Opt_mode, Opt_err };

static const match_table_t tokens = {
	{Opt_uid, "uid=%u"},
	{Opt_gid, "gid=%u"},
	{Opt_mode, "mode=%o"},
	{Opt_err, nullptr},
};

static int devpts_remount(struct super_block *, int *, char *data)
{
	struct devpts_config *options = get_exec_env()->devpts_config;
	if (!options)
		return -ENODEV;
	struct devpts_config &config = *options;
	config.setuid = 0;
	config.setgid = 0;
	config.uid = 0;
	config.gid = 0;
	config.mode = 0600;
	char *p;
	while ((p = strsep(&data, ",")) != nullptr) {
		substring_t args[MAX_OPT_ARGS];
		int option;
		if (!*p)
			continue;
		switch (match_token(p, tokens, args)) {
		case Opt_uid:
			if (match_int(&args[0], &option))
				return -EINVAL;
			config.uid = (uid_t)option;
			config.setuid = 1;
			break;
		case Opt_gid:
			if (match_int(&args[0], &option))
				return -EINVAL;
			config.gid = (gid_t)option;
			config.setgid = 1;
			break;
		case Opt_mode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			config.mode = (umode_t)(option & S_IALLUGO);
			break;
		default:
			// The mounting environment's own mistake: its log, not the host's.
			ve_printk(VE_LOG, KERN_ERR "devpts: called with bogus options\n");
			return -EINVAL;
		}
	}
	return 0;
}

static const struct super_operations devpts_sops = {
	.statfs = simple_statfs,
	.remount_fs = devpts_remount,
};

static int devpts_fill_super(struct super_block *s, void *data, int)
{
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = DEVPTS_SUPER_MAGIC;
	s->s_op = &devpts_sops;
	s->s_time_gran = 1;
	struct inode *inode = new_inode(s);
	if (!inode)
		return -ENOMEM;
	inode->i_ino = 1;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(inode->i_sb);
	inode->i_blocks = 0;
	inode->i_uid = inode->i_gid = 0;
	inode->i_mode = S_IFDIR | 0755;
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	inode->i_nlink = 2;
	get_exec_env()->devpts_root = s->s_root = d_alloc_root(inode);
	if (!s->s_root) {
		printk(KERN_ERR "devpts: get root dentry failed\n");
		iput(inode);
		return -ENOMEM;
	}
	return devpts_remount(s, nullptr, (char *)data);
}

static int devpts_get_sb(struct file_system_type *fs_type, int flags, const char *, void *data,
			 struct vfsmount *mnt)
{
	return get_sb_single(fs_type, flags, data, devpts_fill_super, mnt);
}

struct file_system_type devpts_fs_type = {
	.name = "devpts",
	.fs_flags = 0,
	.get_sb = devpts_get_sb,
	.kill_sb = kill_anon_super,
};

// The node of a number, looked up under the root's mutex, which the caller
// releases.
static struct dentry *get_node(struct dentry *root, int num)
{
	char s[12];
	mutex_lock(&root->d_inode->i_mutex);
	return lookup_one_len(s, root, sprintf(s, "%d", num));
}

KAPI int devpts_pty_new(struct tty_struct *tty)
{
	int number = tty->index;
	struct tty_driver *driver = tty->driver;
	BUG_ON(driver->type != TTY_DRIVER_TYPE_PTY || driver->subtype != PTY_TYPE_SLAVE);
	struct ve_struct *env = get_exec_env();
	struct dentry *root = env->devpts_root;
	if (!root)
		return -ENOMEM;
	const struct devpts_config &config = *env->devpts_config;
	struct inode *inode = new_inode(root->d_sb);
	if (!inode)
		return -ENOMEM;
	inode->i_ino = (unsigned long)number + 2;
	inode->i_uid = config.setuid ? config.uid : current->fsuid;
	inode->i_gid = config.setgid ? config.gid : current->fsgid;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(inode->i_sb);
	init_special_inode(inode, S_IFCHR | config.mode, MKDEV(driver->major, driver->minor_start + number));
	inode->i_private = tty;

	struct dentry *dentry = get_node(root, number);
	if (!IS_ERR(dentry) && !dentry->d_inode) {
		// The lookup's reference stays and pins the node until it is killed.
		d_instantiate(dentry, inode);
		inode = nullptr;
	} else if (!IS_ERR(dentry)) {
		dput(dentry);
	}
	mutex_unlock(&root->d_inode->i_mutex);
	if (inode)
		iput(inode);
	return 0;
}

KAPI struct tty_struct *devpts_get_tty(int number)
{
	struct dentry *root = get_exec_env()->devpts_root;
	if (!root)
		return nullptr;
	struct tty_struct *tty = nullptr;
	struct dentry *dentry = get_node(root, number);
	if (!IS_ERR(dentry)) {
		if (dentry->d_inode)
			tty = (struct tty_struct *)dentry->d_inode->i_private;
		dput(dentry);
	}
	mutex_unlock(&root->d_inode->i_mutex);
	return tty;
}

KAPI void devpts_pty_kill(int number)
{
	struct dentry *root = get_exec_env()->devpts_root;
	if (!root)
		return;
	struct dentry *dentry = get_node(root, number);
	if (!IS_ERR(dentry)) {
		struct inode *inode = dentry->d_inode;
		if (inode) {
			inode->i_nlink--;
			d_delete(dentry);
			dput(dentry); // the pin taken at creation
		}
		dput(dentry);
	}
	mutex_unlock(&root->d_inode->i_mutex);
}

static int __init init_devpts_fs(void)
{
	int err = register_filesystem(&devpts_fs_type);
	if (err)
		return err;
	ve0.devpts_config = &devpts_config;
	struct vfsmount *mnt = kern_mount(&devpts_fs_type);
	if (IS_ERR(mnt)) {
		err = (int)PTR_ERR(mnt);
		unregister_filesystem(&devpts_fs_type);
		return err;
	}
	ve0.devpts_mnt = mnt;
	return 0;
}
module_init(init_devpts_fs);

// The unit's end: the type goes, and the host's internal mount with the
// host's slave nodes under it.
KAPI void exit_devpts_fs(void)
{
	unregister_filesystem(&devpts_fs_type);
	mntput(ve0.devpts_mnt);
	ve0.devpts_mnt = nullptr;
	ve0.devpts_root = nullptr;
}

KAPI int init_ve_devpts(struct ve_struct *ve)
{
	auto *config = (struct devpts_config *)kzalloc(sizeof(struct devpts_config), GFP_KERNEL);
	if (!config)
		return -ENOMEM;
	config->mode = 0600;
	ve->devpts_config = config;
	// The instance's root and options are the mounting environment's.
	struct ve_struct *old = get_exec_env();
	set_exec_env(ve);
	int err = register_ve_fs_type(ve, &devpts_fs_type, &ve->devpts_fstype, &ve->devpts_mnt);
	set_exec_env(old);
	if (err) {
		ve->devpts_config = nullptr;
		ve->devpts_root = nullptr;
		kfree(config);
	}
	return err;
}

// The nodes of pairs still open when the environment stops (a master its
// tasks passed to the host): their pins would outlive the super block that
// goes with the instance. The master's close later finds no instance and
// removes nothing.
static void kill_ve_nodes(struct ve_struct *ve)
{
	struct dentry *root = ve->devpts_root;
	if (!root)
		return;
	ExecEnvGuard as(ve);
	for (;;) {
		long number = -1;
		{
			SpinGuard guard(&dcache_lock);
			struct dentry *d;
			list_for_each_entry(d, &root->d_subdirs, d_u.d_child)
				if (d->d_inode && !d_unhashed(d)) {
					number = (long)simple_strtoul((const char *)d->d_name.name, nullptr, 10);
					break;
				}
		}
		if (number < 0)
			return;
		devpts_pty_kill((int)number);
	}
}

KAPI void fini_ve_devpts(struct ve_struct *ve)
{
	if (!ve->devpts_fstype)
		return;
	kill_ve_nodes(ve);
	unregister_ve_fs_type(ve->devpts_fstype, ve->devpts_mnt);
	kfree(ve->devpts_fstype);
	kfree(ve->devpts_config);
	ve->devpts_fstype = nullptr;
	ve->devpts_mnt = nullptr;
	ve->devpts_root = nullptr;
	ve->devpts_config = nullptr;
}
