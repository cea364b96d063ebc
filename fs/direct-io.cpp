// Direct I/O: user pages pinned and handed to bios with no page cache in
// between. One record per call maps file blocks through the file
// system's get_block, gathers contiguous blocks of consecutive pages into
// as few bios as possible, and completes synchronously or, for queued
// asynchronous requests, from the last bio's end.
#include <kavix/beancounter.h>
#include <kavix/fs.h>
#include <kavix/bio.h>
#include <kavix/blkdev.h>
#include <kavix/buffer_head.h>
#include <kavix/backing-dev.h>
#include <kavix/aio.h>
#include <kavix/mm.h>
#include <kavix/highmem.h>
#include <kavix/pagemap.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/spinlock.h>
#include <kavix/rwsem.h>
#include <kavix/mutex.h>
#include <kavix/uio.h>
#include <kavix/err.h>
#include <kavix/bug.h>
#include <asm/pgtable.h>

static constexpr unsigned DIO_PAGES = 64;
static constexpr int DIO_REAP_EVERY = 64;

struct dio {
	// The bio being built.
	struct bio *bio;
	struct inode *inode;
	int rw;
	loff_t i_size;
	int lock_type;
	bool i_mutex_taken; // a locking-mode read took it; the worker drops it
	unsigned blkbits;
	unsigned blkfactor; // inode block bits - I/O block bits
	bool start_zero_done;
	int pages_in_io;
	size_t size;

	// The mapping cursor, in I/O blocks.
	sector_t block_in_file;
	unsigned blocks_available;
	sector_t final_block_in_request;
	unsigned first_block_in_page;
	bool boundary;
	int reap_counter;
	get_block_t *get_block;
	dio_iodone_t *end_io;
	sector_t final_block_in_bio;
	sector_t next_block_for_io;
	struct buffer_head map_bh;

	// The page section not yet added to a bio.
	struct page *cur_page;
	unsigned cur_page_offset;
	unsigned cur_page_len;
	sector_t cur_page_block;

	// User pages, pinned a batch at a time.
	int curr_page;
	int total_pages;
	unsigned long curr_user_address;
	struct page *pages[DIO_PAGES];
	unsigned head, tail;
	int page_errors;

	// Completion: the lock guards the count (the submitter's reference
	// plus one per bio in flight), the completed list and the waiter.
	spinlock_t bio_lock;
	unsigned long refcount;
	struct bio *bio_list; // chained through bi_private
	struct task_struct *waiter;
	struct kiocb *iocb;
	bool is_async;
	int io_error;
	ssize_t result;
};

static int dio_refill_pages(struct dio *dio)
{
	const int nr_pages = dio->total_pages - dio->curr_page < (int)DIO_PAGES ? dio->total_pages - dio->curr_page
										    : (int)DIO_PAGES;
	down_read(&current->mm->mmap_sem);
	int ret = get_user_pages(current, current->mm, dio->curr_user_address, nr_pages, dio->rw == READ, 0,
				 dio->pages, nullptr);
	up_read(&current->mm->mmap_sem);
	if (ret < 0 && dio->blocks_available && (dio->rw & WRITE)) {
		// Blocks already allocated for this write get zeros rather than
		// whatever they held; the error is reported once they are used.
		struct page *zero = ZERO_PAGE(0);
		if (!dio->page_errors)
			dio->page_errors = ret;
		get_page(zero);
		dio->pages[0] = zero;
		dio->head = 0;
		dio->tail = 1;
		return 0;
	}
	if (ret >= 0) {
		dio->curr_user_address += (unsigned long)ret * PAGE_SIZE;
		dio->curr_page += ret;
		dio->head = 0;
		dio->tail = (unsigned)ret;
		ret = ret ? 0 : -EFAULT;
	}
	return ret;
}

static struct page *dio_get_page(struct dio *dio)
{
	if (dio->head == dio->tail)
		if (int ret = dio_refill_pages(dio))
			return (struct page *)ERR_PTR(ret);
	return dio->pages[dio->head++];
}

