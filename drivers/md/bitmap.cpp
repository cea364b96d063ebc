// The counting side of the write-intent bitmap: per-chunk counters on
// pages allocated on demand (or borrowed coarse counters when memory is
// short), the bits of the on-disk area kept in memory, the hooks around
// writes and resync, and the daemon pass that clears bits lazily so that
// a bit leaves the disk no earlier than two passes after its last write.
#include <kavix/raid/bitmap.h>
#include <kavix/bitops.h>
#include <kavix/blkdev.h>
#include <kavix/errno.h>
#include <kavix/gfp.h>
#include <kavix/jiffies.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/string.h>

const char *bitmap_sb_refusal(const bitmap_super_t *sb)
{
	if (sb->magic != BITMAP_MAGIC)
		return "bad magic";
	if (sb->version < BITMAP_MAJOR_LO || sb->version > BITMAP_MAJOR_HI)
		return "unrecognized superblock version";
	if (sb->chunksize < 4096)
		return "bitmap chunksize too small";
	if (sb->chunksize & (sb->chunksize - 1))
		return "bitmap chunksize not a power of 2";
	if (sb->daemon_sleep < 1 || sb->daemon_sleep > BITMAP_MAX_DAEMON_SLEEP)
		return "daemon sleep period out of range";
	if (sb->write_behind > BITMAP_MAX_WRITE_BEHIND)
		return "write-behind limit out of range (0 - 16383)";
	return nullptr;
}

static const char *bm_name(struct bitmap *bitmap) { return bitmap->mddev ? md_name(bitmap->mddev) : "mdX"; }

// ---- area bits and page attributes ----

static unsigned long bit_of(unsigned long chunk) { return chunk + BITMAP_SB_BYTES * 8; }
static unsigned long area_page_of(unsigned long chunk) { return bit_of(chunk) / AREA_PAGE_BITS; }

static void set_page_attr(struct bitmap *b, unsigned long page, int attr) { __set_bit(page * 4 + attr, b->area_page_flags); }
static void clear_page_attr(struct bitmap *b, unsigned long page, int attr)
{
	__clear_bit(page * 4 + attr, b->area_page_flags);
}
static bool test_page_attr(struct bitmap *b, unsigned long page, int attr)
{
	return test_bit(page * 4 + attr, b->area_page_flags);
}
static bool test_and_clear_page_attr(struct bitmap *b, unsigned long page, int attr)
{
	bool was = test_page_attr(b, page, attr);
	clear_page_attr(b, page, attr);
	return was;
}

static void set_area_bit(struct bitmap *b, unsigned long chunk, bool dirty)
{
	const unsigned long page = area_page_of(chunk);
	__set_bit(bit_of(chunk) % AREA_PAGE_BITS, (unsigned long *)b->area_pages[page]);
	if (dirty)
		set_page_attr(b, page, BITMAP_PAGE_DIRTY);
}

static void clear_area_bit(struct bitmap *b, unsigned long chunk)
{
	const unsigned long page = area_page_of(chunk);
	__clear_bit(bit_of(chunk) % AREA_PAGE_BITS, (unsigned long *)b->area_pages[page]);
}

static bool test_area_bit(struct bitmap *b, unsigned long chunk)
{
	return test_bit(bit_of(chunk) % AREA_PAGE_BITS, (unsigned long *)b->area_pages[area_page_of(chunk)]);
}

// ---- counter pages ----

// Makes counter page `page` present; called and returns with the lock
// held (dropped around the allocation). 0 when a counter is available.
static int bitmap_checkpage(struct bitmap *b, unsigned long page, int create) __requires(&b->lock)
{
	if (page >= b->page_count) {
		printk(KERN_ALERT "%s: invalid bitmap page request: %lu (> %lu)\n", bm_name(b), page, b->page_count);
		return -EINVAL;
	}
	struct bitmap_page *p = &b->counter_pages[page];
	if (p->borrowed || p->counter_page)
		return 0;
	if (!create)
		return -ENOENT;
	spin_unlock_irq(&b->lock);
	char *mem = (char *)kzalloc(PAGE_SIZE, GFP_NOIO);
	spin_lock_irq(&b->lock);
	if (!mem) {
		printk("%s: bitmap_alloc_page FAILED\n", bm_name(b));
		if (!p->counter_page)
			p->borrowed = 1;
		return 0;
	}
	if (p->counter_page || p->borrowed) {
		kfree(mem); // someone else made it present meanwhile
		return 0;
	}
	p->counter_page = mem;
	b->missing_count--;
	return 0;
}

