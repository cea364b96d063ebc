// Beancounters in /proc: the flat file user_beancounters (every
// beancounter the reader may see, all 24 resources) and the directory bc,
// whose subdirectories are made from the beancounter list at every read
// and lookup (sub-beancounters inside their parent's) and hold the files
// that other units register. Directory dentries hold their beancounter
// and are never cached, so a listed beancounter can still go away.
#include <kavix/beancounter.h>
#include <kavix/proc_fs.h>
#include <kavix/seq_file.h>
#include <kavix/capability.h>
#include <kavix/dcache.h>
#include <kavix/fs.h>
#include <kavix/libfs.h>
#include <kavix/init.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>

const char *bc_proc_lu_fmt = "\t%-20s %10lu\n";
const char *bc_proc_lu_lfmt = "\t%-20s %21lu\n";
const char *bc_proc_llu_fmt = "\t%-20s %21llu\n";
const char *bc_proc_lu_lu_fmt = "\t%-20s %10lu %10lu\n";

static const char res_fmt[] = "%10s  %-12s %10lu %10lu %10lu %10lu %10lu\n";
static const char hdr_fmt[] = "%10s  %-12s %10s %10s %10s %10s %10s\n";

static DEFINE_SPINLOCK(bc_entries_lock);
static struct bc_proc_entry *bc_entries;      // newest first; readers walk without the lock
static struct bc_proc_entry *bc_root_entries; // the same for /proc/bc itself
static int num_entries;
static unsigned int bc_entry_cookie;
static struct proc_dir_entry *bc_proc_root;

// The number of a file's inode, kept clear of the directories'.
static unsigned long entry_ino(const struct bc_proc_entry *e) { return (u32)(e->cookie - 0x42000000U); }
static unsigned long dir_ino(const struct user_beancounter *ub) { return BC_DIR_INO_BASE + ub->dir_index; }

static void push_entry(struct bc_proc_entry **head, struct bc_proc_entry *e)
{
	SpinGuard guard(&bc_entries_lock);
	e->cookie = ++bc_entry_cookie;
	e->next = *head;
	// Lockless readers see a whole entry or none.
	smp_wmb();
	*head = e;
}

KAPI void bc_register_proc_entry(struct bc_proc_entry *e)
{
	push_entry(&bc_entries, e);
	num_entries++;
}

KAPI void bc_register_proc_root_entry(struct bc_proc_entry *e)
{
	push_entry(&bc_root_entries, e);
	bc_proc_root->nlink++;
}

static bool reader_capable(void) { return capable(CAP_DAC_OVERRIDE) && capable(CAP_DAC_READ_SEARCH); }

// ---- user_beancounters and the root "resources" --------------------------------------------

static bool is_dummy(int res) { return !strcmp(ub_rnames[res], "dummy"); }

static void show_resources(struct seq_file *f, struct user_beancounter *ub, const char *first_id, bool dummies)
{
	const char *id = first_id;
	for (int k = 0; k < UB_RESOURCES; k++) {
		if (!dummies && is_dummy(k))
			continue;
		const struct ub_resource &r = ub->parms[k];
		seq_printf(f, res_fmt, id, ub_rnames[k], r.held, r.maxheld, r.barrier, r.limit, r.failcnt);
		id = "";
	}
}

// The top-level beancounters the reader may see: its own top one, or all
// of them from the host's.
static bool visible_to_reader(const struct user_beancounter *ub)
{
	struct user_beancounter *top = top_beancounter(get_exec_ub());
	return !ub->parent && (top == get_ub0() || ub == top);
}

struct ub_seq_state {
	bool dummies; // user_beancounters lists the "dummy" lines too
};

// Position 0 is the header; n the n-th visible beancounter. The hash lock
// is held from start to stop (show only formats).
static void *ub_seq_start(struct seq_file *f, loff_t *ppos) __acquires(ub_hash_lock)
{
	spin_lock_irq(&ub_hash_lock);
	if (*ppos == 0)
		return SEQ_START_TOKEN;
	loff_t n = *ppos;
	for (struct user_beancounter *ub : list_range<struct user_beancounter, &user_beancounter::list>(&ub_list_head))
		if (visible_to_reader(ub) && --n == 0)
			return ub;
	return nullptr;
}

static void *ub_seq_next(struct seq_file *f, void *v, loff_t *ppos)
{
	struct list_head *pos = v == SEQ_START_TOKEN ? &ub_list_head : &((struct user_beancounter *)v)->list;
	++*ppos;
	for (pos = pos->next; pos != &ub_list_head; pos = pos->next) {
		struct user_beancounter *ub = list_entry(pos, struct user_beancounter, list);
		if (visible_to_reader(ub))
			return ub;
	}
	return nullptr;
}

static void ub_seq_stop(struct seq_file *f, void *v) __releases(ub_hash_lock) { spin_unlock_irq(&ub_hash_lock); }

