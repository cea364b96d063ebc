// A mirror registered for level 1, carried by the test image only so
// that the md core can run arrays: writes go to every working member
// through md_write_start/md_write_end (behind on write-mostly members
// while the bitmap allows), reads to the first member in sync that is not
// write-mostly, and sync_request copies (or, for a check, compares) a
// window from a member in sync to the others, one page at a time. Its
// stop waits for the reads still on members.
#include "md_mirror.h"
#include <kavix/bio.h>
#include <kavix/errno.h>
#include <kavix/blkdev.h>
#include <kavix/genhd.h>
#include <kavix/gfp.h>
#include <kavix/highmem.h>
#include <kavix/init.h>
#include <kavix/jiffies.h>
#include <kavix/mm.h>
#include <kavix/printk.h>
#include <kavix/seq_file.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sched.h>
#include <kavix/wait.h>
#include <kavix/raid/bitmap.h>

bool mirror_refuse_spares;

static bool hold_writes, hold_reads;
static atomic_t held_bios = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(hold_wait);

void mirror_hold_writes(bool on)
{
	ACCESS_ONCE(hold_writes) = on;
	wake_up(&hold_wait);
}

void mirror_hold_reads(bool on)
{
	ACCESS_ONCE(hold_reads) = on;
	wake_up(&hold_wait);
}

bool mirror_bios_held(int n, int ms)
{
	return wait_event_timeout(hold_wait, atomic_read(&held_bios) == n, msecs_to_jiffies(ms)) != 0;
}

static void hold_bio(const bool *hold)
{
	atomic_inc(&held_bios);
	wake_up(&hold_wait);
	wait_event(hold_wait, !ACCESS_ONCE(*hold));
	atomic_dec(&held_bios);
	wake_up(&hold_wait);
}

enum { MIRROR_MAX = 8, SYNC_WINDOW = 8 }; // sectors per sync_request: one page

struct mirror_conf {
	int nr;
	mdk_rdev_t *slot[MIRROR_MAX];
	// A member new to its slot needs every block; one back in the slot it
	// left needs only the chunks the bitmap marked while it was away.
	int fullsync;
	struct page *buf[2]; // resync source and compare pages
	mdk_thread_t *thread;
	// Quiescing holds new writes off until those in flight are done; so
	// does a sync window while it is copied, or a write landing between
	// the read of the source and the write of the copy would be undone
	// on the members the copy goes to.
	int quiesced;
	int copying;
	atomic_t writes;
	wait_queue_head_t quiet;
	// Reads in flight, on members too: the stop waits for them, as they
	// end on members the core lets go once the stop returns.
	atomic_t reads;
	// Member writes held until the bitmap bits they need are on disk;
	// the thread writes the bits, then sends these.
	spinlock_t pending_lock;
	struct bio *pending_head, *pending_tail;
};

struct mirror_io {
	mddev_t *mddev;
	struct bio *master;
	sector_t sector;
	unsigned long sectors;
	int clones;
	atomic_t remaining;
	atomic_t ok; // members that took the write
	// A write behind ends its master once the members that are not
	// write-mostly are done (`fast` of them outstanding, `fast_ok` took
	// it); the write-mostly ones write copies of the data.
	bool write, behind, master_done;
	atomic_t fast, fast_ok;
	struct bio *clone[MIRROR_MAX];
	mdk_rdev_t *rdev[MIRROR_MAX];
	bool slow[MIRROR_MAX];
};

static mirror_conf *conf_of(mddev_t *mddev) { return (mirror_conf *)mddev->personality_data; }

// Outside the record: the stop may free it as soon as the last read is
// counted out, before that read's wake-up.
static DECLARE_WAIT_QUEUE_HEAD(reads_done);

static bool working(mdk_rdev_t *rdev) { return rdev && !test_bit(Faulty, &rdev->state_flags); }
static bool readable(mdk_rdev_t *rdev) { return working(rdev) && test_bit(In_sync, &rdev->state_flags); }

