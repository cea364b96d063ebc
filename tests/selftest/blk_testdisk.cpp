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
#include <kavix/cmdline.h>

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

// Copies between a pass-through request's bios and buf (len bytes at
// most); the bytes moved.
static unsigned pc_copy(struct request *rq, void *buf, unsigned len, bool to_rq)
{
	unsigned done = 0;
	for (struct bio *bio = rq->bio; bio && done < len; bio = bio->bi_next) {
		struct bio_vec *bv;
		int i;
		bio_for_each_segment(bv, bio, i) {
			unsigned n = bv->bv_len < len - done ? bv->bv_len : len - done;
			char *p = (char *)kmap_atomic(bv->bv_page, KM_USER0) + bv->bv_offset;
			to_rq ? memcpy(p, (char *)buf + done, n) : memcpy((char *)buf + done, p, n);
			kunmap_atomic(p - bv->bv_offset, KM_USER0);
			done += n;
			if (done == len)
				break;
		}
	}
	return done;
}

static unsigned be32_at(const unsigned char *p) { return (unsigned)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
static void put_be32(unsigned char *p, unsigned v)
{
	p[0] = (unsigned char)(v >> 24);
	p[1] = (unsigned char)(v >> 16);
	p[2] = (unsigned char)(v >> 8);
	p[3] = (unsigned char)v;
}

// A small SCSI disk's command set: INQUIRY, TEST UNIT READY, READ
// CAPACITY(10), READ(10), WRITE(10), START STOP UNIT; anything else is
// an illegal request with sense data. The residual goes to data_len.
static void testdisk_scsi(struct testdisk *td, struct request *rq)
{
	const unsigned full = rq->data_len;
	unsigned moved = 0;
	rq->errors = 0;
	switch (rq->cmd[0]) {
	case 0x00: // test unit ready
	case 0x1b: // start stop unit
		break;
	case 0x12: { // inquiry
		unsigned char inq[36] = {0, 0, 5, 2, 31};
		memcpy(inq + 8, "ORVANE  TESTDISK        0001", 28);
		moved = pc_copy(rq, inq, sizeof(inq), true);
		break;
	}
	case 0x25: { // read capacity(10)
		unsigned char cap[8];
		put_be32(cap, (unsigned)(get_capacity(td->disk) - 1));
		put_be32(cap + 4, 512);
		moved = pc_copy(rq, cap, sizeof(cap), true);
		break;
	}
	case 0x28: // read(10)
	case 0x2a: { // write(10)
		const sector_t lba = be32_at(rq->cmd + 2);
		const unsigned count = (unsigned)rq->cmd[7] << 8 | rq->cmd[8];
		sector_t s = lba;
		for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
			struct bio_vec *bv;
			int i;
			bio_for_each_segment(bv, bio, i) {
				if (s >= lba + count)
					break;
				testdisk_transfer(td, s, bv, rq->cmd[0] == 0x2a ? WRITE : READ);
				s += bv->bv_len >> 9;
				moved += bv->bv_len;
			}
		}
		break;
	}
	default: {
		auto *sense = (unsigned char *)rq->sense;
		rq->errors = 2; // check condition
		if (sense) {
			memset(sense, 0, 18);
			sense[0] = 0x70;
			sense[2] = 5; // illegal request
			sense[7] = 10;
			sense[12] = 0x20; // invalid command operation code
			rq->sense_len = 18;
		}
	}
	}
	elv_dequeue_request(rq->q, rq);
	end_that_request_chunk(rq, 1, (int)full);
	rq->data_len = full - moved;
	end_that_request_last(rq, 1);
}

