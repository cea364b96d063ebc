// Buffer heads: one block of a block device inside a page of the page
// cache, with its state; the buffer cache of device blocks and the
// block-mapped page I/O built on it.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/bitops.h>
#include <kavix/mm.h>
#include <kavix/fs.h>
#include <asm/atomic.h>

struct page;
struct buffer_head;
struct address_space;
struct block_device;
struct inode;
struct file;
struct writeback_control;
struct super_block;
struct vm_area_struct;

enum bh_state_bits {
	BH_Uptodate,
	BH_Dirty,
	BH_Lock,
	BH_Req,
	BH_Uptodate_Lock,
	BH_Mapped,
	BH_New,
	BH_Async_Read,
	BH_Async_Write,
	BH_Delay,
	BH_Boundary,
	BH_Write_EIO,
	BH_Ordered,
	BH_Eopnotsupp,
	BH_Unwritten,
};

typedef void(bh_end_io_t)(struct buffer_head *bh, int uptodate);

struct buffer_head {
	unsigned long b_state;
	struct buffer_head *b_this_page; // the buffers of a page form a ring
	struct page *b_page;
	sector_t b_blocknr; // in units of b_size; -1 when unmapped
	size_t b_size;
	char *b_data; // for a high-memory page, the bare offset
	struct block_device *b_bdev;
	bh_end_io_t *b_end_io;
	void *b_private;
	struct list_head b_assoc_buffers;
	struct address_space *b_assoc_map;
	atomic_t b_count;
};

#define BUFFER_FNS(bit, name)                                                                                 \
	static inline void set_buffer_##name(struct buffer_head *bh) { set_bit(BH_##bit, &bh->b_state); }     \
	static inline void clear_buffer_##name(struct buffer_head *bh) { clear_bit(BH_##bit, &bh->b_state); } \
	static inline int buffer_##name(const struct buffer_head *bh) { return test_bit(BH_##bit, &bh->b_state); }
#define TAS_BUFFER_FNS(bit, name)                                                   \
	static inline int test_set_buffer_##name(struct buffer_head *bh)            \
	{                                                                           \
		return test_and_set_bit(BH_##bit, &bh->b_state);                    \
	}                                                                           \
	static inline int test_clear_buffer_##name(struct buffer_head *bh)          \
	{                                                                           \
		return test_and_clear_bit(BH_##bit, &bh->b_state);                  \
	}

BUFFER_FNS(Uptodate, uptodate)
BUFFER_FNS(Dirty, dirty)
TAS_BUFFER_FNS(Dirty, dirty)
BUFFER_FNS(Lock, locked)
TAS_BUFFER_FNS(Lock, locked)
BUFFER_FNS(Req, req)
TAS_BUFFER_FNS(Req, req)
BUFFER_FNS(Mapped, mapped)
BUFFER_FNS(New, new)
BUFFER_FNS(Async_Read, async_read)
BUFFER_FNS(Async_Write, async_write)
BUFFER_FNS(Delay, delay)
BUFFER_FNS(Boundary, boundary)
BUFFER_FNS(Write_EIO, write_io_error)
BUFFER_FNS(Ordered, ordered)
BUFFER_FNS(Eopnotsupp, eopnotsupp)
BUFFER_FNS(Unwritten, unwritten)

#define bh_offset(bh) ((unsigned long)(bh)->b_data & ~PAGE_MASK)
#define page_buffers(page) ((struct buffer_head *)page_private(page))
#define page_has_buffers(page) PagePrivate(page)

// The page holds a reference for as long as it has buffers.
static inline void attach_page_buffers(struct page *page, struct buffer_head *head)
{
	get_page(page);
	SetPagePrivate(page);
	set_page_private(page, (unsigned long)head);
}

static inline void get_bh(struct buffer_head *bh) { atomic_inc(&bh->b_count); }
static inline void put_bh(struct buffer_head *bh)
{
	smp_mb();
	atomic_dec(&bh->b_count);
}

KAPI int buffer_heads_over_limit;

// Records and state.
KAPI struct buffer_head *alloc_buffer_head(gfp_t gfp_flags);
KAPI void free_buffer_head(struct buffer_head *bh);
KAPI void init_buffer(struct buffer_head *bh, bh_end_io_t *handler, void *priv);
KAPI void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset);
KAPI void __lock_buffer(struct buffer_head *bh);
KAPI void unlock_buffer(struct buffer_head *bh);
KAPI void __wait_on_buffer(struct buffer_head *bh);
KAPI struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, int retry);
KAPI void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state);
KAPI void __clear_page_buffers(struct page *page);