static void mirror_io_done(struct mirror_io *io)
{
	const bool write = io->write;
	mddev_t *mddev = io->mddev;
	// A write that missed a slot leaves its chunks marked for the member
	// that comes back to it.
	if (write)
		bitmap_endwrite(mddev->bitmap, io->sector, io->sectors, atomic_read(&io->ok) == conf_of(mddev)->nr,
				io->behind);
	if (!io->master_done)
		bio_endio(io->master, atomic_read(&io->ok) ? 0 : -EIO);
	if (write) {
		md_write_end(mddev);
		mirror_conf *conf = conf_of(mddev);
		if (atomic_dec_and_test(&conf->writes))
			wake_up(&conf->quiet);
	}
	kfree(io);
	if (!write && atomic_dec_and_test(&conf_of(mddev)->reads))
		wake_up(&reads_done);
}

static void free_copies(struct bio *bio)
{
	for (int i = bio->bi_idx; i < bio->bi_vcnt; i++)
		__free_page(bio->bi_io_vec[i].bv_page);
}

// Gives the clone the master's pages back in place of its copies below
// vector `end`.
static void drop_copies(struct bio *clone, struct bio *master, int end)
{
	for (int i = clone->bi_idx; i < end; i++) {
		__free_page(clone->bi_io_vec[i].bv_page);
		clone->bi_io_vec[i].bv_page = master->bi_io_vec[i].bv_page;
	}
}

// The clone writes its own copy of the data: the master's pages go back
// to their owner before this write ends. False when memory is short.
static bool copy_data(struct bio *clone, struct bio *master)
{
	for (int i = clone->bi_idx; i < clone->bi_vcnt; i++) {
		struct page *copy = alloc_page(GFP_NOIO);
		if (!copy) {
			drop_copies(clone, master, i);
			return false;
		}
		copy_highpage(copy, clone->bi_io_vec[i].bv_page);
		clone->bi_io_vec[i].bv_page = copy;
	}
	return true;
}

// A fast write ends the master early when it was the last fast one and
// some member has the data.
static void fast_done(struct mirror_io *io)
{
	if (atomic_dec_and_test(&io->fast) && io->behind && atomic_read(&io->fast_ok)) {
		io->master_done = true;
		bio_endio(io->master, 0);
	}
}

static void mirror_end_clone(struct bio *bio, int error)
{
	struct mirror_io *io = (struct mirror_io *)bio->bi_private;
	for (int i = 0; i < io->clones; i++) {
		if (io->clone[i] != bio)
			continue;
		const bool ok = !error && test_bit(BIO_UPTODATE, &bio->bi_flags);
		if (!ok)
			md_error(io->mddev, io->rdev[i]);
		else
			atomic_inc(&io->ok);
		atomic_dec(&io->rdev[i]->nr_pending);
		if (io->behind && io->slow[i])
			free_copies(bio);
		else {
			if (ok)
				atomic_inc(&io->fast_ok);
			fast_done(io);
		}
	}
	bio_put(bio);
	if (atomic_dec_and_test(&io->remaining))
		mirror_io_done(io);
}

// Reads keep off write-mostly members while another can serve them.
static mdk_rdev_t *read_member(mirror_conf *conf)
{
	mdk_rdev_t *any = nullptr;
	for (int i = 0; i < conf->nr; i++) {
		mdk_rdev_t *rdev = conf->slot[i];
		if (!readable(rdev))
			continue;
		if (!test_bit(WriteMostly, &rdev->state_flags))
			return rdev;
		if (!any)
			any = rdev;
	}
	return any;
}

