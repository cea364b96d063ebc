// The proc entry tree: registration and removal of entries, name lookup and
// listing over the caller environment's local tree merged with the global
// tree, and the page-at-a-time read protocol of the classic producers.
#include <kavix/proc_fs.h>
#include <kavix/fs.h>
#include <kavix/libfs.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/attr.h>
#include <kavix/stat.h>
#include <kavix/idr.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/mm.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/completion.h>
#include <kavix/smp_lock.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <asm/uaccess.h>
#include <asm/bug.h>

spinlock_t proc_subdir_lock = __SPIN_LOCK_UNLOCKED(proc_subdir_lock);
static DEFINE_SPINLOCK(proc_inum_lock);
static struct idr proc_inum_idr;
static bool proc_inum_ready;

static struct proc_dir_entry *local_root(void)
{
	struct ve_struct *env = get_exec_env();
	return env && env->proc_root ? env->proc_root : &ve0_proc_root;
}

KAPI int proc_match(int len, const char *name, struct proc_dir_entry *de)
{
	if (de->namelen != len)
		return 0;
	return !memcmp(name, de->name, (size_t)len);
}

KAPI struct proc_dir_entry *de_get(struct proc_dir_entry *de)
{
	if (de)
		atomic_inc(&de->count);
	return de;
}

static void release_inode_number(unsigned int inum)
{
	SpinGuard g(&proc_inum_lock);
	idr_remove(&proc_inum_idr, (int)(inum - PROC_DYNAMIC_FIRST));
}

static void free_proc_entry(struct proc_dir_entry *de)
{
	if (de->low_ino < PROC_DYNAMIC_FIRST)
		return; // the static roots
	release_inode_number(de->low_ino);
	if (S_ISLNK(de->mode))
		kfree(de->data);
	kfree(de);
}

KAPI void de_put(struct proc_dir_entry *de)
{
	if (!de)
		return;
	if (!atomic_read(&de->count)) {
		printk(KERN_ERR "de_put: entry %s already free!\n", de->name);
		return;
	}
	if (atomic_dec_and_test(&de->count))
		free_proc_entry(de);
}

// Dynamic inode numbers: an id from the allocator above 0xF0000000.
static unsigned int get_inode_number(void)
{
	int id;
	{
		SpinGuard g(&proc_inum_lock);
		if (!proc_inum_ready) {
			idr_init(&proc_inum_idr);
			proc_inum_ready = true;
		}
	}
	for (;;) {
		if (idr_pre_get(&proc_inum_idr, GFP_KERNEL) == 0)
			return 0;
		int err;
		{
			SpinGuard g(&proc_inum_lock);
			err = idr_get_new(&proc_inum_idr, nullptr, &id);
		}
		if (err == -EAGAIN)
			continue;
		if (err)
			return 0;
		break;
	}
	return PROC_DYNAMIC_FIRST + ((unsigned int)id & 0x7fffffffU);
}

KAPI int __xlate_proc_name(struct proc_dir_entry *root, const char *name, struct proc_dir_entry **ret,
			   const char **residual)
{
	if (*ret) {
		de_get(*ret);
		*residual = name;
		return 0;
	}
	SpinGuard g(&proc_subdir_lock);
	struct proc_dir_entry *de = root;
	const char *cp = name;
	for (;;) {
		const char *next = strchr(cp, '/');
		if (!next)
			break;
		int len = (int)(next - cp);
		struct proc_dir_entry *d;
		for (d = de->subdir; d; d = d->next)
			if (proc_match(len, cp, d))
				break;
		if (!d)
			return -ENOENT;
		de = d;
		cp = next + 1;
	}
	*residual = cp;
	*ret = de_get(de);
	return 0;
}

// A path below the caller environment's own tree, and one below the tree
// every environment shares.
using xlate_fn = int (*)(const char *, struct proc_dir_entry **, const char **);

static int xlate_proc_loc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
	return __xlate_proc_name(local_root(), name, ret, residual);
}

static int xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
	return __xlate_proc_name(&proc_root, name, ret, residual);
}