static void dio_cleanup(struct dio *dio)
{
	while (dio->head < dio->tail)
		page_cache_release(dio->pages[dio->head++]);
}

static ssize_t dio_complete(struct dio *dio, loff_t offset, ssize_t ret)
{
	ssize_t transferred = 0;
	if (ret == -EIOCBQUEUED)
		ret = 0;
	if (dio->result) {
		transferred = dio->result;
		if (dio->rw == READ && offset + transferred > dio->i_size)
			transferred = (ssize_t)(dio->i_size - offset);
	}
	if (dio->end_io && dio->result)
		dio->end_io(dio->iocb, offset, transferred, dio->map_bh.b_private);
	if (dio->lock_type == DIO_LOCKING)
		up_read(&dio->inode->i_alloc_sem);
	if (!ret)
		ret = dio->page_errors;
	if (!ret)
		ret = dio->io_error;
	if (!ret)
		ret = transferred;
	return ret;
}

static int dio_bio_complete(struct dio *dio, struct bio *bio)
{
	const bool uptodate = test_bit(BIO_UPTODATE, &bio->bi_flags);
	if (!uptodate)
		dio->io_error = -EIO;
	if (dio->is_async && dio->rw == READ) {
		bio_check_pages_dirty(bio); // releases the pages and the bio
	} else {
		for (int i = 0; i < bio->bi_vcnt; i++) {
			struct page *page = bio->bi_io_vec[i].bv_page;
			if (dio->rw == READ && !PageCompound(page))
				set_page_dirty_lock(page);
			page_cache_release(page);
		}
		bio_put(bio);
	}
	return uptodate ? 0 : -EIO;
}

// Interrupt context: queue the bio for the submitter to finish.
static void dio_bio_end_io(struct bio *bio, int)
{
	auto *dio = (struct dio *)bio->bi_private;
	SpinIrqSaveGuard g(&dio->bio_lock);
	bio->bi_private = dio->bio_list;
	dio->bio_list = bio;
	if (--dio->refcount == 1 && dio->waiter)
		wake_up_process(dio->waiter);
}

static void dio_bio_end_aio(struct bio *bio, int)
{
	auto *dio = (struct dio *)bio->bi_private;
	dio_bio_complete(dio, bio);
	unsigned long remaining;
	{
		SpinIrqSaveGuard g(&dio->bio_lock);
		remaining = --dio->refcount;
		if (remaining == 1 && dio->waiter)
			wake_up_process(dio->waiter);
	}
	if (!remaining) {
		const ssize_t ret = dio_complete(dio, dio->iocb->ki_pos, 0);
		aio_complete(dio->iocb, ret, 0);
		kfree(dio);
	}
}

static int dio_bio_alloc(struct dio *dio, struct block_device *bdev, sector_t first_sector, int nr_vecs)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, nr_vecs);
	if (!bio)
		return -ENOMEM;
	bio->bi_bdev = bdev;
	bio->bi_sector = first_sector;
	bio->bi_end_io = dio->is_async ? dio_bio_end_aio : dio_bio_end_io;
	dio->bio = bio;
	return 0;
}

static void dio_bio_submit(struct dio *dio)
{
	struct bio *bio = dio->bio;
	bio->bi_private = dio;
	{
		SpinIrqSaveGuard g(&dio->bio_lock);
		dio->refcount++;
	}
	if (dio->is_async && dio->rw == READ)
		bio_set_pages_dirty(bio);
	submit_bio(dio->rw, bio);
	dio->bio = nullptr;
	dio->boundary = false;
}

static struct bio *dio_await_one(struct dio *dio)
{
	unsigned long flags;
	spin_lock_irqsave(&dio->bio_lock, flags);
	while (dio->refcount > 1 && !dio->bio_list) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		dio->waiter = current;
		spin_unlock_irqrestore(&dio->bio_lock, flags);
		io_schedule();
		spin_lock_irqsave(&dio->bio_lock, flags);
		dio->waiter = nullptr;
	}
	struct bio *bio = dio->bio_list;
	if (bio)
		dio->bio_list = (struct bio *)bio->bi_private;
	spin_unlock_irqrestore(&dio->bio_lock, flags);
	return bio;
}

