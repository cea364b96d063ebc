// The "cgroup" file system: mounting makes or reuses a hierarchy carrying
// the subsystems named in the options, each directory is a group, mkdir
// and rmdir make and remove groups, and control files read and change the
// groups (the generic ones here, the subsystems' through their populate).
// Every entry holds one pin from its creation until it is removed, as in
// ramfs; a group's record goes with its directory's inode.
#include "cgroup_internal.h"
#include <kavix/libfs.h>
#include <kavix/delayacct.h>
#include <kavix/taskstats.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/mount.h>
#include <kavix/ve.h>
#include <kavix/seq_file.h>
#include <kavix/slab.h>
#include <kavix/sort.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <asm/uaccess.h>
#include <asm/page.h>

// Generic file kinds.
enum cgroup_filetype {
	// These values go in a file type's private_ field, so the shared handlers
	// cgroup_common_file_apply, cgroup_read_flag and cgroup_common_file_read can tell which
	// generic file they serve.
	FILE_TASKLIST = 2,
	FILE_NOTIFY_ON_RELEASE = 3,
	FILE_RELEASABLE = 4,
	FILE_RELEASE_AGENT = 5,
};

// The files have no disk behind them: no read-ahead, no dirty page accounting and no writeback.
// cgroup_new_inode points each inode's mapping here.
struct backing_dev_info cgroup_backing_dev_info = {
	.ra_pages = 0,
	.state = 0,
	.capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK,
};

// d_fsdata has two meanings in this file system: a directory's entry holds its group, a control
// file's entry holds its file type. Nothing checks which of the two it is, so a handler given a
// file must go through d_parent to reach the group.
static struct cgroup *__d_cgrp(struct dentry *dentry) { return (struct cgroup *)dentry->d_fsdata; }
static struct cgroup_file_type *__d_cft(struct dentry *dentry) { return (struct cgroup_file_type *)dentry->d_fsdata; }

// ---- mount options ---------------------------------------------------------------

struct cgroup_sb_opts {
	// One bit per subsystem id: bit i stands for subsys[i].
	unsigned long subsys_bits;
	// Holds bit numbers such as ROOT_NOPREFIX and is copied as it is into the root's flags.
	unsigned long flags;
	char *release_agent; // kmalloc'd; the caller frees it
};

static unsigned long all_subsys_bits(void)
{
	unsigned long bits = 0;
	for_each_subsys_id(i)
		bits |= 1UL << i;
	return bits;
}

[[nodiscard]] static int parse_cgroupfs_options(char *data, struct cgroup_sb_opts *opts)
{
	// Without options the mount asks for all subsystems. strsep writes a null over each comma it
	// finds; the literal has none, so it is not written to.
	char *o = data ? data : (char *)"all";
	*opts = {};
	char *token;
	while ((token = strsep(&o, ",")) != nullptr) {
		// An empty token comes from a doubled, leading or trailing comma, as in "cpuset,".
		if (!*token)
			return -EINVAL;
		if (!strcmp(token, "all")) {
			opts->subsys_bits = all_subsys_bits();
		} else if (!strcmp(token, "noprefix")) {
			set_bit(ROOT_NOPREFIX, &opts->flags);
		} else if (!strncmp(token, "release_agent=", 14)) {
			// A second agent is refused, which also keeps the first buffer from being leaked. On
			// this and every later error the buffer stays in opts, and the caller frees it.
			if (opts->release_agent)
				return -EINVAL;
			opts->release_agent = (char *)kzalloc(PATH_MAX, GFP_KERNEL);
			if (!opts->release_agent)
				return -ENOMEM;
			// 14 is the length of "release_agent=". The buffer was zeroed and at most PATH_MAX - 1
			// bytes are copied, so the string stays terminated even when a long path is cut.
			strncpy(opts->release_agent, token + 14, PATH_MAX - 1);
		} else {
			int i;
			for (i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
				if (subsys[i] && !strcmp(token, subsys[i]->name)) {
					set_bit(i, &opts->subsys_bits);
					break;
				}
			}
			// The loop ran to its end without a break, so the token names no subsystem.
			if (i == CGROUP_SUBSYS_COUNT)
				return -ENOENT;
		}
	}
	// Flags or an agent alone make no hierarchy: "noprefix" by itself ends here, "cpuset,noprefix"
	// passes.
	if (!opts->subsys_bits)
		return -EINVAL;
	return 0;
}

// ---- binding subsystems ----------------------------------------------------------

