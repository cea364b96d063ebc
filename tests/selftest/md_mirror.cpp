// A mirror registered for level 1, carried by the test image only so
// that the md core can run arrays: writes go to every working member
// through md_write_start/md_write_end, reads to the first member in sync,
// and sync_request copies (or, for a check, compares) a window from a
// member in sync to the others, one page at a time.
#include "md_mirror.h"
#include <kavix/bio.h>
#include <kavix/errno.h>
#include <kavix/blkdev.h>
#include <kavix/genhd.h>
#include <kavix/gfp.h>
#include <kavix/init.h>
#include <kavix/mm.h>
#include <kavix/printk.h>
#include <kavix/seq_file.h>
#include <kavix/slab.h>
#include <kavix/string.h>

bool mirror_refuse_spares;

enum { MIRROR_MAX = 8, SYNC_WINDOW = 8 }; // sectors per sync_request: one page

struct mirror_conf {
	int nr;
	mdk_rdev_t *slot[MIRROR_MAX];
	struct page *buf[2]; // resync source and compare pages
	mdk_thread_t *thread;
};

struct mirror_io {
	mddev_t *mddev;
	struct bio *master;
	atomic_t remaining;
	atomic_t ok; // members that took the write
	struct bio *clone[MIRROR_MAX];
	mdk_rdev_t *rdev[MIRROR_MAX];
};

static mirror_conf *conf_of(mddev_t *mddev) { return (mirror_conf *)mddev->personality_data; }

static bool working(mdk_rdev_t *rdev) { return rdev && !test_bit(Faulty, &rdev->state_flags); }
static bool readable(mdk_rdev_t *rdev) { return working(rdev) && test_bit(In_sync, &rdev->state_flags); }

static void mirror_io_done(struct mirror_io *io)
{
	const bool write = bio_data_dir(io->master) == WRITE;
	bio_endio(io->master, atomic_read(&io->ok) ? 0 : -EIO);
	if (write)
		md_write_end(io->mddev);
	kfree(io);
}

static void mirror_end_clone(struct bio *bio, int error)
{
	struct mirror_io *io = (struct mirror_io *)bio->bi_private;
	for (int i = 0; i < MIRROR_MAX; i++) {
		if (io->clone[i] != bio)
			continue;
		if (error || !test_bit(BIO_UPTODATE, &bio->bi_flags))
			md_error(io->mddev, io->rdev[i]);
		else
			atomic_inc(&io->ok);
		atomic_dec(&io->rdev[i]->nr_pending);
	}
	bio_put(bio);
	if (atomic_dec_and_test(&io->remaining))
		mirror_io_done(io);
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
	if (write)
		md_write_start(mddev, bio);
	io->mddev = mddev;
	io->master = bio;
	atomic_set(&io->remaining, 1);
	int n = 0;
	for (int i = 0; i < conf->nr; i++) {
		mdk_rdev_t *rdev = conf->slot[i];
		if (!(write ? working(rdev) : readable(rdev)))
			continue;
		struct bio *c = bio_clone(bio, GFP_NOIO);
		if (!c)
			continue;
		c->bi_bdev = rdev->bdev;
		c->bi_sector = bio->bi_sector + rdev->data_offset;
		c->bi_private = io;
		c->bi_end_io = mirror_end_clone;
		io->clone[n] = c;
		io->rdev[n] = rdev;
		atomic_inc(&rdev->nr_pending);
		atomic_inc(&io->remaining);
		n++;
		if (!write)
			break;
	}
	for (int i = 0; i < n; i++)
		generic_make_request(io->clone[i]);
	if (atomic_dec_and_test(&io->remaining))
		mirror_io_done(io);
	return 0;
}

static void mirror_daemon(mddev_t *mddev) { md_check_recovery(mddev); }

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
	conf->buf[0] = alloc_page(GFP_KERNEL);
	conf->buf[1] = alloc_page(GFP_KERNEL);
	mdk_rdev_t *rdev, *tmp;
	rdev_for_each(rdev, tmp, mddev) {
		if (rdev->raid_disk >= 0 && rdev->raid_disk < conf->nr && !test_bit(Faulty, &rdev->state_flags))
			conf->slot[rdev->raid_disk] = rdev;
	}
	mddev->personality_data = conf;
	count_degraded(mddev);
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
	for (int i = 0; i < conf->nr; i++)
		if (!conf->slot[i]) {
			rdev->raid_disk = i;
			conf->slot[i] = rdev;
			return 0;
		}
	return -EBUSY;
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

static sector_t mirror_sync_request(mddev_t *mddev, sector_t sector, int *skipped, int)
{
	mirror_conf *conf = conf_of(mddev);
	const sector_t end = mddev->component_size << 1;
	if (sector >= end)
		return 0;
	const bool sync = test_bit(MD_RECOVERY_SYNC, &mddev->recovery_flags);
	const bool check = test_bit(MD_RECOVERY_CHECK, &mddev->recovery_flags);
	int n = SYNC_WINDOW;
	if ((sector_t)n > end - sector)
		n = (int)(end - sector);
	mdk_rdev_t *src = nullptr;
	for (int i = 0; i < conf->nr && !src; i++)
		if (readable(conf->slot[i]))
			src = conf->slot[i];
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
	*skipped = !any;
	// The copy is finished before the core counts it in flight; the count
	// comes out here and goes in on return, leaving none outstanding.
	md_done_sync(mddev, any ? n : 0, ok);
	return (sector_t)n;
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
};

void mirror_without_remove(bool on) { mirror_personality.hot_remove_disk = on ? nullptr : mirror_remove_disk; }

static int __init mirror_init(void) { return register_md_personality(&mirror_personality); }
device_initcall(mirror_init);
