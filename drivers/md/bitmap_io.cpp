// The storage side of the write-intent bitmap: the area next to each
// member's superblock is read from the first good member and written to
// every good one through the superblock write path; a bitmap file is read
// and written through its blocks on its own file system, bypassing the
// page cache. Dirty pages go out before the data they cover, and a failing
// area disables the bitmap on disk while its counters go on in memory.
#include <kavix/raid/bitmap.h>
#include <kavix/bitops.h>
#include <kavix/blkdev.h>
#include <kavix/buffer_head.h>
#include <kavix/dcache.h>
#include <kavix/fs.h>
#include <kavix/pagemap.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/gfp.h>
#include <kavix/jiffies.h>
#include <kavix/mm.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include "md.h"

// Bitmap state is built in a fixed order by bitmap_create: the superblock page, the counters sized
// from it, then the remaining area pages. Reads and writes split on mddev->bitmap_file: a file
// uses one buffer head chain per page, its writes counted in pending_writes, while an internal
// area uses sync_page_io and md_super_write, counted by the array. BITMAP_WRITE_ERROR makes
// bitmap_write_page refuse further writes, and bitmap_file_kick then leaves BITMAP_STALE on disk.
// A load that finds that mark sets every chunk's bit instead of trusting the area. bitmap_free
// takes down whatever was built, after a failed creation too.
static bitmap_super_t *sb_of(struct bitmap *b) { return (bitmap_super_t *)b->sb_page; }

// The page's bytes on disk: whole pages but the last, rounded up to the
// member's sector size.
static int page_bytes(struct bitmap *b, unsigned long index, mdk_rdev_t *rdev)
{
	if (index + 1 < b->area_page_count)
		return PAGE_SIZE;
	const int hs = (int)bdev_hardsect_size(rdev->bdev);
	// With 700 bytes left and 512-byte sectors this gives (700 + 511) / 512 * 512 = 1024; with
	// 4096-byte sectors it gives 4096.
	return ((int)b->last_page_size + hs - 1) / hs * hs;
}

static sector_t page_sector(struct bitmap *b, mdk_rdev_t *rdev, unsigned long index)
{
	// sb_offset counts kilobytes, the offset and the result count 512-byte sectors, and a page is
	// 8 of them. With sb_offset 1000, offset 8 and index 2 the page starts at 2000 + 8 + 16 =
	// 2024. The offset may be negative, which puts the area before the superblock.
	return (rdev->sb_offset << 1) + b->offset + (sector_t)index * 8;
}

static bool good_member(mdk_rdev_t *rdev)
{
	// A member still being recovered is not In_sync, so its area is neither read nor written.
	return test_bit(In_sync, &rdev->state_flags) && !test_bit(Faulty, &rdev->state_flags);
}

// ---- bitmap files ----

static struct inode *file_inode_of(struct bitmap *b) { return b->file->f_mapping->host; }

static void free_bh_chain(struct buffer_head *bh)
{
	// The chain ends in null and is no ring, so the walk stops by itself; an empty chain is fine.
	// The next pointer is taken before its holder is freed.
	while (bh) {
		struct buffer_head *next = bh->b_this_page;
		free_buffer_head(bh);
		bh = next;
	}
}

// Maps the file blocks under area page `index` (whose memory is `buf`):
// the file must be fully allocated, a hole is -EINVAL.
static int map_file_page(struct bitmap *b, unsigned long index, void *buf)
{
	struct inode *inode = file_inode_of(b);
	const unsigned bsize = 1u << inode->i_blkbits;
	const unsigned long bytes = index + 1 < b->area_page_count ? PAGE_SIZE : b->last_page_size;
	// tail points at the link to fill next, so the heads stay in file order and the last link
	// stays null, as the walks over the chain expect.
	struct buffer_head *head = nullptr, **tail = &head;
	int err = 0;
	for (unsigned long off = 0; off < bytes && !err; off += bsize) {
		// Page 1 at offset 1024 with 1 KB blocks asks for file block (4096 + 1024) >> 10 = 5. bmap
		// answers 0 for a hole, which is how the two errors below are told apart.
		const sector_t block = bmap(inode, ((sector_t)index * PAGE_SIZE + off) >> inode->i_blkbits);
		struct buffer_head *bh = block ? alloc_buffer_head(GFP_KERNEL) : nullptr;
		if (!bh) {
			err = block ? -ENOMEM : -EINVAL;
			break;
		}
		bh->b_size = bsize;
		bh->b_bdev = inode->i_sb->s_bdev;
		bh->b_blocknr = block;
		set_bh_page(bh, virt_to_page(buf), off);
		set_buffer_mapped(bh);
		*tail = bh;
		tail = &bh->b_this_page;
	}
	if (err) {
		// The chain is stored only when complete, so a failed mapping leaves the page's entry
		// null.
		free_bh_chain(head);
		return err;
	}
	b->area_bhs[index] = head;
	return 0;
}