[[nodiscard]] static int rebind_subsystems(struct cgroupfs_root *root, unsigned long final_bits)
{
	// Moves subsystems between the dummy hierarchy and this root until exactly final_bits are
	// bound. A top group's state is not made anew: the one created at boot is lent to this root's
	// top group and handed back later. Called with cgroup_mutex held.
	struct cgroup *cgrp = &root->top_cgroup;
	struct cgroup *dummytop = &rootnode.top_cgroup;
	// With 0b011 bound and 0b110 wanted, added is 0b100 and removed is 0b001; the subsystem in
	// both is left alone.
	unsigned long added_bits = final_bits & ~root->actual_subsys_bits;
	unsigned long removed_bits = root->actual_subsys_bits & ~final_bits;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		// A subsystem belongs to one hierarchy at a time and can be taken only from the dummy one.
		// Both refusals come before the first change, so a failed call leaves all bindings as they
		// were.
		if ((added_bits & (1UL << i)) && subsys[i]->root != &rootnode)
			return -EBUSY;
	}
	// Child groups got their states when they were made, for the subsystems bound then; a change
	// now would leave them with the wrong set.
	if (!list_empty(&cgrp->children))
		return -EBUSY;

	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		struct cgroup_subsys *ss = subsys[i];
		unsigned long bit = 1UL << i;
		if (added_bits & bit) {
			BUG_ON(cgrp->subsys[i] || !dummytop->subsys[i] || dummytop->subsys[i]->cgroup != dummytop);
			cgrp->subsys[i] = dummytop->subsys[i];
			// The state's back pointer moves along with it: task_cgroup and the css set code get
			// from a state to its group through this field.
			cgrp->subsys[i]->cgroup = cgrp;
			// The dummy hierarchy's list holds exactly the unbound
			// subsystems: new css sets are linked through it.
			list_move(&ss->sibling, &root->subsys_list);
			rcu_assign_pointer(ss->root, root);
			if (ss->bind)
				ss->bind(ss, cgrp);
		} else if (removed_bits & bit) {
			BUG_ON(cgrp->subsys[i] != dummytop->subsys[i] || cgrp->subsys[i]->cgroup != cgrp);
			// The subsystem hears of the move while this root's top group still has the state;
			// only then is it handed back.
			if (ss->bind)
				ss->bind(ss, dummytop);
			dummytop->subsys[i]->cgroup = dummytop;
			cgrp->subsys[i] = nullptr;
			rcu_assign_pointer(ss->root, &rootnode);
			list_move(&ss->sibling, &rootnode.subsys_list);
		}
	}
	// subsys_bits is what the mount asked for and is compared by cgroup_test_super;
	// actual_subsys_bits is what is bound. They agree from here on.
	root->subsys_bits = root->actual_subsys_bits = final_bits;
	// Waits out readers that picked up an old root or group pointer before the switch.
	synchronize_rcu();
	return 0;
}

// ---- inodes and entries ----------------------------------------------------------

static void free_cgroup_rcu(struct rcu_head *head) { kfree(container_of(head, struct cgroup, rcu_head)); }

static void cgroup_diput(struct dentry *dentry, struct inode *inode)
{
	// Only a directory's d_fsdata is a group. A control file's points to a file type, which must
	// not be freed here.
	if (S_ISDIR(inode->i_mode)) {
		struct cgroup *cgrp = __d_cgrp(dentry);
		// A top group goes with its root record at unmount.
		if (cgrp && cgrp->parent) {
			// cgroup_rmdir sets this bit after taking the group off its parent's list and
			// destroying its states, so a group without it would still be in use.
			BUG_ON(!test_bit(CGRP_REMOVED, &cgrp->flags));
			dentry->d_fsdata = nullptr;
			// Walks under rcu_read_lock, such as the one in put_last_css_set, may still hold the
			// group, so its memory goes after a grace period.
			call_rcu(&cgrp->rcu_head, free_cgroup_rcu);
		}
	}
	iput(inode);
}

static const struct dentry_operations cgroup_dops = {
	.d_delete = simple_delete_dentry,
	.d_iput = cgroup_diput,
};

static int cgroup_mkdir(struct inode *dir, struct dentry *dentry, int mode);
static int cgroup_rmdir(struct inode *dir, struct dentry *dentry);
static int cgroup_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			 struct dentry *new_dentry);

static const struct inode_operations cgroup_dir_inode_operations = {
	.lookup = simple_lookup,
	.mkdir = cgroup_mkdir,
	.rmdir = cgroup_rmdir,
	.rename = cgroup_rename,
};

static ssize_t cgroup_file_read(struct file *file, char *buf, size_t nbytes, loff_t *ppos);
static ssize_t cgroup_file_write(struct file *file, const char *buf, size_t nbytes, loff_t *ppos);
static int cgroup_file_open(struct inode *inode, struct file *file);
static int cgroup_file_release(struct inode *inode, struct file *file);

static const struct file_operations cgroup_file_operations = {
	.llseek = generic_file_llseek,
	.read = cgroup_file_read,
	.write = cgroup_file_write,
	.open = cgroup_file_open,
	.release = cgroup_file_release,
};

static struct inode *cgroup_new_inode(int mode, struct super_block *sb)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	// The mode carries the file type bits too; cgroup_create_file tests them to choose the
	// operations. The owner is whoever makes the group or mounts the hierarchy.
	inode->i_mode = mode;
	inode->i_uid = current->fsuid;
	inode->i_gid = current->fsgid;
	inode->i_blocks = 0;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	inode->i_mapping->backing_dev_info = &cgroup_backing_dev_info;
	return inode;
}

// A new directory comes back locked: the caller fills it before others see it.
static int cgroup_create_file(struct dentry *dentry, int mode, struct super_block *sb)
{
	// Only a name without an inode can be filled. cgroup_add_file reports this error when two
	// files of a directory would share a name.
	if (dentry->d_inode)
		return -EEXIST;
	struct inode *inode = cgroup_new_inode(mode, sb);
	if (!inode)
		return -ENOMEM;
	if (S_ISDIR(mode)) {
		inode->i_op = &cgroup_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode); // "." as well as its name
		mutex_lock(&inode->i_mutex);
	} else if (S_ISREG(mode)) {
		inode->i_size = 0;
		inode->i_fop = &cgroup_file_operations;
	}
	dentry->d_op = &cgroup_dops;
	d_instantiate(dentry, inode);
	dget(dentry); // the pin
	return 0;
}