static struct proc_dir_entry *proc_create(xlate_fn xlate, struct proc_dir_entry **parent,
					  const char *name, umode_t mode, unsigned short nlink)
{
	// On return *parent is referenced with the entry, or null without it.
	if (!name || !*name) {
		*parent = nullptr;
		return nullptr;
	}
	const char *fn = name;
	if (xlate(name, parent, &fn) != 0) {
		*parent = nullptr;
		return nullptr;
	}
	if (strchr(fn, '/')) {
		de_put(*parent);
		*parent = nullptr;
		return nullptr;
	}
	size_t len = strlen(fn);
	auto *ent = (struct proc_dir_entry *)kmalloc(sizeof(struct proc_dir_entry) + len + 1, GFP_KERNEL);
	if (!ent) {
		de_put(*parent);
		*parent = nullptr;
		return nullptr;
	}
	memset(ent, 0, sizeof(*ent));
	memcpy((char *)(ent + 1), fn, len + 1);
	ent->name = (const char *)(ent + 1);
	ent->namelen = (unsigned short)len;
	ent->mode = mode;
	ent->nlink = nlink;
	atomic_set(&ent->count, 1);
	spin_lock_init(&ent->pde_unload_lock);
	return ent;
}

static loff_t proc_file_lseek(struct file *file, loff_t offset, int orig)
{
	loff_t pos;
	switch (orig) {
	case 0:
		pos = offset;
		break;
	case 1:
		pos = file->f_pos + offset;
		break;
	default:
		return -EINVAL;
	}
	if (pos < 0 || pos > 0x7fffffff)
		return -EINVAL;
	file->f_pos = pos;
	return pos;
}

static ssize_t proc_file_read(struct file *file, char *buf, size_t nbytes, loff_t *ppos)
{
	struct proc_dir_entry *dp = PDE(file->f_path.dentry->d_inode);
	if (*ppos >= 0x80000000LL || *ppos < 0)
		return 0;
	if ((loff_t)nbytes > 0x7fffffffLL - *ppos)
		nbytes = (size_t)(0x7fffffffLL - *ppos);
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	ssize_t retval = 0;
	int eof = 0;
	while (nbytes > 0 && !eof) {
		int count = (int)(nbytes < PROC_BLOCK_SIZE ? nbytes : PROC_BLOCK_SIZE);
		char *start = nullptr;
		long pos = (long)*ppos;
		int n;
		if (dp->get_info) {
			n = dp->get_info(page, &start, pos, count);
			if (n < count)
				eof = 1;
		} else if (dp->read_proc) {
			n = dp->read_proc(page, &start, pos, count, &eof, dp->data);
		} else {
			break;
		}
		if (n == 0)
			break;
		if (n < 0) {
			if (retval == 0)
				retval = n;
			break;
		}
		long advance;
		char *from;
		if (start == nullptr) {
			// The producer wrote the file from its start.
			if (n > (int)PAGE_SIZE) {
				printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
				n = (int)PAGE_SIZE;
			}
			n -= (int)pos;
			if (n <= 0)
				break;
			if (n > count)
				n = count;
			from = page + pos;
			advance = n;
		} else if (start < page) {
			// Records: start's value is how far the position moves.
			if (n > (int)PAGE_SIZE) {
				printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
				n = (int)PAGE_SIZE;
			}
			if (n > count) {
				printk(KERN_WARNING "proc_file_read: Read count exceeded\n");
				n = count; // never more than the caller asked for
			}
			from = page;
			advance = (long)(unsigned long)start;
		} else {
			if (n > (int)(page + PAGE_SIZE - start)) {
				printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
				n = (int)(page + PAGE_SIZE - start);
			}
			if (n > count)
				n = count;
			from = start;
			advance = n;
		}
		unsigned long left = copy_to_user(buf, from, (unsigned long)n);
		if (left) {
			n -= (int)left;
			if (n == 0) {
				if (retval == 0)
					retval = -EFAULT;
				break;
			}
			if (advance > n)
				advance = n;
		}
		*ppos += advance;
		nbytes -= (size_t)n;
		buf += n;
		retval += n;
	}
	free_page((unsigned long)page);
	return retval;
}