static int mirror_make_request(struct request_queue *q, struct bio *bio)
{
	mddev_t *mddev = (mddev_t *)q->queuedata;
	mirror_conf *conf = conf_of(mddev);
	if (bio_barrier(bio)) {
		bio_endio(bio, -EOPNOTSUPP);
		return 0;
	}
	const bool write = bio_data_dir(bio) == WRITE;
	struct mirror_io *io = (struct mirror_io *)kzalloc(sizeof(*io), GFP_NOIO);
	if (!io) {
		bio_endio(bio, -ENOMEM);
		return 0;
	}
	if (write) {
		const sector_t end = bio->bi_sector + bio_sectors(bio);
		auto may_write = [&] {
			return !conf->quiesced && !conf->copying &&
			       (end <= mddev->suspend_lo || bio->bi_sector >= mddev->suspend_hi);
		};
		// The array is marked dirty first: that may wait for the
		// superblock's update, which needs the array's lock, and a
		// quiescing caller holds it while it waits for the writes
		// counted below.
		if (unlikely(ACCESS_ONCE(hold_writes)))
			hold_bio(&hold_writes);
		md_write_start(mddev, bio);
		// Counted before the test, so that quiescing sees it or it sees
		// the quiescing.
		for (;;) {
			atomic_inc(&conf->writes);
			if (may_write())
				break;
			if (atomic_dec_and_test(&conf->writes))
				wake_up(&conf->quiet);
			wait_event(conf->quiet, may_write());
		}
	} else {
		if (unlikely(ACCESS_ONCE(hold_reads)))
			hold_bio(&hold_reads);
		atomic_inc(&conf->reads);
	}
	io->mddev = mddev;
	io->master = bio;
	io->write = write;
	io->sector = bio->bi_sector;
	io->sectors = bio_sectors(bio);
	atomic_set(&io->remaining, 1);
	atomic_set(&io->fast, 1);
	// Writes go behind on write-mostly members while the bitmap allows
	// more and another member takes them at once.
	struct bitmap *bm = mddev->bitmap;
	if (write && bm && bm->max_write_behind && (unsigned long)atomic_read(&bm->behind_writes) < bm->max_write_behind) {
		bool fast = false, slow = false;
		for (int i = 0; i < conf->nr; i++)
			if (working(conf->slot[i]))
				(test_bit(WriteMostly, &conf->slot[i]->state_flags) ? slow : fast) = true;
		io->behind = fast && slow;
	}
	mdk_rdev_t *const reader = write ? nullptr : read_member(conf);
	int n = 0;
	for (int i = 0; i < conf->nr; i++) {
		mdk_rdev_t *rdev = conf->slot[i];
		// Without a readable member the reader is none, as is an empty
		// slot: the read then fails below.
		if (!rdev || (write ? !working(rdev) : rdev != reader))
			continue;
		struct bio *c = bio_clone(bio, GFP_NOIO);
		if (!c)
			continue;
		io->slow[n] = io->behind && test_bit(WriteMostly, &rdev->state_flags);
		if (io->slow[n] && !copy_data(c, bio)) {
			io->slow[n] = false;
			io->behind = false;
		}
		c->bi_bdev = rdev->bdev;
		c->bi_sector = bio->bi_sector + rdev->data_offset;
		c->bi_private = io;
		c->bi_end_io = mirror_end_clone;
		io->clone[n] = c;
		io->rdev[n] = rdev;
		atomic_inc(&rdev->nr_pending);
		atomic_inc(&io->remaining);
		n++;
	}
	io->clones = n;
	if (!io->behind)
		for (int i = 0; i < n; i++)
			if (io->slow[i]) {
				// A copy failed: the write is not behind after all.
				drop_copies(io->clone[i], bio, io->clone[i]->bi_vcnt);
				io->slow[i] = false;
			}
	for (int i = 0; i < n; i++)
		if (!io->slow[i])
			atomic_inc(&io->fast);
	if (write)
		bitmap_startwrite(bm, bio->bi_sector, bio_sectors(bio), io->behind);
	// The chunk's bit is on disk before the data it covers. Waiting for
	// that here would wait for bios held until this call returns.
	if (write && bitmap_needs_unplug(mddev->bitmap)) {
		unsigned long flags;
		spin_lock_irqsave(&conf->pending_lock, flags);
		for (int i = 0; i < n; i++) {
			io->clone[i]->bi_next = nullptr;
			if (conf->pending_tail)
				conf->pending_tail->bi_next = io->clone[i];
			else
				conf->pending_head = io->clone[i];
			conf->pending_tail = io->clone[i];
		}
		spin_unlock_irqrestore(&conf->pending_lock, flags);
		md_wakeup_thread(conf->thread);
		n = 0;
	}
	for (int i = 0; i < n; i++)
		generic_make_request(io->clone[i]);
	fast_done(io);
	if (atomic_dec_and_test(&io->remaining))
		mirror_io_done(io);
	return 0;
}

static void flush_pending(mddev_t *mddev)
{
	mirror_conf *conf = conf_of(mddev);
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&conf->pending_lock, flags);
		struct bio *bio = conf->pending_head;
		conf->pending_head = conf->pending_tail = nullptr;
		spin_unlock_irqrestore(&conf->pending_lock, flags);
		if (!bio)
			return;
		bitmap_unplug(mddev->bitmap);
		while (bio) {
			struct bio *next = bio->bi_next;
			bio->bi_next = nullptr;
			generic_make_request(bio);
			bio = next;
		}
	}
}