static void dio_await_completion(struct dio *dio)
{
	while (struct bio *bio = dio_await_one(dio))
		dio_bio_complete(dio, bio);
}

// Long requests finish their completed bios as they go, so the pinned
// pages are released early.
static int dio_bio_reap(struct dio *dio)
{
	int ret = 0;
	if (dio->reap_counter++ < DIO_REAP_EVERY)
		return 0;
	for (;;) {
		struct bio *bio;
		{
			SpinIrqSaveGuard g(&dio->bio_lock);
			bio = dio->bio_list;
			if (bio)
				dio->bio_list = (struct bio *)bio->bi_private;
		}
		if (!bio)
			break;
		const int r = dio_bio_complete(dio, bio);
		if (!ret)
			ret = r;
	}
	dio->reap_counter = 0;
	return ret;
}

// A newly allocated block may still have a stale copy in the device's
// cache that writeback would later put over the data.
static void clean_blockdev_aliases(struct dio *dio)
{
	const unsigned nblocks = (unsigned)(dio->map_bh.b_size >> dio->inode->i_blkbits);
	for (unsigned i = 0; i < nblocks; i++)
		unmap_underlying_metadata(dio->map_bh.b_bdev, dio->map_bh.b_blocknr + i);
}

static int get_more_blocks(struct dio *dio)
{
	if (int ret = dio->page_errors)
		return ret;
	struct buffer_head *map_bh = &dio->map_bh;
	map_bh->b_state = 0;
	BUG_ON(dio->block_in_file >= dio->final_block_in_request);
	const sector_t fs_startblk = dio->block_in_file >> dio->blkfactor;
	const u64 dio_count = (u64)(dio->final_block_in_request - dio->block_in_file) << dio->blkbits;
	u64 fs_count = dio_count >> dio->inode->i_blkbits;
	if (dio_count & ((1U << dio->inode->i_blkbits) - 1))
		fs_count++;
	map_bh->b_size = (size_t)(fs_count << dio->inode->i_blkbits);
	int create = dio->rw & WRITE;
	// Writes inside the file are left to buffered I/O when the generic
	// locks are used; devices have nothing to allocate.
	if (dio->lock_type == DIO_LOCKING) {
		if (dio->block_in_file < (sector_t)(i_size_read(dio->inode) >> dio->blkbits))
			create = 0;
	} else if (dio->lock_type == DIO_NO_LOCKING) {
		create = 0;
	}
	return dio->get_block(dio->inode, fs_startblk, map_bh, create);
}

static int dio_new_bio(struct dio *dio, sector_t start_block)
{
	if (int ret = dio_bio_reap(dio))
		return ret;
	const sector_t sector = start_block << (dio->blkbits - 9);
	const int vecs = bio_get_nr_vecs(dio->map_bh.b_bdev);
	const int nr_pages = dio->pages_in_io < vecs ? dio->pages_in_io : vecs;
	BUG_ON(nr_pages <= 0);
	const int ret = dio_bio_alloc(dio, dio->map_bh.b_bdev, sector, nr_pages);
	dio->boundary = false;
	return ret;
}

// 0 when the bio took the whole section.
static int dio_bio_add_page(struct dio *dio)
{
	const int ret = bio_add_page(dio->bio, dio->cur_page, dio->cur_page_len, dio->cur_page_offset);
	if (ret != (int)dio->cur_page_len)
		return 1;
	if (dio->cur_page_len + dio->cur_page_offset == PAGE_SIZE)
		dio->pages_in_io--;
	get_page(dio->cur_page);
	dio->final_block_in_bio = dio->cur_page_block + (dio->cur_page_len >> dio->blkbits);
	return 0;
}