static void bitmap_count_page(struct bitmap *b, sector_t offset, int inc)
{
	const unsigned long page = (unsigned long)(offset >> chunk_block_shift(b)) >> PAGE_COUNTER_SHIFT;
	struct bitmap_page *p = &b->counter_pages[page];
	p->count += inc;
	if (p->count)
		return;
	if (p->borrowed) {
		p->borrowed = 0;
		p->counter_page = nullptr;
		return;
	}
	kfree(p->counter_page);
	p->counter_page = nullptr;
	b->missing_count++;
}

bitmap_counter_t *bitmap_get_counter(struct bitmap *b, sector_t offset, int *blocks, int create)
{
	const unsigned long chunk = (unsigned long)(offset >> chunk_block_shift(b));
	const unsigned long page = chunk >> PAGE_COUNTER_SHIFT;
	const unsigned long index = chunk & (PAGE_COUNTERS - 1);
	sector_t csize = (sector_t)1 << chunk_block_shift(b);
	bitmap_counter_t *c = nullptr;
	if (bitmap_checkpage(b, page, create) == 0) {
		struct bitmap_page *p = &b->counter_pages[page];
		if (p->borrowed) {
			c = &((bitmap_counter_t *)&p->counter_page)[index >= PAGE_COUNTERS / 2];
			csize <<= PAGE_COUNTER_SHIFT - 1;
		} else
			c = &((bitmap_counter_t *)p->counter_page)[index];
	}
	*blocks = (int)(csize - (offset & (csize - 1)));
	return c;
}

int bitmap_alloc_counters(struct bitmap *b)
{
	b->page_count = (b->chunks + PAGE_COUNTERS - 1) >> PAGE_COUNTER_SHIFT;
	b->missing_count = b->page_count;
	b->counter_pages = (struct bitmap_page *)kzalloc(b->page_count * sizeof(struct bitmap_page), GFP_KERNEL);
	return b->counter_pages ? 0 : -ENOMEM;
}

void bitmap_free_counters(struct bitmap *b)
{
	if (!b->counter_pages)
		return;
	for (unsigned long i = 0; i < b->page_count; i++)
		if (!b->counter_pages[i].borrowed)
			kfree(b->counter_pages[i].counter_page);
	kfree(b->counter_pages);
	b->counter_pages = nullptr;
}

// A chunk's counter moves from clean to "dirty on disk, idle": on page
// creation failure the coarse counter of its half page takes the mark.
static void set_memory_bit(struct bitmap *b, sector_t offset, bool needed) __requires(&b->lock)
{
	int blocks;
	bitmap_counter_t *c = bitmap_get_counter(b, offset, &blocks, 1);
	if (!c)
		return;
	if (!*c) {
		*c = 1;
		bitmap_count_page(b, offset, 1);
		set_page_attr(b, area_page_of((unsigned long)(offset >> chunk_block_shift(b))), BITMAP_PAGE_CLEAN);
	}
	if (needed)
		*c |= NEEDED_MASK;
}

unsigned long bitmap_load_bits(struct bitmap *b, sector_t start)
{
	unsigned long set = 0;
	SpinIrqSaveGuard g(&b->lock);
	for (unsigned long j = 0; j < b->chunks; j++) {
		if (!test_area_bit(b, j))
			continue;
		const sector_t offset = (sector_t)j << chunk_block_shift(b);
		set_memory_bit(b, offset, offset + ((sector_t)1 << chunk_block_shift(b)) > start);
		set++;
	}
	return set;
}

// ---- writes ----