static void end_bitmap_write(struct buffer_head *bh, int uptodate)
{
	// Completion of one block, possibly in interrupt context. The error bit is set before the
	// count drops, so whoever sees pending_writes reach 0 also sees the failure.
	struct bitmap *b = (struct bitmap *)bh->b_private;
	if (!uptodate)
		set_bit(BITMAP_WRITE_ERROR, &b->flags);
	unlock_buffer(bh);
	put_bh(bh);
	if (atomic_dec_and_test(&b->pending_writes))
		wake_up(&b->write_wait);
}

static int read_file_page(struct bitmap *b, unsigned long index, void *buf)
{
	// The first read of a page maps it; later reads and writes reuse the chain, which is bound to
	// this buffer's memory.
	if (!b->area_bhs[index]) {
		if (int err = map_file_page(b, index, buf))
			return err;
	}
	// All blocks are submitted before any is waited for. The reference taken here is dropped by
	// end_buffer_read_sync, and the uptodate bit is cleared first so that an earlier success can't
	// hide a failure now.
	for (struct buffer_head *bh = b->area_bhs[index]; bh; bh = bh->b_this_page) {
		lock_buffer(bh);
		get_bh(bh);
		clear_buffer_uptodate(bh);
		bh->b_end_io = end_buffer_read_sync;
		submit_bh(READ, bh);
	}
	int err = 0;
	// The loop goes on after an error: no read may still be filling the buffer when the caller
	// gets it back or frees it.
	for (struct buffer_head *bh = b->area_bhs[index]; bh; bh = bh->b_this_page) {
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh))
			err = -EIO;
	}
	return err;
}

static void write_file_page(struct bitmap *b, unsigned long index)
{
	// After a kick the file is gone, and a page never mapped has no blocks to write: both count as
	// write errors.
	if (!b->file || !b->area_bhs[index]) {
		set_bit(BITMAP_WRITE_ERROR, &b->flags);
		return;
	}
	for (struct buffer_head *bh = b->area_bhs[index]; bh; bh = bh->b_this_page) {
		// The lock is held until end_bitmap_write, so a second write of the same page waits here
		// for the first. The count goes up before submission, as the completion may run at once.
		lock_buffer(bh);
		get_bh(bh);
		bh->b_private = b;
		bh->b_end_io = end_bitmap_write;
		atomic_inc(&b->pending_writes);
		submit_bh(WRITE, bh);
	}
}

// Waits for the area writes submitted so far.
static void wait_area_writes(struct bitmap *b)
{
	// The test is on the array's file, not b->file, which a kick clears. For an internal area this
	// waits for the array's other superblock writes as well, since they share one count.
	if (b->mddev->bitmap_file)
		wait_event(b->write_wait, atomic_read(&b->pending_writes) == 0);
	else
		md_super_wait(b->mddev);
}

// The bitmap lets go of its file: the file's cached pages, which its
// direct writes bypassed, are dropped.
static void release_file(struct bitmap *b)
{
	if (!b->file)
		return;
	// File writes still in flight use the buffer heads and the file's device, so they finish
	// before the reference on the file is dropped.
	wait_event(b->write_wait, atomic_read(&b->pending_writes) == 0);
	invalidate_mapping_pages(b->file->f_mapping, 0, ~0UL);
	fput(b->file);
	b->file = nullptr;
}

// ---- the area ----

