// hugetlbfs: an in-memory file system whose regular files are backed by
// 4 MB pages from the huge-page pool. Mapping a file gives huge-page
// mappings; each mount may limit the huge pages (blocks) and the inodes its
// files use, and the pool charges and returns blocks through the quota
// calls here. An internal mount serves System V shared memory.
#include <kavix/hugetlb.h>
#include <kavix/fs.h>
#include <kavix/libfs.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/mount.h>
#include <kavix/attr.h>
#include <kavix/stat.h>
#include <kavix/mm.h>
#include <kavix/pagemap.h>
#include <kavix/pagevec.h>
#include <kavix/rmap.h>
#include <kavix/highmem.h>
#include <kavix/backing-dev.h>
#include <kavix/parser.h>
#include <kavix/cmdline.h>
#include <kavix/capability.h>
#include <kavix/cred.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/ctype.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>
#include <asm/div64.h>
#include <asm/bug.h>

// Keeps each mount's limits with its super block and the file data in a page cache indexed by huge
// page. There is no write operation: hugetlbfs_file_mmap reserves pages and extends the file,
// hugetlbfs_read copies out what is cached, and the truncation code gives back pages and
// reservations when the size is set or the inode ends. Inodes are charged in hugetlbfs_alloc_inode
// and returned in hugetlbfs_destroy_inode, with stat_lock guarding the free counts. Start-up must
// set up the backing device info and the inode cache before the internal mount, which
// hugetlb_file_setup uses for its nameless files.
struct hugetlbfs_sb_info {
	long max_blocks; // huge pages; -1: no limit
	// Starts equal to max_blocks. The sign alone tells whether there is a limit: a limited count
	// does not go below zero and an unlimited one stays at -1, so the sign may be tested without
	// the lock.
	long free_blocks;
	long max_inodes; // -1: no limit
	long free_inodes;
	spinlock_t stat_lock;
};

struct hugetlbfs_config {
	uid_t uid;
	gid_t gid;
	umode_t mode;
	long nr_blocks;
	long nr_inodes;
};

static inline struct hugetlbfs_sb_info *HUGETLBFS_SB(struct super_block *sb)
{
	return (struct hugetlbfs_sb_info *)sb->s_fs_info;
}

// Null until start-up has mounted it; as long as it is null, hugetlb_file_setup answers -ENOENT.
struct vfsmount *hugetlbfs_vfsmount;
int sysctl_hugetlb_shm_group;

static struct kmem_cache *hugetlbfs_inode_cachep;
// No readahead, no dirty accounting, no writeback.
static struct backing_dev_info hugetlbfs_backing_dev_info = {.ra_pages = 0, .state = 0, .capabilities = 0x3};

enum { Opt_size, Opt_nr_inodes, Opt_mode, Opt_uid, Opt_gid, Opt_err };

static const struct match_token tokens[] = {
	{Opt_size, "size=%s"}, {Opt_nr_inodes, "nr_inodes=%s"}, {Opt_mode, "mode=%o"},
	{Opt_uid, "uid=%u"},   {Opt_gid, "gid=%u"},		{Opt_err, nullptr},
};

// ---- quota --------------------------------------------------------------------------------

KAPI int hugetlb_get_quota(struct address_space *mapping, long delta)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(mapping->host->i_sb);
	if (sbinfo->free_blocks < 0)
		return 0;
	SpinGuard g(&sbinfo->stat_lock);
	// All or nothing: with 3 blocks free a request for 4 fails and the count stays 3. Test and
	// subtraction share one hold of the lock, or two callers could both take the last block.
	if (sbinfo->free_blocks - delta < 0)
		return -ENOMEM;
	sbinfo->free_blocks -= delta;
	return 0;
}

KAPI void hugetlb_put_quota(struct address_space *mapping, long delta)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(mapping->host->i_sb);
	// An unlimited count must not be touched: adding 1 to -1 would give 0, and the mount would
	// from then on look like a limited one that is full.
	if (sbinfo->free_blocks < 0)
		return;
	SpinGuard g(&sbinfo->stat_lock);
	sbinfo->free_blocks += delta;
}