KAPI bool bitmap_needs_unplug(struct bitmap *b)
{
	if (!b)
		return false;
	if (atomic_read(&b->unplugging))
		return true;
	SpinIrqSaveGuard g(&b->lock);
	for (unsigned long i = 0; i < b->area_page_count; i++)
		if (test_page_attr(b, i, BITMAP_PAGE_DIRTY))
			return true;
	return false;
}

KAPI int bitmap_startwrite(struct bitmap *b, sector_t offset, unsigned long sectors, int behind)
{
	if (!b)
		return 0;
	if (behind)
		atomic_inc(&b->behind_writes);
	while (sectors) {
		int blocks;
		spin_lock_irq(&b->lock);
		bitmap_counter_t *c = bitmap_get_counter(b, offset, &blocks, 1);
		if (!c) {
			spin_unlock_irq(&b->lock);
			return 0;
		}
		if ((*c & COUNTER_MAX) == COUNTER_MAX) {
			DEFINE_WAIT(wq);
			prepare_to_wait(&b->overflow_wait, &wq, TASK_UNINTERRUPTIBLE);
			spin_unlock_irq(&b->lock);
			blk_unplug(b->mddev->queue);
			schedule();
			finish_wait(&b->overflow_wait, &wq);
			continue;
		}
		if (*c == 0) {
			set_area_bit(b, (unsigned long)(offset >> chunk_block_shift(b)), true);
			bitmap_count_page(b, offset, 1);
		}
		// The resync marks stay: a chunk still to be resynced keeps its
		// mark through the writes to it.
		if ((*c & COUNTER_MAX) <= 1)
			*c = (bitmap_counter_t)((*c & ~COUNTER_MAX) | 2);
		(*c)++;
		spin_unlock_irq(&b->lock);
		offset += blocks;
		sectors = sectors > (unsigned long)blocks ? sectors - blocks : 0;
	}
	return 0;
}

KAPI void bitmap_endwrite(struct bitmap *b, sector_t offset, unsigned long sectors, int success, int behind)
{
	if (!b)
		return;
	if (behind)
		atomic_dec(&b->behind_writes);
	while (sectors) {
		int blocks;
		unsigned long flags;
		spin_lock_irqsave(&b->lock, flags);
		bitmap_counter_t *c = bitmap_get_counter(b, offset, &blocks, 0);
		if (!c) {
			spin_unlock_irqrestore(&b->lock, flags);
			return;
		}
		if (!success)
			*c |= NEEDED_MASK;
		if ((*c & COUNTER_MAX) == COUNTER_MAX)
			wake_up(&b->overflow_wait);
		(*c)--;
		if (*c <= 2)
			set_page_attr(b, area_page_of((unsigned long)(offset >> chunk_block_shift(b))), BITMAP_PAGE_CLEAN);
		spin_unlock_irqrestore(&b->lock, flags);
		offset += blocks;
		sectors = sectors > (unsigned long)blocks ? sectors - blocks : 0;
	}
}

// ---- resync ----

KAPI int bitmap_start_sync(struct bitmap *b, sector_t offset, int *blocks, int degraded)
{
	if (!b) {
		*blocks = 1024;
		return 1;
	}
	int rv = 0;
	SpinIrqSaveGuard g(&b->lock);
	bitmap_counter_t *c = bitmap_get_counter(b, offset, blocks, 0);
	if (c) {
		if (*c & RESYNC_MASK)
			rv = 1;
		else if (*c & NEEDED_MASK) {
			rv = 1;
			if (!degraded)
				*c = (bitmap_counter_t)((*c | RESYNC_MASK) & ~NEEDED_MASK);
		}
	}
	return rv;
}

KAPI void bitmap_end_sync(struct bitmap *b, sector_t offset, int *blocks, int aborted)
{
	if (!b) {
		*blocks = 1024;
		return;
	}
	unsigned long flags;
	spin_lock_irqsave(&b->lock, flags);
	bitmap_counter_t *c = bitmap_get_counter(b, offset, blocks, 0);
	if (c && (*c & RESYNC_MASK)) {
		*c &= ~RESYNC_MASK;
		if (!(*c & NEEDED_MASK) && aborted)
			*c |= NEEDED_MASK;
		else if (*c <= 2)
			set_page_attr(b, area_page_of((unsigned long)(offset >> chunk_block_shift(b))), BITMAP_PAGE_CLEAN);
	}
	spin_unlock_irqrestore(&b->lock, flags);
}