static int read_area_page(struct bitmap *b, unsigned long index, void *buf)
{
	if (b->mddev->bitmap_file) {
		const int err = read_file_page(b, index, buf);
		if (err)
			printk(KERN_ALERT "md: bitmap read error: (%dB @ %llu): %ld\n", (int)PAGE_SIZE,
			       (unsigned long long)index << PAGE_SHIFT, (long)err);
		return err;
	}
	mdk_rdev_t *rdev, *tmp;
	// Members are tried in list order until one read succeeds; a failed read here does not mark
	// the member faulty.
	rdev_for_each(rdev, tmp, b->mddev) {
		if (!good_member(rdev))
			continue;
		if (sync_page_io(rdev->bdev, page_sector(b, rdev, index), page_bytes(b, index, rdev),
				 virt_to_page(buf), READ))
			return 0;
	}
	printk(KERN_ALERT "md: bitmap read error: (%dB @ %llu): %ld\n", (int)PAGE_SIZE,
	       (unsigned long long)index << PAGE_SHIFT, (long)-EIO);
	return -EIO;
}

// The area may not run into the superblock or the data of a member.
static bool layout_allows(struct bitmap *b, mdk_rdev_t *rdev, unsigned long index, int bytes)
{
	const sector_t sb = rdev->sb_offset << 1;
	// End of this page relative to the superblock, in sectors. With offset -16, index 0 and 4096
	// bytes it is -16 + 0 + 8 = -8: the page ends 8 sectors before the superblock, and the data
	// must end at least 16 before it.
	const long long end = b->offset + (long long)index * 8 + bytes / 512;
	if (b->offset < 0)
		return end <= 0 &&
		       rdev->data_offset + (b->mddev->component_size << 1) <= (sector_t)((long long)sb + b->offset);
	// Superblock, area, data: the page must end where the data starts or earlier. In the remaining
	// case the data comes first and the area lies beyond the superblock.
	if (sb < rdev->data_offset)
		return (long long)sb + end <= (long long)rdev->data_offset;
	return true;
}

static void write_area_page(struct bitmap *b, unsigned long index)
{
	mddev_t *mddev = b->mddev;
	if (mddev->bitmap_file) {
		write_file_page(b, index);
		return;
	}
	mdk_rdev_t *rdev, *tmp;
	rdev_for_each(rdev, tmp, mddev) {
		if (!good_member(rdev))
			continue;
		const int bytes = page_bytes(b, index, rdev);
		// A member whose layout refuses the page is skipped while the others still get it, but the
		// error bit disables the bitmap for the whole array. A failed member write takes another
		// path: super_written reports it to md_error, which deals with that member alone.
		if (!layout_allows(b, rdev, index, bytes)) {
			set_bit(BITMAP_WRITE_ERROR, &b->flags);
			continue;
		}
		md_super_write(mddev, rdev, page_sector(b, rdev, index), bytes, virt_to_page(b->area_pages[index]));
	}
}

static void bitmap_file_kick(struct bitmap *b)
{
	// The stale bit doubles as a mark that the kick was done, so the write and the message happen
	// once. Page 0 goes out through write_area_page because bitmap_write_page refuses everything
	// once the error bit is set.
	if (b->sb_page && !(sb_of(b)->state & (1u << BITMAP_STALE))) {
		sb_of(b)->state |= 1u << BITMAP_STALE;
		write_area_page(b, 0);
		wait_area_writes(b);
		if (b->mddev->bitmap_file) {
			// GFP_NOIO keeps the allocation from starting I/O of its own. Without memory, or when
			// d_path fails, the message goes out with an empty name.
			char *path = (char *)kmalloc(PAGE_SIZE, GFP_NOIO);
			char *name =
				path && b->file ? d_path(b->file->f_dentry, b->file->f_vfsmnt, path, PAGE_SIZE) : nullptr;
			printk(KERN_ALERT "%s: kicking failed bitmap file %s from array!\n", md_name(b->mddev),
			       name && !IS_ERR(name) ? name : "");
			kfree(path);
		} else
			printk(KERN_CRIT "%s: disabling internal bitmap due to errors\n", md_name(b->mddev));
	}
	release_file(b);
}

