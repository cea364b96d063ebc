// The RAM disk: sixteen block devices on major 1 whose data is the page
// cache of each device's own inode, kept there by staying dirty and
// refusing every write-out and release. A bio is served at once by
// copying between its pages and those cache pages.
#include <kavix/blkdev.h>
#include <kavix/genhd.h>
#include <kavix/buffer_head.h>
#include <kavix/backing-dev.h>
#include <kavix/fs.h>
#include <kavix/mm.h>
#include <kavix/pagemap.h>
#include <kavix/writeback.h>
#include <kavix/highmem.h>
#include <kavix/init.h>
#include <kavix/moduleparam.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/printk.h>

#define MODULE_PARAM_PREFIX "rd."

enum { CONFIG_BLK_DEV_RAM_COUNT = 16, RAMDISK_MAJOR = 1 };

static struct gendisk *rd_disks[CONFIG_BLK_DEV_RAM_COUNT];
static struct block_device *rd_bdev[CONFIG_BLK_DEV_RAM_COUNT];
static struct request_queue *rd_queue[CONFIG_BLK_DEV_RAM_COUNT];

static int rd_size = 16384; // KB
static int rd_blocksize = 4096;

static int __init ramdisk_size(char *str)
{
	rd_size = simple_strtol(str, nullptr, 0);
	return 1;
}
__setup("ramdisk_size=", ramdisk_size);

static int __init ramdisk_blocksize(char *str)
{
	rd_blocksize = simple_strtol(str, nullptr, 0);
	return 1;
}
__setup("ramdisk_blocksize=", ramdisk_blocksize);

module_param(rd_size, int, 0);
module_param(rd_blocksize, int, 0);

// The device's own pages: never read ahead, never counted dirty, never
// written back.
static struct backing_dev_info rd_backing_dev_info = {
	.ra_pages = 0,
	.state = 0,
	.capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK | BDI_CAP_MAP_COPY,
	.unplug_io_fn = default_unplug_io_fn,
};

// Files of a file system on a RAM disk are ordinary dirty memory, written
// back into the disk.
static struct backing_dev_info rd_file_backing_dev_info = {
	.ra_pages = 0,
	.state = 0,
	.capabilities = BDI_CAP_MAP_COPY,
	.unplug_io_fn = default_unplug_io_fn,
};

// Never-written parts of a RAM disk read as zeros.
static void make_page_uptodate(struct page *page)
{
	if (page_has_buffers(page)) {
		struct buffer_head *head = page_buffers(page), *bh = head;
		do {
			if (!buffer_uptodate(bh)) {
				char *kaddr = (char *)kmap_atomic(page, KM_USER0);
				memset(kaddr + bh_offset(bh), 0, bh->b_size);
				kunmap_atomic(kaddr, KM_USER0);
				set_buffer_uptodate(bh);
			}
		} while ((bh = bh->b_this_page) != head);
	} else {
		char *kaddr = (char *)kmap_atomic(page, KM_USER0);
		memset(kaddr, 0, PAGE_SIZE);
		kunmap_atomic(kaddr, KM_USER0);
	}
	SetPageUptodate(page);
}

static int ramdisk_readpage(struct file *, struct page *page)
{
	if (!PageUptodate(page))
		make_page_uptodate(page);
	unlock_page(page);
	return 0;
}

static int ramdisk_prepare_write(struct file *, struct page *page, unsigned, unsigned)
{
	if (!PageUptodate(page))
		make_page_uptodate(page);
	return 0;
}

static int ramdisk_commit_write(struct file *, struct page *page, unsigned, unsigned)
{
	set_page_dirty(page);
	return 0;
}

// The data lives only here: a page asked to be written out stays, dirty.
static int ramdisk_writepage(struct page *page, struct writeback_control *wbc)
{
	if (!PageUptodate(page))
		make_page_uptodate(page);
	SetPageDirty(page);
	if (wbc->for_reclaim)
		return AOP_WRITEPAGE_ACTIVATE;
	unlock_page(page);
	return 0;
}

