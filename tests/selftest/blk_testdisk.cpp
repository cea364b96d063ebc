// The test disk's driver: request_fn copies between the bios' pages and the
// disk's own, completes each request at once and logs it; flush requests
// of ordered sequences are logged and completed without data.
#include "blk_testdisk.h"
#include <kavix/slab.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/highmem.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>

static void testdisk_log(struct testdisk *td, struct request *rq, bool flush)
{
	if (td->nr_log >= TESTDISK_LOG)
		return;
	struct testdisk_req *e = &td->log[td->nr_log++];
	e->sector = rq->sector;
	e->nr_sectors = rq->nr_sectors;
	e->cmd_flags = rq->cmd_flags;
	e->flush = flush;
	e->nr_bios = 0;
	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next)
		e->nr_bios++;
}

// Copies one vector to or from the backing pages (sector-aligned).
static void testdisk_transfer(struct testdisk *td, sector_t sector, struct bio_vec *bv, int rw)
{
	unsigned done = 0;
	while (done < bv->bv_len) {
		const unsigned long idx = (unsigned long)(sector >> 3);
		const unsigned off = ((unsigned)sector & 7) << 9;
		unsigned len = PAGE_SIZE - off;
		if (len > bv->bv_len - done)
			len = bv->bv_len - done;
		char *buf = (char *)kmap_atomic(bv->bv_page, KM_USER0) + bv->bv_offset + done;
		if (idx < td->nr_pages) {
			if (rw == WRITE && !td->pages[idx])
				td->pages[idx] = alloc_page(GFP_ATOMIC | __GFP_ZERO);
			char *disk = td->pages[idx] ? (char *)page_address(td->pages[idx]) + off : nullptr;
			if (rw == WRITE && disk)
				memcpy(disk, buf, len);
			else if (rw == READ)
				disk ? memcpy(buf, disk, len) : memset(buf, 0, len);
		}
		kunmap_atomic(buf - bv->bv_offset - done, KM_USER0);
		done += len;
		sector += len >> 9;
	}
}

static void testdisk_request(struct request_queue *q)
{
	auto *td = (struct testdisk *)q->queuedata;
	if (td->hold)
		return;
	struct request *rq;
	while ((rq = elv_next_request(q)) != nullptr) {
		if (!blk_fs_request(rq)) {
			testdisk_log(td, rq, true);
			end_queued_request(rq, 1);
			continue;
		}
		testdisk_log(td, rq, false);
		sector_t sector = rq->sector;
		for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
			struct bio_vec *bv;
			int i;
			bio_for_each_segment(bv, bio, i) {
				testdisk_transfer(td, sector, bv, rq_data_dir(rq));
				sector += bv->bv_len >> 9;
			}
		}
		end_queued_request(rq, 1);
	}
}

static void testdisk_prepare_flush(struct request_queue *, struct request *rq)
{
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	rq->cmd_len = 10;
	memset(rq->cmd, 0, sizeof(rq->cmd));
	rq->cmd[0] = 0x35; // synchronise cache
}

int testdisk_set_ordered(struct testdisk *td, unsigned mode)
{
	return blk_queue_ordered(td->q, mode, testdisk_prepare_flush);
}

// The driver answers the set-read-only command itself (and nothing else).
static int testdisk_ioctl(struct inode *inode, struct file *, unsigned cmd, unsigned long)
{
	auto *td = (struct testdisk *)inode->i_bdev->bd_disk->private_data;
	td->nr_ioctls++;
	td->last_ioctl = cmd;
	return cmd == 0x125d ? 0 : -ENOTTY;
}

static const struct block_device_operations testdisk_fops = {.ioctl = testdisk_ioctl};

struct testdisk *testdisk_create(sector_t capacity, const char *elevator, int minors)
{
	auto *td = (struct testdisk *)kzalloc(sizeof(struct testdisk), GFP_KERNEL);
	if (!td)
		return nullptr;
	// Sparse: past the backed part, reads give zeros and writes vanish
	// (a disk larger than memory shows only its size).
	td->nr_pages = (unsigned long)((capacity + 7) >> 3);
	if (td->nr_pages > 4096)
		td->nr_pages = 4096;
	td->pages = (struct page **)kzalloc(td->nr_pages * sizeof(struct page *), GFP_KERNEL);
	td->disk = alloc_disk(minors);
	td->q = blk_init_queue(testdisk_request, nullptr);
	if (!td->pages || !td->disk || !td->q)
		goto fail;
	td->q->queuedata = td;
	if (elevator) {
		// Leave the default scheduler for the named one.
		elevator_exit(td->q->elevator);
		if (elevator_init(td->q, elevator))
			goto fail;
	}
	snprintf(td->disk->disk_name, sizeof(td->disk->disk_name), "testdisk");
	td->disk->queue = td->q;
	td->disk->fops = &testdisk_fops;
	td->disk->private_data = td;
	set_capacity(td->disk, capacity);
	td->inode.i_size = (loff_t)capacity << 9;
	td->bdev.bd_inode = &td->inode;
	td->bdev.bd_disk = td->disk;
	td->bdev.bd_contains = &td->bdev;
	return td;
fail:
	if (td->q)
		blk_cleanup_queue(td->q);
	put_disk(td->disk);
	kfree(td->pages);
	kfree(td);
	return nullptr;
}