// After a write error the area is left alone; the counters go on.
void bitmap_write_page(struct bitmap *b, unsigned long index, int wait)
{
	// The bound also covers a bitmap whose area is not set up yet or is smaller than the index
	// asked for.
	if (test_bit(BITMAP_WRITE_ERROR, &b->flags) || index >= b->area_page_count)
		return;
	write_area_page(b, index);
	if (wait)
		wait_area_writes(b);
	if (test_bit(BITMAP_WRITE_ERROR, &b->flags))
		bitmap_file_kick(b);
}

KAPI void bitmap_unplug(struct bitmap *b)
{
	// An array without a bitmap passes null here.
	if (!b)
		return;
	bool wait = false;
	atomic_inc(&b->unplugging);
	for (unsigned long i = 0; i < b->area_page_count; i++) {
		// Each page owns four flag bits: page 3 starts at bit 12.
		const unsigned long base = i * 4;
		bool dirty, need;
		{
			SpinIrqSaveGuard g(&b->lock);
			// The flags are cleared before the write, under the lock: a bit set in memory while
			// the page is on its way flags it again for the next pass instead of being lost.
			dirty = __test_and_clear_bit(base + BITMAP_PAGE_DIRTY, b->area_page_flags);
			need = __test_and_clear_bit(base + BITMAP_PAGE_NEEDWRITE, b->area_page_flags);
		}
		if (dirty || need)
			bitmap_write_page(b, i, 0);
		// Dirty pages carry newly set bits that must be on disk before the data, so they force the
		// wait below. Pages flagged NEEDWRITE alone are submitted without one.
		wait |= dirty;
	}
	if (wait)
		wait_area_writes(b);
	atomic_dec(&b->unplugging);
}

KAPI void bitmap_update_sb(struct bitmap *b)
{
	if (!b || !b->sb_page)
		return;
	mddev_t *mddev = b->mddev;
	bitmap_super_t *sb = sb_of(b);
	{
		SpinIrqSaveGuard g(&b->lock);
		sb->events = mddev->events;
		// While the array is degraded events_cleared stays at its old value, the count up to which
		// no member was missing; bitmap_create compares it with the array's events.
		if (!mddev->degraded)
			b->events_cleared = mddev->events;
		sb->events_cleared = b->events_cleared;
	}
	// md_update_sb calls this before it writes the members' superblocks, and the wait keeps that
	// order on disk. A crash in between leaves the bitmap's count ahead, which bitmap_read_sb
	// accepts; a count behind would force a full recovery.
	bitmap_write_page(b, 0, 1);
}

KAPI void bitmap_print_sb(struct bitmap *b)
{
	if (!b || !b->sb_page)
		return;
	const bitmap_super_t *sb = sb_of(b);
	const u32 *u = (const u32 *)sb->uuid;
	printk(KERN_DEBUG "%s: bitmap file superblock:\n", md_name(b->mddev));
	printk(KERN_DEBUG "         magic: %08x\n", sb->magic);
	printk(KERN_DEBUG "       version: %d\n", (int)sb->version);
	printk(KERN_DEBUG "          uuid: %08x.%08x.%08x.%08x\n", u[0], u[1], u[2], u[3]);
	printk(KERN_DEBUG "        events: %llu\n", (unsigned long long)sb->events);
	printk(KERN_DEBUG "events cleared: %llu\n", (unsigned long long)sb->events_cleared);
	printk(KERN_DEBUG "         state: %08x\n", sb->state);
	printk(KERN_DEBUG "     chunksize: %d B\n", (int)sb->chunksize);
	printk(KERN_DEBUG "  daemon sleep: %ds\n", (int)sb->daemon_sleep);
	// sync_size is in sectors: 2048 prints as 1024 KB.
	printk(KERN_DEBUG "     sync size: %llu KB\n", (unsigned long long)sb->sync_size / 2);
	printk(KERN_DEBUG "max write behind: %d\n", (int)sb->write_behind);
}

