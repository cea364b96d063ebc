// Page writes of block-mapped file systems beside the buffered ones of
// buffer_io.cpp: zero-filling growth for file systems that allocate blocks
// only in order, writes that keep no buffer heads on the page once done,
// and zeroing the tail of the block that holds a new end of file. Callers
// hold the inode's mutex; each page is handled locked.
#include <kavix/buffer_head.h>
#include <kavix/mpage.h>
#include <kavix/blkdev.h>
#include <kavix/fs.h>
#include <kavix/mm.h>
#include <kavix/pagemap.h>
#include <kavix/writeback.h>
#include <kavix/highmem.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/resource.h>
#include <kavix/kernel.h>
#include <asm/bug.h>

// ---- zero-filling growth ----

// Writes zeroes into [pos, pos + len) of one page through the mapping's
// own write_begin and write_end, which allocate the blocks.
static int cont_zero_range(struct file *file, struct address_space *mapping, loff_t pos, unsigned len)
{
	struct page *page;
	void *fsdata;
	int err = pagecache_write_begin(file, mapping, pos, len, AOP_FLAG_UNINTERRUPTIBLE, &page, &fsdata);
	if (err)
		return err;
	zero_user_page(page, (unsigned)(pos & (PAGE_SIZE - 1)), len);
	err = pagecache_write_end(file, mapping, pos, len, len, page, fsdata);
	if (err < 0)
		return err;
	BUG_ON(err != (int)len);
	balance_dirty_pages_ratelimited(mapping);
	return 0;
}

// From the initialised end to pos, page by page. A partly initialised
// block counts as initialised once its tail is zeroed: *bytes moves to its
// end before the write that zeroes it.
static int cont_expand_zero(struct file *file, struct address_space *mapping, loff_t pos, loff_t *bytes)
{
	const unsigned blocksize = 1u << mapping->host->i_blkbits;
	const unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
	const unsigned offset = (unsigned)(pos & (PAGE_SIZE - 1));
	loff_t curpos;
	unsigned long curidx;
	while (index > (curidx = (unsigned long)((curpos = *bytes) >> PAGE_SHIFT))) {
		const unsigned zerofrom = (unsigned)(curpos & (PAGE_SIZE - 1));
		if (zerofrom & (blocksize - 1))
			*bytes = (*bytes | (blocksize - 1)) + 1;
		const int err = cont_zero_range(file, mapping, curpos, PAGE_SIZE - zerofrom);
		if (err)
			return err;
	}
	if (index == curidx) {
		const unsigned zerofrom = (unsigned)(curpos & (PAGE_SIZE - 1));
		if (offset <= zerofrom)
			return 0;
		if (zerofrom & (blocksize - 1))
			*bytes = (*bytes | (blocksize - 1)) + 1;
		return cont_zero_range(file, mapping, curpos, offset - zerofrom);
	}
	return 0;
}

KAPI int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			  unsigned flags, struct page **pagep, void **fsdata, get_block_t *get_block, loff_t *bytes)
{
	const unsigned blocksize = 1u << mapping->host->i_blkbits;
	const int err = cont_expand_zero(file, mapping, pos, bytes);
	if (err)
		return err;
	const unsigned zerofrom = (unsigned)(*bytes & (PAGE_SIZE - 1));
	if (pos + len > *bytes && (zerofrom & (blocksize - 1)))
		*bytes = (*bytes | (blocksize - 1)) + 1;
	*pagep = nullptr;
	return block_write_begin(file, mapping, pos, len, flags, pagep, fsdata, get_block);
}

KAPI int generic_cont_expand_simple(struct inode *inode, loff_t size)
{
	const unsigned long limit = rlimit_cur(RLIMIT_FSIZE);
	if (limit != RLIM_INFINITY && (unsigned long long)size > limit) {
		send_sig(SIGXFSZ, current, 0);
		return -EFBIG;
	}
	if ((unsigned long long)size > inode->i_sb->s_maxbytes)
		return -EFBIG;
	struct address_space *mapping = inode->i_mapping;
	struct page *page;
	void *fsdata;
	int err = pagecache_write_begin(nullptr, mapping, size, 0, AOP_FLAG_UNINTERRUPTIBLE | AOP_FLAG_CONT_EXPAND,
					&page, &fsdata);
	if (err)
		return err;
	err = pagecache_write_end(nullptr, mapping, size, 0, 0, page, fsdata);
	BUG_ON(err > 0);
	return err;
}

// ---- writes without buffer heads ----

// The ring write_begin kept unattached (last link null) becomes the page's.
static void attach_nobh_buffers(struct page *page, struct buffer_head *head)
{
	BUG_ON(!PageLocked(page));
	SpinGuard g(&page->mapping->private_lock);
	struct buffer_head *bh = head, *tail = head;
	do {
		if (PageDirty(page))
			set_buffer_dirty(bh);
		tail = bh;
		bh = bh->b_this_page;
	} while (bh);
	tail->b_this_page = head;
	attach_page_buffers(page, head);
}

