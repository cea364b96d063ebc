// /proc/sys: the sysctl tables as files. Nothing is cached but the depth of
// each inode below "sys"; the table entry is found again by name on every
// use, so entries registered or removed meanwhile show at once.
#include <kavix/proc_fs.h>
#include <kavix/sysctl.h>
#include <kavix/fs.h>
#include <kavix/libfs.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/attr.h>
#include <kavix/stat.h>
#include <kavix/sched.h>
#include <kavix/cred.h>
#include <kavix/time.h>
#include <kavix/string.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/gfp.h>
#include <asm/uaccess.h>

// Lookups, listings, reads, writes and permission checks all go through do_proc_sys_lookup, which
// resolves the names between "sys" and the dentry in each registered tree. The entry it finds is
// turned into inode fields, or its handler is run to move the value. An inode's depth tells how
// many names to resolve, so depths and the dentry chain must agree. An entry may be followed only
// until sysctl_head_finish is called on its header.
static struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *);
static ssize_t proc_sys_read(struct file *filp, char *buf, size_t count, loff_t *ppos);
static ssize_t proc_sys_write(struct file *filp, const char *buf, size_t count, loff_t *ppos);
static int proc_sys_readdir(struct file *filp, void *dirent, filldir_t filldir);
static int proc_sys_permission(struct inode *inode, int mask, struct nameidata *nd);
static int proc_sys_setattr(struct dentry *dentry, struct iattr *attr);
static int proc_sys_revalidate(struct dentry *dentry, struct nameidata *);

static const struct file_operations proc_sys_file_operations = {
	.read = proc_sys_read,
	.write = proc_sys_write,
	.readdir = proc_sys_readdir,
};

static const struct inode_operations proc_sys_inode_operations = {
	.lookup = proc_sys_lookup,
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
};

static const struct dentry_operations proc_sys_dentry_operations = {
	.d_revalidate = proc_sys_revalidate,
};


static int depth_of(struct inode *inode) { return PROC_I(inode)->fd; }

// Also runs on revalidation, so a changed table mode reaches inodes that already exist.
static void proc_sys_refresh_inode(struct inode *inode, struct ctl_table *table)
{
	inode->i_uid = 0;
	inode->i_gid = 0;
	inode->i_mode = table->mode;
	if (table->proc_handler) {
		inode->i_mode |= S_IFREG;
		inode->i_nlink = 1;
	} else {
		inode->i_mode |= S_IFDIR;
		inode->i_nlink = 0;
	}
}

static struct inode *proc_sys_make_inode(struct inode *dir, struct ctl_table *table)
{
	struct inode *inode = new_inode(dir->i_sb);
	if (!inode)
		return nullptr;
	// One more than the directory, counting from 0 at "sys": the inode of net/ipv4 gets 2. The
	// path walks rely on it.
	PROC_I(inode)->fd = depth_of(dir) + 1;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(inode->i_sb);
	inode->i_op = &proc_sys_inode_operations;
	inode->i_fop = &proc_sys_file_operations;
	proc_sys_refresh_inode(inode, table);
	return inode;
}

static struct dentry *proc_sys_ancestor(struct dentry *dentry, int depth)
{
	while (depth_of(dentry->d_inode) > depth)
		dentry = dentry->d_parent;
	return dentry;
}

static struct ctl_table *proc_sys_lookup_table_one(struct ctl_table *table, const struct qstr *name)
{
	// Only an entry with neither ctl_name nor procname ends the array; one with a number alone has
	// no file and is passed over.
	for (; table->ctl_name || table->procname; table++) {
		if (!table->procname)
			continue;
		size_t len = strlen(table->procname);
		if (len == name->len && !memcmp(table->procname, name->name, len))
			return table;
	}
	return nullptr;
}

// The table array at the directory dentry's path in one tree, or null.
static struct ctl_table *proc_sys_lookup_table(struct dentry *dentry, struct ctl_table *table)
{
	int depth = depth_of(dentry->d_inode);
	// Resolves from the top down: for net/ipv4, i = 1 finds net in the root array and i = 2 finds
	// ipv4 in net's child. Depth 0 returns the root array itself; a missing name or an entry
	// without a child ends the walk with null.
	for (int i = 1; table && i <= depth; i++) {
		struct dentry *anc = proc_sys_ancestor(dentry, i);
		struct ctl_table *entry = proc_sys_lookup_table_one(table, &anc->d_name);
		table = entry ? entry->child : nullptr;
	}
	return table;
}