static int cgroup_create_dir(struct cgroup *cgrp, struct dentry *dentry, int mode)
{
	if (!dentry)
		return -ENOENT;
	struct dentry *parent = cgrp->parent->dentry;
	int error = cgroup_create_file(dentry, S_IFDIR | mode, cgrp->root->sb);
	if (error)
		return error;
	dentry->d_fsdata = cgrp;
	// The new directory's ".." is one more link to the parent.
	inc_nlink(parent->d_inode);
	cgrp->dentry = dentry;
	return 0;
}

// Unlinks every file of the directory; it holds no subdirectory now.
static void cgroup_clear_directory(struct dentry *dir)
{
	// Each round takes one file and scans again from the start, because dcache_lock is dropped for
	// the unlinking and the list may change meanwhile.
	for (;;) {
		struct dentry *victim = nullptr;
		{
			SpinGuard g(&dcache_lock);
			struct list_head *p;
			list_for_each(p, &dir->d_subdirs) {
				struct dentry *d = list_entry(p, struct dentry, d_u.d_child);
				if (d->d_inode && !d_unhashed(d)) {
					BUG_ON(S_ISDIR(d->d_inode->i_mode));
					// The extra reference keeps the entry valid after the lock is dropped and past
					// simple_unlink; the dput at the end of the round gives it back.
					victim = dget_locked(d);
					break;
				}
			}
		}
		if (!victim)
			return;
		simple_unlink(dir->d_inode, victim); // drops the pin
		d_delete(victim);
		// An unhashed entry is skipped by the next scan, so every round makes progress.
		d_drop(victim);
		dput(victim);
	}
}

[[nodiscard]] static int cgroup_populate_dir(struct cgroup *cgrp);

// ---- mount and unmount -----------------------------------------------------------

static int cgroup_test_super(struct super_block *sb, void *data)
{
	auto *new_root = (struct cgroupfs_root *)data;
	auto *root = (struct cgroupfs_root *)sb->s_fs_info;
	// Mounting "cpuset" twice gives the same hierarchy. "cpuset,noprefix" after "cpuset" does not
	// match, gets a new super block, and then fails in rebind_subsystems with -EBUSY because
	// cpuset is already bound. The agent path takes no part in the comparison.
	return new_root->subsys_bits == root->subsys_bits && new_root->flags == root->flags;
}

static int cgroup_set_super(struct super_block *sb, void *data)
{
	int ret = set_anon_super(sb, nullptr);
	if (ret)
		return ret;
	auto *root = (struct cgroupfs_root *)data;
	// The super block and the root point at each other from here on; cgroup_kill_sb finds the root
	// through s_fs_info and frees it.
	sb->s_fs_info = root;
	root->sb = sb;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = CGROUP_SUPER_MAGIC;
	sb->s_op = &cgroup_ops;
	return 0;
}

static int cgroup_get_rootdir(struct super_block *sb)
{
	struct inode *inode = cgroup_new_inode(S_IFDIR | 0755, sb);
	if (!inode)
		return -ENOMEM;
	inode->i_fop = &simple_dir_operations;
	inode->i_op = &cgroup_dir_inode_operations;
	inc_nlink(inode);
	struct dentry *dentry = d_alloc_root(inode);
	if (!dentry) {
		// Without an entry nothing else owns the inode, so it is dropped by hand.
		iput(inode);
		return -ENOMEM;
	}
	dentry->d_op = &cgroup_dops;
	sb->s_root = dentry;
	return 0;
}

// A hierarchy's release agent runs as the host's root, and its groups
// hold the host's tasks: only the host mounts, remounts or names agents.
static bool host_only(void) { return ve_is_super(get_exec_env()); }