static ssize_t proc_file_write(struct file *file, const char *buffer, size_t count, loff_t *)
{
	struct proc_dir_entry *dp = PDE(file->f_path.dentry->d_inode);
	if (!dp->write_proc)
		return -EIO;
	return dp->write_proc(file, buffer, count, dp->data);
}

static const struct file_operations proc_file_operations = {
	.llseek = proc_file_lseek,
	.read = proc_file_read,
	.write = proc_file_write,
};

static int proc_notify_change(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = dentry->d_inode;
	struct proc_dir_entry *de = PDE(inode);
	if ((iattr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID)) && de && de == GPDE(inode))
		return -EPERM; // shared by every environment
	int error = inode_change_ok(inode, iattr);
	if (error)
		return error;
	error = inode_setattr(inode, iattr);
	if (error)
		return error;
	if (de) {
		de->uid = inode->i_uid;
		de->gid = inode->i_gid;
		de->mode = inode->i_mode;
	}
	return 0;
}

static int proc_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	struct proc_dir_entry *de = PDE(inode);
	if (de && de->nlink)
		inode->i_nlink = de->nlink;
	generic_fillattr(inode, stat);
	return 0;
}

static const struct inode_operations proc_file_inode_operations = {
	.setattr = proc_notify_change,
};

static void *proc_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	nd_set_link(nd, (char *)PDE(dentry->d_inode)->data);
	return nullptr;
}

static const struct inode_operations proc_link_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = proc_follow_link,
};

static int proc_delete_dentry(struct dentry *) { return 1; }

KAPI const struct dentry_operations proc_dentry_operations = {
	.d_delete = proc_delete_dentry,
};

static struct proc_dir_entry *find_child(struct proc_dir_entry *dir, const struct qstr *name)
{
	if (!dir)
		return nullptr;
	for (struct proc_dir_entry *de = dir->subdir; de; de = de->next) {
		if (proc_match((int)name->len, (const char *)name->name, de)) {
			if (de->shadow_proc)
				de = de->shadow_proc(current, de);
			return de;
		}
	}
	return nullptr;
}

KAPI struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *)
{
	lock_kernel();
	struct proc_dir_entry *lde, *gde;
	{
		SpinGuard g(&proc_subdir_lock);
		lde = de_get(find_child(PDE(dir), &dentry->d_name));
		gde = de_get(find_child(GPDE(dir), &dentry->d_name));
	}
	if (!lde && !gde) {
		unlock_kernel();
		return (struct dentry *)ERR_PTR(-ENOENT);
	}
	struct proc_dir_entry *de = lde ? lde : de_get(gde);
	struct inode *inode = proc_get_inode(dir->i_sb, de->low_ino, de);
	if (!inode) {
		de_put(de);
		de_put(gde);
		unlock_kernel();
		return (struct dentry *)ERR_PTR(-ENOENT);
	}
	// The inode keeps the references on de and on gde.
	if (GPDE(inode))
		de_put(GPDE(inode));
	GPDE(inode) = gde;
	if (lde && gde && lde != gde && gde->nlink >= 2)
		inode->i_nlink += gde->nlink - 2u;
	if (!lde && gde && PDE(dir) != GPDE(dir) && dir->i_sb->s_type->origin)
		inode->i_mode &= (umode_t)~0222; // a container's view of a shared file
	unlock_kernel();
	dentry->d_op = &proc_dentry_operations;
	d_add(dentry, inode);
	return nullptr;
}