static int bitmap_read_sb(struct bitmap *b)
{
	mddev_t *mddev = b->mddev;
	// The real size isn't known before the superblock is read, so the area counts as one full page
	// until bitmap_init_from_disk sets it.
	b->area_page_count = 1;
	b->last_page_size = PAGE_SIZE;
	if (b->file) {
		// The first page, or as much of it as the file holds.
		b->area_bhs = (struct buffer_head **)kzalloc(sizeof(*b->area_bhs), GFP_KERNEL);
		if (!b->area_bhs)
			return -ENOMEM;
		const loff_t size = i_size_read(file_inode_of(b));
		if (size < (loff_t)PAGE_SIZE)
			b->last_page_size = (unsigned long)size;
	}
	int err = read_area_page(b, 0, b->sb_page);
	if (err)
		return err;
	bitmap_super_t *sb = sb_of(b);
	if (const char *why = bitmap_sb_refusal(sb)) {
		printk(KERN_INFO "%s: invalid bitmap file superblock: %s\n", md_name(mddev), why);
		bitmap_print_sb(b);
		return -EINVAL;
	}
	// The stored size gives way to the array's present one and reaches the disk with the next
	// superblock write.
	sb->sync_size = mddev->resync_max_sectors;
	// An array without its own superblocks has no lasting UUID or event count to hold the bitmap
	// against.
	if (mddev->persistent) {
		if (memcmp(sb->uuid, mddev->uuid, 16) != 0) {
			printk(KERN_INFO "%s: bitmap superblock UUID mismatch\n", md_name(mddev));
			return -EINVAL;
		}
		// A lower count means the array went on without updating this bitmap, so its clear bits
		// prove nothing. With 40 here and 52 in the array the bitmap is stale; equal or higher is
		// accepted.
		if (sb->events < mddev->events) {
			printk(KERN_INFO "%s: bitmap file is out of date (%llu < %llu) -- forcing full recovery\n",
			       md_name(mddev), (unsigned long long)sb->events, (unsigned long long)mddev->events);
			sb->state |= 1u << BITMAP_STALE;
		}
	}
	b->chunksize = sb->chunksize;
	// A chunk size of 65536 gives 16. The shift is exact for powers of two, and the builtin is
	// undefined for 0.
	b->chunk_shift = (unsigned long)__builtin_ctz(sb->chunksize);
	b->daemon_sleep = sb->daemon_sleep;
	b->daemon_last_run = jiffies;
	b->max_write_behind = sb->write_behind;
	// Both words number their bits alike, so a stale mark read from disk or set above reaches
	// bitmap_init_from_disk through the flags.
	b->flags |= sb->state;
	if (sb->version == BITMAP_MAJOR_LO)
		b->flags |= 1UL << BITMAP_HOSTENDIAN;
	b->events_cleared = (sb->state & (1u << BITMAP_STALE)) ? mddev->events : sb->events_cleared;
	return 0;
}

