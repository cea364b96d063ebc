// tbfs, the test image's block-mapped file system: read-only (or, mounted
// "inplace", written in place without growing; a file may grow into the
// blocks its image gave it past its end, charged to its quota, and empty
// files may be made in the table's spare inodes and the room left in a
// directory's blocks, and removed; or, mounted "xip" on a device with
// direct access, its files used in place), a super block, a table of
// 128-byte inodes with twelve direct block numbers and one indirect block,
// directories of 32-byte entries. It exists so root mounting, initrds and
// page and direct I/O through get_block have a file system on a block
// device; tests/boot/make_tbfs.py writes images.
#include <kavix/fs.h>
#include <kavix/buffer_head.h>
#include <kavix/blkdev.h>
#include <kavix/dcache.h>
#include <kavix/libfs.h>
#include <kavix/init.h>
#include <kavix/module.h>
#include <kavix/string.h>
#include <kavix/err.h>
#include <kavix/aio.h>
#include <kavix/slab.h>
#include <kavix/printk.h>
#include <kavix/quotaops.h>
#include <kavix/kernel.h>
#include <kavix/mutex.h>
#include <kavix/sched.h>
#include <kavix/time.h>
#include <kavix/mm.h>

namespace {

constexpr u32 TBFS_MAGIC = 0x53464254; // "TBFS"
constexpr unsigned INODE_SIZE = 128, NDIRECT = 12, DIRENT_SIZE = 32, NAME_MAX_TB = 28;

u32 le32_at(const void *p)
{
	const unsigned char *b = (const unsigned char *)p;
	return b[0] | b[1] << 8 | b[2] << 16 | (u32)b[3] << 24;
}

struct tbfs_inode_info {
	u32 blocks[NDIRECT + 1]; // the last one is the indirect block
	struct inode vfs_inode;
};

tbfs_inode_info *TB_I(struct inode *inode) { return container_of(inode, tbfs_inode_info, vfs_inode); }

struct tbfs_sb_info {
	u32 nr_blocks, nr_inodes, itable;
	bool xip; // regular files are used in place on the device's memory
	struct mutex itable_lock; // a spare inode's taking and giving back
};

tbfs_sb_info *TB_SB(struct super_block *sb) { return (tbfs_sb_info *)sb->s_fs_info; }

void put_le32(char *p, u32 v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (char)(v >> (8 * i));
}

struct kmem_cache *tbfs_inode_cachep;

// The device block of file block `iblock`; 0 for a hole or past the map.
sector_t tbfs_block(struct inode *inode, sector_t iblock)
{
	const tbfs_inode_info *ti = TB_I(inode);
	if (iblock < NDIRECT)
		return ti->blocks[iblock];
	iblock -= NDIRECT;
	struct super_block *sb = inode->i_sb;
	if (!ti->blocks[NDIRECT] || iblock >= sb->s_blocksize / 4)
		return 0;
	struct buffer_head *bh = sb_bread(sb, ti->blocks[NDIRECT]);
	if (!bh)
		return 0;
	const sector_t blk = le32_at(bh->b_data + 4 * iblock);
	brelse(bh);
	const auto *sbi = (const tbfs_sb_info *)sb->s_fs_info;
	return blk < sbi->nr_blocks ? blk : 0;
}

// Writes go in place: a block the image did not allocate cannot be made.
int tbfs_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
	if (const sector_t blk = tbfs_block(inode, iblock))
		map_bh(bh, inode->i_sb, blk);
	else if (create)
		return -ENOSPC;
	return 0;
}

int tbfs_writepage(struct page *page, struct writeback_control *wbc)
{
	return block_write_full_page(page, tbfs_get_block, wbc);
}

int tbfs_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		     struct page **pagep, void **fsdata)
{
	*pagep = nullptr;
	// Blocks past the end come into use here: they are what quota counts.
	struct inode *inode = mapping->host;
	const unsigned bits = inode->i_blkbits;
	const u64 used = ((u64)i_size_read(inode) + (1u << bits) - 1) >> bits;
	const u64 needed = ((u64)pos + len + (1u << bits) - 1) >> bits;
	u64 charged = 0;
	if (needed > used) {
		if (!tbfs_block(inode, (sector_t)(needed - 1)))
			return -ENOSPC;
		charged = (needed - used) << bits;
		DQUOT_INIT(inode);
		if (const int err = DQUOT_ALLOC_SPACE(inode, charged))
			return err;
	}
	const int err = block_write_begin(file, mapping, pos, len, flags, pagep, fsdata, tbfs_get_block);
	if (err && charged)
		DQUOT_FREE_SPACE(inode, charged);
	return err;
}

