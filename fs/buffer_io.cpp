// I/O over buffer heads: one buffer as one bio, the end handlers of
// synchronous and page-level asynchronous I/O, and the page operations of
// block-mapped file systems (read, write, prepare and commit a write).
#include <kavix/buffer_head.h>
#include <kavix/blkdev.h>
#include <kavix/bio.h>
#include <kavix/fs.h>
#include <kavix/mm.h>
#include <kavix/pagemap.h>
#include <kavix/writeback.h>
#include <kavix/highmem.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <asm/bug.h>
#include <asm/irqflags.h>
#include <asm/processor.h>

// Moves buffer-head blocks between page cache and disk, and keeps page state in step with the
// buffers on it. A buffer is locked, given an end handler and passed to submit_bh, whose bio
// completion calls that handler to record the result and unlock the buffer. For whole-page I/O the
// buffers carry async flags, and the completion that finds no other flagged buffer unlocks the
// page or ends its writeback. Buffered writes run in two steps under the page lock: prepare maps
// blocks and reads partly covered ones, then commit marks the written buffers uptodate and dirty.
// The file system supplies the block mapping through get_block.
static void buffer_io_error(struct buffer_head *bh)
{
	char b[BDEVNAME_SIZE];
	printk(KERN_ERR "Buffer I/O error on device %s, logical block %Lu\n", bdevname(bh->b_bdev, b),
	       (unsigned long long)bh->b_blocknr);
}

static void end_bio_bh_io_sync(struct bio *bio, int err)
{
	auto *bh = (struct buffer_head *)bio->bi_private;
	// The flag goes on both objects before the handler runs: end_buffer_write_sync tests it on the
	// buffer, and submit_bh tests it on the bio to choose its return value.
	if (err == -EOPNOTSUPP) {
		set_bit(BIO_EOPNOTSUPP, &bio->bi_flags);
		set_buffer_eopnotsupp(bh);
	}
	bh->b_end_io(bh, test_bit(BIO_UPTODATE, &bio->bi_flags));
	bio_put(bio);
}

// Starts I/O on one locked, mapped buffer whose b_end_io is already set, and does not wait for it.
// The return value only tells whether the bio was already flagged as unsupported; other I/O errors
// reach the caller through the buffer's state bits.
KAPI int submit_bh(int rw, struct buffer_head *bh)
{
	BUG_ON(!buffer_locked(bh));
	BUG_ON(!buffer_mapped(bh));
	BUG_ON(!bh->b_end_io);
	if (buffer_ordered(bh) && rw == WRITE)
		rw = WRITE | (1 << BIO_RW_BARRIER);
	// The req bit is set on first submission, so only a repeated write clears the error left by an
	// earlier one.
	if (test_set_buffer_req(bh) && (rw & WRITE))
		clear_buffer_write_io_error(bh);

	struct bio *bio = bio_alloc(GFP_NOIO, 1);
	// Sectors are 512 bytes, so block 10 of a 4096-byte buffer starts at sector 10 * 8 = 80.
	bio->bi_sector = bh->b_blocknr * (bh->b_size >> 9);
	bio->bi_bdev = bh->b_bdev;
	bio->bi_io_vec[0].bv_page = bh->b_page;
	bio->bi_io_vec[0].bv_len = bh->b_size;
	bio->bi_io_vec[0].bv_offset = bh_offset(bh);
	bio->bi_vcnt = 1;
	bio->bi_idx = 0;
	bio->bi_size = bh->b_size;
	bio->bi_end_io = end_bio_bh_io_sync;
	bio->bi_private = bh;

	// The completion drops one reference and may run before submit_bio returns. This extra one
	// keeps the bio alive for the flag test below.
	bio_get(bio);
	submit_bio(rw, bio);
	const int ret = bio_flagged(bio, BIO_EOPNOTSUPP) ? -EOPNOTSUPP : 0;
	bio_put(bio);
	return ret;
}

KAPI void end_buffer_read_sync(struct buffer_head *bh, int uptodate)
{
	if (uptodate)
		set_buffer_uptodate(bh);
	else
		clear_buffer_uptodate(bh);
	// The uptodate bit must be settled before the unlock, because waiters wake on the unlock and
	// then test it. The reference dropped next is the one the submitter took with get_bh.
	unlock_buffer(bh);
	put_bh(bh);
}

