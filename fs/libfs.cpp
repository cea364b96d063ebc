// The shared operations of file systems whose whole tree lives in the
// dentry cache: lookups that create negative entries, listings that walk
// the child list behind a cursor entry, link counting, memory-only page
// I/O, pseudo and fixed-layout super blocks, pinned internal mounts,
// transaction and numeric attribute files, and file-handle decoding.
#include <kavix/libfs.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/mount.h>
#include <kavix/stat.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/mm.h>
#include <kavix/highmem.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/ctype.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/printk.h>
#include <kavix/cmdline.h>
#include <asm/uaccess.h>

KAPI int simple_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	generic_fillattr(inode, stat);
	// Converts cached pages to 512-byte units: with 4 KiB pages the shift is 3, so 3 pages count
	// as 24 blocks.
	stat->blocks = inode->i_mapping->nrpages << (PAGE_SHIFT - 9);
	return 0;
}

KAPI int simple_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	buf->f_type = dentry->d_sb->s_magic;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = NAME_MAX;
	return 0;
}

// Returning 1 makes the cache drop the dentry with its last reference, so the negative entries of
// simple_lookup don't pile up.
KAPI int simple_delete_dentry(struct dentry *) { return 1; }

const struct dentry_operations simple_dentry_operations = {
	.d_delete = simple_delete_dentry,
};

// Existing names are already in the dentry cache, so a name that gets this far doesn't exist. It
// is hashed without an inode, and the null result tells the caller to go on using the dentry it
// passed in.
KAPI struct dentry *simple_lookup(struct inode *, struct dentry *dentry, struct nameidata *)
{
	if (dentry->d_name.len > NAME_MAX)
		return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
	dentry->d_op = &simple_dentry_operations;
	d_add(dentry, nullptr);
	return nullptr;
}

KAPI int simple_sync_file(struct file *, struct dentry *, int) { return 0; }

// The cursor is a child dentry of the open directory that is never hashed and has no inode. The
// walks in this file test for both, so they pass over the cursors of other open files.
// dcache_dir_close drops it.
KAPI int dcache_dir_open(struct inode *, struct file *file)
{
	static const struct qstr cursor_name = {0, 1, (const unsigned char *)"."};
	file->private_data = d_alloc(file->f_path.dentry, &cursor_name);
	return file->private_data ? 0 : -ENOMEM;
}

KAPI int dcache_dir_close(struct inode *, struct file *file)
{
	dput((struct dentry *)file->private_data);
	return 0;
}

// Positions 0 and 1 stand for "." and "..", and from 2 on the position counts live children.
// Seeking to 5 gives n = 3, so the cursor is put after the third live child. Only absolute (0) and
// relative (1) origins are accepted.
KAPI loff_t dcache_dir_lseek(struct file *file, loff_t offset, int origin)
{
	mutex_lock(&file->f_path.dentry->d_inode->i_mutex);
	switch (origin) {
	case 1:
		offset += file->f_pos;
		[[fallthrough]];
	case 0:
		if (offset >= 0)
			break;
		[[fallthrough]];
	default:
		mutex_unlock(&file->f_path.dentry->d_inode->i_mutex);
		return -EINVAL;
	}
	if (offset != file->f_pos) {
		file->f_pos = offset;
		if (file->f_pos >= 2) {
			struct dentry *cursor = (struct dentry *)file->private_data;
			loff_t n = file->f_pos - 2;
			spin_lock(&dcache_lock);
			// The cursor leaves the list before the count starts, so p can't come to rest on the
			// cursor itself.
			list_del(&cursor->d_u.d_child);
			struct list_head *p = file->f_path.dentry->d_subdirs.next;
			while (n && p != &file->f_path.dentry->d_subdirs) {
				struct dentry *next = list_entry(p, struct dentry, d_u.d_child);
				if (!d_unhashed(next) && next->d_inode)
					n--;
				p = p->next;
			}
			// Adding at the tail of p inserts just before p. If the children ran out, p is the
			// list head and the cursor becomes the last element.
			list_add_tail(&cursor->d_u.d_child, p);
			spin_unlock(&dcache_lock);
		}
	}
	mutex_unlock(&file->f_path.dentry->d_inode->i_mutex);
	return offset;
}