// The buffer cache.
KAPI struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block, unsigned size);
KAPI struct buffer_head *__getblk(struct block_device *bdev, sector_t block, unsigned size);
KAPI struct buffer_head *__bread(struct block_device *bdev, sector_t block, unsigned size);
KAPI void __breadahead(struct block_device *bdev, sector_t block, unsigned size);
KAPI void write_boundary_block(struct block_device *bdev, sector_t bblock, unsigned blocksize);
KAPI void unmap_underlying_metadata(struct block_device *bdev, sector_t block);
KAPI void __brelse(struct buffer_head *bh);
KAPI void __bforget(struct buffer_head *bh);
KAPI void mark_buffer_dirty(struct buffer_head *bh);
KAPI int __set_page_dirty_buffers(struct page *page);
KAPI void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode);
KAPI int inode_has_buffers(struct inode *inode);
KAPI int sync_mapping_buffers(struct address_space *mapping);
KAPI void invalidate_inode_buffers(struct inode *inode);
KAPI int remove_inode_buffers(struct inode *inode);
KAPI void invalidate_bh_lrus(void);
KAPI void invalidate_bdev(struct block_device *bdev);
KAPI void block_invalidatepage(struct page *page, unsigned long offset);
KAPI int try_to_free_buffers(struct page *page);
KAPI void block_sync_page(struct page *page);

// Buffer and page I/O.
KAPI int submit_bh(int rw, struct buffer_head *bh);
KAPI void ll_rw_block(int rw, int nr, struct buffer_head *bhs[]);
KAPI int sync_dirty_buffer(struct buffer_head *bh);
KAPI void end_buffer_read_sync(struct buffer_head *bh, int uptodate);
KAPI void end_buffer_write_sync(struct buffer_head *bh, int uptodate);
// As end_buffer_read_sync, for a buffer whose reader holds no reference.
KAPI void end_buffer_read_nobh(struct buffer_head *bh, int uptodate);
KAPI void end_buffer_async_write(struct buffer_head *bh, int uptodate);
KAPI void mark_buffer_async_write(struct buffer_head *bh);
KAPI int block_read_full_page(struct page *page, get_block_t *get_block);
KAPI int block_write_full_page(struct page *page, get_block_t *get_block, struct writeback_control *wbc);
// The same for a page wholly before the end of file, or whose tail past
// it the caller zeroed.
KAPI int __block_write_full_page(struct inode *inode, struct page *page, get_block_t *get_block,
				 struct writeback_control *wbc);
KAPI int block_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			   unsigned flags, struct page **pagep, void **fsdata, get_block_t *get_block);
KAPI int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			 unsigned copied, struct page *page, void *fsdata);
KAPI int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			   unsigned copied, struct page *page, void *fsdata);
KAPI int block_prepare_write(struct page *page, unsigned from, unsigned to, get_block_t *get_block);
KAPI int block_commit_write(struct page *page, unsigned from, unsigned to);
// A shared writable mapping's first write to a page: the blocks under the
// part of it inside the file are found or made before the page can be
// dirtied, so that writeback cannot fail for want of them. -EINVAL when
// the page was truncated meanwhile, else get_block's error.
KAPI int block_page_mkwrite(struct vm_area_struct *vma, struct page *page, get_block_t *get_block);
KAPI int generic_commit_write(struct file *file, struct page *page, unsigned from, unsigned to);
KAPI sector_t generic_block_bmap(struct address_space *mapping, sector_t block, get_block_t *get_block);
KAPI void page_zero_new_buffers(struct page *page, unsigned from, unsigned to);

// File systems that allocate blocks only in order, without holes: *bytes
// is the count of bytes of the file initialised so far, which their
// get_block advances as it allocates. A write past it zero-fills the gap
// first; growing a file to a size is a write of nothing there.
KAPI [[nodiscard]] int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
					unsigned flags, struct page **pagep, void **fsdata, get_block_t *get_block,
					loff_t *bytes);
KAPI [[nodiscard]] int generic_cont_expand_simple(struct inode *inode, loff_t size);
// Writes that leave no buffer heads on the page: write_begin hands its
// ring of buffers to write_end as the file system's data, unattached.
KAPI [[nodiscard]] int nobh_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
					unsigned flags, struct page **pagep, void **fsdata, get_block_t *get_block);
KAPI int nobh_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			unsigned copied, struct page *page, void *fsdata);
KAPI int nobh_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc);
// Zero the tail of the block holding a new end of file, from it to the
// block's end, so that a later growth reads zeroes there: 0 or an error.
KAPI [[nodiscard]] int nobh_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block);
KAPI [[nodiscard]] int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block);

#define READA 2
#define SWRITE 3

static inline void brelse(struct buffer_head *bh)
{
	if (bh)
		__brelse(bh);
}
static inline void bforget(struct buffer_head *bh)
{
	if (bh)
		__bforget(bh);
}
static inline void wait_on_buffer(struct buffer_head *bh)
{
	if (buffer_locked(bh) || atomic_read(&bh->b_count) == 0)
		__wait_on_buffer(bh);
}
static inline void lock_buffer(struct buffer_head *bh)
{
	if (test_set_buffer_locked(bh))
		__lock_buffer(bh);
}

static inline void map_bh(struct buffer_head *bh, struct super_block *sb, sector_t block)
{
	set_buffer_mapped(bh);
	bh->b_bdev = sb->s_bdev;
	bh->b_blocknr = block;
	bh->b_size = sb->s_blocksize;
}
static inline struct buffer_head *sb_bread(struct super_block *sb, sector_t block)
{
	return __bread(sb->s_bdev, block, sb->s_blocksize);
}
static inline struct buffer_head *sb_getblk(struct super_block *sb, sector_t block)
{
	return __getblk(sb->s_bdev, block, sb->s_blocksize);
}