static int ramdisk_writepages(struct address_space *, struct writeback_control *) { return 0; }

static int ramdisk_set_page_dirty(struct page *page) { return !TestSetPageDirty(page); }

static int ramdisk_releasepage(struct page *, gfp_t) { return 0; }

// Only truncation invalidates: the disk's contents are being thrown away,
// and their buffers go with them, which the release above refuses.
// Otherwise the page leaves the mapping still holding its buffers and is
// freed only when reclaim comes across it.
static void ramdisk_invalidatepage(struct page *page, unsigned long offset)
{
	block_invalidatepage(page, offset);
	if (offset == 0 && page_has_buffers(page))
		try_to_free_buffers(page);
}

static const struct address_space_operations ramdisk_aops = {
	.writepage = ramdisk_writepage,
	.readpage = ramdisk_readpage,
	.writepages = ramdisk_writepages,
	.set_page_dirty = ramdisk_set_page_dirty,
	.prepare_write = ramdisk_prepare_write,
	.commit_write = ramdisk_commit_write,
	.invalidatepage = ramdisk_invalidatepage,
	.releasepage = ramdisk_releasepage,
	// The copy in the request path is the direct transfer: the cache
	// pages are the disk.
	.direct_IO = blkdev_direct_IO,
};

static int rd_blkdev_pagecache_IO(int rw, struct bio_vec *vec, sector_t sector, struct address_space *mapping)
{
	unsigned long index = (unsigned long)(sector >> (PAGE_SHIFT - 9));
	unsigned offset = ((unsigned)sector << 9) & ~PAGE_MASK;
	unsigned vec_offset = vec->bv_offset;
	unsigned size = vec->bv_len;
	do {
		unsigned count = PAGE_SIZE - offset;
		if (count > size)
			count = size;
		size -= count;
		struct page *page = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
		if (!page)
			return -ENOMEM;
		if (!PageUptodate(page))
			make_page_uptodate(page);
		index++;

		char *src, *dst;
		if (rw == READ) {
			src = (char *)kmap_atomic(page, KM_USER0) + offset;
			dst = (char *)kmap_atomic(vec->bv_page, KM_USER1) + vec_offset;
		} else {
			src = (char *)kmap_atomic(vec->bv_page, KM_USER0) + vec_offset;
			dst = (char *)kmap_atomic(page, KM_USER1) + offset;
		}
		offset = 0;
		vec_offset += count;
		memcpy(dst, src, count);
		kunmap_atomic(src, KM_USER0);
		kunmap_atomic(dst, KM_USER1);
		if (rw == WRITE)
			set_page_dirty(page);
		unlock_page(page);
		put_page(page);
	} while (size);
	return 0;
}

static int rd_make_request(struct request_queue *, struct bio *bio)
{
	struct block_device *bdev = bio->bi_bdev;
	struct address_space *mapping = bdev->bd_inode->i_mapping;
	sector_t sector = bio->bi_sector;
	const unsigned long len = bio->bi_size >> 9;
	const int rw = bio_data_dir(bio);
	if (sector + len > get_capacity(bdev->bd_disk)) {
		bio_endio(bio, -EIO);
		return 0;
	}
	int err = 0;
	struct bio_vec *bvec;
	int i;
	bio_for_each_segment(bvec, bio, i) {
		if (rd_blkdev_pagecache_IO(rw, bvec, sector, mapping))
			err = -EIO;
		sector += bvec->bv_len >> 9;
	}
	bio_endio(bio, err);
	return 0;
}

static int rd_ioctl(struct inode *inode, struct file *, unsigned int cmd, unsigned long)
{
	if (cmd != BLKFLSBUF)
		return -ENOTTY;
	// The pin and the caller are the only users: nothing is mounted and
	// nobody else reads the contents about to go.
	struct block_device *bdev = inode->i_bdev;
	int error = -EBUSY;
	MutexGuard g(&bdev->bd_mutex);
	if (bdev->bd_openers <= 2) {
		// The per-CPU lookup cache holds references to recent buffers,
		// and a page whose buffers are held leaves the mapping with them.
		invalidate_bh_lrus();
		truncate_inode_pages(bdev->bd_inode->i_mapping, 0);
		error = 0;
	}
	return error;
}