static int ub_seq_show(struct seq_file *f, void *v)
{
	auto *state = (const struct ub_seq_state *)f->private_;
	if (v == SEQ_START_TOKEN) {
		if (state->dummies)
			seq_puts(f, "Version: 2.5\n");
		seq_printf(f, hdr_fmt, "uid", "resource", "held", "maxheld", "barrier", "limit", "failcnt");
		return 0;
	}
	auto *ub = (struct user_beancounter *)v;
	char id[64];
	int len = print_ub_uid(ub, id, sizeof(id) - 1);
	id[len] = ':';
	id[len + 1] = '\0';
	// Without the beancounter's lock: it never nests with the hash lock,
	// and each figure is read whole.
	show_resources(f, ub, id, state->dummies);
	return 0;
}

static const struct seq_operations ub_seq_ops = {
	.start = ub_seq_start,
	.stop = ub_seq_stop,
	.next = ub_seq_next,
	.show = ub_seq_show,
};

static int ub_list_open(struct file *file, bool dummies)
{
	if (!reader_capable())
		return -EACCES;
	auto *state = (struct ub_seq_state *)__seq_open_private(file, &ub_seq_ops, sizeof(struct ub_seq_state));
	if (!state)
		return -ENOMEM;
	state->dummies = dummies;
	return 0;
}

static int user_beancounters_open(struct inode *, struct file *file) { return ub_list_open(file, true); }
static int bc_resources_open(struct inode *, struct file *file) { return ub_list_open(file, false); }

static const struct file_operations user_beancounters_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = user_beancounters_open,
	.release = seq_release_private,
};

static const struct file_operations bc_resources_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = bc_resources_open,
	.release = seq_release_private,
};

// The per-beancounter "resources": its 20 real resources, no header.
static int bc_resources_show(struct seq_file *f, void *)
{
	auto *ub = (struct user_beancounter *)f->private_;
	SpinIrqSaveGuard guard(&ub->lock);
	show_resources(f, ub, "", false);
	return 0;
}

static struct bc_proc_entry bc_resources_entry = {.name = "resources", .u = {.show = bc_resources_show}};
static struct bc_proc_entry bc_root_resources_entry = {.name = "resources", .u = {.fops = &bc_resources_fops}};

// ---- the directories ---------------------------------------------------------------------

constexpr unsigned char DT_DIR_TYPE = 4, DT_REG_TYPE = 8;

// A directory's beancounter: null for /proc/bc itself.
static struct user_beancounter *dir_bc(struct inode *dir) { return (struct user_beancounter *)dir->i_private; }

static struct bc_proc_entry *entries_of(struct user_beancounter *ub) { return ub ? bc_entries : bc_root_entries; }

// A dentry of this tree goes with its last user: a directory's releases the
// beancounter it holds, and no cached file keeps its directory alive.
static int bc_delete_dentry(struct dentry *) { return 1; }
static void bc_release_dentry(struct dentry *dentry) { put_beancounter((struct user_beancounter *)dentry->d_fsdata); }

static const struct dentry_operations bc_dentry_ops = {
	.d_delete = bc_delete_dentry,
	.d_release = bc_release_dentry,
};

// The n-th child of parent on the list (parent null: a top-level one),
// with a reference, or null past the last.
static struct user_beancounter *nth_child(struct user_beancounter *parent, loff_t n)
{
	SpinIrqSaveGuard guard(&ub_hash_lock);
	for (struct user_beancounter *ub : list_range<struct user_beancounter, &user_beancounter::list>(&ub_list_head)) {
		if (ub->parent != parent || n-- > 0)
			continue;
		// A beancounter on its way out is skipped.
		if (atomic_inc_not_zero(&ub->refcount))
			return ub;
		n++;
	}
	return nullptr;
}

static int bc_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	if (!reader_capable())
		return -EPERM;
	struct dentry *dentry = filp->f_path.dentry;
	struct inode *dir = dentry->d_inode;
	struct user_beancounter *parent = dir_bc(dir);
	loff_t pos = filp->f_pos;
	if (pos == 0) {
		if (filldir(dirent, ".", 1, pos, dir->i_ino, DT_DIR_TYPE) < 0)
			return 0;
		filp->f_pos = ++pos;
	}
	if (pos == 1) {
		if (filldir(dirent, "..", 2, pos, dentry->d_parent->d_inode->i_ino, DT_DIR_TYPE) < 0)
			return 0;
		filp->f_pos = ++pos;
	}
	int listed = 0;
	for (struct bc_proc_entry *e = entries_of(parent); e; e = e->next, listed++) {
		if (pos - 2 > listed)
			continue;
		if (filldir(dirent, e->name, (int)strlen(e->name), pos, entry_ino(e), DT_REG_TYPE) < 0)
			return 0;
		filp->f_pos = ++pos;
	}
	for (;;) {
		struct user_beancounter *ub = nth_child(parent, pos - 2 - listed);
		if (!ub)
			return 0;
		char name[64];
		int len = print_ub_uid(ub, name, sizeof(name));
		int full = filldir(dirent, name, len, pos, dir_ino(ub), DT_DIR_TYPE);
		put_beancounter(ub);
		if (full < 0)
			return 0;
		filp->f_pos = ++pos;
	}
}