int tbfs_readpage(struct file *, struct page *page) { return block_read_full_page(page, tbfs_get_block); }

sector_t tbfs_bmap(struct address_space *mapping, sector_t block)
{
	return generic_block_bmap(mapping, block, tbfs_get_block);
}

ssize_t tbfs_direct_IO(int rw, struct kiocb *iocb, const struct iovec *iov, loff_t offset, unsigned long nr_segs)
{
	struct inode *inode = iocb->ki_filp->f_mapping->host;
	return blockdev_direct_IO(rw, iocb, inode, inode->i_sb->s_bdev, iov, offset, nr_segs, tbfs_get_block,
				  nullptr);
}

const struct address_space_operations tbfs_aops = {
	.writepage = tbfs_writepage,
	.readpage = tbfs_readpage,
	.sync_page = block_sync_page,
	.write_begin = tbfs_write_begin,
	.write_end = generic_write_end,
	.bmap = tbfs_bmap,
	.direct_IO = tbfs_direct_IO,
};

// A hole cannot be given a block: a shared mapping's write to one fails at
// the fault, not later in writeback where the data would be lost.
int tbfs_page_mkwrite(struct vm_area_struct *vma, struct page *page)
{
	return block_page_mkwrite(vma, page, tbfs_get_block);
}

const struct vm_operations_struct tbfs_file_vm_ops = {
	.fault = filemap_fault,
	.page_mkwrite = tbfs_page_mkwrite,
};

int tbfs_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	const int err = generic_file_mmap(file, vma);
	if (!err)
		vma->vm_ops = &tbfs_file_vm_ops;
	return err;
}

const struct file_operations tbfs_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = generic_file_aio_write,
	.mmap = tbfs_file_mmap,
	.fsync = simple_sync_file, // the data went out before; the inodes never change
};

// Execute in place: the device's page of the file's block, which a page
// covers whole (the image's block is a page). A hole cannot be given a
// block, as no write can.
struct page *tbfs_get_xip_page(struct address_space *mapping, sector_t sector, int create)
{
	struct inode *inode = mapping->host;
	const unsigned shift = inode->i_blkbits - 9;
	const sector_t blk = tbfs_block(inode, sector >> shift);
	if (!blk)
		return (struct page *)ERR_PTR(create ? -ENOSPC : -ENODATA);
	struct block_device *bdev = inode->i_sb->s_bdev;
	unsigned long addr;
	if (const int err = bdev->bd_disk->fops->direct_access(bdev, blk << shift, &addr))
		return (struct page *)ERR_PTR(err);
	return virt_to_page((void *)addr);
}

const struct address_space_operations tbfs_xip_aops = {
	.bmap = tbfs_bmap,
	.get_xip_page = tbfs_get_xip_page,
};

const struct file_operations tbfs_xip_file_operations = {
	.llseek = generic_file_llseek,
	.read = xip_file_read,
	.write = xip_file_write,
	.mmap = xip_file_mmap,
	.fsync = simple_sync_file,
};

static struct inode *tbfs_iget(struct super_block *sb, unsigned long ino);

// The buffer of ino's slot in the inode table, its bytes at *raw.
struct buffer_head *tbfs_raw_inode(struct super_block *sb, unsigned long ino, char **raw)
{
	const u64 off = (u64)(ino - 1) * INODE_SIZE;
	struct buffer_head *bh = sb_bread(sb, TB_SB(sb)->itable + (sector_t)(off / sb->s_blocksize));
	if (bh)
		*raw = bh->b_data + off % sb->s_blocksize;
	return bh;
}

// What a made or removed file changes in its slot: mode, owner, size,
// time and links (a spare slot has mode 0).
int tbfs_write_raw(struct inode *inode, umode_t mode)
{
	char *raw;
	struct buffer_head *bh = tbfs_raw_inode(inode->i_sb, inode->i_ino, &raw);
	if (!bh)
		return -EIO;
	put_le32(raw, mode);
	put_le32(raw + 4, inode->i_uid);
	put_le32(raw + 8, inode->i_gid);
	put_le32(raw + 12, (u32)i_size_read(inode));
	put_le32(raw + 16, (u32)inode->i_mtime.tv_sec);
	put_le32(raw + 20, inode->i_nlink);
	mark_buffer_dirty(bh);
	brelse(bh);
	return 0;
}