static int cgroup_get_sb(struct file_system_type *fs_type, int flags, const char *, void *data, struct vfsmount *mnt)
{
	if (!host_only())
		return -EPERM;
	struct cgroup_sb_opts opts;
	int ret = parse_cgroupfs_options((char *)data, &opts);
	if (ret) {
		// Parsing may fail after the agent's buffer was allocated. If it was not, this is a kfree
		// of null, which does nothing.
		kfree(opts.release_agent);
		return ret;
	}
	auto *root = (struct cgroupfs_root *)kzalloc(sizeof(struct cgroupfs_root), GFP_KERNEL);
	if (!root) {
		kfree(opts.release_agent);
		return -ENOMEM;
	}
	init_cgroup_root(root);
	root->subsys_bits = opts.subsys_bits;
	root->flags = opts.flags;
	if (opts.release_agent) {
		strcpy(root->release_agent_path, opts.release_agent);
		kfree(opts.release_agent);
	}

	struct super_block *sb = sget(fs_type, cgroup_test_super, cgroup_set_super, root);
	if (IS_ERR(sb)) {
		// No super block took the root over, so it is freed here. Once a new super block holds it,
		// cgroup_kill_sb does that.
		kfree(root);
		return PTR_ERR(sb);
	}
	if (sb->s_fs_info != root) {
		// The same subsystems and flags: share the mounted hierarchy.
		kfree(root);
		return simple_set_mnt(mnt, sb);
	}

	sb->s_flags = flags;
	ret = cgroup_get_rootdir(sb);
	if (ret)
		goto drop_new_super;
	{
		struct inode *inode = sb->s_root->d_inode;
		struct cgroup *cgrp = &root->top_cgroup;
		// The directory's lock comes before cgroup_mutex, and cgroup_add_file insists that it is
		// held. A goto out of this block releases both guards first, which deactivate_super needs,
		// since cgroup_kill_sb takes cgroup_mutex itself.
		MutexGuard ig(&inode->i_mutex);
		MutexGuard g(&cgroup_mutex);
		// No css set is made while cgroup_mutex is held: the count
		// of records needed can only fall.
		struct list_head tmp_links;
		// One record for each existing css set, since each of them must be tied to the new top
		// group. They are allocated now because css_set_lock, a spinning lock, does not allow
		// sleeping.
		ret = allocate_links(css_set_count, &tmp_links);
		if (ret)
			goto drop_new_super;
		ret = rebind_subsystems(root, root->subsys_bits);
		if (ret) {
			free_cg_links(&tmp_links);
			goto drop_new_super;
		}
		list_add(&root->root_list, &roots);
		root_count++;
		// From here __d_cgrp works on the root directory, so mkdir in it finds its parent group.
		sb->s_root->d_fsdata = cgrp;
		cgrp->dentry = sb->s_root;
		{
			WriteGuard wg(&css_set_lock);
			// The sets form a ring through init_css_set, which is a set itself and not a bare list
			// head; hence the do loop, which handles it first and stops on coming back to it.
			struct css_set *cg = &init_css_set;
			do {
				link_css_set(&tmp_links, cg, cgrp);
				cg = list_entry(cg->list.next, struct css_set, list);
			} while (cg != &init_css_set);
		}
		// Frees the records left over when sets went away after the count was read.
		free_cg_links(&tmp_links);
		(void)cgroup_populate_dir(cgrp);
	}
	sb->s_flags |= MS_ACTIVE;
	return simple_set_mnt(mnt, sb);

drop_new_super:
	// sget returned the new super block with s_umount held for writing, and deactivate_super may
	// need to take that lock itself.
	up_write(&sb->s_umount);
	deactivate_super(sb);
	return ret;
}

static void cgroup_kill_sb(struct super_block *sb)
{
	auto *root = (struct cgroupfs_root *)sb->s_fs_info;
	if (!root) {
		kill_litter_super(sb);
		return;
	}
	struct cgroup *cgrp = &root->top_cgroup;
	// Each child group holds an active reference on the super block, so the last one cannot go
	// while children exist.
	BUG_ON(root->number_of_cgroups != 1 || !list_empty(&cgrp->children));
	{
		MutexGuard g(&cgroup_mutex);
		// Hands every subsystem back to the dummy hierarchy. After a mount that failed before
		// binding, none is bound and this changes nothing.
		int ret = rebind_subsystems(root, 0);
		BUG_ON(ret);
		{
			WriteGuard wg(&css_set_lock);
			struct list_head *pos, *n;
			// Undoes the linking done at mount: each record is on two lists, its css set's and its
			// group's, and must leave both before it is freed.
			list_for_each_safe(pos, n, &cgrp->css_sets) {
				auto *link = list_entry(pos, struct css_set_link, cgrp_link_list);
				list_del(&link->cg_link_list);
				list_del(&link->cgrp_link_list);
				kfree(link);
			}
		}
		// An empty node means the mount failed before the root joined the list, so root_count was
		// not raised for it.
		if (!list_empty(&root->root_list)) {
			list_del(&root->root_list);
			root_count--;
		}
	}
	kill_litter_super(sb);
	// Comes after the super block's teardown, because the root entry still points to the top group
	// inside this record.
	kfree(root);
}

static int cgroup_remount(struct super_block *sb, int *, char *data)
{
	if (!host_only())
		return -EPERM;
	auto *root = (struct cgroupfs_root *)sb->s_fs_info;
	struct cgroup *cgrp = &root->top_cgroup;
	// Same order as at mount: directory first, then cgroup_mutex. The directory's lock is needed
	// for refilling it.
	MutexGuard ig(&cgrp->dentry->d_inode->i_mutex);
	MutexGuard g(&cgroup_mutex);
	struct cgroup_sb_opts opts;
	int ret = parse_cgroupfs_options(data, &opts);
	// A remount can change the bound subsystems but not noprefix.
	if (!ret && opts.flags != root->flags)
		ret = -EINVAL;
	if (!ret) {
		ret = rebind_subsystems(root, opts.subsys_bits);
		if (!ret)
			(void)cgroup_populate_dir(cgrp);
		if (opts.release_agent)
			strcpy(root->release_agent_path, opts.release_agent);
	}
	kfree(opts.release_agent);
	return ret;
}

static int cgroup_show_options(struct seq_file *seq, struct vfsmount *vfs)
{
	auto *root = (struct cgroupfs_root *)vfs->mnt_sb->s_fs_info;
	MutexGuard g(&cgroup_mutex);
	// Each option brings its own leading comma, giving for example ",cpuset,noprefix" to append to
	// the general mount options.
	for (struct cgroup_subsys *ss : list_range<struct cgroup_subsys, &cgroup_subsys::sibling>(&root->subsys_list))
		seq_printf(seq, ",%s", ss->name);
	if (test_bit(ROOT_NOPREFIX, &root->flags))
		seq_puts(seq, ",noprefix");
	if (root->release_agent_path[0])
		seq_printf(seq, ",release_agent=%s", root->release_agent_path);
	return 0;
}