// The position p >= 2 names the (p - 2)-th entry of the local children
// followed by the global children the local tree does not hide.
KAPI int proc_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	struct dentry *dentry = filp->f_path.dentry;
	struct inode *inode = dentry->d_inode;
	lock_kernel();
	struct proc_dir_entry *lde = PDE(inode), *gde = GPDE(inode);
	if (!lde) {
		unlock_kernel();
		return -EINVAL;
	}
	int ret = 0;
	unsigned int ino = (unsigned int)inode->i_ino;
	long i = (long)filp->f_pos;
	if (i == 0) {
		if (filldir(dirent, ".", 1, i, ino, 4) < 0)
			goto out;
		i++;
		filp->f_pos++;
	}
	if (i == 1) {
		spin_lock(&dentry->d_lock);
		unsigned long pino = dentry->d_parent->d_inode->i_ino;
		spin_unlock(&dentry->d_lock);
		if (filldir(dirent, "..", 2, i, pino, 4) < 0)
			goto out;
		i++;
		filp->f_pos++;
	}
	{
		i -= 2;
		spin_lock(&proc_subdir_lock);
		struct proc_dir_entry *lists[2] = {lde, gde != lde ? gde : nullptr};
		for (int t = 0; t < 2; t++) {
			if (!lists[t])
				continue;
			struct proc_dir_entry *de = lists[t]->subdir;
			while (de) {
				if (t == 1) {
					bool hidden = false;
					for (struct proc_dir_entry *l = lde->subdir; l && !hidden; l = l->next)
						hidden = proc_match(de->namelen, de->name, l);
					if (hidden) {
						de = de->next;
						continue;
					}
				}
				if (i > 0) {
					i--;
					de = de->next;
					continue;
				}
				de_get(de);
				spin_unlock(&proc_subdir_lock);
				int r = filldir(dirent, de->name, de->namelen, filp->f_pos, de->low_ino,
						(unsigned int)de->mode >> 12);
				if (r < 0) {
					de_put(de);
					goto out;
				}
				filp->f_pos++;
				spin_lock(&proc_subdir_lock);
				// The reference kept the entry, and so its link, alive.
				struct proc_dir_entry *next = de->next;
				spin_unlock(&proc_subdir_lock);
				de_put(de);
				spin_lock(&proc_subdir_lock);
				de = next;
			}
		}
		spin_unlock(&proc_subdir_lock);
	}
	ret = 1;
out:
	unlock_kernel();
	return ret;
}

KAPI const struct file_operations proc_dir_operations = {
	.read = generic_read_dir,
	.readdir = proc_readdir,
};

KAPI const struct inode_operations proc_dir_inode_operations = {
	.lookup = proc_lookup,
	.setattr = proc_notify_change,
	.getattr = proc_getattr,
};

static int proc_register(struct proc_dir_entry *dir, struct proc_dir_entry *dp)
{
	unsigned int i = get_inode_number();
	if (i == 0)
		return -EAGAIN;
	dp->low_ino = i;
	if (S_ISDIR(dp->mode)) {
		if (!dp->proc_iops) {
			dp->proc_fops = &proc_dir_operations;
			dp->proc_iops = &proc_dir_inode_operations;
		}
		dir->nlink++;
	} else if (S_ISLNK(dp->mode)) {
		if (!dp->proc_iops)
			dp->proc_iops = &proc_link_inode_operations;
	} else if (S_ISREG(dp->mode)) {
		if (!dp->proc_fops)
			dp->proc_fops = &proc_file_operations;
		if (!dp->proc_iops)
			dp->proc_iops = &proc_file_inode_operations;
	}
	SpinGuard g(&proc_subdir_lock);
	dp->next = dir->subdir;
	dp->parent = de_get(dir);
	dir->subdir = dp;
	return 0;
}

static struct proc_dir_entry *create_entry_from(xlate_fn xlate, const char *name, umode_t mode,
						 struct proc_dir_entry *parent)
{
	unsigned short nlink;
	if (S_ISDIR(mode)) {
		if ((mode & S_IALLUGO) == 0)
			mode |= 0555;
		nlink = 2;
	} else {
		if ((mode & S_IFMT) == 0)
			mode |= S_IFREG;
		if ((mode & S_IALLUGO) == 0)
			mode |= 0444;
		nlink = 1;
	}
	struct proc_dir_entry *ent = proc_create(xlate, &parent, name, mode, nlink);
	if (ent && proc_register(parent, ent) < 0) {
		kfree(ent);
		ent = nullptr;
	}
	de_put(parent);
	return ent;
}

KAPI struct proc_dir_entry *create_proc_entry(const char *name, umode_t mode, struct proc_dir_entry *parent)
{
	return create_entry_from(xlate_proc_loc_name, name, mode, parent);
}

KAPI struct proc_dir_entry *create_proc_glob_entry(const char *name, umode_t mode, struct proc_dir_entry *parent)
{
	return create_entry_from(xlate_proc_name, name, mode, parent);
}