// Same as end_buffer_read_sync but drops no reference, so a submitter using it must not take one
// for the handler.
KAPI void end_buffer_read_nobh(struct buffer_head *bh, int uptodate)
{
	if (uptodate)
		set_buffer_uptodate(bh);
	else
		clear_buffer_uptodate(bh);
	unlock_buffer(bh);
}

KAPI void end_buffer_write_sync(struct buffer_head *bh, int uptodate)
{
	char b[BDEVNAME_SIZE];
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		// An unsupported operation is not logged as lost data, since the submitter learns of it
		// from the buffer's flag.
		if (!buffer_eopnotsupp(bh) && printk_ratelimit()) {
			buffer_io_error(bh);
			printk(KERN_WARNING "lost page write due to I/O error on %s\n", bdevname(bh->b_bdev, b));
		}
		set_buffer_write_io_error(bh);
		clear_buffer_uptodate(bh);
	}
	unlock_buffer(bh);
	put_bh(bh);
}

// Starts I/O on the buffers that need it and returns without waiting or reporting. A caller that
// wants the result waits on the buffer and tests its uptodate bit. The handlers installed here
// unlock the buffer and drop the reference taken just before submission.
KAPI void ll_rw_block(int rw, int nr, struct buffer_head *bhs[])
{
	for (int i = 0; i < nr; i++) {
		struct buffer_head *bh = bhs[i];
		// SWRITE waits for the lock, while other modes skip a locked buffer. A plain WRITE can
		// therefore pass over data dirtied while an earlier write is still running; SWRITE waits
		// for that write and then sends the new data.
		if (rw == SWRITE)
			lock_buffer(bh);
		else if (test_set_buffer_locked(bh))
			continue;
		if (rw == WRITE || rw == SWRITE) {
			if (test_clear_buffer_dirty(bh)) {
				bh->b_end_io = end_buffer_write_sync;
				get_bh(bh);
				submit_bh(WRITE, bh);
				continue;
			}
		} else if (!buffer_uptodate(bh)) {
			bh->b_end_io = end_buffer_read_sync;
			get_bh(bh);
			submit_bh(rw, bh);
			continue;
		}
		// Reached when there was nothing to do: a clean buffer on a write, or an uptodate one on a
		// read.
		unlock_buffer(bh);
	}
}

// Writes the buffer if dirty and waits for the result. The caller must hold its own reference,
// because the buffer is still examined after end_buffer_write_sync has dropped the one taken here.
KAPI int sync_dirty_buffer(struct buffer_head *bh)
{
	int ret = 0;
	WARN_ON(atomic_read(&bh->b_count) < 1);
	lock_buffer(bh);
	if (test_clear_buffer_dirty(bh)) {
		get_bh(bh);
		bh->b_end_io = end_buffer_write_sync;
		ret = submit_bh(WRITE, bh);
		wait_on_buffer(bh);
		// The flag is consumed here so that it does not colour the result of a later write.
		if (buffer_eopnotsupp(bh)) {
			clear_buffer_eopnotsupp(bh);
			ret = -EOPNOTSUPP;
		}
		if (!ret && !buffer_uptodate(bh))
			ret = -EIO;
	} else {
		unlock_buffer(bh);
	}
	return ret;
}

// The first buffer's uptodate-lock bit serialises the completions of one
// page's buffers, which may end on several CPUs at once.
static unsigned long page_bits_lock(struct buffer_head *first)
{
	unsigned long flags;
	// Completions run from interrupts. If one interrupted the holder of this bit on the same CPU,
	// it would spin forever, so interrupts stay off until the unlock.
	local_irq_save(flags);
	while (test_and_set_bit(BH_Uptodate_Lock, &first->b_state))
		cpu_relax();
	return flags;
}

static void page_bits_unlock(struct buffer_head *first, unsigned long flags)
{
	// Makes the changes to the buffer flags visible before the bit is seen clear by the next CPU.
	smp_mb();
	clear_bit(BH_Uptodate_Lock, &first->b_state);
	local_irq_restore(flags);
}