const struct super_operations cgroup_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
	.remount_fs = cgroup_remount,
	.show_options = cgroup_show_options,
};

struct file_system_type cgroup_fs_type = {
	.name = "cgroup",
	.get_sb = cgroup_get_sb,
	.kill_sb = cgroup_kill_sb,
};

// ---- groups ----------------------------------------------------------------------

static int cgroup_create(struct cgroup *parent, struct dentry *dentry, int mode)
{
	struct cgroupfs_root *root = parent->root;
	struct super_block *sb = root->sb;
	auto *cgrp = (struct cgroup *)kzalloc(sizeof(struct cgroup), GFP_KERNEL);
	if (!cgrp)
		return -ENOMEM;
	// The hierarchy outlives an unmount while it has child groups.
	atomic_inc(&sb->s_active);
	mutex_lock(&cgroup_mutex);
	init_cgroup_housekeeping(cgrp);
	cgrp->parent = parent;
	cgrp->root = root;
	cgrp->top_cgroup = parent->top_cgroup;

	int err = 0;
	for (struct cgroup_subsys *ss : list_range<struct cgroup_subsys, &cgroup_subsys::sibling>(&root->subsys_list)) {
		struct cgroup_subsys_state *css = ss->create(ss, cgrp);
		// The states made so far are recorded in cgrp->subsys; the cleanup at err_destroy goes by
		// that array and skips the subsystem that failed.
		if (IS_ERR(css)) {
			err = PTR_ERR(css);
			goto err_destroy;
		}
		init_cgroup_css(css, ss, cgrp);
	}
	list_add(&cgrp->sibling, &parent->children);
	root->number_of_cgroups++;

	// On success the new directory's inode comes back locked. It stays so while the files are
	// added and is released at the end.
	err = cgroup_create_dir(cgrp, dentry, mode);
	if (err) {
		list_del(&cgrp->sibling);
		root->number_of_cgroups--;
		goto err_destroy;
	}
	// An error leaves a partly filled directory; the group stands.
	(void)cgroup_populate_dir(cgrp);
	mutex_unlock(&cgroup_mutex);
	mutex_unlock(&cgrp->dentry->d_inode->i_mutex);
	return 0;

err_destroy:
	for (struct cgroup_subsys *ss : list_range<struct cgroup_subsys, &cgroup_subsys::sibling>(&root->subsys_list)) {
		if (cgrp->subsys[ss->subsys_id])
			ss->destroy(ss, cgrp);
	}
	mutex_unlock(&cgroup_mutex);
	// Gives back the active reference taken above, after cgroup_mutex is released, since the last
	// one leads to cgroup_kill_sb, which takes that mutex.
	deactivate_super(sb);
	kfree(cgrp);
	return err;
}

static int cgroup_mkdir(struct inode *, struct dentry *dentry, int mode)
{
	return cgroup_create(__d_cgrp(dentry->d_parent), dentry, mode | S_IFDIR);
}

static int cgroup_rmdir(struct inode *dir, struct dentry *dentry)
{
	struct cgroup *cgrp = __d_cgrp(dentry);
	struct cgroup *parent = cgrp->parent;
	struct super_block *sb = cgrp->root->sb;
	{
		MutexGuard g(&cgroup_mutex);
		// A group can go once no css set uses it, it has no children and no state of it is
		// referenced. Moves into it and new children need cgroup_mutex, so the answer holds until
		// the removal is done.
		if (atomic_read(&cgrp->count) || !list_empty(&cgrp->children) || cgroup_has_css_refs(cgrp))
			return -EBUSY;
		// The scheduler may still be charging a task that has just left
		// through a state it read before the move.
		synchronize_rcu();
		for (struct cgroup_subsys *ss :
		     list_range<struct cgroup_subsys, &cgroup_subsys::sibling>(&cgrp->root->subsys_list))
			ss->destroy(ss, cgrp);
		{
			SpinGuard lg(&release_list_lock);
			// check_for_release tests this bit under the same lock before queueing, so a removed
			// group is not queued again and the release work does not meet it.
			set_bit(CGRP_REMOVED, &cgrp->flags);
			if (!list_empty(&cgrp->release_list))
				list_del_init(&cgrp->release_list);
		}
		list_del(&cgrp->sibling);
		// Its files go now, the directory itself when the VFS lets go
		// of it; the inode's release frees the group.
		cgroup_clear_directory(dentry);
		int ret = simple_rmdir(dir, dentry);
		BUG_ON(ret);
		cgrp->root->number_of_cgroups--;
		// Losing a child may have left the parent empty, so it may now be due for its own release
		// notification.
		set_bit(CGRP_RELEASABLE, &parent->flags);
		check_for_release(parent);
	}
	// Pairs with the reference cgroup_create took for this group. It waits until cgroup_mutex is
	// dropped, for cgroup_kill_sb takes it.
	deactivate_super(sb);
	return 0;
}

static int cgroup_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			 struct dentry *new_dentry)
{
	if (!S_ISDIR(old_dentry->d_inode->i_mode))
		return -ENOTDIR;
	// Renaming is limited to a free name in the same directory: the group's place in the
	// hierarchy, kept in cgrp->parent, does not change.
	if (new_dentry->d_inode)
		return -EEXIST;
	if (old_dir != new_dir)
		return -EIO;
	return simple_rename(old_dir, old_dentry, new_dir, new_dentry);
}