// Writes entry i of dir (ino 0 frees it); an entry at the end grows the
// directory within the blocks it has.
int tbfs_write_entry(struct inode *dir, long i, u32 ino, const struct qstr *name)
{
	struct super_block *sb = dir->i_sb;
	const long per_block = (long)(sb->s_blocksize / DIRENT_SIZE);
	const sector_t blk = tbfs_block(dir, (sector_t)(i / per_block));
	struct buffer_head *bh = blk ? sb_bread(sb, blk) : nullptr;
	if (!bh)
		return blk ? -EIO : -ENOSPC;
	char *e = bh->b_data + (i % per_block) * DIRENT_SIZE;
	put_le32(e, ino);
	if (name) {
		memset(e + 4, 0, NAME_MAX_TB);
		memcpy(e + 4, name->name, name->len);
	}
	mark_buffer_dirty(bh);
	brelse(bh);
	if (i >= (long)(i_size_read(dir) / DIRENT_SIZE)) {
		i_size_write(dir, (loff_t)(i + 1) * DIRENT_SIZE);
		return tbfs_write_raw(dir, dir->i_mode);
	}
	return 0;
}

// A free entry of dir (its number), or one past the end.
long tbfs_free_entry(struct inode *dir)
{
	struct super_block *sb = dir->i_sb;
	const long per_block = (long)(sb->s_blocksize / DIRENT_SIZE);
	const long total = (long)(i_size_read(dir) / DIRENT_SIZE);
	for (long i = 0; i < total; i += per_block) {
		const sector_t blk = tbfs_block(dir, (sector_t)(i / per_block));
		struct buffer_head *bh = blk ? sb_bread(sb, blk) : nullptr;
		if (!bh)
			continue;
		for (long j = i; j < total && j < i + per_block; j++)
			if (!le32_at(bh->b_data + (j - i) * DIRENT_SIZE)) {
				brelse(bh);
				return j;
			}
		brelse(bh);
	}
	return total;
}

// Calls fn(entry, index) for each used entry of a directory until it
// returns true; the entry index of the one it stopped at, or -1.
template <typename Fn> long tbfs_for_each_entry(struct inode *dir, long from, Fn fn)
{
	struct super_block *sb = dir->i_sb;
	const long per_block = (long)(sb->s_blocksize / DIRENT_SIZE);
	const long total = (long)(i_size_read(dir) / DIRENT_SIZE);
	for (long i = from; i < total;) {
		const sector_t blk = tbfs_block(dir, (sector_t)(i / per_block));
		struct buffer_head *bh = blk ? sb_bread(sb, blk) : nullptr;
		if (!bh)
			return -1;
		for (; i < total; i++) {
			const char *e = bh->b_data + (i % per_block) * DIRENT_SIZE;
			if (le32_at(e) && fn(e, i)) {
				brelse(bh);
				return i;
			}
			if ((i + 1) % per_block == 0) {
				i++;
				break;
			}
		}
		brelse(bh);
	}
	return -1;
}

size_t entry_name_len(const char *e) { return strnlen(e + 4, NAME_MAX_TB); }

struct dentry *tbfs_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *)
{
	u32 ino = 0;
	tbfs_for_each_entry(dir, 0, [&](const char *e, long) {
		const size_t n = entry_name_len(e);
		if (n != dentry->d_name.len || memcmp(e + 4, dentry->d_name.name, n))
			return false;
		ino = le32_at(e);
		return true;
	});
	struct inode *inode = nullptr;
	if (ino) {
		inode = tbfs_iget(dir->i_sb, ino);
		if (IS_ERR(inode))
			return (struct dentry *)inode;
	}
	return d_splice_alias(inode, dentry);
}

int tbfs_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	struct inode *dir = filp->f_path.dentry->d_inode;
	tbfs_for_each_entry(dir, (long)filp->f_pos, [&](const char *e, long i) {
		struct inode *child = tbfs_iget(dir->i_sb, le32_at(e));
		unsigned type = 0;
		if (!IS_ERR(child)) {
			type = (child->i_mode >> 12) & 15;
			iput(child);
		}
		if (filldir(dirent, e + 4, (int)entry_name_len(e), i, le32_at(e), type) < 0)
			return true;
		filp->f_pos = i + 1;
		return false;
	});
	// Stopped by the caller's buffer, the next call resumes at f_pos.
	return 0;
}