// ---- files --------------------------------------------------------------------------------

static int hugetlbfs_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct inode *inode = file->f_path.dentry->d_inode;
	// Marked first: even a refused area is torn down as a huge-page one.
	vma->vm_flags |= VM_HUGETLB | VM_RESERVED;
	vma->vm_ops = &hugetlb_vm_ops;
	// The offset is counted in 4 KB pages and has to fall on a huge page, a multiple of 1024 of
	// them: 1024 passes, 512 is refused.
	if (vma->vm_pgoff & ((1UL << HUGETLB_PAGE_ORDER) - 1))
		return -EINVAL;
	MutexGuard g(&inode->i_mutex);
	if (!(file->f_flags & O_NOATIME))
		touch_atime(file->f_path.mnt, file->f_path.dentry);
	// This is the file offset at which the mapping ends, not its length. Mapping 8 MB from offset
	// 4 MB gives vm_pgoff 1024 and len 12 MB, so the reservation below is asked for from huge page
	// 1 up to 3.
	loff_t len = (loff_t)(vma->vm_end - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
	// Reserving comes before the size is raised, so a refused mapping leaves the file's size as it
	// was. An area that may not be shared reserves nothing here.
	if ((vma->vm_flags & VM_MAYSHARE) &&
	    hugetlb_reserve_pages(inode, (long)(vma->vm_pgoff >> HUGETLB_PAGE_ORDER), (long)(len >> HPAGE_SHIFT)))
		return -ENOMEM;
	// A writable mapping is what makes a file longer; a mapping that ends inside the file leaves
	// the size alone.
	if ((vma->vm_flags & VM_WRITE) && inode->i_size < len)
		inode->i_size = len;
	return 0;
}

// Copies from the 4 KB parts of a huge page; the bytes copied, or -EFAULT
// when none could be.
static long hugetlbfs_read_actor(struct page *page, unsigned long offset, char *buf, unsigned long count)
{
	unsigned long done = 0;
	while (done < count) {
		// kmap maps one small page, so each part is mapped and copied by itself. For offset 5000
		// the first round takes part 1, starts 904 bytes into it and copies at most 3192 bytes.
		struct page *part = page + ((offset + done) >> PAGE_SHIFT);
		unsigned long in = (offset + done) & (PAGE_SIZE - 1);
		unsigned long chunk = PAGE_SIZE - in;
		if (chunk > count - done)
			chunk = count - done;
		char *kaddr = (char *)kmap(part);
		unsigned long left = copy_to_user(buf + done, kaddr + in, chunk);
		kunmap(part);
		// copy_to_user returns the number of bytes it could not copy, so what was copied before a
		// fault still counts.
		done += chunk - left;
		if (left)
			break;
	}
	return done ? (long)done : -EFAULT;
}