static int bitmap_init_from_disk(struct bitmap *b, sector_t start)
{
	mddev_t *mddev = b->mddev;
	const bool stale = b->flags & (1UL << BITMAP_STALE);
	if (stale)
		printk(KERN_INFO "%s: bitmap file is out of date, doing full recovery\n", md_name(mddev));
	const unsigned long bytes = bitmap_area_bytes(b->chunks);
	// An internal area has no length of its own to test here; its bounds are checked per member
	// when a page is written.
	if (b->file && i_size_read(file_inode_of(b)) < (loff_t)bytes) {
		printk(KERN_INFO "%s: bitmap file too short %lu < %lu\n", md_name(mddev),
		       (unsigned long)i_size_read(file_inode_of(b)), bytes);
		return -ENOSPC;
	}
	const unsigned long count = (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
	void **pages = (void **)kzalloc(count * sizeof(void *), GFP_KERNEL);
	unsigned long *flags = (unsigned long *)kzalloc(BITS_TO_LONGS(count * 4) * sizeof(long), GFP_KERNEL);
	struct buffer_head **bhs =
		b->file ? (struct buffer_head **)kzalloc(count * sizeof(*bhs), GFP_KERNEL) : nullptr;
	// Nothing in the bitmap has changed yet: the page count is still 1 and sb_page is still the
	// sole owner of its page, so bitmap_free can undo it.
	if (!pages || !flags || (b->file && !bhs)) {
		kfree(pages);
		kfree(flags);
		kfree(bhs);
		return -ENOMEM;
	}
	b->area_page_count = count;
	// With 4 KB pages, 5000 bytes take (5000 + 4095) / 4096 = 2 pages, the last holding 904.
	b->last_page_size = bytes - (count - 1) * PAGE_SIZE;
	// From here the superblock page is also entry 0 of the array, and bitmap_free frees it through
	// the array alone.
	pages[0] = b->sb_page;
	b->area_pages = pages;
	b->area_page_flags = flags;
	if (bhs) {
		// Page 0 keeps the blocks the superblock was read through.
		bhs[0] = b->area_bhs[0];
		kfree(b->area_bhs);
		b->area_bhs = bhs;
	}
	int err = 0;
	unsigned long read = 1;
	// Page 0 is already in memory, hence the count starting at 1. A stale area is not read, as its
	// contents are replaced, but a file's pages still need their blocks mapped for the writes
	// below.
	for (unsigned long i = 1; i < b->area_page_count && !err; i++) {
		pages[i] = (void *)get_zeroed_page(GFP_KERNEL);
		if (!pages[i])
			err = -ENOMEM;
		else if (stale && b->file)
			err = map_file_page(b, i, pages[i]);
		else if (!stale && !(err = read_area_page(b, i, pages[i])))
			read++;
	}
	if (!err && stale) {
		// Every chunk is marked on disk before the array takes writes.
		for (unsigned long i = 0; i < b->area_page_count; i++) {
			// The fill on page 0 starts behind the superblock, which has to survive it.
			const unsigned long from = i ? 0UL : (unsigned long)BITMAP_SB_BYTES;
			memset((char *)pages[i] + from, 0xff, PAGE_SIZE - from);
		}
		bitmap_write_page(b, 0, 0);
		for (unsigned long i = 1; i < b->area_page_count; i++)
			bitmap_write_page(b, i, 0);
		wait_area_writes(b);
		if (test_bit(BITMAP_WRITE_ERROR, &b->flags))
			err = -EIO;
	}
	if (err) {
		printk(KERN_INFO "%s: bitmap initialisation failed: %d\n", md_name(mddev), err);
		return err;
	}
	// The counters are rebuilt from the pages in memory, so this follows the read or the fill.
	const unsigned long set = bitmap_load_bits(b, start);
	// The mark goes once every chunk's bit is set and on disk; earlier, a crash could leave an
	// area that looks current but isn't. bitmap_create's final bitmap_update_sb writes the cleared
	// state.
	sb_of(b)->state &= ~(1u << BITMAP_STALE);
	b->flags &= ~(1UL << BITMAP_STALE);
	if (set) {
		set_bit(MD_RECOVERY_NEEDED, &mddev->recovery_flags);
		md_wakeup_thread(mddev->main_thread);
	}
	printk(KERN_INFO "%s: bitmap initialized from disk: read %lu/%lu pages, set %lu bits\n", md_name(mddev), read,
	       b->area_page_count, set);
	return 0;
}

static void bitmap_free(struct bitmap *b)
{
	if (!b)
		return;
	// Runs first, as it waits for file writes that still use the buffer heads and pages freed
	// below.
	release_file(b);
	bitmap_free_counters(b);
	// Entries may be null when creation failed halfway; free_bh_chain takes that.
	if (b->area_bhs)
		for (unsigned long i = 0; i < b->area_page_count; i++)
			free_bh_chain(b->area_bhs[i]);
	kfree(b->area_bhs);
	if (b->area_pages) {
		for (unsigned long i = 0; i < b->area_page_count; i++)
			if (b->area_pages[i])
				free_page((unsigned long)b->area_pages[i]);
	} else if (b->sb_page)
		free_page((unsigned long)b->sb_page);
	kfree(b->area_pages);
	kfree(b->area_page_flags);
	kfree(b);
}

KAPI int bitmap_create(mddev_t *mddev)
{
	if (!mddev->bitmap_file && !mddev->bitmap_offset)
		return 0;
	// A bitmap lives in a file or beside the superblocks, never both; with neither, the array
	// simply runs without one.
	if (mddev->bitmap_file && mddev->bitmap_offset) {
		MD_BUG();
		return -EINVAL;
	}
	struct bitmap *b = (struct bitmap *)kzalloc(sizeof(*b), GFP_KERNEL);
	if (!b)
		return -ENOMEM;
	spin_lock_init(&b->lock);
	atomic_set(&b->unplugging, 0);
	atomic_set(&b->pending_writes, 0);
	atomic_set(&b->behind_writes, 0);
	init_waitqueue_head(&b->write_wait);
	init_waitqueue_head(&b->overflow_wait);
	b->mddev = mddev;
	b->offset = mddev->bitmap_offset;
	if (struct file *file = mddev->bitmap_file) {
		// Its blocks are read from the disk: what the page cache holds
		// goes there first.
		get_file(file);
		b->file = file;
		filemap_write_and_wait(file->f_mapping);
	}
	b->sb_page = (void *)get_zeroed_page(GFP_KERNEL);
	int err = b->sb_page ? bitmap_read_sb(b) : -ENOMEM;
	if (!err) {
		const sector_t per_chunk = (sector_t)1 << chunk_block_shift(b);
		// Rounded up so that a partial last chunk gets a counter: 1000 sectors at 128 per chunk
		// make 1127 / 128 = 8.
		b->chunks = (unsigned long)((mddev->resync_max_sectors + per_chunk - 1) / per_chunk);
		err = bitmap_alloc_counters(b);
	}
	if (!err) {
		// Degraded with events_cleared 40 and events 52, the start is 0; with equal counts, or
		// with no member missing, it is where the last resync stopped.
		const sector_t start =
			!mddev->degraded || b->events_cleared == mddev->events ? mddev->resync_start : 0;
		// The loaded bits ask the service thread for a resync, which reads
		// the bitmap: attach it first.
		mddev->bitmap = b;
		err = bitmap_init_from_disk(b, start);
		// Detached again before bitmap_free below, so the array isn't left pointing at freed
		// memory.
		if (err)
			mddev->bitmap = nullptr;
	}
	if (err) {
		if (test_bit(BITMAP_WRITE_ERROR, &b->flags))
			err = -EIO;
		bitmap_free(b);
		return err;
	}
	printk(KERN_INFO "created bitmap (%lu pages) for device %s\n", b->page_count, md_name(mddev));
	// The service thread now wakes at least every daemon_sleep seconds, even if nobody calls it.
	if (mddev->main_thread)
		mddev->main_thread->timeout = b->daemon_sleep * HZ;
	bitmap_update_sb(b);
	// On this error the bitmap is still attached; do_md_run then stops the personality and calls
	// bitmap_destroy.
	return test_bit(BITMAP_WRITE_ERROR, &b->flags) ? -EIO : 0;
}

KAPI void bitmap_destroy(mddev_t *mddev)
{
	struct bitmap *b = mddev->bitmap;
	if (!b)
		return;
	// Detached before anything is freed, so later lookups through the array find no bitmap. The
	// service thread goes back to sleeping until woken.
	mddev->bitmap = nullptr;
	if (mddev->main_thread)
		mddev->main_thread->timeout = MAX_SCHEDULE_TIMEOUT;
	// For an internal area this is the one wait for its writes: release_file in bitmap_free
	// returns at once when there is no file.
	wait_area_writes(b);
	bitmap_free(b);
}

KAPI void bitmap_flush(mddev_t *mddev)
{
	// do_md_stop calls this once no I/O is left inside the array, and waits for the superblock
	// writes afterwards.
	struct bitmap *b = mddev->bitmap;
	if (!b)
		return;
	// Three passes with no pause: counters at 2 reach 0 and the cleared
	// pages are written.
	const unsigned long sleep = b->daemon_sleep;
	b->daemon_sleep = 0;
	for (int i = 0; i < 3; i++)
		bitmap_daemon_work(b);
	// The interval is put back because the bitmap may outlive the flush: a stop that keeps the
	// members keeps it attached until the next run.
	b->daemon_sleep = sleep;
	bitmap_update_sb(b);
}