static void mirror_daemon(mddev_t *mddev)
{
	flush_pending(mddev);
	md_check_recovery(mddev);
}

static void count_degraded(mddev_t *mddev)
{
	mirror_conf *conf = conf_of(mddev);
	int degraded = 0;
	for (int i = 0; i < conf->nr; i++)
		if (!readable(conf->slot[i]))
			degraded++;
	mddev->degraded = degraded;
}

static int mirror_run(mddev_t *mddev)
{
	if (mddev->raid_disks < 1 || mddev->raid_disks > MIRROR_MAX)
		return -EINVAL;
	mirror_conf *conf = (mirror_conf *)kzalloc(sizeof(*conf), GFP_KERNEL);
	if (!conf)
		return -ENOMEM;
	conf->nr = mddev->raid_disks;
	init_waitqueue_head(&conf->quiet);
	spin_lock_init(&conf->pending_lock);
	conf->buf[0] = alloc_page(GFP_KERNEL);
	conf->buf[1] = alloc_page(GFP_KERNEL);
	mdk_rdev_t *rdev, *tmp;
	rdev_for_each(rdev, tmp, mddev) {
		if (rdev->raid_disk >= 0 && rdev->raid_disk < conf->nr && !test_bit(Faulty, &rdev->state_flags))
			conf->slot[rdev->raid_disk] = rdev;
	}
	mddev->personality_data = conf;
	count_degraded(mddev);
	for (int i = 0; i < conf->nr; i++)
		if (working(conf->slot[i]) && !test_bit(In_sync, &conf->slot[i]->state_flags))
			conf->fullsync = 1;
	conf->thread = md_register_thread(mirror_daemon, mddev, "%s_mirror");
	if (!conf->buf[0] || !conf->buf[1] || !conf->thread || mddev->degraded == conf->nr) {
		if (conf->thread)
			md_unregister_thread(conf->thread);
		if (conf->buf[0])
			put_page(conf->buf[0]);
		if (conf->buf[1])
			put_page(conf->buf[1]);
		kfree(conf);
		mddev->personality_data = nullptr;
		return mddev->degraded == mddev->raid_disks ? -EIO : -ENOMEM;
	}
	mddev->main_thread = conf->thread;
	mddev->array_size = mddev->component_size;
	return 0;
}

static int mirror_stop(mddev_t *mddev)
{
	mirror_conf *conf = conf_of(mddev);
	wait_event(reads_done, atomic_read(&conf->reads) == 0);
	mddev->main_thread = nullptr;
	md_unregister_thread(conf->thread);
	put_page(conf->buf[0]);
	put_page(conf->buf[1]);
	kfree(conf);
	mddev->personality_data = nullptr;
	return 0;
}

static void mirror_status(struct seq_file *seq, mddev_t *mddev)
{
	mirror_conf *conf = conf_of(mddev);
	seq_printf(seq, " [%d/%d] [", conf->nr, conf->nr - mddev->degraded);
	for (int i = 0; i < conf->nr; i++)
		seq_printf(seq, "%s", readable(conf->slot[i]) ? "U" : "_");
	seq_printf(seq, "]");
}

static void mirror_error(mddev_t *mddev, mdk_rdev_t *rdev)
{
	char b[BDEVNAME_SIZE];
	set_bit(Faulty, &rdev->state_flags);
	clear_bit(In_sync, &rdev->state_flags);
	count_degraded(mddev);
	set_bit(MD_RECOVERY_INTR, &mddev->recovery_flags);
	printk(KERN_ALERT "mirror: disk failure on %s, disabling device.\n", bdevname(rdev->bdev, b));
}

static int mirror_add_disk(mddev_t *mddev, mdk_rdev_t *rdev)
{
	mirror_conf *conf = conf_of(mddev);
	if (mirror_refuse_spares)
		return -EBUSY;
	// A member may go back to the slot it left while that is free; any
	// other spare goes to the first free slot, never to one with a holder.
	const int saved = rdev->saved_raid_disk;
	int i = saved;
	if (saved < 0 || saved >= conf->nr || conf->slot[saved]) {
		for (i = 0; i < conf->nr && conf->slot[i]; i++)
			;
		if (i == conf->nr)
			return -EBUSY;
		conf->fullsync = 1;
	}
	rdev->raid_disk = i;
	conf->slot[i] = rdev;
	return 0;
}