KAPI void bitmap_close_sync(struct bitmap *b)
{
	if (!b)
		return;
	sector_t sector = 0;
	while (sector < b->mddev->resync_max_sectors) {
		int blocks;
		bitmap_end_sync(b, sector, &blocks, 0);
		sector += blocks;
	}
}

KAPI void bitmap_dirty_bits(struct bitmap *b, unsigned long first, unsigned long last)
{
	if (!b)
		return;
	SpinIrqSaveGuard g(&b->lock);
	for (unsigned long j = first; j <= last && j < b->chunks; j++) {
		set_memory_bit(b, (sector_t)j << chunk_block_shift(b), true);
		set_area_bit(b, j, true);
	}
}

KAPI void bitmap_write_all(struct bitmap *b)
{
	if (!b)
		return;
	SpinIrqSaveGuard g(&b->lock);
	for (unsigned long i = 0; i < b->area_page_count; i++)
		set_page_attr(b, i, BITMAP_PAGE_NEEDWRITE);
}

// ---- the daemon pass ----

// Writes `page` now when a pass already asked for it, else asks the next
// pass to: a page is written one pass after its counters changed.
static void write_or_defer(struct bitmap *b, unsigned long page) __requires(&b->lock)
{
	if (test_and_clear_page_attr(b, page, BITMAP_PAGE_NEEDWRITE)) {
		spin_unlock_irq(&b->lock);
		bitmap_write_page(b, page, 0);
		spin_lock_irq(&b->lock);
	} else
		set_page_attr(b, page, BITMAP_PAGE_NEEDWRITE);
}

KAPI void bitmap_daemon_work(struct bitmap *b)
{
	if (!b)
		return;
	if (time_before(jiffies, b->daemon_last_run + b->daemon_sleep * HZ))
		return;
	b->daemon_last_run = jiffies;
	const int shift = chunk_block_shift(b);
	unsigned long lastpage = ~0UL;
	spin_lock_irq(&b->lock);
	for (unsigned long j = 0; j < b->chunks; j++) {
		const unsigned long page = area_page_of(j);
		if (page != lastpage) {
			if (!test_page_attr(b, page, BITMAP_PAGE_CLEAN)) {
				if (test_and_clear_page_attr(b, page, BITMAP_PAGE_NEEDWRITE)) {
					spin_unlock_irq(&b->lock);
					bitmap_write_page(b, page, 0);
					spin_lock_irq(&b->lock);
				}
				continue;
			}
			if (lastpage != ~0UL)
				write_or_defer(b, lastpage);
			lastpage = page;
			clear_page_attr(b, page, BITMAP_PAGE_CLEAN);
		}
		int blocks;
		const sector_t offset = (sector_t)j << shift;
		bitmap_counter_t *c = bitmap_get_counter(b, offset, &blocks, 0);
		if (!c)
			continue;
		// A borrowed counter covers half a counter page: it is aged once
		// per pass, at its first chunk, and clears the bits of all of them.
		const bool coarse = b->counter_pages[j >> PAGE_COUNTER_SHIFT].borrowed;
		const unsigned long span = coarse ? PAGE_COUNTERS / 2 : 1;
		if (coarse && (j & (PAGE_COUNTERS / 2 - 1)))
			continue;
		if (*c == 2) {
			*c = 1;
			set_page_attr(b, page, BITMAP_PAGE_CLEAN);
		} else if (*c == 1) {
			*c = 0;
			bitmap_count_page(b, offset, -1);
			for (unsigned long k = j; k < j + span && k < b->chunks; k++) {
				clear_area_bit(b, k);
				if (area_page_of(k) != page)
					set_page_attr(b, area_page_of(k), BITMAP_PAGE_NEEDWRITE);
			}
		}
	}
	if (lastpage != ~0UL)
		write_or_defer(b, lastpage);
	spin_unlock_irq(&b->lock);
}