// ---- control files ---------------------------------------------------------------

static ssize_t cgroup_read_uint(struct cgroup *cgrp, struct cgroup_file_type *cft, char *buf, size_t nbytes,
				loff_t *ppos)
{
	// The largest 64-bit value has 20 digits, so with the newline and the terminator 22 bytes are
	// enough.
	char tmp[64];
	int len = snprintf(tmp, sizeof(tmp), "%llu\n", (unsigned long long)cft->read_uint(cgrp, cft));
	return simple_read_from_buffer(buf, nbytes, ppos, tmp, len);
}

static ssize_t cgroup_write_uint(struct cgroup *cgrp, struct cgroup_file_type *cft, const char *userbuf,
				 size_t nbytes)
{
	char buffer[64];
	if (!nbytes)
		return -EINVAL;
	// At most 63 bytes are accepted, which leaves room for the terminator.
	if (nbytes >= sizeof(buffer))
		return -E2BIG;
	if (copy_from_user(buffer, userbuf, nbytes))
		return -EFAULT;
	buffer[nbytes] = 0;
	if (buffer[nbytes - 1] == '\n')
		buffer[nbytes - 1] = 0;
	char *end;
	// Base 0 takes the base from the prefix: "16", "0x10" and "020" all give 16. Anything left
	// after the number, as in "12abc", is refused below.
	u64 val = simple_strtoull(buffer, &end, 0);
	if (*end)
		return -EINVAL;
	int retval = cft->write_uint(cgrp, cft, val);
	return retval ? retval : (ssize_t)nbytes;
}

static ssize_t cgroup_file_read(struct file *file, char *buf, size_t nbytes, loff_t *ppos)
{
	struct cgroup_file_type *cft = __d_cft(file->f_dentry);
	struct cgroup *cgrp = __d_cgrp(file->f_dentry->d_parent);
	if (!cft)
		return -ENODEV;
	// A file type's own read handler wins over read_uint; cgroup_file_write chooses in the same
	// way.
	if (cft->read)
		return cft->read(cgrp, cft, file, buf, nbytes, ppos);
	if (cft->read_uint)
		return cgroup_read_uint(cgrp, cft, buf, nbytes, ppos);
	return -EINVAL;
}

static ssize_t cgroup_file_write(struct file *file, const char *buf, size_t nbytes, loff_t *ppos)
{
	struct cgroup_file_type *cft = __d_cft(file->f_dentry);
	struct cgroup *cgrp = __d_cgrp(file->f_dentry->d_parent);
	if (!cft)
		return -ENODEV;
	if (cft->write)
		return cft->write(cgrp, cft, file, buf, nbytes, ppos);
	if (cft->write_uint)
		return cgroup_write_uint(cgrp, cft, buf, nbytes);
	return -EINVAL;
}

static int cgroup_file_open(struct inode *inode, struct file *file)
{
	int err = generic_file_open(inode, file);
	if (err)
		return err;
	struct cgroup_file_type *cft = __d_cft(file->f_dentry);
	if (!cft)
		return -ENODEV;
	return cft->open ? cft->open(inode, file) : 0;
}

static int cgroup_file_release(struct inode *inode, struct file *file)
{
	struct cgroup_file_type *cft = __d_cft(file->f_dentry);
	return cft->release ? cft->release(inode, file) : 0;
}

KAPI ssize_t cgroup_write_string(struct cgroup *cgrp, struct cgroup_file_type *cft, const char *userbuf,
				 size_t nbytes, size_t max_bytes,
				 int (*apply)(struct cgroup *cgrp, struct cgroup_file_type *cft, char *buf, size_t nbytes))
{
	// Copies the text in, then runs apply under cgroup_mutex on a terminated buffer that it may
	// change. apply returns 0 or a negative error; on 0 the writer is told that all bytes were
	// taken.
	if (nbytes > max_bytes)
		return -E2BIG;
	char *buffer = (char *)kmalloc(nbytes + 1, GFP_KERNEL);
	if (!buffer)
		return -ENOMEM;
	// Copying from user space may fault and sleep, so it is done before the mutex is taken.
	if (copy_from_user(buffer, userbuf, nbytes)) {
		kfree(buffer);
		return -EFAULT;
	}
	buffer[nbytes] = 0;
	int retval;
	{
		MutexGuard g(&cgroup_mutex);
		// A file can stay open after its group's directory is gone; the mutex makes this test and
		// the change one step with respect to cgroup_rmdir.
		retval = test_bit(CGRP_REMOVED, &cgrp->flags) ? -ENODEV : apply(cgrp, cft, buffer, nbytes);
	}
	kfree(buffer);
	return retval ? retval : (ssize_t)nbytes;
}