static int mirror_remove_disk(mddev_t *mddev, int number)
{
	mirror_conf *conf = conf_of(mddev);
	mdk_rdev_t *rdev = number >= 0 && number < conf->nr ? conf->slot[number] : nullptr;
	if (!rdev)
		return 0;
	if (readable(rdev) || atomic_read(&rdev->nr_pending))
		return -EBUSY;
	conf->slot[number] = nullptr;
	count_degraded(mddev);
	return 0;
}

static int mirror_spare_active(mddev_t *mddev)
{
	mirror_conf *conf = conf_of(mddev);
	for (int i = 0; i < conf->nr; i++)
		if (working(conf->slot[i]))
			set_bit(In_sync, &conf->slot[i]->state_flags);
	count_degraded(mddev);
	return 0;
}

static void add_sync_io(mdk_rdev_t *rdev, int sectors) { atomic_add(sectors, &rdev->bdev->bd_contains->bd_disk->sync_io); }

// The run is over: chunks left mid-resync by an interrupted run need it
// again, the others may be cleared.
static void mirror_close_sync(mddev_t *mddev, sector_t end)
{
	const unsigned long f = mddev->recovery_flags;
	const sector_t stopped =
		test_bit(MD_RECOVERY_INTR, &f) || test_bit(MD_RECOVERY_ERR, &f) ? mddev->resync_position : end;
	for (sector_t s = 0; s < end;) {
		int blocks;
		bitmap_end_sync(mddev->bitmap, s, &blocks, s >= stopped);
		s += blocks;
	}
}

static sector_t mirror_sync_request(mddev_t *mddev, sector_t sector, int *skipped, int)
{
	mirror_conf *conf = conf_of(mddev);
	const sector_t end = mddev->component_size << 1;
	if (sector >= end) {
		if (!test_bit(MD_RECOVERY_INTR, &mddev->recovery_flags) && !test_bit(MD_RECOVERY_ERR, &mddev->recovery_flags))
			conf->fullsync = 0;
		if (mddev->bitmap)
			mirror_close_sync(mddev, end);
		return 0;
	}
	const bool sync = test_bit(MD_RECOVERY_SYNC, &mddev->recovery_flags);
	const bool check = test_bit(MD_RECOVERY_CHECK, &mddev->recovery_flags);
	int n = SYNC_WINDOW, chunk_left = 0;
	// A resync after an unclean stop, and the recovery of a member back in
	// its old slot, copy only the chunks the bitmap marks; a requested
	// check or repair reads everything. A full recovery copies all but
	// still takes the marks, which go once no slot is left without a copy.
	if (mddev->bitmap && !test_bit(MD_RECOVERY_REQUESTED, &mddev->recovery_flags)) {
		int still_degraded = 0;
		for (int i = 0; i < conf->nr; i++)
			if (!working(conf->slot[i]))
				still_degraded = 1;
		if (!bitmap_start_sync(mddev->bitmap, sector, &chunk_left, still_degraded) && (sync || !conf->fullsync)) {
			*skipped = 1;
			return (sector_t)chunk_left;
		}
		if (n > chunk_left)
			n = chunk_left;
	}
	if ((sector_t)n > end - sector)
		n = (int)(end - sector);
	mdk_rdev_t *src = nullptr;
	for (int i = 0; i < conf->nr && !src; i++)
		if (readable(conf->slot[i]))
			src = conf->slot[i];
	// New writes wait from here; those in flight finish first. The
	// writers' count goes up before they test the flag, and the flag is
	// set before the count is read.
	conf->copying = 1;
	smp_mb();
	wait_event(conf->quiet, atomic_read(&conf->writes) == 0);
	bool ok = src && sync_page_io(src->bdev, sector + src->data_offset, n << 9, conf->buf[0], READ);
	if (ok)
		add_sync_io(src, n);
	bool any = false;
	for (int i = 0; ok && i < conf->nr; i++) {
		mdk_rdev_t *rdev = conf->slot[i];
		if (rdev == src || !working(rdev) || (!sync && test_bit(In_sync, &rdev->state_flags)))
			continue;
		any = true;
		if (sync && test_bit(MD_RECOVERY_REQUESTED, &mddev->recovery_flags)) {
			if (!sync_page_io(rdev->bdev, sector + rdev->data_offset, n << 9, conf->buf[1], READ)) {
				md_error(mddev, rdev);
				continue;
			}
			add_sync_io(rdev, n);
			if (memcmp(page_address(conf->buf[0]), page_address(conf->buf[1]), n << 9) == 0)
				continue;
			mddev->mismatch_cnt += n;
			if (check)
				continue;
		}
		if (!sync_page_io(rdev->bdev, sector + rdev->data_offset, n << 9, conf->buf[0], WRITE))
			md_error(mddev, rdev);
		else
			add_sync_io(rdev, n);
	}
	// Writers queue themselves before they test the flag again.
	conf->copying = 0;
	smp_mb();
	if (waitqueue_active(&conf->quiet))
		wake_up(&conf->quiet);
	*skipped = !any;
	if (ok && n == chunk_left)
		bitmap_end_sync(mddev->bitmap, sector, &chunk_left, 0);
	// The copy is finished before the core counts it in flight; the count
	// comes out here and goes in on return, leaving none outstanding.
	md_done_sync(mddev, any ? n : 0, ok);
	return (sector_t)n;
}