static int dio_send_cur_page(struct dio *dio)
{
	if (dio->bio) {
		// A gap on the device, or metadata the file system reads next:
		// the bio goes now.
		if (dio->final_block_in_bio != dio->cur_page_block || dio->boundary)
			dio_bio_submit(dio);
	}
	if (!dio->bio)
		if (int ret = dio_new_bio(dio, dio->cur_page_block))
			return ret;
	if (dio_bio_add_page(dio)) {
		dio_bio_submit(dio);
		if (int ret = dio_new_bio(dio, dio->cur_page_block))
			return ret;
		const int again = dio_bio_add_page(dio);
		BUG_ON(again);
	}
	return 0;
}

static int submit_page_section(struct dio *dio, struct page *page, unsigned offset, unsigned len,
			       sector_t blocknr)
{
	int ret = 0;
	if (dio->rw & WRITE) {
		current->ioac.write_bytes += len;
		if (struct ub_percpu_struct *st = ub_top_stat())
			st->bytes_wrote += len;
	}
	if (dio->cur_page == page && dio->cur_page_offset + dio->cur_page_len == offset &&
	    dio->cur_page_block + (dio->cur_page_len >> dio->blkbits) == blocknr) {
		dio->cur_page_len += len;
		if (dio->boundary) {
			ret = dio_send_cur_page(dio);
			page_cache_release(dio->cur_page);
			dio->cur_page = nullptr;
		}
		return ret;
	}
	if (dio->cur_page) {
		ret = dio_send_cur_page(dio);
		page_cache_release(dio->cur_page);
		dio->cur_page = nullptr;
		if (ret)
			return ret;
	}
	get_page(page);
	dio->cur_page = page;
	dio->cur_page_offset = offset;
	dio->cur_page_len = len;
	dio->cur_page_block = blocknr;
	return 0;
}

// The parts of a new file-system block the request leaves untouched, at
// its start (end false) or its end, are written with zeros.
static void dio_zero_block(struct dio *dio, bool end)
{
	dio->start_zero_done = true;
	if (!dio->blkfactor || !buffer_new(&dio->map_bh))
		return;
	const unsigned per_fs_block = 1U << dio->blkfactor;
	unsigned blocks = (unsigned)(dio->block_in_file & (per_fs_block - 1));
	if (!blocks)
		return;
	if (end)
		blocks = per_fs_block - blocks;
	if (submit_page_section(dio, ZERO_PAGE(0), 0, blocks << dio->blkbits, dio->next_block_for_io))
		return;
	dio->next_block_for_io += blocks;
}

static int do_direct_IO(struct dio *dio)
{
	const unsigned blkbits = dio->blkbits;
	const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
	struct buffer_head *map_bh = &dio->map_bh;
	unsigned block_in_page = dio->first_block_in_page;

	while (dio->block_in_file < dio->final_block_in_request) {
		struct page *page = dio_get_page(dio);
		if (IS_ERR(page))
			return (int)PTR_ERR(page);
		while (block_in_page < blocks_per_page) {
			const unsigned offset_in_page = block_in_page << blkbits;
			if (!dio->blocks_available) {
				if (int ret = get_more_blocks(dio)) {
					page_cache_release(page);
					return ret;
				}
				if (buffer_mapped(map_bh)) {
					dio->blocks_available = (unsigned)(map_bh->b_size >> blkbits);
					dio->next_block_for_io = map_bh->b_blocknr << dio->blkfactor;
					if (buffer_new(map_bh))
						clean_blockdev_aliases(dio);
					if (dio->blkfactor) {
						// The request starts inside the file-system block.
						const unsigned rem =
							(unsigned)(dio->block_in_file & ((1U << dio->blkfactor) - 1));
						if (!buffer_new(map_bh))
							dio->next_block_for_io += rem;
						dio->blocks_available -= rem;
					}
				}
			}
			if (!buffer_mapped(map_bh)) {
				// A hole: writes go to the page cache from here on.
				if (dio->rw & WRITE) {
					page_cache_release(page);
					return -ENOTBLK;
				}
				const loff_t blk = 1LL << blkbits;
				const loff_t aligned = (i_size_read(dio->inode) + blk - 1) & ~(blk - 1);
				if (dio->block_in_file >= (sector_t)(aligned >> blkbits)) {
					page_cache_release(page); // end of file
					return 0;
				}
				char *kaddr = (char *)kmap_atomic(page, KM_USER0);
				memset(kaddr + offset_in_page, 0, 1U << blkbits);
				kunmap_atomic(kaddr, KM_USER0);
				dio->block_in_file++;
				block_in_page++;
			} else {
				if (dio->blkfactor && !dio->start_zero_done)
					dio_zero_block(dio, false);
				u64 chunk = dio->blocks_available;
				const u64 in_page = (PAGE_SIZE - offset_in_page) >> blkbits;
				const u64 in_request = dio->final_block_in_request - dio->block_in_file;
				if (chunk > in_page)
					chunk = in_page;
				if (chunk > in_request)
					chunk = in_request;
				BUG_ON(!chunk);
				dio->boundary = buffer_boundary(map_bh);
				if (int ret = submit_page_section(dio, page, offset_in_page, (unsigned)(chunk << blkbits),
								  dio->next_block_for_io)) {
					page_cache_release(page);
					return ret;
				}
				dio->next_block_for_io += chunk;
				dio->block_in_file += chunk;
				block_in_page += (unsigned)chunk;
				dio->blocks_available -= (unsigned)chunk;
			}
			BUG_ON(dio->block_in_file > dio->final_block_in_request);
			if (dio->block_in_file == dio->final_block_in_request)
				break;
		}
		page_cache_release(page);
		block_in_page = 0;
	}
	return 0;
}