// The first visible tree's entry of that name in the directory; the
// caller ends the use of *ptr with sysctl_head_finish in every case.
static struct ctl_table *do_proc_sys_lookup(struct dentry *parent, const struct qstr *name,
					    struct ctl_table_header **ptr)
{
	struct ctl_table_header *head;
	// sysctl_head_next gives up the header passed to it and takes the next, so one is held at a
	// time. Returning from inside the loop leaves the header in use, which keeps the entry valid
	// for the caller.
	for (head = sysctl_head_next(nullptr); head; head = sysctl_head_next(head)) {
		struct ctl_table *table = proc_sys_lookup_table(parent, head->ctl_table);
		if (!table)
			continue;
		struct ctl_table *entry = proc_sys_lookup_table_one(table, name);
		if (entry) {
			*ptr = head;
			return entry;
		}
	}
	*ptr = nullptr;
	return nullptr;
}

static struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *)
{
	struct ctl_table_header *head;
	struct ctl_table *table = do_proc_sys_lookup(dentry->d_parent, &dentry->d_name, &head);
	struct dentry *err = (struct dentry *)ERR_PTR(-ENOENT);
	if (table) {
		struct inode *inode = proc_sys_make_inode(dir, table);
		err = (struct dentry *)ERR_PTR(-ENOMEM);
		if (inode) {
			err = nullptr;
			// Set before d_add, which makes the dentry visible to others who must find the
			// revalidation in place.
			dentry->d_op = &proc_sys_dentry_operations;
			d_add(dentry, inode);
		}
	}
	sysctl_head_finish(head);
	return err;
}

static ssize_t proc_sys_read_write(struct file *filp, char *buf, size_t count, loff_t *ppos, int write)
{
	struct dentry *dentry = filp->f_path.dentry;
	struct ctl_table_header *head;
	struct ctl_table *table = do_proc_sys_lookup(dentry->d_parent, &dentry->d_name, &head);
	ssize_t error = -ENOENT;
	if (!table)
		goto out;
	error = -EISDIR;
	if (!table->proc_handler)
		goto out;
	// Checked again here: the tree seen now may differ from the one the
	// file was opened in.
	error = -EPERM;
	if (sysctl_perm(table, write ? 2 : 4))
		goto out;
	{
		// Holds the room on the way in and the bytes handled on the way out; it is the result only
		// when the handler returns 0.
		size_t res = count;
		error = table->proc_handler(table, write, filp, buf, &res, ppos);
		if (!error)
			error = (ssize_t)res;
	}
out:
	sysctl_head_finish(head);
	return error;
}

// The handlers print a value whole at offset 0 and give nothing at any
// other, so a reader taking a few bytes at a time lost the rest. The text
// is made whole in a page on every read and the reader's slice copied out
// of it: reads of any size join up into what one large read gives.
static ssize_t proc_sys_read(struct file *filp, char *buf, size_t count, loff_t *ppos)
{
	if (*ppos < 0)
		return -EINVAL;
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	// The handler sees its own offset 0, while *ppos moves only in simple_read_from_buffer. A
	// 6-byte value read 4 bytes at a time gives 4, then 2, then 0.
	loff_t start = 0;
	// The handler copies to what it takes for user memory, so the address limit is widened for the
	// kernel page. It must be restored before the copy to the reader's own buffer, which needs the
	// normal check.
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	ssize_t len = proc_sys_read_write(filp, page, PAGE_SIZE, &start, 0);
	set_fs(old_fs);
	if (len >= 0)
		len = simple_read_from_buffer(buf, count, ppos, page, (size_t)len);
	free_page((unsigned long)page);
	return len;
}

static ssize_t proc_sys_write(struct file *filp, const char *buf, size_t count, loff_t *ppos)
{
	return proc_sys_read_write(filp, const_cast<char *>(buf), count, ppos, 1);
}

// Emits an entry only when a lookup of its name here finds this very
// entry: one hidden by an earlier tree's entry of the same name is not
// listed twice.
static int proc_sys_fill_cache(struct file *filp, void *dirent, filldir_t filldir, struct ctl_table *table)
{
	struct dentry *dir = filp->f_path.dentry;
	struct qstr qname;
	qname.name = (const unsigned char *)table->procname;
	qname.len = (unsigned)strlen(table->procname);
	qname.hash = full_name_hash(qname.name, qname.len);

	struct ctl_table_header *head;
	struct ctl_table *found = do_proc_sys_lookup(dir, &qname, &head);
	// After this, found is only compared, not followed; table stays valid because proc_sys_readdir
	// still holds its header.
	sysctl_head_finish(head);
	if (found != table)
		return 0;

	unsigned long ino = 0;
	unsigned type = 0;
	struct dentry *child = d_lookup(dir, &qname);
	if (!child) {
		struct dentry *fresh = d_alloc(dir, &qname);
		if (fresh) {
			struct inode *inode = proc_sys_make_inode(dir->d_inode, table);
			if (inode) {
				fresh->d_op = &proc_sys_dentry_operations;
				d_add(fresh, inode);
				child = fresh;
			} else {
				dput(fresh);
			}
		}
	}
	if (child) {
		if (child->d_inode) {
			ino = child->d_inode->i_ino;
			// The file type bits shifted down give the listing's type: octal 0040000 becomes 4, a
			// directory, and 0100000 becomes 8, a regular file.
			type = child->d_inode->i_mode >> 12;
		}
		dput(child);
	}
	if (!ino)
		ino = find_inode_number(dir, &qname);
	if (!ino)
		ino = 1;
	return filldir(dirent, table->procname, (int)qname.len, filp->f_pos, ino, type);
}