static int cgroup_common_file_apply(struct cgroup *cgrp, struct cgroup_file_type *cft, char *buffer, size_t nbytes)
{
	switch (cft->private_) {
	case FILE_TASKLIST:
		return attach_task_by_pid(cgrp, buffer);
	case FILE_NOTIFY_ON_RELEASE:
		// Either setting starts afresh: the group must lose a task, a child or a last state
		// reference again before it counts as releasable.
		clear_bit(CGRP_RELEASABLE, &cgrp->flags);
		if (simple_strtoul(buffer, nullptr, 10) != 0)
			set_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags);
		else
			clear_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags);
		return 0;
	case FILE_RELEASE_AGENT:
		if (!host_only())
			return -EPERM;
		// Drops the newline that echo adds, so that it does not become part of the agent's path.
		if (nbytes && buffer[nbytes - 1] == '\n')
			buffer[nbytes - 1] = 0;
		// cgroup_common_file_write limits the text to PATH_MAX - 1 bytes, so with its terminator
		// it takes at most PATH_MAX.
		strcpy(cgrp->root->release_agent_path, buffer);
		return 0;
	default:
		return -EINVAL;
	}
}

static ssize_t cgroup_common_file_write(struct cgroup *cgrp, struct cgroup_file_type *cft, struct file *,
					const char *userbuf, size_t nbytes, loff_t *)
{
	return cgroup_write_string(cgrp, cft, userbuf, nbytes, PATH_MAX - 1, cgroup_common_file_apply);
}

static u64 cgroup_read_flag(struct cgroup *cgrp, struct cgroup_file_type *cft)
{
	switch (cft->private_) {
	case FILE_NOTIFY_ON_RELEASE:
		return test_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags);
	case FILE_RELEASABLE:
		return test_bit(CGRP_RELEASABLE, &cgrp->flags);
	default:
		return 0;
	}
}

