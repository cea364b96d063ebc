// A request-based test disk for the block layer's self-tests: RAM-backed
// and sparse (pages made on first write), with settable limits, optional
// flush, and a log of every request its request_fn was handed.
#pragma once

#include <kavix/blkdev.h>
#include <kavix/elevator.h>
#include <kavix/fs.h>

struct testdisk_req {
	sector_t sector;
	unsigned long nr_sectors;
	unsigned int cmd_flags;
	int nr_bios;
	bool flush; // a cache flush of an ordered sequence
};

enum { TESTDISK_LOG = 32 };

struct testdisk {
	struct request_queue *q;
	struct gendisk *disk;
	bool added; // registered with add_disk
	struct block_device bdev;
	struct inode inode;
	struct page **pages; // one per 8 sectors, null until written
	unsigned long nr_pages;
	bool reserved; // pages are the boot's reserved low memory: directly addressable
	bool hold; // request_fn leaves requests queued
	bool fail_writes; // file-system writes end in error, nothing stored
	bool fail_reads; // file-system reads end in error, nothing copied
	struct testdisk_req log[TESTDISK_LOG];
	int nr_log;
	int nr_ioctls; // commands the driver's ioctl was handed
	unsigned last_ioctl;
};

// Null when memory is short. The disk starts on the named scheduler; it
// is not registered (bios reach it through td->bdev) until testdisk_add.
struct testdisk *testdisk_create(sector_t capacity, const char *elevator, int minors = 1);
// Registers the disk at major, minor 0; deleted again by testdisk_destroy.
void testdisk_add(struct testdisk *td, int major);
void testdisk_destroy(struct testdisk *td);
// Cache flushes become requests of ordered sequences in the given mode.
int testdisk_set_ordered(struct testdisk *td, unsigned mode);

// Synchronous I/O of whole pages at a sector: 0 or the bio's error. With
// hold set the bio stays queued and done is signalled later.
struct testdisk_io {
	struct bio *bio;
	volatile bool done;
	int error;
};
int testdisk_submit(struct testdisk *td, struct testdisk_io *io, int rw, sector_t sector, struct page **pages,
		    int nr_pages);
void testdisk_release(struct testdisk *td);
// Stores val in the scheduler's attribute (the iosched directory's file);
// what the store returns, -ENOENT for no such attribute.
ssize_t testdisk_iosched_store(struct testdisk *td, const char *attr, const char *val);
ssize_t testdisk_iosched_show(struct testdisk *td, const char *attr, char *buf);
void testdisk_io_put(struct testdisk_io *io);