// Ends the read of one buffer of a page. Clearing the async flag and looking for others happen
// under the same bit lock, so of several completions exactly one finds none left and unlocks the
// page.
static void end_buffer_async_read(struct buffer_head *bh, int uptodate)
{
	BUG_ON(!buffer_async_read(bh));
	struct page *page = bh->b_page;
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		clear_buffer_uptodate(bh);
		if (printk_ratelimit())
			buffer_io_error(bh);
		SetPageError(page);
	}
	struct buffer_head *first = page_buffers(page);
	const unsigned long flags = page_bits_lock(first);
	clear_buffer_async_read(bh);
	unlock_buffer(bh);
	bool page_uptodate = true;
	struct buffer_head *tmp = bh;
	do {
		if (!buffer_uptodate(tmp))
			page_uptodate = false;
		// Another buffer is still being read, and its completion will finish the page. The partial
		// page_uptodate result is dropped, as the last completion walks the whole ring again.
		if (buffer_async_read(tmp)) {
			BUG_ON(!buffer_locked(tmp));
			page_bits_unlock(first, flags);
			return;
		}
		tmp = tmp->b_this_page;
	} while (tmp != bh);
	page_bits_unlock(first, flags);
	if (page_uptodate && !PageError(page))
		SetPageUptodate(page);
	unlock_page(page);
}

KAPI void end_buffer_async_write(struct buffer_head *bh, int uptodate)
{
	BUG_ON(!buffer_async_write(bh));
	struct page *page = bh->b_page;
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		char b[BDEVNAME_SIZE];
		if (printk_ratelimit()) {
			buffer_io_error(bh);
			printk(KERN_WARNING "lost page write due to I/O error on %s\n", bdevname(bh->b_bdev, b));
		}
		// Recorded on the mapping as well as the page, so the error outlives the page itself.
		set_bit(AS_EIO, &page->mapping->flags);
		set_buffer_write_io_error(bh);
		clear_buffer_uptodate(bh);
		SetPageError(page);
	}
	struct buffer_head *first = page_buffers(page);
	const unsigned long flags = page_bits_lock(first);
	clear_buffer_async_write(bh);
	unlock_buffer(bh);
	// The walk starts after bh, whose own flag is already clear. Only the last completion gets
	// through to end the page's writeback.
	for (struct buffer_head *tmp = bh->b_this_page; tmp != bh; tmp = tmp->b_this_page) {
		if (buffer_async_write(tmp)) {
			BUG_ON(!buffer_locked(tmp));
			page_bits_unlock(first, flags);
			return;
		}
	}
	page_bits_unlock(first, flags);
	end_page_writeback(page);
}

static void mark_buffer_async_read(struct buffer_head *bh)
{
	bh->b_end_io = end_buffer_async_read;
	set_buffer_async_read(bh);
}

// The buffer must be locked before it is marked: the completion of a neighbour asserts that a
// flagged buffer is locked.
KAPI void mark_buffer_async_write(struct buffer_head *bh)
{
	bh->b_end_io = end_buffer_async_write;
	set_buffer_async_write(bh);
}