static ssize_t cgroup_common_file_read(struct cgroup *cgrp, struct cgroup_file_type *cft, struct file *, char *buf,
				       size_t nbytes, loff_t *ppos)
{
	if (cft->private_ != FILE_RELEASE_AGENT)
		return -EINVAL;
	// Room for a path of PATH_MAX bytes and the newline added after it; the length is passed on,
	// so no terminator is needed.
	char *page = (char *)kmalloc(PATH_MAX + 1, GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	size_t len;
	{
		// The path is copied under the mutex, and the copy to user space, which may sleep on a
		// fault, is done after it is released.
		MutexGuard g(&cgroup_mutex);
		len = strnlen(cgrp->root->release_agent_path, PATH_MAX);
		memcpy(page, cgrp->root->release_agent_path, len);
	}
	page[len++] = '\n';
	ssize_t ret = simple_read_from_buffer(buf, nbytes, ppos, page, len);
	kfree(page);
	return ret;
}

// The "tasks" snapshot: made at open, freed at release.
struct ctr_struct {
	char *buf;
	// Bytes of text in buf, without the terminator.
	int bufsz;
};

KAPI int cgroupstats_build(struct cgroupstats *stats, struct dentry *dentry)
{
	// A control file's entry carries its file type, not a group: only a
	// directory of this file system names one.
	if (dentry->d_sb->s_op != &cgroup_ops || !dentry->d_inode || !S_ISDIR(dentry->d_inode->i_mode))
		return -EINVAL;
	struct cgroup *cgrp = __d_cgrp(dentry);
	struct cgroup_iter it;
	cgroup_iter_start(cgrp, &it);
	// The counters are only added to, so they start from what the caller put there. The walk holds
	// css_set_lock for reading, so nothing in this loop may sleep.
	while (struct task_struct *tsk = cgroup_iter_next(cgrp, &it)) {
		switch (tsk->state) {
		case TASK_RUNNING:
			stats->nr_running++;
			break;
		case TASK_INTERRUPTIBLE:
			stats->nr_sleeping++;
			break;
		case TASK_UNINTERRUPTIBLE:
			stats->nr_uninterruptible++;
			break;
		case TASK_STOPPED:
			stats->nr_stopped++;
			break;
		default:
			if (delayacct_is_task_waiting_on_io(tsk))
				stats->nr_io_wait++;
			break;
		}
	}
	cgroup_iter_end(cgrp, &it);
	return 0;
}

// Process ids are not negative, so the difference cannot overflow.
static int cmppid(const void *a, const void *b) { return *(const pid_t *)a - *(const pid_t *)b; }

static int cgroup_tasks_open(struct inode *, struct file *file)
{
	file->private_data = nullptr;
	// An open for writing alone needs no snapshot; the null private_data tells the read and
	// release handlers so.
	if (!(file->f_mode & FMODE_READ))
		return 0;
	struct cgroup *cgrp = __d_cgrp(file->f_dentry->d_parent);
	auto *ctr = (struct ctr_struct *)kzalloc(sizeof(struct ctr_struct), GFP_KERNEL);
	if (!ctr)
		return -ENOMEM;
	// Adds up the references of the group's css sets, which is an estimate: others besides tasks
	// may hold one. The array must be allocated before the walk, as the walk holds a lock under
	// which sleeping is not allowed.
	int npids = cgroup_task_count(cgrp);
	if (npids) {
		auto *pidarray = (pid_t *)kmalloc(npids * sizeof(pid_t), GFP_KERNEL);
		if (!pidarray) {
			kfree(ctr);
			return -ENOMEM;
		}
		int n = 0;
		struct cgroup_iter it;
		cgroup_iter_start(cgrp, &it);
		while (struct task_struct *tsk = cgroup_iter_next(cgrp, &it)) {
			// Tasks may have joined since the count was taken; those beyond the array are left
			// out.
			if (n == npids)
				break;
			pidarray[n++] = tsk->pid;
		}
		cgroup_iter_end(cgrp, &it);
		sort(pidarray, n, sizeof(pid_t), cmppid, nullptr);
		// The first pass only measures, the second writes. For the ids 7 and 42 the text is
		// "7\n42\n": size is 2 + 3 = 5, the buffer has 6 bytes for the terminator, and bufsz ends
		// at 5.
		int size = 0;
		for (int i = 0; i < n; i++)
			size += snprintf(nullptr, 0, "%d\n", pidarray[i]);
		ctr->buf = (char *)kmalloc(size + 1, GFP_KERNEL);
		if (!ctr->buf) {
			kfree(pidarray);
			kfree(ctr);
			return -ENOMEM;
		}
		for (int i = 0; i < n; i++)
			ctr->bufsz += snprintf(ctr->buf + ctr->bufsz, size + 1 - ctr->bufsz, "%d\n", pidarray[i]);
		kfree(pidarray);
	}
	file->private_data = ctr;
	return 0;
}

static ssize_t cgroup_tasks_read(struct cgroup *, struct cgroup_file_type *, struct file *file, char *buf,
				 size_t nbytes, loff_t *ppos)
{
	auto *ctr = (struct ctr_struct *)file->private_data;
	if (!ctr)
		return -EINVAL;
	// Reads are served from the text made at open, so a reader that takes several calls sees one
	// consistent list. An empty group has a null buf and a length of 0.
	return simple_read_from_buffer(buf, nbytes, ppos, ctr->buf, ctr->bufsz);
}

static int cgroup_tasks_release(struct inode *, struct file *file)
{
	if (auto *ctr = (struct ctr_struct *)file->private_data) {
		kfree(ctr->buf);
		kfree(ctr);
	}
	return 0;
}

// The files every group's directory gets. "releasable" has no write handler, so writing to it
// gives -EINVAL.
static struct cgroup_file_type files[] = {
	{
		.name = "tasks",
		.private_ = FILE_TASKLIST,
		.open = cgroup_tasks_open,
		.read = cgroup_tasks_read,
		.write = cgroup_common_file_write,
		.release = cgroup_tasks_release,
	},
	{
		.name = "notify_on_release",
		.private_ = FILE_NOTIFY_ON_RELEASE,
		.read_uint = cgroup_read_flag,
		.write = cgroup_common_file_write,
	},
	{
		.name = "releasable",
		.private_ = FILE_RELEASABLE,
		.read_uint = cgroup_read_flag,
	},
};

// Kept apart from the table because the agent belongs to the whole hierarchy: cgroup_populate_dir
// adds it to the top group's directory only.
static struct cgroup_file_type cft_release_agent = {
	.name = "release_agent",
	.private_ = FILE_RELEASE_AGENT,
	.read = cgroup_common_file_read,
	.write = cgroup_common_file_write,
};

KAPI int cgroup_add_file(struct cgroup *cgrp, struct cgroup_subsys *ss, const struct cgroup_file_type *cft)
{
	struct dentry *dir = cgrp->dentry;
	// The 2 extra bytes are for the dot and the terminator. The buffer starts as an empty string,
	// so the strcat below also works when no prefix is written.
	char name[MAX_CGROUP_TYPE_NAMELEN + MAX_CFTYPE_NAME + 2] = {0};
	// The file "x" of the subsystem "cpuset" becomes "cpuset.x", or plain "x" with noprefix. The
	// generic files pass a null ss and get no prefix.
	if (ss && !test_bit(ROOT_NOPREFIX, &cgrp->root->flags)) {
		strcpy(name, ss->name);
		strcat(name, ".");
	}
	strcat(name, cft->name);
	BUG_ON(!mutex_is_locked(&dir->d_inode->i_mutex));
	struct dentry *dentry = lookup_one_len(name, dir, strlen(name));
	if (IS_ERR(dentry))
		return PTR_ERR(dentry);
	int error = cgroup_create_file(dentry, 0644 | S_IFREG, cgrp->root->sb);
	if (!error)
		dentry->d_fsdata = (void *)cft;
	// Drops the reference from the lookup; a file that was created keeps its entry through the
	// pin.
	dput(dentry);
	return error;
}

KAPI int cgroup_add_files(struct cgroup *cgrp, struct cgroup_subsys *ss, const struct cgroup_file_type cft[], int count)
{
	for (int i = 0; i < count; i++) {
		// Stops at the first error; files already added stay.
		int err = cgroup_add_file(cgrp, ss, &cft[i]);
		if (err)
			return err;
	}
	return 0;
}

static int cgroup_populate_dir(struct cgroup *cgrp)
{
	// A remount fills the same directory again, so the old files go first, among them those of
	// subsystems no longer bound. In a new directory there is nothing to clear.
	cgroup_clear_directory(cgrp->dentry);
	int err = cgroup_add_files(cgrp, nullptr, files, ARRAY_SIZE(files));
	if (err < 0)
		return err;
	if (cgrp == cgrp->top_cgroup) {
		err = cgroup_add_file(cgrp, nullptr, &cft_release_agent);
		if (err < 0)
			return err;
	}
	// The subsystems on this list are the ones bound to the hierarchy, so this must run after
	// rebind_subsystems.
	for (struct cgroup_subsys *ss : list_range<struct cgroup_subsys, &cgroup_subsys::sibling>(&cgrp->root->subsys_list)) {
		if (ss->populate) {
			err = ss->populate(ss, cgrp);
			if (err < 0)
				return err;
		}
	}
	return 0;
}