static struct dentry *bc_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd);

static const struct file_operations bc_dir_fops = {
	.read = generic_read_dir,
	.readdir = bc_readdir,
};

static const struct inode_operations bc_dir_iops = {
	.lookup = bc_lookup,
};

// A per-beancounter file opens on the beancounter its directory holds.
static int bc_entry_open(struct inode *inode, struct file *file)
{
	auto *e = (struct bc_proc_entry *)inode->i_private;
	auto *ub = (struct user_beancounter *)file->f_path.dentry->d_parent->d_fsdata;
	if (!ub || ub->magic != UB_MAGIC)
		return -ESRCH;
	return single_open(file, e->u.show, ub);
}

static const struct file_operations bc_entry_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = bc_entry_open,
	.release = single_release,
};

static struct dentry *instantiate(struct dentry *dentry, struct inode *inode, struct user_beancounter *ub)
{
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(inode->i_sb);
	dentry->d_fsdata = ub;
	dentry->d_op = &bc_dentry_ops;
	d_add(dentry, inode);
	return nullptr;
}

static struct dentry *lookup_entry(struct inode *dir, struct dentry *dentry, struct bc_proc_entry *e)
{
	struct inode *inode = new_inode(dir->i_sb);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	inode->i_ino = entry_ino(e);
	inode->i_mode = S_IFREG | 0400;
	inode->i_nlink = 1;
	inode->i_private = e;
	inode->i_fop = dir_bc(dir) ? &bc_entry_fops : e->u.fops;
	return instantiate(dentry, inode, nullptr);
}

static struct dentry *lookup_bc_dir(struct inode *dir, struct dentry *dentry, struct user_beancounter *ub)
{
	struct inode *inode = new_inode(dir->i_sb);
	if (!inode) {
		put_beancounter(ub);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	inode->i_ino = dir_ino(ub);
	inode->i_mode = S_IFDIR | 0555;
	inode->i_nlink = (unsigned int)num_entries + 2;
	inode->i_private = ub; // the dentry's reference keeps it
	inode->i_op = &bc_dir_iops;
	inode->i_fop = &bc_dir_fops;
	return instantiate(dentry, inode, ub);
}

// A whole decimal number of 32 bits, nothing before or after it.
static bool parse_id(const char *s, unsigned int len, unsigned int *id)
{
	if (len == 0 || len > 10)
		return false;
	unsigned long long v = 0;
	for (unsigned int i = 0; i < len; i++) {
		if (s[i] < '0' || s[i] > '9')
			return false;
		v = v * 10 + (unsigned)(s[i] - '0');
	}
	if (v > 0xffffffffULL)
		return false;
	*id = (unsigned int)v;
	return true;
}

static struct dentry *bc_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *)
{
	if (!reader_capable())
		return (struct dentry *)ERR_PTR(-EPERM);
	struct user_beancounter *parent = dir_bc(dir);
	const char *name = (const char *)dentry->d_name.name;
	unsigned int len = dentry->d_name.len;
	for (struct bc_proc_entry *e = entries_of(parent); e; e = e->next)
		if (strlen(e->name) == len && !memcmp(e->name, name, len))
			return lookup_entry(dir, dentry, e);

	unsigned int id;
	struct user_beancounter *ub = nullptr;
	if (!parent) {
		if (parse_id(name, len, &id))
			ub = get_beancounter_byuid(id, 0);
	} else {
		// "P.N" in the directory of P.
		char prefix[16];
		int plen = snprintf(prefix, sizeof(prefix), "%u.", parent->id);
		if (len > (unsigned int)plen && !memcmp(name, prefix, (size_t)plen) &&
		    parse_id(name + plen, len - (unsigned int)plen, &id))
			ub = get_subbeancounter_byid(parent, (int)id, 0);
	}
	if (!ub)
		return (struct dentry *)ERR_PTR(-ENOENT);
	return lookup_bc_dir(dir, dentry, ub);
}

static int __init ub_init_proc(void)
{
	bc_proc_root = proc_mkdir_mode("bc", 0555, nullptr);
	if (!bc_proc_root)
		panic("Can't create /proc/bc entry");
	bc_proc_root->proc_iops = &bc_dir_iops;
	bc_proc_root->proc_fops = &bc_dir_fops;
	bc_register_proc_entry(&bc_resources_entry);
	bc_register_proc_root_entry(&bc_root_resources_entry);
	if (struct proc_dir_entry *entry = create_proc_glob_entry("user_beancounters", S_IFREG | 0444, nullptr))
		entry->proc_fops = &user_beancounters_fops;
	return 0;
}
core_initcall(ub_init_proc);