static int tbfs_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *);
static int tbfs_unlink(struct inode *dir, struct dentry *dentry);

const struct inode_operations tbfs_dir_inode_operations = {
	.create = tbfs_create,
	.lookup = tbfs_lookup,
	.unlink = tbfs_unlink,
};

const struct file_operations tbfs_dir_operations = {
	.read = generic_read_dir,
	.readdir = tbfs_readdir,
};

// The operations of an inode by its type.
void tbfs_set_ops(struct inode *inode, u32 rdev)
{
	inode->i_mapping->a_ops = &tbfs_aops;
	if (S_ISREG(inode->i_mode) && TB_SB(inode->i_sb)->xip) {
		inode->i_mapping->a_ops = &tbfs_xip_aops;
		inode->i_fop = &tbfs_xip_file_operations;
	} else if (S_ISREG(inode->i_mode)) {
		inode->i_fop = &tbfs_file_operations;
	} else if (S_ISDIR(inode->i_mode)) {
		inode->i_op = &tbfs_dir_inode_operations;
		inode->i_fop = &tbfs_dir_operations;
	} else if (S_ISLNK(inode->i_mode)) {
		inode->i_op = &page_symlink_inode_operations;
	} else {
		init_special_inode(inode, inode->i_mode, new_decode_dev(rdev));
	}
}

static struct inode *tbfs_iget(struct super_block *sb, unsigned long ino)
{
	const auto *sbi = TB_SB(sb);
	if (!ino || ino > sbi->nr_inodes)
		return (struct inode *)ERR_PTR(-EIO);
	struct inode *inode = iget_locked(sb, ino);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	if (!(inode->i_state & I_NEW))
		return inode;
	char *raw;
	struct buffer_head *bh = tbfs_raw_inode(sb, ino, &raw);
	if (!bh) {
		make_bad_inode(inode);
		unlock_new_inode(inode);
		iput(inode);
		return (struct inode *)ERR_PTR(-EIO);
	}
	inode->i_mode = (umode_t)le32_at(raw);
	inode->i_uid = le32_at(raw + 4);
	inode->i_gid = le32_at(raw + 8);
	inode->i_size = le32_at(raw + 12);
	inode->i_mtime.tv_sec = inode->i_atime.tv_sec = inode->i_ctime.tv_sec = le32_at(raw + 16);
	inode->i_nlink = le32_at(raw + 20);
	const u32 rdev = le32_at(raw + 24);
	inode->i_blocks = (u64)le32_at(raw + 28) << (sb->s_blocksize_bits - 9);
	for (unsigned i = 0; i <= NDIRECT; i++) {
		const u32 b = le32_at(raw + 32 + 4 * i);
		TB_I(inode)->blocks[i] = b < sbi->nr_blocks ? b : 0;
	}
	brelse(bh);
	tbfs_set_ops(inode, rdev);
	unlock_new_inode(inode);
	return inode;
}

// A spare slot of the table (mode 0) that no inode in the cache holds,
// taken as a new locked inode; null when none is left. The caller holds
// itable_lock.
struct inode *tbfs_take_spare(struct super_block *sb)
{
	for (unsigned long ino = 2; ino <= TB_SB(sb)->nr_inodes; ino++) {
		char *raw;
		struct buffer_head *bh = tbfs_raw_inode(sb, ino, &raw);
		if (!bh)
			return nullptr;
		const bool spare = !le32_at(raw);
		brelse(bh);
		if (!spare)
			continue;
		struct inode *inode = iget_locked(sb, ino);
		if (inode && (inode->i_state & I_NEW))
			return inode;
		if (inode)
			iput(inode);
	}
	return nullptr;
}

