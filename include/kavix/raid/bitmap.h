// The write-intent bitmap of a redundant md array: one bit per chunk on
// stable storage next to the superblock or in a file, one 16-bit counter
// per chunk in memory, and the calls personalities make around writes and
// resync.
#pragma once

#include <kavix/types.h>
#include <kavix/spinlock.h>
#include <kavix/wait.h>
#include <asm/atomic.h>
#include <kavix/raid/md_k.h>

enum : u32 {
	BITMAP_MAGIC = 0x6d746962,
	BITMAP_MAJOR_LO = 3,
	BITMAP_MAJOR_HI = 4,
	BITMAP_SB_BYTES = 256,
	BITMAP_MAX_DAEMON_SLEEP = 2147483,
	BITMAP_MAX_WRITE_BEHIND = 16383,
};

// Superblock state bits, kept in `bitmap.flags` too.
enum { BITMAP_ACTIVE = 0, BITMAP_STALE = 1, BITMAP_WRITE_ERROR = 2, BITMAP_HOSTENDIAN = 15 };

struct bitmap_super_t {
	u32 magic;
	u32 version;
	u8 uuid[16];
	u64 events;
	u64 events_cleared;
	u64 sync_size;
	u32 state;
	u32 chunksize;
	u32 daemon_sleep;
	u32 write_behind;
	u8 pad[256 - 64];
} __attribute__((packed));
static_assert(sizeof(bitmap_super_t) == 256, "bitmap superblock is 256 bytes");
static_assert(__builtin_offsetof(bitmap_super_t, state) == 48, "state at byte 48");

typedef u16 bitmap_counter_t;
enum : bitmap_counter_t { COUNTER_MAX = 0x3fff, RESYNC_MASK = 0x4000, NEEDED_MASK = 0x8000 };
enum { PAGE_COUNTER_SHIFT = 11, PAGE_COUNTERS = 1 << PAGE_COUNTER_SHIFT, AREA_PAGE_BITS = 4096 * 8 };

// Area page attributes, four bits per page.
enum { BITMAP_PAGE_DIRTY = 0, BITMAP_PAGE_CLEAN = 1, BITMAP_PAGE_NEEDWRITE = 2 };

struct bitmap_page {
	// A 4096-byte page of counters; when `borrowed` the pointer's own two
	// halves are the counters of the page's first and second 1024 chunks.
	char *counter_page;
	unsigned int borrowed : 1;
	unsigned int count : 31;
};

struct bitmap {
	struct bitmap_page *counter_pages;
	unsigned long page_count, missing_count;
	mddev_t *mddev;
	unsigned long chunksize;
	unsigned long chunk_shift;
	unsigned long chunks;
	u64 events_cleared;
	spinlock_t lock;
	long offset; // sectors from the superblock
	struct file *file; // a bitmap file, referenced; null once kicked
	void *sb_page; // also area page 0
	void **area_pages;
	unsigned long *area_page_flags;
	// File bitmaps: each area page's blocks in the file, as a chain of
	// buffers over the page.
	struct buffer_head **area_bhs;
	unsigned long area_page_count;
	unsigned long last_page_size;
	unsigned long flags;
	unsigned long max_write_behind;
	atomic_t behind_writes;
	unsigned long daemon_last_run;
	unsigned long daemon_sleep; // seconds
	atomic_t unplugging; // unplugs writing pages
	atomic_t pending_writes; // file writes in flight
	wait_queue_head_t write_wait, overflow_wait;
};

static inline int chunk_block_shift(const struct bitmap *b) { return (int)b->chunk_shift - 9; }

// Why a bitmap superblock is refused, or nullptr when it is acceptable.
const char *bitmap_sb_refusal(const bitmap_super_t *sb);
// Bytes of the on-disk area of `chunks` chunks.
static constexpr unsigned long bitmap_area_bytes(unsigned long chunks) { return (chunks + 7) / 8 + BITMAP_SB_BYTES; }

KAPI int bitmap_create(mddev_t *mddev);
KAPI void bitmap_destroy(mddev_t *mddev);
KAPI int bitmap_startwrite(struct bitmap *bitmap, sector_t offset, unsigned long sectors, int behind);
KAPI void bitmap_endwrite(struct bitmap *bitmap, sector_t offset, unsigned long sectors, int success, int behind);
KAPI int bitmap_start_sync(struct bitmap *bitmap, sector_t offset, int *blocks, int degraded);
KAPI void bitmap_end_sync(struct bitmap *bitmap, sector_t offset, int *blocks, int aborted);
KAPI void bitmap_close_sync(struct bitmap *bitmap);
KAPI void bitmap_unplug(struct bitmap *bitmap);
// True while a write must wait for bitmap_unplug: a page holds newly set
// bits, or an unplug is writing them.
KAPI bool bitmap_needs_unplug(struct bitmap *bitmap);
KAPI void bitmap_daemon_work(struct bitmap *bitmap);
KAPI void bitmap_flush(mddev_t *mddev);
KAPI void bitmap_update_sb(struct bitmap *bitmap);
KAPI void bitmap_dirty_bits(struct bitmap *bitmap, unsigned long first, unsigned long last);
KAPI void bitmap_write_all(struct bitmap *bitmap);
KAPI void bitmap_print_sb(struct bitmap *bitmap);

// The counting core's helpers that the storage side shares.
// Called with the bitmap's lock held; it is dropped and taken again when a
// counter page is made.
bitmap_counter_t *bitmap_get_counter(struct bitmap *bitmap, sector_t offset, int *blocks, int create)
	__requires(&bitmap->lock);
// Counter pages, area attributes and the in-memory bit of each chunk, from
// `chunks` and the loaded area pages; 0 or -ENOMEM.
int bitmap_alloc_counters(struct bitmap *bitmap);
// Counters from the area's bits: chunks ending at or after `start` need
// resync. Returns the number of bits set.
unsigned long bitmap_load_bits(struct bitmap *bitmap, sector_t start);
void bitmap_free_counters(struct bitmap *bitmap);
// Writes area page `index` (waiting when asked); a failure sets the write
// error bit. The storage side provides it.
void bitmap_write_page(struct bitmap *bitmap, unsigned long index, int wait);