static int proc_sys_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	struct dentry *dentry = filp->f_path.dentry;
	struct inode *inode = dentry->d_inode;
	if (!S_ISDIR(inode->i_mode))
		return -ENOTDIR;
	if (filp->f_pos == 0) {
		if (filldir(dirent, ".", 1, 0, inode->i_ino, 4) < 0)
			return 0;
		filp->f_pos++;
	}
	if (filp->f_pos == 1) {
		spin_lock(&dentry->d_lock);
		unsigned long pino = dentry->d_parent->d_inode->i_ino;
		spin_unlock(&dentry->d_lock);
		if (filldir(dirent, "..", 2, 1, pino, 4) < 0)
			return 0;
		filp->f_pos++;
	}
	// Numbers the entries of all matching arrays in one run after the two dot entries. Nameless
	// and hidden entries use up a number too, so a later call resumes at the right place: with
	// f_pos 5, positions 2 to 4 are skipped.
	loff_t pos = 2;
	int ret = 1;
	struct ctl_table_header *head;
	for (head = sysctl_head_next(nullptr); head; head = sysctl_head_next(head)) {
		struct ctl_table *table = proc_sys_lookup_table(dentry, head->ctl_table);
		if (!table)
			continue;
		for (; table->ctl_name || table->procname; table++, pos++) {
			if (!table->procname || pos < filp->f_pos)
				continue;
			if (proc_sys_fill_cache(filp, dirent, filldir, table) < 0) {
				ret = 0;
				goto out;
			}
			filp->f_pos = pos + 1;
		}
	}
out:
	sysctl_head_finish(head);
	return ret;
}

// The inodes belong to user and group 0, so euid 0 takes the owner bits and group 0 the group
// bits. With mode 0644 and a write mask of 2, root has 6 and passes; a user outside the group has
// 4 and gets -EACCES.
static int test_mode(struct inode *inode, int mask)
{
	int mode = inode->i_mode;
	if (!current->euid)
		mode >>= 6;
	else if (in_group_p(0))
		mode >>= 3;
	if ((mode & mask & (MAY_READ | MAY_WRITE | MAY_EXEC)) == mask)
		return 0;
	return -EACCES;
}

static int proc_sys_permission(struct inode *inode, int mask, struct nameidata *nd)
{
	int error = test_mode(inode, mask);
	// The table can be asked only when nd leads to this very inode, as the entry is found by path.
	// "sys" itself, at depth 0, has no entry and rests on its mode.
	if (error || !nd || !depth_of(inode) || !nd->dentry || nd->dentry->d_inode != inode)
		return error;
	struct dentry *dentry = nd->dentry;
	struct ctl_table_header *head;
	struct ctl_table *table = do_proc_sys_lookup(dentry->d_parent, &dentry->d_name, &head);
	error = table ? sysctl_perm(table, mask) : -EACCES;
	sysctl_head_finish(head);
	return error;
}

static int proc_sys_setattr(struct dentry *dentry, struct iattr *attr)
{
	// Mode and owner come from the table. Other changes go on to the usual checks, so a truncating
	// open is not refused here.
	if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
		return -EPERM;
	struct inode *inode = dentry->d_inode;
	int error = inode_change_ok(inode, attr);
	if (!error)
		error = inode_setattr(inode, attr);
	return error;
}

// Returning 1 keeps the cached dentry with its mode brought up to date; 0, after d_drop, makes the
// path walk look the name up afresh.
static int proc_sys_revalidate(struct dentry *dentry, struct nameidata *)
{
	struct ctl_table_header *head;
	struct ctl_table *table = do_proc_sys_lookup(dentry->d_parent, &dentry->d_name, &head);
	if (table)
		proc_sys_refresh_inode(dentry->d_inode, table);
	else
		d_drop(dentry);
	sysctl_head_finish(head);
	return table != nullptr;
}

KAPI void __init proc_sys_init(void)
{
	struct proc_dir_entry *sys = proc_mkdir("sys", nullptr);
	if (!sys)
		return;
	sys->proc_iops = &proc_sys_inode_operations;
	sys->proc_fops = &proc_sys_file_operations;
	sys->nlink = 0;
}