// New empty files: no block is ever given, so they stay empty; the inode
// is charged to its owner's and group's quota before it is written.
static int tbfs_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *)
{
	struct super_block *sb = dir->i_sb;
	if (dentry->d_name.len > NAME_MAX_TB)
		return -ENAMETOOLONG;
	const long slot = tbfs_free_entry(dir);
	struct inode *inode;
	int err;
	{
		MutexGuard g(&TB_SB(sb)->itable_lock);
		inode = tbfs_take_spare(sb);
		if (!inode)
			return -ENOSPC;
		inode->i_mode = (umode_t)mode;
		inode->i_uid = current->fsuid;
		inode->i_gid = (dir->i_mode & S_ISGID) ? dir->i_gid : current->fsgid;
		inode->i_size = 0;
		inode->i_blocks = 0;
		inode->i_nlink = 1;
		inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
		memset(TB_I(inode)->blocks, 0, sizeof(TB_I(inode)->blocks));
		tbfs_set_ops(inode, 0);
		err = DQUOT_ALLOC_INODE(inode);
		if (!err) {
			err = tbfs_write_entry(dir, slot, (u32)inode->i_ino, &dentry->d_name);
			if (!err)
				err = tbfs_write_raw(inode, inode->i_mode);
			if (err)
				DQUOT_FREE_INODE(inode);
		}
	}
	if (err) {
		// Never written: the slot stays spare and nothing stays charged.
		DQUOT_DROP(inode);
		inode->i_flags |= S_NOQUOTA;
		inode->i_nlink = 0;
		unlock_new_inode(inode);
		iput(inode);
		return err;
	}
	dir->i_mtime = dir->i_ctime = inode->i_mtime;
	d_instantiate(dentry, inode);
	unlock_new_inode(inode);
	return 0;
}

static int tbfs_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	const long i = tbfs_for_each_entry(dir, 0, [&](const char *e, long) {
		const size_t n = entry_name_len(e);
		return le32_at(e) == inode->i_ino && n == dentry->d_name.len && !memcmp(e + 4, dentry->d_name.name, n);
	});
	if (i < 0)
		return -ENOENT;
	if (const int err = tbfs_write_entry(dir, i, 0, nullptr))
		return err;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	drop_nlink(inode);
	return tbfs_write_raw(inode, inode->i_mode);
}

// The last link and use gone: the slot is spare again and the owner's
// quota gets the inode and its space back (the blocks stay in the image).
void tbfs_delete_inode(struct inode *inode)
{
	truncate_inode_pages(&inode->i_data, 0);
	if (!is_bad_inode(inode)) {
		DQUOT_FREE_SPACE(inode, (u64)inode_get_bytes(inode));
		DQUOT_FREE_INODE(inode);
		MutexGuard g(&TB_SB(inode->i_sb)->itable_lock);
		(void)tbfs_write_raw(inode, 0);
	}
	clear_inode(inode);
}

struct inode *tbfs_alloc_inode(struct super_block *)
{
	auto *ti = (tbfs_inode_info *)kmem_cache_alloc(tbfs_inode_cachep, GFP_KERNEL);
	return ti ? &ti->vfs_inode : nullptr;
}

void tbfs_destroy_inode(struct inode *inode) { kmem_cache_free(tbfs_inode_cachep, TB_I(inode)); }

void tbfs_put_super(struct super_block *sb)
{
	kfree(sb->s_fs_info);
	sb->s_fs_info = nullptr;
}

// Quota file I/O in place, around the page cache.
ssize_t tbfs_quota_read(struct super_block *sb, int type, char *data, size_t len, loff_t off)
{
	struct inode *inode = sb_dqopt(sb)->files[type];
	const loff_t size = i_size_read(inode);
	if (off >= size)
		return 0;
	if ((loff_t)len > size - off)
		len = (size_t)(size - off);
	size_t done = 0;
	while (done < len) {
		const loff_t pos = off + (loff_t)done;
		const size_t in_blk = (size_t)(pos & (sb->s_blocksize - 1));
		const size_t n = min_t(size_t, sb->s_blocksize - in_blk, len - done);
		const sector_t blk = tbfs_block(inode, (sector_t)(pos >> sb->s_blocksize_bits));
		if (!blk) {
			memset(data + done, 0, n);
		} else {
			struct buffer_head *bh = sb_bread(sb, blk);
			if (!bh)
				return -EIO;
			memcpy(data + done, bh->b_data + in_blk, n);
			brelse(bh);
		}
		done += n;
	}
	return (ssize_t)done;
}