// The file type sits in the top four bits of the mode: a directory, 0040000, gives 4, the same
// value dcache_readdir passes for "." and "..".
static inline unsigned char dt_type(struct inode *inode) { return (inode->i_mode >> 12) & 15; }

// When filldir refuses an entry, the result is still 0 and f_pos stays on that entry, so the next
// call offers it again.
KAPI int dcache_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	struct dentry *dentry = filp->f_path.dentry;
	struct dentry *cursor = (struct dentry *)filp->private_data;
	struct list_head *p, *q = &cursor->d_u.d_child;
	u64 ino;
	int i = (int)filp->f_pos;
	switch (i) {
	case 0:
		ino = dentry->d_inode->i_ino;
		if (filldir(dirent, ".", 1, i, ino, 4) < 0)
			break;
		filp->f_pos++;
		i++;
		[[fallthrough]];
	case 1:
		// The lock keeps d_parent from changing while the parent's inode number is read through
		// it.
		spin_lock(&dentry->d_lock);
		ino = dentry->d_parent->d_inode->i_ino;
		spin_unlock(&dentry->d_lock);
		if (filldir(dirent, "..", 2, i, ino, 4) < 0)
			break;
		filp->f_pos++;
		i++;
		[[fallthrough]];
	default:
		spin_lock(&dcache_lock);
		// Position 2 is the first child, so the cursor goes to the front of the list, wherever an
		// earlier pass left it.
		if (filp->f_pos == 2)
			list_move(q, &dentry->d_subdirs);
		for (p = q->next; p != &dentry->d_subdirs; p = p->next) {
			struct dentry *next = list_entry(p, struct dentry, d_u.d_child);
			if (d_unhashed(next) || !next->d_inode)
				continue;
			// filldir may sleep while copying to user memory, which isn't allowed under a
			// spinlock.
			spin_unlock(&dcache_lock);
			if (filldir(dirent, (const char *)next->d_name.name, next->d_name.len, filp->f_pos,
				    next->d_inode->i_ino, dt_type(next->d_inode)) < 0)
				return 0;
			spin_lock(&dcache_lock);
			// The cursor stands behind the entry just listed.
			list_move(q, p);
			// Continuing from the cursor makes the loop step take whatever follows it now, even if
			// the list changed while the lock was dropped.
			p = q;
			filp->f_pos++;
		}
		spin_unlock(&dcache_lock);
	}
	return 0;
}

KAPI ssize_t generic_read_dir(struct file *, char *, size_t, loff_t *) { return -EISDIR; }

const struct file_operations simple_dir_operations = {
	.llseek = dcache_dir_lseek,
	.read = generic_read_dir,
	.readdir = dcache_readdir,
	.open = dcache_dir_open,
	.release = dcache_dir_close,
	.fsync = simple_sync_file,
};

const struct inode_operations simple_dir_inode_operations = {
	.lookup = simple_lookup,
};

const struct super_operations simple_super_operations = {
	.statfs = simple_statfs,
};

KAPI int get_sb_pseudo(struct file_system_type *fs_type, const char *name, const struct super_operations *ops,
		       unsigned long magic, struct vfsmount *mnt)
{
	// With no test function, sget doesn't look for an existing super block to share. It returns
	// the new one with s_umount held for writing, which is why the error path releases that before
	// deactivating.
	struct super_block *s = sget(fs_type, nullptr, set_anon_super, nullptr);
	if (IS_ERR(s))
		return PTR_ERR(s);
	s->s_flags = MS_NOUSER;
	s->s_maxbytes = ~0ULL;
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = magic;
	s->s_op = ops ? ops : &simple_super_operations;
	s->s_time_gran = 1;
	struct inode *root = new_inode(s);
	if (!root)
		goto enomem;
	root->i_ino = 1;
	root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
	root->i_uid = root->i_gid = 0;
	root->i_atime = root->i_mtime = root->i_ctime = current_fs_time(s);
	{
		struct qstr d_name = {0, (unsigned)strlen(name), (const unsigned char *)name};
		struct dentry *dentry = d_alloc(nullptr, &d_name);
		if (!dentry) {
			iput(root);
			goto enomem;
		}
		// d_alloc got no parent to take these from, so they are set by hand. The root is its own
		// parent, which is where a walk upwards ends.
		dentry->d_sb = s;
		dentry->d_parent = dentry;
		d_instantiate(dentry, root);
		s->s_root = dentry;
	}
	s->s_flags |= MS_ACTIVE;
	return simple_set_mnt(mnt, s);
enomem:
	up_write(&s->s_umount);
	deactivate_super(s);
	return -ENOMEM;
}