// Reads a locked page through its buffers. The page is unlocked here if nothing needs reading,
// otherwise by the last read completion. Failures show as the page's error flag; the return value
// is 0 either way.
KAPI int block_read_full_page(struct page *page, get_block_t *get_block)
{
	struct inode *inode = page->mapping->host;
	// Sized for the smallest block, 512 bytes: a 4096-byte page has at most 8 buffers.
	struct buffer_head *arr[PAGE_SIZE / 512];
	int nr = 0, fully_mapped = 1;
	BUG_ON(!PageLocked(page));
	const unsigned blocksize = 1 << inode->i_blkbits;
	if (!page_has_buffers(page))
		create_empty_buffers(page, blocksize, 0);
	struct buffer_head *head = page_buffers(page), *bh = head;
	sector_t iblock = (sector_t)page->index << (PAGE_SHIFT - inode->i_blkbits);
	// Rounded up so that a partial last block is read: with 1024-byte blocks and a size of 5000,
	// lblock is 5 and blocks 0 to 4 are looked up.
	const sector_t lblock = (i_size_read(inode) + blocksize - 1) >> inode->i_blkbits;
	unsigned i = 0;
	// A continue in this loop jumps to the condition, which advances i, iblock and bh together, so
	// skipped buffers keep the three in step.
	do {
		if (buffer_uptodate(bh))
			continue;
		if (!buffer_mapped(bh)) {
			int err = 0;
			fully_mapped = 0;
			if (iblock < lblock) {
				WARN_ON(bh->b_size != blocksize);
				err = get_block(inode, iblock, bh, 0);
				if (err)
					SetPageError(page);
			}
			// A hole or a block past the end reads as zeros. After a get_block error the range is
			// zeroed too, but the buffer stays not uptodate.
			if (!buffer_mapped(bh)) {
				zero_user_page(page, i * blocksize, blocksize);
				if (!err)
					set_buffer_uptodate(bh);
				continue;
			}
			// get_block may have read the block itself.
			if (buffer_uptodate(bh))
				continue;
		}
		arr[nr++] = bh;
	} while (i++, iblock++, (bh = bh->b_this_page) != head);

	if (fully_mapped)
		SetPageMappedToDisk(page);
	if (!nr) {
		if (!PageError(page))
			SetPageUptodate(page);
		unlock_page(page);
		return 0;
	}
	// All buffers are locked and flagged before any is submitted. Otherwise an early completion
	// could find no other flagged buffer and unlock the page while reads were still to be started.
	for (i = 0; i < (unsigned)nr; i++) {
		lock_buffer(arr[i]);
		mark_buffer_async_read(arr[i]);
	}
	for (i = 0; i < (unsigned)nr; i++) {
		bh = arr[i];
		// The buffer may have become uptodate before its lock was obtained. The handler is then
		// called directly, since its flag must still be cleared for the page to be finished.
		if (buffer_uptodate(bh))
			end_buffer_async_read(bh, 1);
		else
			submit_bh(READ, bh);
	}
	return 0;
}

// Writes the dirty buffers of a locked page in three passes: map, lock and flag, submit. The page
// is unlocked on return, while writeback may still be running.
KAPI int __block_write_full_page(struct inode *inode, struct page *page, get_block_t *get_block,
				 struct writeback_control *wbc)
{
	int err = 0, nr_underway = 0;
	BUG_ON(!PageLocked(page));
	// The last block holding file data: with 1024-byte blocks, a size of 4096 gives 3 and 4097
	// gives 4.
	const sector_t last_block = (i_size_read(inode) - 1) >> inode->i_blkbits;
	// A page without buffers has no record of which blocks changed, so the new ones start dirty
	// and the whole page is written.
	if (!page_has_buffers(page))
		create_empty_buffers(page, 1 << inode->i_blkbits, (1 << BH_Dirty) | (1 << BH_Uptodate));

	sector_t block = (sector_t)page->index << (PAGE_SHIFT - inode->i_blkbits);
	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		if (block > last_block) {
			// A truncate is in progress: the caller zeroed the data.
			clear_buffer_dirty(bh);
			set_buffer_uptodate(bh);
		} else if (!buffer_mapped(bh) && buffer_dirty(bh)) {
			WARN_ON(bh->b_size != (1u << inode->i_blkbits));
			err = get_block(inode, block, bh, 1);
			if (err)
				goto recover;
			if (buffer_new(bh)) {
				clear_buffer_new(bh);
				// A freshly allocated block may still have an old buffer in the block device's
				// cache; writing that out later would overwrite the new file data.
				unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
			}
		}
		bh = bh->b_this_page;
		block++;
	} while (bh != head);

	do {
		if (!buffer_mapped(bh))
			continue;
		// Only nonblocking background writeback skips a locked buffer; it redirties the page so
		// that a later pass picks the buffer up.
		if (wbc->sync_mode != WB_SYNC_NONE || !wbc->nonblocking) {
			lock_buffer(bh);
		} else if (test_set_buffer_locked(bh)) {
			redirty_page_for_writepage(wbc, page);
			continue;
		}
		if (test_clear_buffer_dirty(bh))
			mark_buffer_async_write(bh);
		else
			unlock_buffer(bh);
	} while ((bh = bh->b_this_page) != head);

	BUG_ON(PageWriteback(page));
	// Must precede the first submission, because the last completion ends the writeback and may
	// run at once.
	test_set_page_writeback(page);
	do {
		struct buffer_head *next = bh->b_this_page;
		if (buffer_async_write(bh)) {
			submit_bh(WRITE, bh);
			nr_underway++;
		}
		bh = next;
	} while (bh != head);
	unlock_page(page);
	err = 0;