static void testdisk_request(struct request_queue *q)
{
	auto *td = (struct testdisk *)q->queuedata;
	if (td->hold)
		return;
	struct request *rq;
	while ((rq = elv_next_request(q)) != nullptr) {
		if (!blk_fs_request(rq)) {
			if (blk_pc_request(rq) && rq != &q->bar_rq && rq->cmd[0] != 0x35) {
				testdisk_log(td, rq, false);
				testdisk_scsi(td, rq);
				continue;
			}
			testdisk_log(td, rq, true);
			end_queued_request(rq, 1);
			continue;
		}
		testdisk_log(td, rq, false);
		if (rq_data_dir(rq) == WRITE ? td->fail_writes : td->fail_reads) {
			end_queued_request(rq, 0);
			continue;
		}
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

// The driver answers the set-read-only command itself, and the
// pass-through commands through the block layer's handler.
static int testdisk_ioctl(struct inode *inode, struct file *file, unsigned cmd, unsigned long arg)
{
	struct gendisk *disk = inode->i_bdev->bd_disk;
	auto *td = (struct testdisk *)disk->private_data;
	td->nr_ioctls++;
	td->last_ioctl = cmd;
	if (cmd == 0x125d)
		return 0;
	return scsi_cmd_ioctl(file, disk->queue, disk, cmd, (void *)arg);
}

// Only a disk on reserved memory has every page in place and addressed by
// the kernel: execute-in-place file systems use those pages as their own.
static int testdisk_direct_access(struct block_device *bdev, sector_t sector, unsigned long *data)
{
	auto *td = (struct testdisk *)bdev->bd_disk->private_data;
	if (!td->reserved)
		return -EOPNOTSUPP;
	if (bdev->bd_part)
		sector += bdev->bd_part->start_sect;
	const sector_t index = sector >> 3;
	if (sector & 7 || index >= td->nr_pages)
		return -ERANGE;
	*data = (unsigned long)page_address(td->pages[index]);
	return 0;
}

static const struct block_device_operations testdisk_fops = {
	.ioctl = testdisk_ioctl,
	.direct_access = testdisk_direct_access,
};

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
	td->bdev.bd_inode = &td->inode;
	bd_size_write(&td->bdev, (loff_t)capacity << 9);
	td->bdev.bd_disk = td->disk;
	td->bdev.bd_contains = &td->bdev;
	mutex_init(&td->bdev.bd_mutex);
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
	if (bsg_register_queue(td->q, nullptr, td->disk->disk_name))
		printk(KERN_WARNING "testdisk: %s has no bsg device\n", td->disk->disk_name);
}

void testdisk_destroy(struct testdisk *td)
{
	testdisk_release(td);
	if (td->added) {
		bsg_unregister_queue(td->q);
		del_gendisk(td->disk);
	}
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

// Backs the whole disk by the frames from phys on, which the memory map
// must have reserved (no allocator hands them out): memory the kernel does
// not count, so that paging to the disk frees memory for real. 0, or
// -EINVAL when a frame is missing, not reserved or not in low memory.
static int __init testdisk_back_reserved(struct testdisk *td, unsigned long long phys)
{
	const unsigned long nr = (unsigned long)((get_capacity(td->disk) + 7) >> 3);
	const unsigned long first = (unsigned long)(phys >> PAGE_SHIFT);
	for (unsigned long pfn = first; pfn < first + nr; pfn++)
		if (!pfn_valid(pfn) || !PageReserved(pfn_to_page(pfn)) || PageHighMem(pfn_to_page(pfn)))
			return -EINVAL;
	auto **pages = (struct page **)kzalloc(nr * sizeof(struct page *), GFP_KERNEL);
	if (!pages)
		return -ENOMEM;
	for (unsigned long i = 0; i < nr; i++)
		pages[i] = pfn_to_page(first + i);
	kfree(td->pages);
	td->pages = pages;
	td->nr_pages = nr;
	td->reserved = true;
	return 0;
}

// "testdisk=KB": an empty disk "tda" with room for 15 partitions registered
// at boot, at the major for local use so that images can hold its device
// files. A program run before the root mount (an initrd's) writes the root
// file system onto it, or partitions it. "testdisk=KB@ADDR" puts it on
// memory reserved at ADDR ("memmap=...$ADDR").
static unsigned long boot_disk_kb __initdata;
static unsigned long long boot_disk_phys __initdata;

static int __init boot_disk_setup(char *s)
{
	char *end;
	boot_disk_kb = simple_strtoul(s, &end, 0);
	if (*end == '@')
		boot_disk_phys = memparse(end + 1, &end);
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
	if (boot_disk_phys && testdisk_back_reserved(td, boot_disk_phys)) {
		printk(KERN_ERR "testdisk: no reserved memory at %llx\n", boot_disk_phys);
		testdisk_destroy(td);
		return -EINVAL;
	}
	snprintf(td->disk->disk_name, sizeof(td->disk->disk_name), "tda");
	testdisk_add(td, major);
	return 0;
}
late_initcall(boot_disk_init);