// The new name needs its own inode reference, which d_instantiate hands to the dentry, and a
// higher link count. The extra dget keeps the dentry in memory, as no disc copy exists to read it
// back from; simple_unlink drops it.
KAPI int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = old_dentry->d_inode;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(inode->i_sb);
	inc_nlink(inode);
	atomic_inc(&inode->i_count);
	dget(dentry); // pins it in the cache
	d_instantiate(dentry, inode);
	return 0;
}

// Only hashed children with an inode count, so cursors and negative entries don't keep a directory
// from being removed. A dentry with no children, such as an unused rename target, is empty too.
KAPI int simple_empty(struct dentry *dentry)
{
	SpinGuard g(&dcache_lock);
	struct list_head *p;
	list_for_each(p, &dentry->d_subdirs) {
		struct dentry *child = list_entry(p, struct dentry, d_u.d_child);
		if (child->d_inode && !d_unhashed(child))
			return 0;
	}
	return 1;
}

KAPI int simple_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(inode->i_sb);
	drop_nlink(inode);
	dput(dentry); // the pin of link or create
	return 0;
}

KAPI int simple_rmdir(struct inode *dir, struct dentry *dentry)
{
	// Checked before any count changes, so a refusal leaves both directories as they were.
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	// A directory has one link for its name and one for its own ".". This drops one and
	// simple_unlink the other, taking an empty directory from 2 to 0. The last drop below is for
	// the ".." that pointed at the parent.
	drop_nlink(dentry->d_inode);
	simple_unlink(dir, dentry);
	drop_nlink(dir);
	return 0;
}