static ssize_t hugetlbfs_read(struct file *filp, char *buf, size_t len, loff_t *ppos)
{
	struct address_space *mapping = filp->f_mapping;
	struct inode *inode = mapping->host;
	// Held for the whole read, so that hugetlbfs_file_mmap, which takes the same mutex, cannot
	// extend the file between two chunks.
	MutexGuard g(&inode->i_mutex);
	loff_t isize = i_size_read(inode);
	if (!len || !isize)
		return 0;
	unsigned long index = (unsigned long)(*ppos >> HPAGE_SHIFT);
	unsigned long offset = (unsigned long)(*ppos & ~HPAGE_MASK);
	unsigned long end_index = (unsigned long)((isize - 1) >> HPAGE_SHIFT);
	ssize_t retval = 0;
	for (;;) {
		if (index > end_index)
			break;
		unsigned long nr = HPAGE_SIZE;
		if (index == end_index) {
			// The bytes the file has in its last huge page. At a size of 5 MB end_index is 1 and
			// nr is 1 MB; at exactly 8 MB end_index is still 1 and nr is the full 4 MB, which is
			// why one is taken off the size first and added back.
			nr = (unsigned long)(((isize - 1) & ~HPAGE_MASK) + 1);
			if (nr <= offset)
				break;
		}
		nr -= offset;
		if (nr > len)
			nr = len;
		struct page *page = find_get_page(mapping, index);
		long ra;
		// A read does not allocate a huge page for a part of the file that has none; the caller's
		// buffer is zeroed instead.
		if (!page) {
			ra = clear_user(buf, nr) ? -EFAULT : (long)nr; // a hole
		} else {
			ra = hugetlbfs_read_actor(page, offset, buf, nr);
			put_page(page);
		}
		// The error is returned only if no earlier chunk succeeded; otherwise the caller gets the
		// count so far.
		if (ra < 0) {
			if (!retval)
				retval = ra;
			break;
		}
		offset += (unsigned long)ra;
		retval += ra;
		len -= (size_t)ra;
		buf += ra;
		// Carries a full offset over into the index: a chunk that reaches the end of its huge page
		// leaves offset at 4 MB, which becomes index plus one and offset 0.
		index += offset >> HPAGE_SHIFT;
		offset &= ~HPAGE_MASK;
		if ((unsigned long)ra != nr || !len)
			break;
	}
	*ppos = ((loff_t)index << HPAGE_SHIFT) + offset;
	return retval;
}

const struct file_operations hugetlbfs_file_operations = {
	.read = hugetlbfs_read,
	.mmap = hugetlbfs_file_mmap,
	.fsync = simple_sync_file,
	.get_unmapped_area = hugetlb_get_unmapped_area,
};

// The page arrives locked and must be unlocked even though the read is refused, or tasks waiting
// for its lock would sleep on.
static int hugetlbfs_readpage(struct file *, struct page *page)
{
	unlock_page(page);
	return -EINVAL;
}

// Turns away the generic buffered write path, in line with hugetlbfs_file_operations, which has no
// write.
static int hugetlbfs_write_begin(struct file *, struct address_space *, loff_t, unsigned, unsigned, struct page **,
				 void **)
{
	return -EINVAL;
}

static int hugetlbfs_set_page_dirty(struct page *page)
{
	// The page passed in may be any small part of a huge page; the dirty state is kept on the head
	// for the whole of it.
	SetPageDirty(compound_head(page));
	return 0;
}

static const struct address_space_operations hugetlbfs_aops = {
	.readpage = hugetlbfs_readpage,
	.set_page_dirty = hugetlbfs_set_page_dirty,
	.write_begin = hugetlbfs_write_begin,
};

// The page leaves the cache as it is: a huge page is never written back.
static void truncate_huge_page(struct page *page)
{
	cancel_dirty_page(page, 0);
	ClearPageUptodate(page);
	remove_from_page_cache(page);
	put_page(page); // the cache's reference
}

// Drops the pages from the one holding lstart on and the reservations
// with them; lstart is a multiple of the huge page size. The cache is
// indexed in huge pages.
static void truncate_hugepages(struct inode *inode, loff_t lstart)
{
	struct address_space *mapping = &inode->i_data;
	const unsigned long start = (unsigned long)(lstart >> HPAGE_SHIFT);
	unsigned long next = start;
	long freed = 0;
	struct pagevec pvec;
	pagevec_init(&pvec, 0);
	for (;;) {
		if (!pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
			if (next == start)
				break;
			next = start; // once more from the start: nothing may be left
			continue;
		}
		// The lookup took a reference on each page it returned. That keeps a page valid after
		// truncate_huge_page has given up the cache's own reference, until pagevec_release.
		for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
			struct page *page = pvec.pages[i];
			lock_page(page);
			// Moves next to one past this page and so jumps over gaps: with next at 0, a page of
			// index 5 makes it 6.
			if (page->index > next)
				next = page->index;
			next++;
			truncate_huge_page(page);
			unlock_page(page);
			freed++;
		}
		pagevec_release(&pvec);
		cond_resched();
	}
	// Truncation to zero has to leave the cache empty; clear_inode insists on the same later.
	BUG_ON(!lstart && mapping->nrpages);
	// Called even when no page was found, since a mapping may have reserved huge pages that nobody
	// ever touched.
	hugetlb_unreserve_pages(inode, (long)start, freed);
}