void testdisk_release(struct testdisk *td)
{
	td->hold = false;
	blk_run_queue(td->q);
}

static struct elv_fs_entry *iosched_attr(struct testdisk *td, const char *attr)
{
	for (struct elv_fs_entry *a = td->q->elevator->elevator_type->elevator_attrs; a && a->attr.name; a++)
		if (!strcmp(a->attr.name, attr))
			return a;
	return nullptr;
}

ssize_t testdisk_iosched_store(struct testdisk *td, const char *attr, const char *val)
{
	struct elv_fs_entry *a = iosched_attr(td, attr);
	return a && a->store ? a->store(td->q->elevator, val, strlen(val)) : -ENOENT;
}

ssize_t testdisk_iosched_show(struct testdisk *td, const char *attr, char *buf)
{
	struct elv_fs_entry *a = iosched_attr(td, attr);
	return a && a->show ? a->show(td->q->elevator, buf) : -ENOENT;
}

void testdisk_add(struct testdisk *td, int major)
{
	td->disk->major = major;
	td->disk->first_minor = 0;
	td->bdev.bd_dev = MKDEV(major, 0);
	add_disk(td->disk);
	td->added = true;
}

void testdisk_destroy(struct testdisk *td)
{
	testdisk_release(td);
	if (td->added)
		del_gendisk(td->disk);
	put_disk(td->disk);
	blk_cleanup_queue(td->q);
	for (unsigned long i = 0; i < td->nr_pages; i++)
		if (td->pages[i])
			__free_page(td->pages[i]);
	kfree(td->pages);
	kfree(td);
}

static void testdisk_end_io(struct bio *bio, int error)
{
	auto *io = (struct testdisk_io *)bio->bi_private;
	io->error = error;
	io->done = true;
}

int testdisk_submit(struct testdisk *td, struct testdisk_io *io, int rw, sector_t sector, struct page **pages,
		    int nr_pages)
{
	io->done = false;
	io->error = 0;
	io->bio = bio_alloc(GFP_KERNEL, nr_pages);
	struct bio *bio = io->bio;
	bio->bi_bdev = &td->bdev;
	bio->bi_sector = sector;
	bio->bi_end_io = testdisk_end_io;
	bio->bi_private = io;
	for (int i = 0; i < nr_pages; i++)
		if (bio_add_page(bio, pages[i], PAGE_SIZE, 0) != PAGE_SIZE)
			break;
	submit_bio(rw, bio);
	return io->done ? io->error : 0;
}

void testdisk_io_put(struct testdisk_io *io)
{
	bio_put(io->bio);
	io->bio = nullptr;
}

// "testdisk=KB": an empty disk "tda" with room for 15 partitions registered
// at boot, at the major for local use so that images can hold its device
// files. A program run before the root mount (an initrd's) writes the root
// file system onto it, or partitions it.
static unsigned long boot_disk_kb __initdata;

static int __init boot_disk_setup(char *s)
{
	boot_disk_kb = simple_strtoul(s, nullptr, 0);
	return 1;
}
__setup("testdisk=", boot_disk_setup);

static int __init boot_disk_init(void)
{
	constexpr int major = 240;
	if (!boot_disk_kb)
		return 0;
	struct testdisk *td =
		register_blkdev(major, "testdisk") ? nullptr : testdisk_create((sector_t)boot_disk_kb * 2, nullptr, 16);
	if (!td) {
		printk(KERN_ERR "testdisk: no boot disk\n");
		return -ENOMEM;
	}
	snprintf(td->disk->disk_name, sizeof(td->disk->disk_name), "tda");
	testdisk_add(td, major);
	return 0;
}
late_initcall(boot_disk_init);