// Zeroes the parts of [block_start, block_end) outside the write [from, to),
// and nothing of the blocks around it, whose reads may have landed already.
static void zero_block_outside(struct page *page, unsigned block_start, unsigned block_end, unsigned from,
			       unsigned to)
{
	if (block_start < from)
		zero_user_page(page, block_start, min(from, block_end) - block_start);
	if (block_end > to) {
		const unsigned start = max(to, block_start);
		zero_user_page(page, start, block_end - start);
	}
}

// Maps the blocks of a page that is not uptodate into the ring, allocating
// those the write reaches, and reads the ones it covers only in part.
static int nobh_prepare(struct inode *inode, struct page *page, struct buffer_head *head, unsigned from,
			unsigned to, get_block_t *get_block)
{
	const unsigned blocksize = 1u << inode->i_blkbits;
	struct buffer_head *reads[PAGE_SIZE / 512];
	unsigned nr_reads = 0, block_start = 0;
	bool mapped_to_disk = true;
	int ret = 0;
	sector_t block_in_file = (sector_t)page->index << (PAGE_SHIFT - inode->i_blkbits);
	for (struct buffer_head *bh = head; bh; bh = bh->b_this_page, block_start += blocksize, block_in_file++) {
		const unsigned block_end = block_start + blocksize;
		bh->b_state = 0;
		ret = get_block(inode, block_in_file, bh, block_start < to);
		if (ret)
			break;
		if (!buffer_mapped(bh))
			mapped_to_disk = false;
		if (buffer_new(bh))
			unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
		if (PageUptodate(page)) {
			set_buffer_uptodate(bh);
			continue;
		}
		if (buffer_new(bh) || !buffer_mapped(bh)) {
			zero_block_outside(page, block_start, block_end, from, to);
			continue;
		}
		if (buffer_uptodate(bh))
			continue; // get_block read it itself
		if (block_start < from || block_end > to) {
			lock_buffer(bh);
			bh->b_end_io = end_buffer_read_nobh;
			submit_bh(READ, bh);
			reads[nr_reads++] = bh;
		}
	}
	// Only the reads issued can fail: a block the write covers whole is
	// not uptodate yet and needs no data from the disk.
	for (unsigned i = 0; i < nr_reads; i++) {
		wait_on_buffer(reads[i]);
		if (!ret && !buffer_uptodate(reads[i]))
			ret = -EIO;
	}
	if (!ret && mapped_to_disk)
		SetPageMappedToDisk(page);
	return ret;
}

KAPI int nobh_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			  unsigned flags, struct page **pagep, void **fsdata, get_block_t *get_block)
{
	struct inode *inode = mapping->host;
	const unsigned from = (unsigned)(pos & (PAGE_SIZE - 1)), to = from + len;
	struct page *page = __grab_cache_page(mapping, (unsigned long)(pos >> PAGE_SHIFT));
	if (!page)
		return -ENOMEM;
	*pagep = page;
	*fsdata = nullptr;
	if (page_has_buffers(page)) {
		unlock_page(page);
		page_cache_release(page);
		*pagep = nullptr;
		return block_write_begin(file, mapping, pos, len, flags, pagep, fsdata, get_block);
	}
	// Every block has its disk block: nothing to map. Not for a page whose
	// read failed, though: write_end makes the page uptodate, and what the
	// write leaves of it would go to the disk as data.
	if (PageMappedToDisk(page) && PageUptodate(page))
		return 0;

	int ret = -ENOMEM;
	struct buffer_head *head = alloc_page_buffers(page, 1u << inode->i_blkbits, 0);
	if (head) {
		ret = nobh_prepare(inode, page, head, from, to, get_block);
		if (!ret) {
			*fsdata = head; // write_end frees it
			return 0;
		}
		attach_nobh_buffers(page, head);
		page_zero_new_buffers(page, from, to);
	}
	unlock_page(page);
	page_cache_release(page);
	*pagep = nullptr;
	// Blocks allocated past the size must not stay.
	if (pos + len > inode->i_size)
		vmtruncate(inode, inode->i_size);
	return ret;
}

KAPI int nobh_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			unsigned copied, struct page *page, void *fsdata)
{
	struct inode *inode = page->mapping->host;
	auto *head = (struct buffer_head *)fsdata;
	BUG_ON(fsdata != nullptr && page_has_buffers(page));
	// A short copy leaves blocks partly written: the buffers track them.
	if (unlikely(copied < len) && head)
		attach_nobh_buffers(page, head);
	if (page_has_buffers(page))
		return generic_write_end(file, mapping, pos, len, copied, page, fsdata);

	SetPageUptodate(page);
	set_page_dirty(page);
	if (pos + copied > inode->i_size) {
		i_size_write(inode, pos + copied);
		mark_inode_dirty(inode);
	}
	unlock_page(page);
	page_cache_release(page);
	while (head) {
		struct buffer_head *bh = head;
		head = head->b_this_page;
		free_buffer_head(bh);
	}
	return (int)copied;
}