// Takes the pages from pgoff (in small pages) on out of every area of the
// tree; the caller holds i_mmap_lock.
static void hugetlb_vmtruncate_list(struct prio_tree_root *root, unsigned long pgoff)
{
	struct vm_area_struct *vma;
	struct prio_tree_iter iter;
	vma_prio_tree_foreach(vma, &iter, root, pgoff, ~0UL) {
		// An area that begins before the cut keeps its front part: with vm_pgoff 1024 and pgoff
		// 2048 the offset is 1024 small pages, so unmapping begins 4 MB into the area. An area
		// that begins at or after the cut is unmapped whole.
		unsigned long v_offset = vma->vm_pgoff > pgoff ? 0 : (pgoff - vma->vm_pgoff) << PAGE_SHIFT;
		__unmap_hugepage_range(vma, vma->vm_start + v_offset, vma->vm_end);
	}
}

// The new size is set first, so a fault from here on past it is SIGBUS;
// the pages beyond it then leave every process that maps them, and the
// cache, and go back to the pool.
static void hugetlb_vmtruncate(struct inode *inode, loff_t offset)
{
	struct address_space *mapping = inode->i_mapping;
	// hugetlbfs_setattr has already refused sizes that are not a whole number of huge pages.
	BUG_ON(offset & ~HPAGE_MASK);
	unsigned long pgoff = (unsigned long)(offset >> PAGE_SHIFT);
	i_size_write(inode, offset);
	{
		// Keeps the tree of mappings still during the walk. The block ends the hold before
		// truncate_hugepages, which sleeps on page locks and must not run under a spin lock.
		SpinGuard g(&mapping->i_mmap_lock);
		if (!prio_tree_empty(&mapping->i_mmap))
			hugetlb_vmtruncate_list(&mapping->i_mmap, pgoff);
	}
	truncate_hugepages(inode, offset);
}

static int hugetlbfs_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	int error = inode_change_ok(inode, attr);
	if (error)
		return error;
	if (attr->ia_valid & ATTR_SIZE) {
		if (attr->ia_size & ~HPAGE_MASK)
			return -EINVAL;
		hugetlb_vmtruncate(inode, attr->ia_size);
		// The size has been dealt with. Left set, the flag would make inode_setattr apply it again
		// through the generic truncation, which does not handle reservations.
		attr->ia_valid &= ~ATTR_SIZE;
	}
	return inode_setattr(inode, attr);
}

static int hugetlbfs_mknod(struct inode *dir, struct dentry *dentry, int mode, dev_t dev);
static int hugetlbfs_mkdir(struct inode *dir, struct dentry *dentry, int mode);
static int hugetlbfs_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *nd);
static int hugetlbfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname);

static const struct inode_operations hugetlbfs_inode_operations = {
	.setattr = hugetlbfs_setattr,
};

static const struct inode_operations hugetlbfs_dir_inode_operations = {
	.create = hugetlbfs_create,
	.lookup = simple_lookup,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = hugetlbfs_symlink,
	.mkdir = hugetlbfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = hugetlbfs_mknod,
	.rename = simple_rename,
	.setattr = hugetlbfs_setattr,
};

// ---- inodes -----------------------------------------------------------------------------