static ssize_t direct_io_worker(int rw, struct kiocb *iocb, struct inode *inode, const struct iovec *iov,
				loff_t offset, unsigned long nr_segs, unsigned blkbits, get_block_t get_block,
				dio_iodone_t end_io, struct dio *dio)
{
	dio->inode = inode;
	dio->rw = rw;
	dio->blkbits = blkbits;
	dio->blkfactor = inode->i_blkbits - blkbits;
	dio->block_in_file = (sector_t)offset >> blkbits;
	dio->get_block = get_block;
	dio->end_io = end_io;
	dio->final_block_in_bio = (sector_t)-1;
	dio->next_block_for_io = (sector_t)-1;
	dio->iocb = iocb;
	dio->i_size = i_size_read(inode);
	spin_lock_init(&dio->bio_lock);
	dio->refcount = 1;
	// Two more for the zeroed ends of partial file-system blocks.
	if (dio->blkfactor)
		dio->pages_in_io = 2;
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		const unsigned long addr = (unsigned long)iov[seg].iov_base;
		dio->pages_in_io +=
			(int)((addr + iov[seg].iov_len + PAGE_SIZE - 1) / PAGE_SIZE - addr / PAGE_SIZE);
	}

	ssize_t ret = 0;
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		const unsigned long addr = (unsigned long)iov[seg].iov_base;
		size_t bytes = iov[seg].iov_len;
		dio->size += bytes;
		dio->first_block_in_page = (unsigned)((addr & (PAGE_SIZE - 1)) >> blkbits);
		dio->final_block_in_request = dio->block_in_file + (bytes >> blkbits);
		dio->head = dio->tail = 0;
		dio->curr_page = 0;
		dio->total_pages = 0;
		if (addr & (PAGE_SIZE - 1)) {
			dio->total_pages++;
			const size_t first = PAGE_SIZE - (addr & (PAGE_SIZE - 1));
			bytes = bytes > first ? bytes - first : 0;
		}
		dio->total_pages += (int)((bytes + PAGE_SIZE - 1) / PAGE_SIZE);
		dio->curr_user_address = addr;

		ret = do_direct_IO(dio);
		dio->result += (ssize_t)(iov[seg].iov_len -
					 ((size_t)(dio->final_block_in_request - dio->block_in_file) << blkbits));
		if (ret) {
			dio_cleanup(dio);
			break;
		}
	}
	if (ret == -ENOTBLK && (rw & WRITE))
		ret = 0; // the caller writes the rest through the page cache

	dio_zero_block(dio, true);
	if (dio->cur_page) {
		const int r = dio_send_cur_page(dio);
		if (!ret)
			ret = r;
		page_cache_release(dio->cur_page);
		dio->cur_page = nullptr;
	}
	if (dio->bio)
		dio_bio_submit(dio);
	struct backing_dev_info *bdi = inode->i_mapping->backing_dev_info;
	if (bdi && bdi->unplug_io_fn)
		bdi->unplug_io_fn(bdi, nullptr);
	dio_cleanup(dio);

	// Every block is looked up: the file may change size again.
	if (dio->i_mutex_taken) {
		dio->i_mutex_taken = false;
		mutex_unlock(&inode->i_mutex);
	}

	if (dio->is_async && !ret && dio->result && dio->result == (ssize_t)dio->size)
		ret = -EIOCBQUEUED;
	if (ret != -EIOCBQUEUED)
		dio_await_completion(dio);

	unsigned long left;
	{
		SpinIrqSaveGuard g(&dio->bio_lock);
		left = --dio->refcount;
	}
	if (!left) {
		ret = dio_complete(dio, offset, ret);
		kfree(dio);
	} else {
		BUG_ON(ret != -EIOCBQUEUED);
	}
	return ret;
}