KAPI struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent)
{
	umode_t perm = mode & S_IALLUGO ? mode & S_IALLUGO : 0555;
	return create_entry_from(xlate_proc_loc_name, name, (umode_t)(S_IFDIR | perm), parent);
}

KAPI struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
	return proc_mkdir_mode(name, 0555, parent);
}

KAPI struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest)
{
	struct proc_dir_entry *ent = proc_create(xlate_proc_loc_name, &parent, name, S_IFLNK | S_IRWXUGO, 1);
	if (ent) {
		size_t len = strlen(dest);
		ent->data = kmalloc(len + 1, GFP_KERNEL);
		if (ent->data) {
			memcpy(ent->data, dest, len + 1);
			ent->size = (loff_t)len;
			if (proc_register(parent, ent) < 0) {
				kfree(ent->data);
				kfree(ent);
				ent = nullptr;
			}
		} else {
			kfree(ent);
			ent = nullptr;
		}
	}
	de_put(parent);
	return ent;
}

KAPI void pde_users_dec(struct proc_dir_entry *pde)
{
	SpinGuard g(&pde->pde_unload_lock);
	pde->pde_users--;
	if (pde->pde_unload_completion && pde->pde_users == 0)
		complete(pde->pde_unload_completion);
}

static void __remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	size_t len = strlen(name);
	spin_lock(&proc_subdir_lock);
	for (struct proc_dir_entry **p = &parent->subdir; *p; p = &(*p)->next) {
		if (!proc_match((int)len, name, *p))
			continue;
		struct proc_dir_entry *de = *p;
		*p = de->next;
		de->next = nullptr;

		spin_lock(&de->pde_unload_lock);
		de->proc_fops = nullptr;
		if (de->pde_users > 0) {
			DECLARE_COMPLETION(c);
			if (!de->pde_unload_completion)
				de->pde_unload_completion = &c;
			spin_unlock(&de->pde_unload_lock);
			spin_unlock(&proc_subdir_lock);
			wait_for_completion(de->pde_unload_completion);
			spin_lock(&proc_subdir_lock);
		} else {
			spin_unlock(&de->pde_unload_lock);
		}
		if (S_ISDIR(de->mode))
			parent->nlink--;
		de->nlink = 0;
		if (de->subdir) {
			printk(KERN_WARNING "WARNING: at %s:%d %s()\n", __FILE__, __LINE__, __func__);
			dump_stack();
		}
		spin_unlock(&proc_subdir_lock);
		de_put(parent);
		de_put(de);
		return;
	}
	spin_unlock(&proc_subdir_lock);
}

static void remove_from(xlate_fn xlate, const char *name, struct proc_dir_entry *parent)
{
	const char *fn = name;
	if (xlate(name, &parent, &fn) != 0)
		return;
	__remove_proc_entry(fn, parent);
	de_put(parent);
}

KAPI void remove_proc_glob_entry(const char *name, struct proc_dir_entry *parent)
{
	remove_from(xlate_proc_name, name, parent);
}

KAPI void remove_proc_loc_entry(const char *name, struct proc_dir_entry *parent)
{
	remove_from(xlate_proc_loc_name, name, parent);
}

KAPI void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	remove_proc_loc_entry(name, parent);
	if (ve_is_super(get_exec_env()))
		remove_proc_glob_entry(name, parent);
}

KAPI void proc_move_to_global(const char *const *names, int n)
{
	SpinGuard g(&proc_subdir_lock);
	for (int k = 0; k < n; k++) {
		int len = (int)strlen(names[k]);
		for (struct proc_dir_entry **p = &ve0_proc_root.subdir; *p; p = &(*p)->next) {
			struct proc_dir_entry *de = *p;
			if (!proc_match(len, names[k], de))
				continue;
			*p = de->next;
			de->next = proc_root.subdir;
			proc_root.subdir = de;
			de->parent = &proc_root; // both roots are static: no reference moves
			if (S_ISDIR(de->mode)) {
				ve0_proc_root.nlink--;
				proc_root.nlink++;
			}
			break;
		}
	}
}