static struct inode *hugetlbfs_get_inode(struct super_block *sb, uid_t uid, gid_t gid, int mode, dev_t dev)
{
	// Null covers both a lack of memory and a mount that has used up its inodes; mknod, symlink
	// and hugetlb_file_setup report either as -ENOSPC.
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_mode = mode;
	inode->i_uid = uid;
	inode->i_gid = gid;
	inode->i_blocks = 0;
	inode->i_mapping->a_ops = &hugetlbfs_aops;
	inode->i_mapping->backing_dev_info = &hugetlbfs_backing_dev_info;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	INIT_LIST_HEAD(&inode->i_mapping->private_list); // the reservation map
	switch (mode & S_IFMT) {
	default:
		init_special_inode(inode, (umode_t)mode, dev);
		break;
	case S_IFREG:
		inode->i_op = &hugetlbfs_inode_operations;
		inode->i_fop = &hugetlbfs_file_operations;
		break;
	case S_IFDIR:
		inode->i_op = &hugetlbfs_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode); // "." as well as its name
		break;
	case S_IFLNK:
		inode->i_op = &page_symlink_inode_operations;
		break;
	}
	return inode;
}

static int hugetlbfs_mknod(struct inode *dir, struct dentry *dentry, int mode, dev_t dev)
{
	gid_t gid = current->fsgid;
	// In a set-group-ID directory a new entry takes the directory's group, and a subdirectory also
	// takes the bit, so the rule carries on down the tree.
	if (dir->i_mode & S_ISGID) {
		gid = dir->i_gid;
		if (S_ISDIR(mode))
			mode |= S_ISGID;
	}
	struct inode *inode = hugetlbfs_get_inode(dir->i_sb, current->fsuid, gid, mode, dev);
	if (!inode)
		return -ENOSPC;
	dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	d_instantiate(dentry, inode);
	// No disk holds the name, so this extra reference is what keeps the entry in memory.
	// simple_unlink and simple_rmdir drop it, and kill_litter_super drops those that remain at
	// unmount.
	dget(dentry); // the pin
	return 0;
}

static int hugetlbfs_mkdir(struct inode *dir, struct dentry *dentry, int mode)
{
	int retval = hugetlbfs_mknod(dir, dentry, mode | S_IFDIR, 0);
	// The new directory's ".." is one more link to its parent, counted only if the directory was
	// made.
	if (!retval)
		inc_nlink(dir);
	return retval;
}

static int hugetlbfs_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *)
{
	return hugetlbfs_mknod(dir, dentry, mode | S_IFREG, 0);
}

static int hugetlbfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	gid_t gid = (dir->i_mode & S_ISGID) ? dir->i_gid : current->fsgid;
	struct inode *inode = hugetlbfs_get_inode(dir->i_sb, current->fsuid, gid, S_IFLNK | S_IRWXUGO, 0);
	int error = -ENOSPC;
	if (inode) {
		error = page_symlink(inode, symname, (int)strlen(symname) + 1);
		if (!error) {
			d_instantiate(dentry, inode);
			dget(dentry);
		} else {
			iput(inode);
		}
	}
	dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	return error;
}

static struct inode *hugetlbfs_alloc_inode(struct super_block *sb)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(sb);
	// The unlocked test asks only whether there is a limit; whether an inode is left is decided
	// under the lock. The charge is made before the allocation and is taken back below if that
	// fails.
	if (sbinfo->free_inodes >= 0) {
		SpinGuard g(&sbinfo->stat_lock);
		if (!sbinfo->free_inodes)
			return nullptr;
		sbinfo->free_inodes--;
	}
	struct inode *inode = (struct inode *)kmem_cache_alloc(hugetlbfs_inode_cachep, GFP_KERNEL);
	if (!inode && sbinfo->free_inodes >= 0) {
		SpinGuard g(&sbinfo->stat_lock);
		sbinfo->free_inodes++;
	}
	return inode;
}

// Reached through destroy_inode. It reads the mount's counts, so they have to outlive the mount's
// last inode.
static void hugetlbfs_destroy_inode(struct inode *inode)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(inode->i_sb);
	if (sbinfo->free_inodes >= 0) {
		SpinGuard g(&sbinfo->stat_lock);
		sbinfo->free_inodes++;
	}
	kmem_cache_free(hugetlbfs_inode_cachep, inode);
}