// Only link counts and times are handled here; the dentry itself isn't moved. A target that is a
// non-empty directory is refused before anything changes.
KAPI int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		       struct dentry *new_dentry)
{
	struct inode *inode = old_dentry->d_inode;
	bool they_are_dirs = S_ISDIR(old_dentry->d_inode->i_mode);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (new_dentry->d_inode) {
		// The moved directory takes the place of the replaced one, so new_dir's link count stays
		// the same and only old_dir loses a "..".
		simple_unlink(new_dir, new_dentry);
		if (they_are_dirs)
			drop_nlink(old_dir);
	} else if (they_are_dirs) {
		// The moved directory's ".." now points at new_dir. With one subdirectory moved out of a
		// and into an empty b, a goes from 3 links to 2 and b from 2 to 3.
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
		current_fs_time(old_dir->i_sb);
	return 0;
}

// ---- memory-only page I/O ---------------------------------------------------------

KAPI int simple_readpage(struct file *, struct page *page)
{
	// There is no backing store, so a page that isn't cached yet reads as zeros. It is marked up
	// to date before the unlock, so that waiters find valid contents.
	clear_highpage(page);
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

KAPI int simple_prepare_write(struct file *, struct page *page, unsigned from, unsigned to)
{
	// A partial write to a fresh page must not expose old memory around it. For bytes 100 to 300
	// of a 4096-byte page, 0-99 and 300-4095 are cleared. The page isn't marked up to date yet,
	// because the middle is still to be filled.
	if (!PageUptodate(page) && (to - from) != PAGE_SIZE) {
		char *kaddr = (char *)kmap_atomic(page, KM_USER0);
		memset(kaddr, 0, from);
		memset(kaddr + to, 0, PAGE_SIZE - to);
		kunmap_atomic(kaddr, KM_USER0);
	}
	return 0;
}

// On success the page is handed back locked and with a reference, both given up by
// simple_write_end. The range must fit in one page: with 4 KiB pages, position 5000 and length 100
// give index 1 and bytes 904 to 1004.
KAPI int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			    unsigned, struct page **pagep, void **)
{
	unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
	unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
	struct page *page = __grab_cache_page(mapping, index);
	if (!page)
		return -ENOMEM;
	*pagep = page;
	return simple_prepare_write(file, page, from, from + len);
}

KAPI int simple_commit_write(struct file *, struct page *page, unsigned, unsigned to)
{
	struct inode *inode = page->mapping->host;
	// "to" is the end of the written range within the page, so pos is the file offset just past
	// the last byte written.
	loff_t pos = ((loff_t)page->index << PAGE_SHIFT) + to;
	if (!PageUptodate(page))
		SetPageUptodate(page);
	// The caller holds the inode's mutex.
	if (pos > inode->i_size)
		i_size_write(inode, pos);
	SetPageDirty(page);
	return 0;
}

KAPI int simple_write_end(struct file *file, struct address_space *, loff_t pos, unsigned len, unsigned copied,
			  struct page *page, void *)
{
	unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
	if (copied < len) {
		char *kaddr = (char *)kmap_atomic(page, KM_USER0);
		memset(kaddr + from + copied, 0, len - copied);
		kunmap_atomic(kaddr, KM_USER0);
	}
	// The end is computed from the bytes that arrived, not those requested, so a short copy
	// doesn't grow the file past its data.
	simple_commit_write(file, page, from, from + copied);
	unlock_page(page);
	page_cache_release(page);
	return (int)copied;
}

// ---- fixed-layout file systems and pinned mounts ------------------------------------

KAPI int simple_fill_super(struct super_block *s, int magic, const struct tree_descr *files)
{
	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = magic;
	s->s_op = &simple_super_operations;
	s->s_time_gran = 1;
	struct inode *inode = new_inode(s);
	if (!inode)
		return -ENOMEM;
	inode->i_ino = 1;
	inode->i_mode = S_IFDIR | 0755;
	inode->i_uid = inode->i_gid = 0;
	inode->i_blocks = 0;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(s);
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	// One link for the root itself and one for its "."; the files added below don't change it.
	inode->i_nlink = 2;
	struct dentry *root = d_alloc_root(inode);
	if (!root) {
		iput(inode);
		return -ENOMEM;
	}
	// The table ends at an empty name. A null name skips a slot but still uses up its number, and
	// testing for null first keeps name[0] from being read through it.
	for (int i = 0; !files->name || files->name[0]; i++, files++) {
		if (!files->name)
			continue;
		// The index becomes the file's inode number and the root already has 1, so this slot would
		// give two inodes the same number. The code warns and carries on.
		if (i == 1)
			printk(KERN_WARNING "%s: %s passed in a files arraywith an index of 1!\n", "simple_fill_super",
			       s->s_type->name);
		struct dentry *dentry = d_alloc_name(root, files->name);
		if (!dentry)
			goto out;
		inode = new_inode(s);
		if (!inode) {
			dput(dentry);
			goto out;
		}
		inode->i_mode = S_IFREG | files->mode;
		inode->i_uid = inode->i_gid = 0;
		inode->i_blocks = 0;
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(s);
		inode->i_fop = files->ops;
		inode->i_ino = i;
		// The reference from d_alloc_name is kept, which holds the file in the cache for the life
		// of the tree.
		d_add(dentry, inode);
	}
	// Set only once the tree is complete, so a failure never leaves s_root pointing at a
	// half-built one.
	s->s_root = root;
	return 0;
out:
	// Drops the references that hold the children added so far; the dput then releases the root
	// and its inode.
	d_genocide(root);
	dput(root);
	return -ENOMEM;
}

static spinlock_t pin_fs_lock = __SPIN_LOCK_UNLOCKED(pin_fs_lock);

// Takes one reference on a shared internal mount, creating it on first use. Each successful call
// must be matched by simple_release_fs with the same pointer and counter.
KAPI int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count)
{
	struct vfsmount *mnt = nullptr;
	spin_lock(&pin_fs_lock);
	if (unlikely(!*mount)) {
		// Mounting can sleep, so the lock is dropped for it. Another caller may set *mount
		// meanwhile, hence the second test after relocking.
		spin_unlock(&pin_fs_lock);
		mnt = vfs_kern_mount(type, 0, type->name, nullptr);
		if (IS_ERR(mnt))
			return PTR_ERR(mnt);
		spin_lock(&pin_fs_lock);
		if (!*mount)
			*mount = mnt;
	}
	mntget(*mount);
	++*count;
	spin_unlock(&pin_fs_lock);
	// Drops the reference that came with creating the mount. The first pin goes from 1 to 2 with
	// mntget and back to 1 here; a caller that lost the race gives up its surplus mount; when
	// nothing was created, mnt is null.
	mntput(mnt);
	return 0;
}