static int rd_open(struct inode *inode, struct file *)
{
	const unsigned unit = MINOR(inode->i_rdev);
	if (rd_bdev[unit] == nullptr) {
		struct block_device *bdev = inode->i_bdev;
		rd_bdev[unit] = bdev;
		// Pinned for good: the pages stay when the last opener goes.
		atomic_inc(&bdev->bd_inode->i_count);
		bdev->bd_openers++;
		struct request_queue *q = bdev_get_queue(bdev);
		const unsigned bsize = q->hardsect_size ? q->hardsect_size : 512;
		bdev->bd_block_size = bsize;
		inode->i_blkbits = __builtin_ctz(bsize);
		bd_size_write(bdev, (loff_t)get_capacity(bdev->bd_disk) << 9);

		struct address_space *mapping = bdev->bd_inode->i_mapping;
		mapping->a_ops = &ramdisk_aops;
		mapping->backing_dev_info = &rd_backing_dev_info;
		bdev->bd_inode_backing_dev_info = &rd_file_backing_dev_info;
		// Cache pages are made inside the request path, which must
		// not re-enter file systems or block I/O.
		gfp_t gfp_mask = mapping_gfp_mask(mapping);
		gfp_mask &= ~(__GFP_FS | __GFP_IO);
		gfp_mask |= __GFP_HIGH;
		mapping->flags = (mapping->flags & ~__GFP_BITS_MASK) | gfp_mask;
	}
	return 0;
}

static const struct block_device_operations rd_bd_op = {
	.open = rd_open,
	.ioctl = rd_ioctl,
};

static void rd_release_units(int count)
{
	for (int i = count - 1; i >= 0; i--) {
		put_disk(rd_disks[i]);
		blk_cleanup_queue(rd_queue[i]);
	}
}

static int __init rd_init(void)
{
	bdi_init(&rd_backing_dev_info);
	bdi_init(&rd_file_backing_dev_info);
	// A bad size goes back to the default itself, the size the queues
	// would have had.
	if (rd_blocksize > (int)PAGE_SIZE || rd_blocksize < 512 || (rd_blocksize & (rd_blocksize - 1))) {
		printk("RAMDISK: wrong blocksize %d, reverting to defaults\n", rd_blocksize);
		rd_blocksize = 4096;
	}
	for (int i = 0; i < CONFIG_BLK_DEV_RAM_COUNT; i++) {
		rd_disks[i] = alloc_disk(1);
		rd_queue[i] = rd_disks[i] ? blk_alloc_queue(GFP_KERNEL) : nullptr;
		if (!rd_queue[i]) {
			put_disk(rd_disks[i]);
			rd_release_units(i);
			return -ENOMEM;
		}
	}
	if (register_blkdev(RAMDISK_MAJOR, "ramdisk")) {
		rd_release_units(CONFIG_BLK_DEV_RAM_COUNT);
		return -EIO;
	}
	for (int i = 0; i < CONFIG_BLK_DEV_RAM_COUNT; i++) {
		struct gendisk *disk = rd_disks[i];
		blk_queue_make_request(rd_queue[i], rd_make_request);
		blk_queue_hardsect_size(rd_queue[i], rd_blocksize);
		disk->major = RAMDISK_MAJOR;
		disk->first_minor = i;
		disk->fops = &rd_bd_op;
		disk->queue = rd_queue[i];
		disk->flags |= GENHD_FL_SUPPRESS_PARTITION_INFO;
		snprintf(disk->disk_name, sizeof(disk->disk_name), "ram%d", i);
		set_capacity(disk, (sector_t)rd_size * 2);
		add_disk(rd_disks[i]);
	}
	printk("RAMDISK driver initialized: %d RAM disks of %dK size %d blocksize\n", CONFIG_BLK_DEV_RAM_COUNT,
	       rd_size, rd_blocksize);
	return 0;
}
device_initcall(rd_init);