KAPI ssize_t __blockdev_direct_IO(int rw, struct kiocb *iocb, struct inode *inode, struct block_device *bdev,
				  const struct iovec *iov, loff_t offset, unsigned long nr_segs, get_block_t get_block,
				  dio_iodone_t end_io, int dio_lock_type)
{
	if (rw & WRITE)
		rw = WRITE | (1 << BIO_RW_SYNC);
	unsigned blkbits = inode->i_blkbits;
	const unsigned bdev_blkbits = bdev ? (unsigned)__builtin_ctz(bdev_hardsect_size(bdev)) : 0;
	// The file-system block first, the device's sector when that fails.
	auto aligned = [&](unsigned long long v) {
		if (!(v & ((1ULL << blkbits) - 1)))
			return true;
		if (bdev)
			blkbits = bdev_blkbits;
		return !(v & ((1ULL << blkbits) - 1));
	};
	if (!aligned((unsigned long long)offset))
		return -EINVAL;
	loff_t end = offset;
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		if (!aligned((unsigned long)iov[seg].iov_base) || !aligned(iov[seg].iov_len))
			return -EINVAL;
		end += (loff_t)iov[seg].iov_len;
	}

	auto *dio = (struct dio *)kzalloc(sizeof(struct dio), GFP_KERNEL);
	if (!dio)
		return -ENOMEM;
	dio->lock_type = dio_lock_type;
	bool retake_i_mutex = false;
	if (dio_lock_type != DIO_NO_LOCKING) {
		if (rw == READ && end > offset) {
			struct address_space *mapping = iocb->ki_filp->f_mapping;
			if (dio_lock_type != DIO_OWN_LOCKING)
				mutex_lock(&inode->i_mutex);
			const int err = filemap_write_and_wait_range(mapping, offset, end - 1);
			if (err) {
				if (dio_lock_type != DIO_OWN_LOCKING)
					mutex_unlock(&inode->i_mutex);
				kfree(dio);
				return err;
			}
			if (dio_lock_type == DIO_OWN_LOCKING) {
				mutex_unlock(&inode->i_mutex);
				retake_i_mutex = true;
			} else {
				dio->i_mutex_taken = true;
			}
		}
		if (dio_lock_type == DIO_LOCKING)
			down_read(&inode->i_alloc_sem); // released by whoever completes
	}
	// A write that extends the file waits, so the new size never covers
	// blocks whose data is not yet on disk.
	dio->is_async = !is_sync_kiocb(iocb) && !((rw & WRITE) && end > i_size_read(inode));
	const ssize_t ret = direct_io_worker(rw, iocb, inode, iov, offset, nr_segs, blkbits, get_block, end_io, dio);
	if (retake_i_mutex)
		mutex_lock(&inode->i_mutex);
	return ret;
}