KAPI void simple_release_fs(struct vfsmount **mount, int *count)
{
	struct vfsmount *mnt;
	spin_lock(&pin_fs_lock);
	mnt = *mount;
	// The last release clears the pointer under the lock, so a later pin makes a new mount instead
	// of using one that is going away. The mntput waits until after the unlock because it may
	// sleep.
	if (!--*count)
		*mount = nullptr;
	spin_unlock(&pin_fs_lock);
	mntput(mnt);
}

KAPI ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
	loff_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	// Compared as offsets: cut to a size first, one past 4 GiB would
	// read from the start, and a count the caller never asked for.
	if (pos >= (loff_t)available)
		return 0;
	// With 10 bytes available, position 8 and a count of 100, 2 bytes are copied and the position
	// becomes 10; the next call returns 0.
	if (count > available - (size_t)pos)
		count = available - (size_t)pos;
	// A copy that fails partway counts as a complete failure and leaves *ppos unchanged.
	if (copy_to_user(to, (const char *)from + pos, count))
		return -EFAULT;
	*ppos = pos + count;
	return (ssize_t)count;
}

// ---- transaction files ------------------------------------------------------------------

static spinlock_t simple_transaction_lock = __SPIN_LOCK_UNLOCKED(simple_transaction_lock);

KAPI char *simple_transaction_get(struct file *file, const char *buf, size_t size)
{
	// Keeping one byte back in a zeroed page leaves the request text NUL-terminated.
	if (size > SIMPLE_TRANSACTION_LIMIT - 1)
		return (char *)ERR_PTR(-EFBIG);
	// Allocated before taking the lock, since GFP_KERNEL may sleep.
	struct simple_transaction_argresp *ar = (struct simple_transaction_argresp *)get_zeroed_page(GFP_KERNEL);
	if (!ar)
		return (char *)ERR_PTR(-ENOMEM);
	spin_lock(&simple_transaction_lock);
	// One write per open.
	if (file->private_data) {
		spin_unlock(&simple_transaction_lock);
		free_page((unsigned long)ar);
		return (char *)ERR_PTR(-EBUSY);
	}
	file->private_data = ar;
	spin_unlock(&simple_transaction_lock);
	// After a failed copy the page stays attached to the file: further writes get -EBUSY, and
	// simple_transaction_release frees it.
	if (copy_from_user(ar->data, buf, size))
		return (char *)ERR_PTR(-EFAULT);
	return ar->data;
}

KAPI ssize_t simple_transaction_read(struct file *file, char *buf, size_t size, loff_t *pos)
{
	struct simple_transaction_argresp *ar = (struct simple_transaction_argresp *)file->private_data;
	if (!ar)
		return 0;
	// The size comes from a zeroed page, so reads return 0 bytes until a reply size has been
	// stored.
	return simple_read_from_buffer(buf, size, pos, ar->data, ar->size);
}

KAPI int simple_transaction_release(struct inode *, struct file *file)
{
	free_page((unsigned long)file->private_data);
	return 0;
}

// ---- numeric attribute files ---------------------------------------------------------

struct simple_attr {
	// Either callback may be null, in which case reading or writing fails with -EACCES.
	u64 (*get)(void *);
	void (*set)(void *, u64);
	// Room for the largest u64 in decimal, 20 digits, with a newline and the terminating NUL.
	char get_buf[24];
	char set_buf[24];
	void *data;
	const char *fmt;
	// Guards both buffers and is held across the get and set calls, so reads and writes through
	// one open file take turns.
	struct mutex mutex;
};