static void hugetlbfs_delete_inode(struct inode *inode)
{
	// Pages and reservations go first, because clear_inode stops the kernel if the page cache
	// still holds anything.
	truncate_hugepages(inode, 0);
	clear_inode(inode);
}

// A file that keeps its name stays cached while the mount lives. When the
// generic forget frees it instead (its super block is going), its pages and
// reservations go back to the pool first: the generic truncation knows
// nothing of reservations.
static __no_lock_analysis void hugetlbfs_drop_inode(struct inode *inode) __releases(inode_lock)
{
	if (!inode->i_nlink) {
		generic_delete_inode(inode);
		return;
	}
	if (hlist_unhashed(&inode->i_hash) || !(inode->i_sb->s_flags & MS_ACTIVE)) {
		// Truncation sleeps, so inode_lock has to be dropped. Meanwhile this flag makes igrab
		// refuse the inode and a hash lookup wait for it; it is cleared under the lock again
		// before the generic code goes on.
		inode->i_state |= I_WILL_FREE;
		spin_unlock(&inode_lock);
		truncate_hugepages(inode, 0);
		spin_lock(&inode_lock);
		inode->i_state &= ~I_WILL_FREE;
	}
	generic_forget_inode(inode);
}

static void hugetlbfs_init_once(struct kmem_cache *, void *obj) { inode_init_once((struct inode *)obj); }

static void hugetlbfs_put_super(struct super_block *sb)
{
	kfree(sb->s_fs_info);
	sb->s_fs_info = nullptr;
}

static int hugetlbfs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(dentry->d_sb);
	buf->f_type = HUGETLBFS_MAGIC;
	buf->f_bsize = HPAGE_SIZE;
	buf->f_namelen = NAME_MAX;
	// Without a block limit the block and inode counts are left as the caller passed them, even if
	// the mount limits its inodes.
	if (sbinfo && sbinfo->max_blocks >= 0) {
		SpinGuard g(&sbinfo->stat_lock);
		buf->f_blocks = (u64)sbinfo->max_blocks;
		buf->f_bavail = buf->f_bfree = (u64)sbinfo->free_blocks;
		buf->f_files = (u64)sbinfo->max_inodes;
		buf->f_ffree = (u64)sbinfo->free_inodes;
	}
	return 0;
}

static const struct super_operations hugetlbfs_ops = {
	.alloc_inode = hugetlbfs_alloc_inode,
	.destroy_inode = hugetlbfs_destroy_inode,
	.drop_inode = hugetlbfs_drop_inode,
	.delete_inode = hugetlbfs_delete_inode,
	.put_super = hugetlbfs_put_super,
	.statfs = hugetlbfs_statfs,
};

// ---- mounts -----------------------------------------------------------------------------