done:
	// With nothing submitted no completion will come, so writeback is ended here. The recovery
	// path joins at this point with err still set.
	if (nr_underway == 0)
		end_page_writeback(page);
	return err;

recover:
	// Write what is mapped; the rest is lost, and the mapping says so.
	bh = head;
	do {
		if (buffer_mapped(bh) && buffer_dirty(bh)) {
			lock_buffer(bh);
			mark_buffer_async_write(bh);
		} else {
			// Dropping the dirty bit of an unmapped buffer keeps it from being retried.
			clear_buffer_dirty(bh);
		}
	} while ((bh = bh->b_this_page) != head);
	SetPageError(page);
	BUG_ON(PageWriteback(page));
	mapping_set_error(page->mapping, err);
	test_set_page_writeback(page);
	do {
		struct buffer_head *next = bh->b_this_page;
		if (buffer_async_write(bh)) {
			clear_buffer_dirty(bh);
			submit_bh(WRITE, bh);
			nr_underway++;
		}
		bh = next;
	} while (bh != head);
	unlock_page(page);
	goto done;
}

KAPI int block_write_full_page(struct page *page, get_block_t *get_block, struct writeback_control *wbc)
{
	struct inode *const inode = page->mapping->host;
	const loff_t i_size = i_size_read(inode);
	const unsigned long end_index = i_size >> PAGE_SHIFT;
	if (page->index < end_index)
		return __block_write_full_page(inode, page, get_block, wbc);
	// With 4096-byte pages and a size of 10000, end_index is 2 and offset 1808: page 2 is zeroed
	// from 1808 on and written, page 3 is dropped. With a size of 8192 the offset is 0, so page 2
	// is dropped as well.
	const unsigned offset = i_size & (PAGE_SIZE - 1);
	if (page->index >= end_index + 1 || !offset) {
		// Wholly past the end: let the page go.
		do_invalidatepage(page, 0);
		unlock_page(page);
		return 0;
	}
	// The tail past the end may be mapped into memory: zero it each time.
	zero_user_page(page, offset, PAGE_SIZE - offset);
	return __block_write_full_page(inode, page, get_block, wbc);
}

// Cleans up after a failed or short write. New blocks overlapping from..to are zeroed there and
// marked dirty, so the old disk contents of a fresh block do not appear in the file. An uptodate
// page already holds valid data and is not zeroed.
KAPI void page_zero_new_buffers(struct page *page, unsigned from, unsigned to)
{
	BUG_ON(!PageLocked(page));
	if (!page_has_buffers(page))
		return;
	struct buffer_head *head = page_buffers(page), *bh = head;
	unsigned block_start = 0;
	do {
		const unsigned block_end = block_start + bh->b_size;
		if (buffer_new(bh)) {
			if (block_end > from && block_start < to) {
				if (!PageUptodate(page)) {
					// Clamps the range to this block: for block 1024 to 2048 with from 1500 and to
					// 4096, 548 bytes are zeroed from 1500.
					const unsigned start = from > block_start ? from : block_start;
					const unsigned size = (to < block_end ? to : block_end) - start;
					zero_user_page(page, start, size);
					set_buffer_uptodate(bh);
				}
				clear_buffer_new(bh);
				mark_buffer_dirty(bh);
			}
		}
		block_start = block_end;
		bh = bh->b_this_page;
	} while (bh != head);
}