KAPI int simple_attr_open(struct inode *inode, struct file *file, u64 (*get)(void *), void (*set)(void *, u64),
			  const char *fmt)
{
	// Each open gets its own state, so the text one reader is partway through isn't replaced by
	// another open of the same file.
	struct simple_attr *attr = (struct simple_attr *)kmalloc(sizeof(*attr), GFP_KERNEL);
	if (!attr)
		return -ENOMEM;
	attr->get = get;
	attr->set = set;
	attr->data = inode->i_private;
	attr->fmt = fmt;
	mutex_init(&attr->mutex);
	file->private_data = attr;
	return nonseekable_open(inode, file);
}

KAPI int simple_attr_close(struct inode *, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

KAPI ssize_t simple_attr_read(struct file *file, char *buf, size_t len, loff_t *ppos)
{
	struct simple_attr *attr = (struct simple_attr *)file->private_data;
	if (!attr->get)
		return -EACCES;
	MutexGuard g(&attr->mutex);
	size_t size;
	// Only a read at position 0 calls get. Later ones go on with the stored text, so a reader
	// taking "12345" in pieces of 2 bytes doesn't mix digits of two values.
	if (*ppos) {
		size = strlen(attr->get_buf); // the text formatted before
	} else {
		// scnprintf returns the number of characters stored, not the number needed, so size can't
		// exceed the buffer.
		size = scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt,
				 (unsigned long long)attr->get(attr->data));
	}
	return simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
}

KAPI ssize_t simple_attr_write(struct file *file, const char *buf, size_t len, loff_t *)
{
	struct simple_attr *attr = (struct simple_attr *)file->private_data;
	if (!attr->set)
		return -EACCES;
	MutexGuard g(&attr->mutex);
	// At most 23 bytes are taken, leaving room for the terminator.
	size_t size = len < sizeof(attr->set_buf) - 1 ? len : sizeof(attr->set_buf) - 1;
	if (copy_from_user(attr->set_buf, buf, size))
		return -EFAULT;
	attr->set_buf[size] = '\0';
	// Base 0 lets the prefix choose the base: "0x10" sets 16, "010" sets 8 and "10" sets 10.
	long long val = simple_strtol(attr->set_buf, nullptr, 0);
	attr->set(attr->data, (u64)val);
	// The whole length is reported as used even if the text was cut, so the caller doesn't send
	// the rest as a second number.
	return (ssize_t)len;
}

// ---- file handles ------------------------------------------------------------------------

struct fid {
	u32 ino;
	u32 gen;
	u32 parent_ino;
	u32 parent_gen;
};

// Takes over the caller's inode reference: it passes to the dentry, or is dropped if none can be
// allocated. Null and error pointers pass straight through, so a get_inode result can be handed in
// unchecked.
KAPI struct dentry *exportfs_d_alloc(struct inode *inode)
{
	if (!inode)
		return nullptr;
	if (IS_ERR(inode))
		return (struct dentry *)inode;
	struct dentry *dentry = d_alloc_anon(inode);
	if (!dentry) {
		iput(inode);
		dentry = (struct dentry *)ERR_PTR(-ENOMEM);
	}
	return dentry;
}

KAPI struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
					 struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen))
{
	// Lengths count 32-bit words, so two cover the inode number and generation. Type 1 names just
	// the object and type 2 its parent as well; both start with these two words.
	if (fh_len < 2)
		return nullptr;
	if (fh_type != 1 && fh_type != 2)
		return nullptr;
	return exportfs_d_alloc(get_inode(sb, fid->ino, fid->gen));
}

KAPI struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
					 struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen))
{
	if (fh_len <= 2)
		return nullptr;
	if (fh_type != 2)
		return nullptr;
	// A three-word handle has the parent's inode number but no generation, so 0 is passed instead
	// of reading the fourth word.
	return exportfs_d_alloc(get_inode(sb, fid->parent_ino, fh_len > 3 ? fid->parent_gen : 0));
}