ssize_t tbfs_quota_write(struct super_block *sb, int type, const char *data, size_t len, loff_t off)
{
	struct inode *inode = sb_dqopt(sb)->files[type];
	size_t done = 0;
	while (done < len) {
		const loff_t pos = off + (loff_t)done;
		const size_t in_blk = (size_t)(pos & (sb->s_blocksize - 1));
		const size_t n = min_t(size_t, sb->s_blocksize - in_blk, len - done);
		const sector_t blk = tbfs_block(inode, (sector_t)(pos >> sb->s_blocksize_bits));
		if (!blk)
			break; // in place only: past the image's blocks the file cannot grow
		struct buffer_head *bh = sb_bread(sb, blk);
		if (!bh)
			return done ? (ssize_t)done : -EIO;
		memcpy(bh->b_data + in_blk, data + done, n);
		mark_buffer_dirty(bh);
		brelse(bh);
		done += n;
	}
	if (!done)
		return -ENOSPC;
	if (off + (loff_t)done > i_size_read(inode))
		i_size_write(inode, off + (loff_t)done);
	return (ssize_t)done;
}

const struct super_operations tbfs_sops = {
	.alloc_inode = tbfs_alloc_inode,
	.destroy_inode = tbfs_destroy_inode,
	.delete_inode = tbfs_delete_inode,
	.put_super = tbfs_put_super,
	.statfs = simple_statfs,
	.quota_read = tbfs_quota_read,
	.quota_write = tbfs_quota_write,
};

int tbfs_fill_super(struct super_block *sb, void *data, int silent)
{
	struct buffer_head *bh = sb_bread(sb, 0);
	if (!bh)
		return -EIO;
	const u32 magic = le32_at(bh->b_data), bsize = le32_at(bh->b_data + 4);
	tbfs_sb_info info = {le32_at(bh->b_data + 8), le32_at(bh->b_data + 12), le32_at(bh->b_data + 16),
			     data && !strcmp((const char *)data, "xip")};
	brelse(bh);
	if (magic != TBFS_MAGIC) {
		if (!silent)
			printk("tbfs: no tbfs on %s\n", sb->s_id);
		return -EINVAL;
	}
	if (!sb_set_blocksize(sb, (int)bsize) || !info.nr_inodes || info.itable >= info.nr_blocks)
		return -EINVAL;
	if (info.xip && (bsize != PAGE_SIZE || !sb->s_bdev->bd_disk->fops->direct_access)) {
		printk("tbfs: %s cannot execute in place\n", sb->s_id);
		return -EINVAL;
	}
	auto *sbi = (tbfs_sb_info *)kmalloc(sizeof(tbfs_sb_info), GFP_KERNEL);
	if (!sbi)
		return -ENOMEM;
	*sbi = info;
	mutex_init(&sbi->itable_lock);
	sb->s_fs_info = sbi;
	sb->s_magic = TBFS_MAGIC;
	sb->s_op = &tbfs_sops;
	struct inode *root = tbfs_iget(sb, 1);
	if (IS_ERR(root) || !S_ISDIR(root->i_mode) || !(sb->s_root = d_alloc_root(root))) {
		if (!IS_ERR(root))
			iput(root);
		kfree(sbi);
		sb->s_fs_info = nullptr;
		return -EINVAL;
	}
	return 0;
}

int tbfs_get_sb(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
		struct vfsmount *mnt)
{
	// "refuse" makes a file system that turns every mount away as the
	// read-only devices' file systems turn away read-write ones.
	if (data && !strcmp((const char *)data, "refuse")) {
		printk("tbfs: refused a %s mount\n", flags & MS_RDONLY ? "read-only" : "read-write");
		return -EACCES;
	}
	// Read-only unless "inplace" asks for writes into the image's own
	// blocks (the swap files' headers), or "xip" for use in place.
	if (!data || (strcmp((const char *)data, "inplace") && strcmp((const char *)data, "xip")))
		flags |= MS_RDONLY;
	return get_sb_bdev(fs_type, flags, dev_name, data, tbfs_fill_super, mnt);
}

struct file_system_type tbfs_fs_type = {
	.name = "tbfs",
	.fs_flags = FS_REQUIRES_DEV,
	.get_sb = tbfs_get_sb,
	.kill_sb = kill_block_super,
	.owner = THIS_MODULE,
};

void tbfs_init_once(struct kmem_cache *, void *p) { inode_init_once(&((tbfs_inode_info *)p)->vfs_inode); }

int __init init_tbfs(void)
{
	tbfs_inode_cachep = kmem_cache_create("tbfs_inode_cache", sizeof(tbfs_inode_info), 0, SLAB_RECLAIM_ACCOUNT,
					      tbfs_init_once);
	if (!tbfs_inode_cachep)
		return -ENOMEM;
	return register_filesystem(&tbfs_fs_type);
}

} // namespace

module_init(init_tbfs);