static int hugetlbfs_parse_options(char *options, struct hugetlbfs_config *pconfig)
{
	if (!options)
		return 0;
	char *p;
	substring_t args[MAX_OPT_ARGS];
	while ((p = strsep(&options, ",")) != nullptr) {
		// Doubled or trailing commas give empty options, which are skipped.
		if (!*p)
			continue;
		int token = match_token(p, tokens, args);
		int option;
		char *rest;
		switch (token) {
		case Opt_uid:
			if (match_int(&args[0], &option))
				goto bad_val;
			pconfig->uid = (uid_t)option;
			break;
		case Opt_gid:
			if (match_int(&args[0], &option))
				goto bad_val;
			pconfig->gid = (gid_t)option;
			break;
		case Opt_mode:
			if (match_octal(&args[0], &option))
				goto bad_val;
			// Only the nine permission bits are kept: mode=1755 becomes 0755.
			pconfig->mode = (umode_t)(option & 0777U);
			break;
		case Opt_size: {
			if (!isdigit(*args[0].from))
				goto bad_val;
			unsigned long long size = memparse(args[0].from, &rest);
			// A percentage is taken of the huge-page pool: size=50% with max_huge_pages at 10
			// gives 50 * 4 MB * 10 / 100 = 20 MB, or 5 blocks. A size is rounded down to whole
			// huge pages, so 10M gives 2 blocks and 1M a limit of 0.
			if (*rest == '%') {
				size <<= HPAGE_SHIFT;
				size *= max_huge_pages;
				do_div(size, 100);
			}
			pconfig->nr_blocks = (long)(size >> HPAGE_SHIFT);
			break;
		}
		case Opt_nr_inodes:
			if (!isdigit(*args[0].from))
				goto bad_val;
			// memparse takes size suffixes, so nr_inodes=2k means 2048.
			pconfig->nr_inodes = (long)memparse(args[0].from, &rest);
			break;
		default:
			printk(KERN_ERR "hugetlbfs: Bad mount option: \"%s\"\n", p);
			return -EINVAL;
		}
	}
	return 0;
bad_val:
	printk(KERN_ERR "hugetlbfs: Bad value '%s' for mount option '%s'\n", args[0].from, p);
	return -EINVAL;
}

static int hugetlbfs_fill_super(struct super_block *sb, void *data, int)
{
	struct hugetlbfs_config config;
	config.nr_blocks = -1; // no limit
	config.nr_inodes = -1;
	config.uid = current->fsuid;
	config.gid = current->fsgid;
	config.mode = 0755;
	int ret = hugetlbfs_parse_options((char *)data, &config);
	if (ret)
		return ret;
	struct hugetlbfs_sb_info *sbinfo = (struct hugetlbfs_sb_info *)kmalloc(sizeof(*sbinfo), GFP_KERNEL);
	if (!sbinfo)
		return -ENOMEM;
	// Has to be in place before the root inode is made, since hugetlbfs_alloc_inode finds its
	// counts through it. The same goes for s_op below: without it alloc_inode would use the
	// general inode cache.
	sb->s_fs_info = sbinfo;
	spin_lock_init(&sbinfo->stat_lock);
	sbinfo->max_blocks = sbinfo->free_blocks = config.nr_blocks;
	sbinfo->max_inodes = sbinfo->free_inodes = config.nr_inodes;
	sb->s_maxbytes = 0x7FFFFFFFFFFULL;
	sb->s_blocksize = HPAGE_SIZE;
	sb->s_blocksize_bits = HPAGE_SHIFT;
	sb->s_magic = HUGETLBFS_MAGIC;
	sb->s_op = &hugetlbfs_ops;
	sb->s_time_gran = 1;
	// The root directory is charged like any other inode: nr_inodes=1 leaves none for files, and
	// with nr_inodes=0 the mount fails with -ENOMEM.
	struct inode *inode = hugetlbfs_get_inode(sb, config.uid, config.gid, S_IFDIR | config.mode, 0);
	struct dentry *root = inode ? d_alloc_root(inode) : nullptr;
	if (!root) {
		// The inode goes first, because hugetlbfs_destroy_inode still uses the counts that
		// hugetlbfs_put_super frees.
		if (inode)
			iput(inode);
		hugetlbfs_put_super(sb);
		return -ENOMEM;
	}
	sb->s_root = root;
	return 0;
}

static int hugetlbfs_get_sb(struct file_system_type *fs_type, int flags, const char *, void *data,
			    struct vfsmount *mnt)
{
	return get_sb_nodev(fs_type, flags, data, hugetlbfs_fill_super, mnt);
}

static struct file_system_type hugetlbfs_fs_type = {
	.name = "hugetlbfs",
	.get_sb = hugetlbfs_get_sb,
	.kill_sb = kill_litter_super,
};