// The members' used size changes in place; a grown array resyncs the
// added end unless a resync is already due from further down. The bitmap
// is sized for the old length, so an array with one keeps its size.
static int mirror_resize(mddev_t *mddev, sector_t sectors)
{
	if (mddev->bitmap)
		return -EBUSY;
	const sector_t old = mddev->component_size << 1;
	mddev->component_size = sectors >> 1;
	mddev->array_size = mddev->component_size;
	mddev->resync_max_sectors = sectors;
	set_capacity(mddev->disk, sectors);
	if (sectors > old && mddev->resync_start > old) {
		mddev->resync_start = old;
		set_bit(MD_RECOVERY_NEEDED, &mddev->recovery_flags);
	}
	return 0;
}

// A mirror changes its slot count at once: new slots are empty and
// recovery fills them from spares; a slot to be dropped must be empty.
static int mirror_check_reshape(mddev_t *mddev)
{
	mirror_conf *conf = conf_of(mddev);
	const int n = mddev->raid_disks + mddev->delta_disks;
	if (n < 1 || n > MIRROR_MAX)
		return -EINVAL;
	for (int i = n; i < conf->nr; i++)
		if (conf->slot[i])
			return -EBUSY;
	conf->nr = n;
	mddev->raid_disks = n;
	mddev->delta_disks = 0;
	count_degraded(mddev);
	set_bit(MD_RECOVERY_NEEDED, &mddev->recovery_flags);
	md_wakeup_thread(mddev->main_thread);
	return 0;
}

static void mirror_quiesce(mddev_t *mddev, int state)
{
	mirror_conf *conf = conf_of(mddev);
	if (state == 1) {
		conf->quiesced = 1;
		wait_event(conf->quiet, atomic_read(&conf->writes) == 0);
	} else {
		// 0: writes go on; 2: the suspended region changed.
		if (state == 0)
			conf->quiesced = 0;
		wake_up(&conf->quiet);
	}
}

static struct mdk_personality mirror_personality = {
	.name = "raid1",
	.level = 1,
	.list = {nullptr, nullptr},
	.owner = nullptr,
	.make_request = mirror_make_request,
	.run = mirror_run,
	.stop = mirror_stop,
	.status = mirror_status,
	.error_handler = mirror_error,
	.hot_add_disk = mirror_add_disk,
	.hot_remove_disk = mirror_remove_disk,
	.spare_active = mirror_spare_active,
	.sync_request = mirror_sync_request,
	.resize = mirror_resize,
	.check_reshape = mirror_check_reshape,
	.start_reshape = nullptr,
	.reconfig = nullptr,
	.quiesce = mirror_quiesce,
};

void mirror_without_remove(bool on) { mirror_personality.hot_remove_disk = on ? nullptr : mirror_remove_disk; }

static int __init mirror_init(void) { return register_md_personality(&mirror_personality); }
device_initcall(mirror_init);