static int __block_prepare_write(struct inode *inode, struct page *page, unsigned from, unsigned to,
				 get_block_t *get_block)
{
	// Only the first and last blocks of the range can be partly covered, so at most two reads are
	// outstanding.
	struct buffer_head *wait[2], **wait_bh = wait;
	int err = 0;
	BUG_ON(!PageLocked(page));
	BUG_ON(from > PAGE_SIZE || to > PAGE_SIZE || from > to);
	const unsigned blocksize = 1 << inode->i_blkbits;
	if (!page_has_buffers(page))
		create_empty_buffers(page, blocksize, 0);
	struct buffer_head *head = page_buffers(page), *bh = head;
	sector_t block = (sector_t)page->index << (PAGE_SHIFT - inode->i_blkbits);
	unsigned block_start = 0, block_end;
	// The block_start test lets the first pass run although bh equals head; once the ring closes,
	// block_start is nonzero and the loop ends.
	for (; bh != head || !block_start; block++, block_start = block_end, bh = bh->b_this_page) {
		block_end = block_start + blocksize;
		if (block_end <= from || block_start >= to) {
			if (PageUptodate(page) && !buffer_uptodate(bh))
				set_buffer_uptodate(bh);
			continue;
		}
		// A leftover new flag would make the error path zero a block that was not allocated by
		// this call.
		if (buffer_new(bh))
			clear_buffer_new(bh);
		if (!buffer_mapped(bh)) {
			WARN_ON(bh->b_size != blocksize);
			err = get_block(inode, block, bh, 1);
			if (err)
				break;
			if (buffer_new(bh)) {
				unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
				if (PageUptodate(page)) {
					set_buffer_uptodate(bh);
					continue;
				}
				// Only the parts the caller will not overwrite are zeroed: writing 100 to 200 in a
				// new 1024-byte block clears 200 to 1024 and 0 to 100. The new flag stays set
				// until commit or page_zero_new_buffers.
				if (block_end > to || block_start < from) {
					char *kaddr = (char *)kmap_atomic(page, KM_USER0);
					if (block_end > to)
						memset(kaddr + to, 0, block_end - to);
					if (block_start < from)
						memset(kaddr + block_start, 0, from - block_start);
					kunmap_atomic(kaddr, KM_USER0);
				}
				continue;
			}
		}
		if (PageUptodate(page)) {
			if (!buffer_uptodate(bh))
				set_buffer_uptodate(bh);
			continue;
		}
		// A fully covered block needs no read, as the copy replaces it. Delayed and unwritten
		// blocks have no valid data on disk to fetch.
		if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
		    (block_start < from || block_end > to)) {
			ll_rw_block(READ, 1, &bh);
			*wait_bh++ = bh;
		}
	}
	// Also runs after a get_block error, so that reads already started are finished before the
	// page is zeroed or handed back.
	while (wait_bh > wait) {
		wait_on_buffer(*--wait_bh);
		if (!buffer_uptodate(*wait_bh))
			err = -EIO;
	}
	if (unlikely(err))
		page_zero_new_buffers(page, from, to);
	return err;
}

static int __block_commit_write(struct inode *inode, struct page *page, unsigned from, unsigned to)
{
	int partial = 0;
	const unsigned blocksize = 1 << inode->i_blkbits;
	struct buffer_head *head = page_buffers(page), *bh = head;
	unsigned block_start = 0, block_end;
	for (; bh != head || !block_start; block_start = block_end, bh = bh->b_this_page) {
		block_end = block_start + blocksize;
		if (block_end <= from || block_start >= to) {
			// One stale block outside the range is enough to keep the page from being marked
			// uptodate.
			if (!buffer_uptodate(bh))
				partial = 1;
		} else {
			set_buffer_uptodate(bh);
			mark_buffer_dirty(bh);
		}
		clear_buffer_new(bh);
	}
	if (!partial)
		SetPageUptodate(page);
	return 0;
}

KAPI int block_prepare_write(struct page *page, unsigned from, unsigned to, get_block_t *get_block)
{
	struct inode *inode = page->mapping->host;
	const int err = __block_prepare_write(inode, page, from, to, get_block);
	if (err)
		ClearPageUptodate(page);
	return err;
}

KAPI int block_commit_write(struct page *page, unsigned from, unsigned to)
{
	__block_commit_write(page->mapping->host, page, from, to);
	return 0;
}