// One of the three is enough: the capability, membership of the group in sysctl_hugetlb_shm_group,
// which is group 0 until it is set, or the right to lock memory.
KAPI int can_do_hugetlb_shm(void)
{
	return capable(CAP_IPC_LOCK) || in_group_p((gid_t)sysctl_hugetlb_shm_group) || can_do_mlock();
}

KAPI struct file *hugetlb_file_setup(const char *name, size_t size)
{
	if (!hugetlbfs_vfsmount)
		return (struct file *)ERR_PTR(-ENOENT);
	if (!can_do_hugetlb_shm())
		return (struct file *)ERR_PTR(-EPERM);
	// Charges the size to the user's locked memory. Every failure from here on leaves through
	// out_shm_unlock, which takes the charge back.
	if (!user_shm_lock(size, current->user))
		return (struct file *)ERR_PTR(-ENOMEM);

	int error = -ENOMEM;
	struct dentry *root = hugetlbfs_vfsmount->mnt_root;
	struct qstr quick_string;
	quick_string.name = (const unsigned char *)name;
	quick_string.len = strlen(name);
	quick_string.hash = 0;
	struct dentry *dentry = d_alloc(root, &quick_string);
	struct inode *inode;
	struct file *file;
	if (!dentry)
		goto out_shm_unlock;
	error = -ENOSPC;
	inode = hugetlbfs_get_inode(root->d_sb, current->fsuid, current->fsgid, S_IFREG | S_IRWXUGO, 0);
	if (!inode)
		goto out_dentry;
	error = -ENOMEM;
	// The dentry does not own the inode until d_instantiate, so this failure has to drop the inode
	// itself before the dentry goes.
	if (hugetlb_reserve_pages(inode, 0, (long)(size >> HPAGE_SHIFT))) {
		iput(inode);
		goto out_dentry;
	}
	d_instantiate(dentry, inode);
	inode->i_size = (loff_t)size;
	// With no link left, the last reference makes hugetlbfs_drop_inode delete the inode, along
	// with its pages and reservations.
	inode->i_nlink = 0; // unlinked from the start
	error = -ENFILE;
	file = alloc_file(hugetlbfs_vfsmount, dentry, FMODE_WRITE | FMODE_READ, &hugetlbfs_file_operations);
	if (!file)
		goto out_dentry; // the dentry takes the inode and its reservation along
	return file;

out_dentry:
	dput(dentry);
out_shm_unlock:
	user_shm_unlock(size, current->user);
	return (struct file *)ERR_PTR(error);
}

static int __init init_hugetlbfs_fs(void)
{
	int error = bdi_init(&hugetlbfs_backing_dev_info);
	if (error)
		return error;
	hugetlbfs_inode_cachep =
		kmem_cache_create("hugetlbfs_inode_cache", sizeof(struct inode), 0, 0, hugetlbfs_init_once);
	error = -ENOMEM;
	if (!hugetlbfs_inode_cachep)
		goto out2;
	error = register_filesystem(&hugetlbfs_fs_type);
	if (error)
		goto out;
	{
		// Mounting creates a root inode and so needs the inode cache and the backing device info
		// from above. If it fails, the steps are undone in reverse order and hugetlbfs_vfsmount
		// stays null.
		struct vfsmount *vfsmount = kern_mount(&hugetlbfs_fs_type);
		if (!IS_ERR(vfsmount)) {
			hugetlbfs_vfsmount = vfsmount;
			return 0;
		}
		error = (int)PTR_ERR(vfsmount);
	}
	unregister_filesystem(&hugetlbfs_fs_type);
out:
	kmem_cache_destroy(hugetlbfs_inode_cachep);
out2:
	bdi_destroy(&hugetlbfs_backing_dev_info);
	return error;
}
module_init(init_hugetlbfs_fs);

KAPI void exit_hugetlbfs_fs(void)
{
	kmem_cache_destroy(hugetlbfs_inode_cachep);
	unregister_filesystem(&hugetlbfs_fs_type);
	bdi_destroy(&hugetlbfs_backing_dev_info);
}