KAPI int nobh_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc)
{
	struct inode *const inode = page->mapping->host;
	const loff_t i_size = i_size_read(inode);
	const unsigned long end_index = (unsigned long)(i_size >> PAGE_SHIFT);
	if (page->index >= end_index) {
		const unsigned offset = (unsigned)(i_size & (PAGE_SIZE - 1));
		// Wholly past the end: a truncation is under way and takes it.
		if (page->index >= end_index + 1 || !offset) {
			unlock_page(page);
			return 0;
		}
		zero_user_page(page, offset, PAGE_SIZE - offset);
	}
	const int ret = mpage_writepage(page, get_block, wbc);
	if (ret == -EAGAIN)
		return __block_write_full_page(inode, page, get_block, wbc);
	return ret;
}

// ---- partial-block truncation ----

// The locked page of the block in which a new size from ends, or null
// with *err 0 (from is on a block boundary: nothing to zero) or -ENOMEM.
static struct page *tail_block_page(struct address_space *mapping, loff_t from, int *err)
{
	const unsigned blocksize = 1u << mapping->host->i_blkbits;
	if (!((unsigned)from & (blocksize - 1))) {
		*err = 0;
		return nullptr;
	}
	struct page *page =
		find_or_create_page(mapping, (unsigned long)(from >> PAGE_SHIFT), mapping_gfp_mask(mapping));
	*err = page ? 0 : -ENOMEM;
	return page;
}

KAPI int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block)
{
	struct inode *inode = mapping->host;
	const unsigned blocksize = 1u << inode->i_blkbits;
	const unsigned offset = (unsigned)(from & (PAGE_SIZE - 1));
	const unsigned long index = (unsigned long)(from >> PAGE_SHIFT);
	int err = 0;
	struct page *page = tail_block_page(mapping, from, &err);
	if (!page)
		return err;
	if (!page_has_buffers(page))
		create_empty_buffers(page, blocksize, 0);
	struct buffer_head *bh = page_buffers(page);
	sector_t iblock = (sector_t)index << (PAGE_SHIFT - inode->i_blkbits);
	for (unsigned pos = blocksize; offset >= pos; pos += blocksize) {
		bh = bh->b_this_page;
		iblock++;
	}

	if (!buffer_mapped(bh)) {
		WARN_ON(bh->b_size != blocksize);
		err = get_block(inode, iblock, bh, 0);
	}
	// A hole reads as zeroes already.
	if (!err && buffer_mapped(bh)) {
		if (PageUptodate(page))
			set_buffer_uptodate(bh);
		if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
			ll_rw_block(READ, 1, &bh);
			wait_on_buffer(bh);
			if (!buffer_uptodate(bh))
				err = -EIO;
		}
		if (!err) {
			zero_user_page(page, offset, blocksize - (offset & (blocksize - 1)));
			mark_buffer_dirty(bh);
		}
	}
	unlock_page(page);
	page_cache_release(page);
	return err;
}

KAPI int nobh_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block)
{
	struct inode *inode = mapping->host;
	const unsigned blocksize = 1u << inode->i_blkbits;
	const unsigned offset = (unsigned)(from & (PAGE_SIZE - 1));
	const unsigned long index = (unsigned long)(from >> PAGE_SHIFT);
	int err = 0;
	struct page *page = tail_block_page(mapping, from, &err);
	if (!page)
		return err;
	auto with_buffers = [&] {
		unlock_page(page);
		page_cache_release(page);
		return block_truncate_page(mapping, from, get_block);
	};
	if (page_has_buffers(page))
		return with_buffers();

	const sector_t iblock =
		((sector_t)index << (PAGE_SHIFT - inode->i_blkbits)) + (offset >> inode->i_blkbits);
	struct buffer_head map_bh = {};
	map_bh.b_size = blocksize;
	err = get_block(inode, iblock, &map_bh, 0);
	if (!err && buffer_mapped(&map_bh)) {
		if (!PageUptodate(page)) {
			err = mapping->a_ops->readpage(nullptr, page); // unlocks
			if (err) {
				page_cache_release(page);
				return err;
			}
			lock_page(page);
			if (!PageUptodate(page))
				err = -EIO;
			else if (page_has_buffers(page))
				return with_buffers();
		}
		if (!err) {
			zero_user_page(page, offset, blocksize - (offset & (blocksize - 1)));
			set_page_dirty(page);
		}
	}
	unlock_page(page);
	page_cache_release(page);
	return err;
}