KAPI int block_page_mkwrite(struct vm_area_struct *vma, struct page *page, get_block_t *get_block)
{
	struct inode *inode = vma->vm_file->f_mapping->host;
	lock_page(page);
	const loff_t size = i_size_read(inode);
	int ret = -EINVAL;
	// Checked under the page lock, since a truncate may have detached the page from the file
	// before the lock was obtained.
	if (page->mapping == inode->i_mapping && ((loff_t)page->index << PAGE_SHIFT) <= size) {
		// The last page is made ready only up to the end of the file.
		const unsigned end = ((loff_t)(page->index + 1) << PAGE_SHIFT) > size ? (unsigned)(size & ~PAGE_MASK)
											: (unsigned)PAGE_SIZE;
		ret = block_prepare_write(page, 0, end, get_block);
		if (!ret)
			ret = block_commit_write(page, 0, end);
	}
	unlock_page(page);
	return ret;
}

// Commits the range, then grows the file size if the write ended beyond it. Unlike
// generic_write_end, it leaves the page locked and referenced for the caller.
KAPI int generic_commit_write(struct file *, struct page *page, unsigned from, unsigned to)
{
	struct inode *inode = page->mapping->host;
	const loff_t pos = ((loff_t)page->index << PAGE_SHIFT) + to;
	__block_commit_write(inode, page, from, to);
	if (pos > inode->i_size) {
		i_size_write(inode, pos);
		mark_inode_dirty(inode);
	}
	return 0;
}

// Gets the page for a write and prepares the range, which must lie within one page. On success the
// page stays locked for the write_end step. On failure a page taken here is released and *pagep
// reset, while a page passed in stays locked with the caller.
KAPI int block_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned,
			   struct page **pagep, void **, get_block_t *get_block)
{
	struct inode *inode = mapping->host;
	const unsigned long index = pos >> PAGE_SHIFT;
	const unsigned start = pos & (PAGE_SIZE - 1);
	const unsigned end = start + len;
	struct page *page = *pagep;
	bool ownpage = false;
	if (page == nullptr) {
		ownpage = true;
		page = __grab_cache_page(mapping, index);
		if (!page)
			return -ENOMEM;
		*pagep = page;
	} else {
		BUG_ON(!PageLocked(page));
	}
	const int status = __block_prepare_write(inode, page, start, end, get_block);
	if (unlikely(status)) {
		ClearPageUptodate(page);
		if (ownpage) {
			// The lock is dropped before vmtruncate, which locks the pages it removes and would
			// otherwise wait on this one.
			unlock_page(page);
			page_cache_release(page);
			*pagep = nullptr;
			// Blocks allocated beyond the size must not stay.
			if (pos + len > inode->i_size)
				vmtruncate(inode, inode->i_size);
		}
	}
	return status;
}

// Commits what was really copied and returns the count the caller may advance by. For 300 of 1000
// bytes, an uptodate page yields 300 and any other page 0. The page stays locked.
KAPI int block_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned len,
			 unsigned copied, struct page *page, void *)
{
	struct inode *inode = mapping->host;
	const unsigned start = pos & (PAGE_SIZE - 1);
	if (unlikely(copied < len)) {
		// A short copy into a page that was not uptodate leaves holes
		// of stale data: the whole write counts as none.
		if (!PageUptodate(page))
			copied = 0;
		page_zero_new_buffers(page, start + copied, start + len);
	}
	__block_commit_write(inode, page, start, start + copied);
	return copied;
}

KAPI int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			   unsigned copied, struct page *page, void *fsdata)
{
	struct inode *inode = mapping->host;
	copied = block_write_end(file, mapping, pos, len, copied, page, fsdata);
	// Still under the page lock: a racing truncate cannot slip between.
	if (pos + copied > inode->i_size) {
		i_size_write(inode, pos + copied);
		mark_inode_dirty(inode);
	}
	unlock_page(page);
	page_cache_release(page);
	return copied;
}

// Maps a file block to its device block without allocating. The get_block result is not passed on:
// if it leaves the zeroed buffer untouched, as for a hole, the answer is 0.
KAPI sector_t generic_block_bmap(struct address_space *mapping, sector_t block, get_block_t *get_block)
{
	struct inode *inode = mapping->host;
	struct buffer_head tmp = {};
	tmp.b_size = 1 << inode->i_blkbits;
	get_block(inode, block, &tmp, 0);
	return tmp.b_blocknr;
}
