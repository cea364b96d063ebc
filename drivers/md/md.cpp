// The md core: array records on majors 9 ("md") and "mdp", their member
// records, the personality registry, service threads, write accounting
// and safe mode, superblock I/O, and running and stopping arrays. The core
// moves no data itself; a running array's bios go to its personality.
#include "md.h"
#include <kavix/raid/bitmap.h>
#include <kavix/bio.h>
#include <kavix/blkdev.h>
#include <kavix/buffer_head.h>
#include <kavix/completion.h>
#include <kavix/delay.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/genhd.h>
#include <kavix/init.h>
#include <kavix/jiffies.h>
#include <kavix/kernel.h>
#include <kavix/kthread.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/module.h>
#include <kavix/notifier.h>
#include <kavix/pagemap.h>
#include <kavix/printk.h>
#include <kavix/random.h>
#include <kavix/reboot.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/slab.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/sysfs.h>
#include <kavix/workqueue.h>
#include <kavix/writeback.h>
#include <kavix/time.h>

LIST_HEAD(all_mddevs);
DEFINE_SPINLOCK(all_mddevs_lock);
LIST_HEAD(pers_list);
DEFINE_SPINLOCK(pers_lock);
atomic_t md_event_count = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(md_event_waiters);
DECLARE_WAIT_QUEUE_HEAD(resync_wait);
int mdp_major;
int start_readonly, start_dirty_degraded;

void *md_sb_image(mdk_rdev_t *rdev) { return page_address(rdev->sb_page); }
dev_t md_rdev_devnum(mdk_rdev_t *rdev) { return rdev->bdev->bd_dev; }

const char *rdev_name(mdk_rdev_t *rdev, char *buf) { return bdevname(rdev->bdev, buf); }

KAPI const char *md_name(mddev_t *mddev) { return mddev->disk ? mddev->disk->disk_name : "mdX"; }

void md_internal_error(int line)
{
	printk("md: internal error in drivers/md/md.cpp, line %d\n", line);
	md_print_devices();
}

KAPI void md_new_event(mddev_t *mddev)
{
	atomic_inc(&md_event_count);
	wake_up(&md_event_waiters);
	// Monitors of one array poll its sync_action instead of mdstat.
	sysfs_notify(&mddev->kobj, nullptr, "sync_action");
}

// From interrupts: the sysfs notice sleeps, mdstat pollers get it alone.
static void md_new_event_inintr(mddev_t *)
{
	atomic_inc(&md_event_count);
	wake_up(&md_event_waiters);
}

// ---- array records ----

static int md_fail_request(struct request_queue *, struct bio *bio)
{
	bio_endio(bio, -EIO);
	return 0;
}

// The array's entry while a personality runs. A switch to read-only sets
// the mode before the disk's read-only flag and "read-auto" passes through
// it, so a writer already past the flag's check, or one holding an open
// descriptor across the switch, can still send a write here: it fails
// with -EROFS rather than reaching the personality. One let in before the
// switch is listed until it reaches md_write_start, and the switch waits
// for it (md_drain_writes), as does a stop (md_quiet_io), which also
// keeps new writes out while it waits and then takes the personality: the
// personality a write goes to is read under the same lock. Reads are
// allowed read-only and need no list: a stop waits for their count.
struct md_admission {
	struct list_head link;
	struct bio *bio; // null once md_write_start took the entry off
};

// Whether a switch to read-only or a stop waits for the writes in flight.
static bool writes_awaited(mddev_t *mddev) { return mddev->readonly_mode == 1 || mddev->stopping; }

// The list's last entry gone: a switch or a stop may be waiting for that.
static void admissions_changed(mddev_t *mddev)
{
	if (list_empty(&mddev->admitted_writes) && writes_awaited(mddev))
		wake_up(&mddev->superblock_wait);
}

// Counted before the stop's mark is read, and the stop sets the mark
// before it reads the count: one of the two sees the other.
static int md_read_request(mddev_t *mddev, struct request_queue *q, struct bio *bio)
{
	atomic_inc(&mddev->reads_inside);
	smp_mb__after_atomic_inc();
	struct mdk_personality *pers = ACCESS_ONCE(mddev->personality);
	int ret = 0;
	if (unlikely(!pers || ACCESS_ONCE(mddev->stopping)))
		bio_endio(bio, -EIO);
	else
		ret = pers->make_request(q, bio);
	if (atomic_dec_and_test(&mddev->reads_inside) && unlikely(ACCESS_ONCE(mddev->stopping)))
		wake_up(&mddev->superblock_wait);
	return ret;
}

static int md_make_request(struct request_queue *q, struct bio *bio)
{
	mddev_t *mddev = (mddev_t *)q->queuedata;
	if (bio_data_dir(bio) != WRITE)
		return md_read_request(mddev, q, bio);
	struct mdk_personality *pers = ACCESS_ONCE(mddev->personality);
	if (unlikely(!pers)) {
		bio_endio(bio, -EIO);
		return 0;
	}
	md_admission a = {{&a.link, &a.link}, bio};
	int refused = 0;
	{
		SpinIrqSaveGuard g(&mddev->admitted_lock);
		pers = mddev->personality;
		if (unlikely(!pers || mddev->stopping))
			refused = -EIO;
		else if (unlikely(mddev->readonly_mode == 1))
			refused = -EROFS;
		else
			list_add(&a.link, &mddev->admitted_writes);
	}
	if (unlikely(refused)) {
		bio_endio(bio, refused);
		return 0;
	}
	const int ret = pers->make_request(q, bio);
	// Still listed when the personality ended it without md_write_start.
	if (unlikely(ACCESS_ONCE(a.bio))) {
		SpinIrqSaveGuard g(&mddev->admitted_lock);
		if (a.bio) {
			list_del(&a.link);
			admissions_changed(mddev);
		}
	}
	return ret;
}

static void md_safemode_timeout(unsigned long data)
{
	mddev_t *mddev = (mddev_t *)data;
	mddev->safe_mode = 1;
	md_wakeup_thread(mddev->main_thread);
}

mddev_t *mddev_get(mddev_t *mddev)
{
	atomic_inc(&mddev->active_refs);
	return mddev;
}

void mddev_put(mddev_t *mddev)
{
	unsigned long flags;
	spin_lock_irqsave(&all_mddevs_lock, flags);
	if (!atomic_dec_and_test(&mddev->active_refs)) {
		spin_unlock_irqrestore(&all_mddevs_lock, flags);
		return;
	}
	// A record with a disk stays: the disk points at it.
	if (mddev->raid_disks || !list_empty(&mddev->members) || mddev->disk) {
		spin_unlock_irqrestore(&all_mddevs_lock, flags);
		return;
	}
	list_del(&mddev->all_mddevs);
	spin_unlock_irqrestore(&all_mddevs_lock, flags);
	blk_cleanup_queue(mddev->queue);
	kfree(mddev);
}

mddev_t *mddev_next(mddev_t *prev)
{
	mddev_t *next = nullptr;
	{
		SpinIrqSaveGuard g(&all_mddevs_lock);
		// prev is still linked: the reference held on it keeps it there.
		struct list_head *pos = prev ? prev->all_mddevs.next : all_mddevs.next;
		if (pos != &all_mddevs)
			next = mddev_get(list_entry(pos, mddev_t, all_mddevs));
	}
	if (prev)
		mddev_put(prev);
	return next;
}

mddev_t *mddev_find(dev_t unit)
{
	mddev_t *fresh = nullptr;
	for (;;) {
		{
			unsigned long flags;
			spin_lock_irqsave(&all_mddevs_lock, flags);
			mddev_t *m;
			list_for_each_entry(m, &all_mddevs, all_mddevs) {
				if (m->unit == unit) {
					mddev_get(m);
					spin_unlock_irqrestore(&all_mddevs_lock, flags);
					if (fresh) {
						blk_cleanup_queue(fresh->queue);
						kfree(fresh);
					}
					return m;
				}
			}
			if (fresh) {
				list_add(&fresh->all_mddevs, &all_mddevs);
				spin_unlock_irqrestore(&all_mddevs_lock, flags);
				return fresh;
			}
			spin_unlock_irqrestore(&all_mddevs_lock, flags);
		}
		fresh = (mddev_t *)kzalloc(sizeof(*fresh), GFP_KERNEL);
		if (!fresh)
			return nullptr;
		fresh->unit = unit;
		fresh->minor_index = MAJOR(unit) == MD_MAJOR ? (int)MINOR(unit) : (int)(MINOR(unit) >> 6);
		INIT_LIST_HEAD(&fresh->members);
		INIT_LIST_HEAD(&fresh->all_mddevs);
		mutex_init(&fresh->reconfig_mutex);
		setup_timer(&fresh->safe_mode_timer, md_safemode_timeout, (unsigned long)fresh);
		init_waitqueue_head(&fresh->superblock_wait);
		init_waitqueue_head(&fresh->recovery_wait);
		spin_lock_init(&fresh->write_lock);
		spin_lock_init(&fresh->admitted_lock);
		INIT_LIST_HEAD(&fresh->admitted_writes);
		atomic_set(&fresh->active_refs, 1);
		fresh->reshape_position = MaxSector;
		fresh->resync_start = MaxSector;
		fresh->queue = blk_alloc_queue(GFP_KERNEL);
		if (!fresh->queue) {
			kfree(fresh);
			return nullptr;
		}
		set_bit(QUEUE_FLAG_CLUSTER, &fresh->queue->queue_flags);
		blk_queue_make_request(fresh->queue, md_fail_request);
	}
}

int mddev_lock(mddev_t *mddev) { return mutex_lock_interruptible(&mddev->reconfig_mutex); }

void mddev_unlock(mddev_t *mddev)
{
	mutex_unlock(&mddev->reconfig_mutex);
	md_wakeup_thread(mddev->main_thread);
}

// ---- the block device ----

static int md_open(struct inode *inode, struct file *)
{
	mddev_t *mddev = (mddev_t *)inode->i_bdev->bd_disk->private_data;
	int err = mddev_lock(mddev);
	if (err)
		return err;
	mddev_get(mddev);
	mddev_unlock(mddev);
	check_disk_change(inode->i_bdev);
	return 0;
}

static int md_release(struct inode *inode, struct file *)
{
	mddev_t *mddev = (mddev_t *)inode->i_bdev->bd_disk->private_data;
	mddev_put(mddev);
	return 0;
}

static int md_media_changed(struct gendisk *disk) { return ((mddev_t *)disk->private_data)->media_changed; }

static int md_revalidate(struct gendisk *disk)
{
	((mddev_t *)disk->private_data)->media_changed = 0;
	return 0;
}

// Arrays have no geometry: a made-up one that covers the capacity.
static int md_getgeo(struct block_device *bdev, struct hd_geometry *geo)
{
	geo->heads = 2;
	geo->sectors = 4;
	geo->cylinders = (unsigned short)(get_capacity(bdev->bd_disk) / 8);
	return 0;
}

static const struct block_device_operations md_fops = {
	.open = md_open,
	.release = md_release,
	.ioctl = md_ioctl,
	.media_changed = md_media_changed,
	.revalidate_disk = md_revalidate,
	.getgeo = md_getgeo,
};

static DEFINE_MUTEX(disks_mutex);

struct kobject *md_probe(dev_t dev, int *, void *)
{
	const bool partitioned = MAJOR(dev) != MD_MAJOR;
	const int shift = partitioned ? 6 : 0;
	// A partition's number looked up first still names its array: the
	// record is the whole disk's, which the array's size and every later
	// lookup of the array go by.
	mddev_t *mddev = mddev_find(MKDEV(MAJOR(dev), MINOR(dev) & ~((1u << shift) - 1)));
	if (!mddev)
		return nullptr;
	MutexGuard g(&disks_mutex);
	if (mddev->disk) {
		mddev_put(mddev);
		return nullptr;
	}
	struct gendisk *disk = alloc_disk(1 << shift);
	if (!disk) {
		mddev_put(mddev);
		return nullptr;
	}
	disk->major = MAJOR(dev);
	disk->first_minor = MINOR(dev) & ~((1u << shift) - 1);
	if (partitioned)
		snprintf(disk->disk_name, sizeof(disk->disk_name), "md_d%d", (int)(MINOR(dev) >> shift));
	else
		snprintf(disk->disk_name, sizeof(disk->disk_name), "md%d", (int)MINOR(dev));
	disk->fops = &md_fops;
	disk->private_data = mddev;
	disk->queue = mddev->queue;
	add_disk(disk);
	mddev->disk = disk;
	md_sysfs_register(mddev);
	// The record stays while its disk does; this reference is the disk's.
	return nullptr;
}

// ---- members ----

static int lock_rdev(mdk_rdev_t *rdev, dev_t dev)
{
	struct block_device *bdev = open_by_devnum(dev, FMODE_READ | FMODE_WRITE);
	char b[BDEVNAME_SIZE];
	if (IS_ERR(bdev)) {
		printk(KERN_ERR "md: could not open %s.\n", __bdevname(dev, b));
		return (int)PTR_ERR(bdev);
	}
	int err = bd_claim(bdev, rdev);
	if (err) {
		printk(KERN_ERR "md: could not bd_claim %s.\n", bdevname(bdev, b));
		blkdev_put(bdev);
		return err;
	}
	rdev->bdev = bdev;
	return 0;
}

static void unlock_rdev(mdk_rdev_t *rdev)
{
	struct block_device *bdev = rdev->bdev;
	rdev->bdev = nullptr;
	if (!bdev) {
		MD_BUG();
		return;
	}
	bd_release(bdev);
	blkdev_put(bdev);
}

KAPI int sync_page_io(struct block_device *bdev, sector_t sector, int size, struct page *page, int rw)
{
	struct bio *bio = bio_alloc(GFP_NOIO, 1);
	if (!bio)
		return 0;
	DECLARE_COMPLETION_ONSTACK(event);
	bio->bi_bdev = bdev;
	bio->bi_sector = sector;
	bio_add_page(bio, page, size, 0);
	bio->bi_private = &event;
	bio->bi_end_io = [](struct bio *b, int) { complete((struct completion *)b->bi_private); };
	submit_bio(rw | (1 << BIO_RW_SYNC), bio);
	wait_for_completion(&event);
	int ret = test_bit(BIO_UPTODATE, &bio->bi_flags);
	bio_put(bio);
	return ret;
}

static int read_disk_sb(mdk_rdev_t *rdev, int size)
{
	char b[BDEVNAME_SIZE];
	if (rdev->sb_loaded)
		return 0;
	if (!sync_page_io(rdev->bdev, rdev->sb_offset << 1, size, rdev->sb_page, READ)) {
		printk(KERN_WARNING "md: disabled device %s, could not read superblock.\n", rdev_name(rdev, b));
		return -EINVAL;
	}
	rdev->sb_loaded = 1;
	return 0;
}

int md_load_super(mdk_rdev_t *rdev, mdk_rdev_t *refdev, int format, int minor)
{
	const struct super_type *st = &super_types[format];
	sector_t sectors = rdev->bdev->bd_inode->i_size >> 9;
	sector_t at = st->locate(sectors, minor);
	if (at == MaxSector)
		return -EINVAL;
	rdev->sb_offset = at / 2;
	rdev->sb_loaded = 0;
	int err = read_disk_sb(rdev, MD_SB_BYTES);
	if (err)
		return err;
	char b[BDEVNAME_SIZE], rb[BDEVNAME_SIZE];
	md_sb_target t = {sectors, bdev_hardsect_size(rdev->bdev), rdev_name(rdev, b),
			  refdev ? rdev_name(refdev, rb) : ""};
	return st->decode(rdev, refdev, minor, &t);
}

mdk_rdev_t *md_import_device(dev_t newdev, int super_format, int super_minor)
{
	char b[BDEVNAME_SIZE];
	mdk_rdev_t *rdev = (mdk_rdev_t *)kzalloc(sizeof(*rdev), GFP_KERNEL);
	if (!rdev) {
		printk(KERN_ERR "md: could not alloc mem for new device!\n");
		return (mdk_rdev_t *)ERR_PTR(-ENOMEM);
	}
	int err = -EINVAL;
	rdev->sb_page = alloc_page(GFP_KERNEL);
	if (!rdev->sb_page) {
		printk(KERN_ALERT "md: out of memory.\n");
		goto abort_free;
	}
	err = lock_rdev(rdev, newdev);
	if (err)
		goto abort_free;
	INIT_LIST_HEAD(&rdev->same_set);
	md_rdev_kobject_init(rdev);
	rdev->desc_nr = -1;
	rdev->raid_disk = -1;
	rdev->saved_raid_disk = -1;
	rdev->linked_slot = -1;
	rdev->data_offset = 0;
	atomic_set(&rdev->nr_pending, 0);
	atomic_set(&rdev->read_errors, 0);
	atomic_set(&rdev->corrected_errors, 0);
	if ((rdev->bdev->bd_inode->i_size >> 10) == 0) {
		printk(KERN_WARNING "md: %s has zero or unknown size, marking faulty!\n", rdev_name(rdev, b));
		err = -EINVAL;
		goto abort_unlock;
	}
	if (super_format >= 0) {
		err = md_load_super(rdev, nullptr, super_format, super_minor);
		if (err < 0) {
			if (err == -EINVAL)
				printk(KERN_WARNING "md: %s does not have a valid v%d.%d superblock, not importing!\n",
				       rdev_name(rdev, b), super_format, super_minor);
			else
				printk(KERN_WARNING "md: could not read %s's sb, not importing!\n", rdev_name(rdev, b));
			goto abort_unlock;
		}
	}
	return rdev;

abort_unlock:
	unlock_rdev(rdev);
abort_free:
	if (rdev->sb_page)
		put_page(rdev->sb_page);
	kfree(rdev);
	return (mdk_rdev_t *)ERR_PTR(err);
}

bool md_own_device(mddev_t *mddev, dev_t dev)
{
	const struct gendisk *disk = mddev->disk;
	return disk && MAJOR(dev) == (unsigned)disk->major &&
	       MINOR(dev) - (unsigned)disk->first_minor < (unsigned)disk->minors;
}

mdk_rdev_t *find_rdev_nr(mddev_t *mddev, int nr)
{
	mdk_rdev_t *rdev, *tmp;
	rdev_for_each(rdev, tmp, mddev) if (rdev->desc_nr == nr) return rdev;
	return nullptr;
}

mdk_rdev_t *find_rdev(mddev_t *mddev, dev_t dev)
{
	mdk_rdev_t *rdev, *tmp;
	rdev_for_each(rdev, tmp, mddev) if (rdev->bdev->bd_dev == dev) return rdev;
	return nullptr;
}

// The member's directory in the block tree and its holders directory:
// the partition's, or the whole disk's.
static struct kobject *member_kobj(mdk_rdev_t *rdev)
{
	struct block_device *bdev = rdev->bdev;
	return bdev->bd_part ? &bdev->bd_part->kobj : &bdev->bd_disk->kobj;
}

int bind_rdev_to_array(mdk_rdev_t *rdev, mddev_t *mddev)
{
	char b[BDEVNAME_SIZE];
	if (rdev->mddev) {
		MD_BUG();
		return -EINVAL;
	}
	if (rdev->size && (mddev->component_size == 0 || rdev->size < mddev->component_size)) {
		if (mddev->personality) {
			if (mddev->level > 0)
				return -ENOSPC;
		} else
			mddev->component_size = rdev->size;
	}
	if (rdev->desc_nr < 0) {
		int choice = mddev->personality ? mddev->raid_disks : 0;
		while (find_rdev_nr(mddev, choice))
			choice++;
		rdev->desc_nr = choice;
	} else if (find_rdev_nr(mddev, rdev->desc_nr))
		return -EBUSY;
	rdev->mddev = mddev;
	// A member of the same name unbound a moment ago may still have its
	// directory: its removal goes first.
	flush_scheduled_work();
	rdev_name(rdev, b);
	for (char *c = b; *c; c++)
		if (*c == '/')
			*c = '!';
	kobject_set_name(&rdev->kobj, "dev-%s", b);
	printk(KERN_INFO "md: bind<%s>\n", rdev_name(rdev, b));
	rdev->kobj.parent = &mddev->kobj;
	int err = kobject_add(&rdev->kobj);
	if (!err) {
		err = sysfs_create_link(&rdev->kobj, member_kobj(rdev), "block");
		if (err)
			kobject_del(&rdev->kobj);
	}
	if (err) {
		printk(KERN_WARNING "md: failed to register dev-%s for %s\n", b, md_name(mddev));
		rdev->mddev = nullptr;
		return err;
	}
	// The array holds the member: links both ways in the block tree.
	// Unbinding releases that claim, so a bind without it fails.
	if (mddev->disk) {
		err = bd_claim_by_disk(rdev->bdev, rdev, mddev->disk);
		if (err) {
			printk(KERN_WARNING "md: failed to register dev-%s for %s\n", b, md_name(mddev));
			sysfs_remove_link(&rdev->kobj, "block");
			kobject_del(&rdev->kobj);
			rdev->mddev = nullptr;
			return err;
		}
	}
	list_add(&rdev->same_set, &mddev->members);
	return 0;
}

static void md_delayed_delete(struct work_struct *w)
{
	mdk_rdev_t *rdev = container_of(w, mdk_rdev_t, del_work);
	kobject_del(&rdev->kobj);
	kobject_put(&rdev->kobj);
}

void unbind_rdev_from_array(mdk_rdev_t *rdev)
{
	char b[BDEVNAME_SIZE];
	if (!rdev->mddev) {
		MD_BUG();
		return;
	}
	mddev_t *mddev = rdev->mddev;
	md_unlink_slot(mddev, rdev);
	list_del_init(&rdev->same_set);
	printk(KERN_INFO "md: unbind<%s>\n", rdev_name(rdev, b));
	if (mddev->disk)
		bd_release_from_disk(rdev->bdev, mddev->disk);
	rdev->mddev = nullptr;
	sysfs_remove_link(&rdev->kobj, "block");
	// Unbinding may run inside one of the member's own attributes: the
	// directory goes later, from the shared queue.
	kobject_get(&rdev->kobj);
	INIT_WORK(&rdev->del_work, md_delayed_delete);
	schedule_work(&rdev->del_work);
}

void export_rdev(mdk_rdev_t *rdev)
{
	char b[BDEVNAME_SIZE];
	printk(KERN_INFO "md: export_rdev(%s)\n", rdev_name(rdev, b));
	if (rdev->mddev)
		MD_BUG();
	put_page(rdev->sb_page);
	rdev->sb_page = nullptr;
	rdev->sb_loaded = 0;
	rdev->sb_offset = 0;
	rdev->size = 0;
	list_del_init(&rdev->same_set);
	dev_t dev = rdev->bdev->bd_dev;
	unlock_rdev(rdev);
	md_autodetect_dev(dev);
	kobject_put(&rdev->kobj);
}

static void slot_link_name(int slot, char *nm) { snprintf(nm, 20, "rd%d", slot); }

void md_link_slot(mddev_t *mddev, mdk_rdev_t *rdev)
{
	if (rdev->linked_slot == rdev->raid_disk)
		return;
	md_unlink_slot(mddev, rdev);
	if (rdev->raid_disk < 0)
		return;
	char nm[20];
	slot_link_name(rdev->raid_disk, nm);
	if (sysfs_create_link(&mddev->kobj, &rdev->kobj, nm))
		printk(KERN_WARNING "md: cannot register %s for %s\n", nm, md_name(mddev));
	else
		rdev->linked_slot = rdev->raid_disk;
}

void md_unlink_slot(mddev_t *mddev, mdk_rdev_t *rdev)
{
	if (rdev->linked_slot < 0)
		return;
	char nm[20];
	slot_link_name(rdev->linked_slot, nm);
	sysfs_remove_link(&mddev->kobj, nm);
	rdev->linked_slot = -1;
}

// Links made by an earlier run stay across a stop that keeps the
// members, whose slots may change before the next run: every stale name
// goes before any new one is made, so a slot passed from one member to
// another is never named twice.
void md_link_slots(mddev_t *mddev)
{
	mdk_rdev_t *rdev, *tmp;
	rdev_for_each(rdev, tmp, mddev) if (rdev->linked_slot != rdev->raid_disk) md_unlink_slot(mddev, rdev);
	rdev_for_each(rdev, tmp, mddev) md_link_slot(mddev, rdev);
}

void md_unlink_slots(mddev_t *mddev)
{
	mdk_rdev_t *rdev, *tmp;
	rdev_for_each(rdev, tmp, mddev) md_unlink_slot(mddev, rdev);
}

void kick_rdev_from_array(mdk_rdev_t *rdev)
{
	unbind_rdev_from_array(rdev);
	export_rdev(rdev);
}

void export_array(mddev_t *mddev)
{
	mdk_rdev_t *rdev, *tmp;
	rdev_for_each(rdev, tmp, mddev) kick_rdev_from_array(rdev);
	if (!list_empty(&mddev->members))
		MD_BUG();
	mddev->raid_disks = 0;
	mddev->metadata_major = 0;
}

// ---- personalities ----

KAPI int register_md_personality(struct mdk_personality *p)
{
	{
		SpinGuard g(&pers_lock);
		list_add_tail(&p->list, &pers_list);
	}
	printk(KERN_INFO "md: %s personality registered for level %d\n", p->name, p->level);
	return 0;
}

KAPI int unregister_md_personality(struct mdk_personality *p)
{
	printk(KERN_INFO "md: %s personality unregistered\n", p->name);
	SpinGuard g(&pers_lock);
	list_del_init(&p->list);
	return 0;
}

static struct mdk_personality *find_pers(int level, const char *clevel)
{
	struct mdk_personality *p;
	list_for_each_entry(p, &pers_list, list) {
		if (level != LEVEL_NONE && p->level == level)
			return p;
		if (clevel[0] && strcmp(p->name, clevel) == 0)
			return p;
	}
	return nullptr;
}

// ---- service threads ----

static int md_thread(void *arg)
{
	mdk_thread_t *thread = (mdk_thread_t *)arg;
	allow_signal(SIGKILL);
	while (!kthread_should_stop()) {
		flush_signals(current);
		DEFINE_WAIT(wq);
		prepare_to_wait(&thread->wqueue, &wq, TASK_INTERRUPTIBLE);
		if (!test_bit(THREAD_WAKEUP, &thread->flags) && !kthread_should_stop())
			schedule_timeout(thread->timeout);
		finish_wait(&thread->wqueue, &wq);
		clear_bit(THREAD_WAKEUP, &thread->flags);
		if (!kthread_should_stop())
			thread->run(thread->mddev);
	}
	return 0;
}

KAPI void md_wakeup_thread(mdk_thread_t *thread)
{
	if (thread) {
		set_bit(THREAD_WAKEUP, &thread->flags);
		wake_up(&thread->wqueue);
	}
}

KAPI mdk_thread_t *md_register_thread(void (*run)(mddev_t *), mddev_t *mddev, const char *name)
{
	mdk_thread_t *thread = (mdk_thread_t *)kzalloc(sizeof(*thread), GFP_KERNEL);
	if (!thread)
		return nullptr;
	init_waitqueue_head(&thread->wqueue);
	thread->run = run;
	thread->mddev = mddev;
	thread->timeout = MAX_SCHEDULE_TIMEOUT;
	thread->tsk = kthread_create(md_thread, thread, name, md_name(mddev));
	if (IS_ERR(thread->tsk)) {
		kfree(thread);
		return nullptr;
	}
	wake_up_process(thread->tsk);
	return thread;
}

KAPI void md_unregister_thread(mdk_thread_t *thread)
{
	kthread_stop(thread->tsk);
	kfree(thread);
}

// ---- errors and write accounting ----

KAPI void md_error(mddev_t *mddev, mdk_rdev_t *rdev)
{
	if (!mddev) {
		MD_BUG();
		return;
	}
	if (!rdev || test_bit(Faulty, &rdev->state_flags))
		return;
	if (!mddev->personality || !mddev->personality->error_handler)
		return;
	mddev->personality->error_handler(mddev, rdev);
	set_bit(MD_RECOVERY_INTR, &mddev->recovery_flags);
	set_bit(MD_RECOVERY_NEEDED, &mddev->recovery_flags);
	md_wakeup_thread(mddev->main_thread);
	md_new_event_inintr(mddev);
}

KAPI void md_write_start(mddev_t *mddev, struct bio *bi)
{
	if (bio_data_dir(bi) != WRITE)
		return;
	bool woke_auto = false;
	{
		SpinIrqSaveGuard g(&mddev->admitted_lock);
		md_admission *a = nullptr;
		for (md_admission *e : list_range<md_admission, &md_admission::link>(&mddev->admitted_writes))
			if (e->bio == bi) {
				a = e;
				break;
			}
		// In that mode only a write let in before the switch, which
		// waits for it, may come here.
		BUG_ON(mddev->readonly_mode == 1 && !a);
		if (mddev->readonly_mode == 2) {
			mddev->readonly_mode = 0;
			woke_auto = true;
		}
		// Pending before it leaves the list, so that a switch sees it
		// in one or the other.
		atomic_inc(&mddev->writes_pending);
		if (a) {
			list_del(&a->link);
			smp_wmb();
			// The writer's stack is its own again after this store.
			ACCESS_ONCE(a->bio) = nullptr;
			admissions_changed(mddev);
		}
	}
	if (woke_auto) {
		// A recovery started with the array gave up at once while it
		// was read-only: its thread runs again only when woken.
		set_bit(MD_RECOVERY_NEEDED, &mddev->recovery_flags);
		md_wakeup_thread(mddev->main_thread);
		md_wakeup_thread(mddev->sync_thread);
	}
	if (mddev->in_sync) {
		unsigned long flags;
		spin_lock_irqsave(&mddev->write_lock, flags);
		if (mddev->in_sync) {
			mddev->in_sync = 0;
			set_bit(MD_CHANGE_CLEAN, &mddev->change_flags);
			md_wakeup_thread(mddev->main_thread);
			// A switch to read-only waiting for this write writes
			// the mark: the service thread does not while read-only.
			wake_up(&mddev->superblock_wait);
		}
		spin_unlock_irqrestore(&mddev->write_lock, flags);
	}
	wait_event(mddev->superblock_wait, mddev->change_flags == 0);
}

KAPI void md_write_end(mddev_t *mddev)
{
	if (atomic_dec_and_test(&mddev->writes_pending)) {
		if (mddev->safe_mode == 2)
			md_wakeup_thread(mddev->main_thread);
		else if (mddev->safe_mode_delay)
			mod_timer(&mddev->safe_mode_timer, jiffies + mddev->safe_mode_delay);
		if (unlikely(ACCESS_ONCE(mddev->readonly_mode) == 1 || ACCESS_ONCE(mddev->stopping)))
			wake_up(&mddev->superblock_wait);
	}
}

KAPI void md_allow_write(mddev_t *mddev)
{
	if (!mddev->personality || mddev->readonly_mode)
		return;
	unsigned long flags;
	spin_lock_irqsave(&mddev->write_lock, flags);
	if (mddev->in_sync) {
		mddev->in_sync = 0;
		set_bit(MD_CHANGE_CLEAN, &mddev->change_flags);
		if (mddev->safe_mode_delay && mddev->safe_mode == 0)
			mddev->safe_mode = 1;
		spin_unlock_irqrestore(&mddev->write_lock, flags);
		md_update_sb(mddev, 0);
	} else
		spin_unlock_irqrestore(&mddev->write_lock, flags);
}

// ---- superblock writes ----

static void super_written(struct bio *bio, int error)
{
	mdk_rdev_t *rdev = (mdk_rdev_t *)bio->bi_private;
	mddev_t *mddev = rdev->mddev;
	if (error || !test_bit(BIO_UPTODATE, &bio->bi_flags)) {
		printk("md: super_written gets error=%d, uptodate=%d\n", error,
		       test_bit(BIO_UPTODATE, &bio->bi_flags) ? 1 : 0);
		md_error(mddev, rdev);
	}
	if (atomic_dec_and_test(&mddev->pending_sb_writes))
		wake_up(&mddev->superblock_wait);
	bio_put(bio);
}

static void super_written_barrier(struct bio *bio, int error)
{
	struct bio *plain = (struct bio *)bio->bi_private;
	mdk_rdev_t *rdev = (mdk_rdev_t *)plain->bi_private;
	mddev_t *mddev = rdev->mddev;
	if (error == -EOPNOTSUPP) {
		// Retried once without the barrier, never again on this member.
		set_bit(BarriersNotsupp, &rdev->state_flags);
		mddev->barriers_work = 0;
		unsigned long flags;
		spin_lock_irqsave(&mddev->write_lock, flags);
		plain->bi_next = mddev->retry_bios;
		mddev->retry_bios = plain;
		spin_unlock_irqrestore(&mddev->write_lock, flags);
		wake_up(&mddev->superblock_wait);
		bio_put(bio);
		return;
	}
	bio_put(bio);
	bio_endio(plain, error);
}

KAPI void md_super_write(mddev_t *mddev, mdk_rdev_t *rdev, sector_t sector, int size, struct page *page)
{
	struct bio *bio = bio_alloc(GFP_NOIO, 1);
	const int rw = (1 << BIO_RW) | (1 << BIO_RW_SYNC);
	bio->bi_bdev = rdev->bdev;
	bio->bi_sector = sector;
	bio_add_page(bio, page, size, 0);
	bio->bi_private = rdev;
	bio->bi_end_io = super_written;
	bio->bi_rw = rw;
	atomic_inc(&mddev->pending_sb_writes);
	if (!test_bit(BarriersNotsupp, &rdev->state_flags)) {
		struct bio *rbio = bio_clone(bio, GFP_NOIO);
		if (rbio) {
			rbio->bi_private = bio;
			rbio->bi_end_io = super_written_barrier;
			submit_bio(rw | (1 << BIO_RW_BARRIER), rbio);
			return;
		}
	}
	submit_bio(rw, bio);
}

KAPI void md_super_wait(mddev_t *mddev)
{
	for (;;) {
		DEFINE_WAIT(wq);
		prepare_to_wait(&mddev->superblock_wait, &wq, TASK_UNINTERRUPTIBLE);
		if (atomic_read(&mddev->pending_sb_writes) == 0) {
			finish_wait(&mddev->superblock_wait, &wq);
			break;
		}
		struct bio *bio;
		{
			unsigned long flags;
			spin_lock_irqsave(&mddev->write_lock, flags);
			bio = mddev->retry_bios;
			mddev->retry_bios = nullptr;
			spin_unlock_irqrestore(&mddev->write_lock, flags);
		}
		if (bio) {
			finish_wait(&mddev->superblock_wait, &wq);
			while (bio) {
				struct bio *next = bio->bi_next;
				bio->bi_next = nullptr;
				submit_bio(bio->bi_rw, bio);
				bio = next;
			}
			continue;
		}
		schedule();
		finish_wait(&mddev->superblock_wait, &wq);
	}
}

static void sync_sbs(mddev_t *mddev, bool nospares)
{
	mdk_rdev_t *rdev, *tmp;
	rdev_for_each(rdev, tmp, mddev) {
		if (rdev->sb_events == mddev->events ||
		    (nospares && rdev->raid_disk < 0 && (rdev->sb_events & 1) == 0 &&
		     rdev->sb_events + 1 == mddev->events)) {
			rdev->sb_loaded = 2;
		} else {
			super_types[mddev->metadata_major].sync(mddev, rdev);
			rdev->sb_loaded = 1;
		}
	}
}

KAPI void md_update_sb(mddev_t *mddev, int force)
{
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&mddev->write_lock, flags);
		set_bit(MD_CHANGE_PENDING, &mddev->change_flags);
		if (test_and_clear_bit(MD_CHANGE_DEVS, &mddev->change_flags))
			force = 1;
		bool nospares = false;
		if (test_and_clear_bit(MD_CHANGE_CLEAN, &mddev->change_flags))
			nospares = true;
		if (force || mddev->degraded)
			nospares = false;
		const int sync_req = mddev->in_sync;
		mddev->updated = (long)get_seconds();
		const bool clean = mddev->in_sync && mddev->resync_start == MaxSector;
		mddev->events = md_next_events(mddev->events, clean, &nospares);
		if (!mddev->events) {
			MD_BUG();
			mddev->events--;
		}
		sync_sbs(mddev, nospares);
		if (!mddev->persistent) {
			clear_bit(MD_CHANGE_PENDING, &mddev->change_flags);
			spin_unlock_irqrestore(&mddev->write_lock, flags);
			wake_up(&mddev->superblock_wait);
			return;
		}
		spin_unlock_irqrestore(&mddev->write_lock, flags);

		bitmap_update_sb(mddev->bitmap);
		mdk_rdev_t *rdev, *tmp;
		rdev_for_each(rdev, tmp, mddev) {
			if (rdev->sb_loaded != 1 || test_bit(Faulty, &rdev->state_flags))
				continue;
			md_super_write(mddev, rdev, rdev->sb_offset << 1, rdev->sb_size, rdev->sb_page);
			rdev->sb_events = mddev->events;
			if (mddev->level == LEVEL_MULTIPATH)
				break;
		}
		md_super_wait(mddev);

		spin_lock_irqsave(&mddev->write_lock, flags);
		if (mddev->in_sync != sync_req || test_bit(MD_CHANGE_DEVS, &mddev->change_flags)) {
			spin_unlock_irqrestore(&mddev->write_lock, flags);
			continue;
		}
		clear_bit(MD_CHANGE_PENDING, &mddev->change_flags);
		spin_unlock_irqrestore(&mddev->write_lock, flags);
		wake_up(&mddev->superblock_wait);
		return;
	}
}

// ---- assembling and running ----

static void analyze_sbs(mddev_t *mddev)
{
	char b[BDEVNAME_SIZE];
	mdk_rdev_t *rdev, *tmp, *freshest = nullptr;
	const int fmt = mddev->metadata_major, minor = mddev->metadata_minor;
	rdev_for_each(rdev, tmp, mddev) {
		int r = md_load_super(rdev, freshest, fmt, minor);
		if (r == 1)
			freshest = rdev;
		else if (r < 0) {
			printk(KERN_ERR "md: fatal superblock inconsistency in %s -- removing from array\n",
			       rdev_name(rdev, b));
			kick_rdev_from_array(rdev);
		}
	}
	if (!freshest)
		return;
	super_types[fmt].validate(mddev, freshest);
	int i = 0;
	rdev_for_each(rdev, tmp, mddev) {
		if (rdev != freshest && super_types[fmt].validate(mddev, rdev)) {
			printk(KERN_WARNING "md: kicking non-fresh %s from array!\n", rdev_name(rdev, b));
			kick_rdev_from_array(rdev);
			continue;
		}
		if (mddev->level == LEVEL_MULTIPATH) {
			rdev->desc_nr = i++;
			rdev->raid_disk = rdev->desc_nr;
			set_bit(In_sync, &rdev->state_flags);
		} else if (rdev->raid_disk >= mddev->raid_disks) {
			rdev->raid_disk = -1;
			clear_bit(In_sync, &rdev->state_flags);
		}
	}
	if (mddev->resync_start != MaxSector && mddev->level >= 1)
		printk(KERN_ERR "md: %s: raid array is not clean -- starting background reconstruction\n",
		       md_name(mddev));
}

// How strong a member's claim to its slot is: a working member in sync
// over one to be recovered, over a failed one.
static int slot_claim(mdk_rdev_t *rdev)
{
	return test_bit(Faulty, &rdev->state_flags) ? 0 : test_bit(In_sync, &rdev->state_flags) ? 2 : 1;
}

// One holder per slot when the personality starts. Slots are given
// before a run without looking at the others (ADD_NEW_DISK, the slot
// attribute, superblocks a count apart) and the slot count may have
// shrunk since: a claim past the count, or one beaten by a stronger or
// an earlier claim, leaves a spare, as assembly does with slots past
// the count.
static void settle_slots(mddev_t *mddev)
{
	mdk_rdev_t *rdev, *tmp, *r2, *tmp2;
	rdev_for_each(rdev, tmp, mddev) {
		if (rdev->raid_disk < 0)
			continue;
		bool beaten = mddev->level != LEVEL_MULTIPATH && rdev->raid_disk >= mddev->raid_disks;
		bool earlier = true;
		rdev_for_each(r2, tmp2, mddev) {
			if (r2 == rdev) {
				earlier = false;
				continue;
			}
			if (r2->raid_disk == rdev->raid_disk &&
			    (slot_claim(r2) > slot_claim(rdev) || (earlier && slot_claim(r2) == slot_claim(rdev))))
				beaten = true;
		}
		if (beaten) {
			rdev->raid_disk = -1;
			clear_bit(In_sync, &rdev->state_flags);
		}
	}
}

// Two members on one whole disk.
static bool same_disk(mdk_rdev_t *a, mdk_rdev_t *b) { return a->bdev->bd_contains == b->bdev->bd_contains; }

void md_set_device_size(mddev_t *mddev)
{
	struct block_device *bdev = bdget(mddev->unit);
	if (!bdev)
		return;
	mutex_lock(&bdev->bd_inode->i_mutex);
	bd_size_write(bdev, (loff_t)mddev->array_size << 10);
	mutex_unlock(&bdev->bd_inode->i_mutex);
	bdput(bdev);
}

int do_md_run(mddev_t *mddev)
{
	char b[BDEVNAME_SIZE], b2[BDEVNAME_SIZE];
	mdk_rdev_t *rdev, *tmp;
	if (list_empty(&mddev->members))
		return -EINVAL;
	if (mddev->personality)
		return -EBUSY;
	if (!mddev->raid_disks)
		analyze_sbs(mddev);
	settle_slots(mddev);
	const int chunk_size = mddev->chunk_size;
	if (chunk_size) {
		if (chunk_size > (1 << 30)) {
			printk(KERN_ERR "too big chunk_size: %d > %d\n", chunk_size, 1 << 30);
			return -EINVAL;
		}
		if (chunk_size < 0 || (chunk_size & (chunk_size - 1))) {
			printk(KERN_ERR "chunk_size of %d not valid\n", chunk_size);
			return -EINVAL;
		}
		if (chunk_size < (int)PAGE_SIZE) {
			printk(KERN_ERR "too small chunk_size: %d < %ld\n", chunk_size, (long)PAGE_SIZE);
			return -EINVAL;
		}
		rdev_for_each(rdev, tmp, mddev) {
			if (test_bit(Faulty, &rdev->state_flags))
				continue;
			if (rdev->size < (sector_t)(chunk_size / 1024)) {
				printk(KERN_WARNING "md: Dev %s smaller than chunk_size: %lluk < %dk\n",
				       rdev_name(rdev, b), (unsigned long long)rdev->size, chunk_size / 1024);
				return -EINVAL;
			}
		}
	}
	if (mddev->level != LEVEL_NONE)
		request_module("md-level-%d", mddev->level);
	else if (mddev->level_name[0])
		request_module("md-%s", mddev->level_name);

	rdev_for_each(rdev, tmp, mddev) {
		if (test_bit(Faulty, &rdev->state_flags))
			continue;
		sync_blockdev(rdev->bdev);
		invalidate_bdev(rdev->bdev);
		const sector_t sb_sector = rdev->sb_offset * 2;
		if (rdev->data_offset < sb_sector) {
			if (mddev->component_size && rdev->data_offset + mddev->component_size * 2 > sb_sector) {
				printk("md: %s: data overlaps metadata\n", md_name(mddev));
				return -EINVAL;
			}
		} else if (sb_sector + rdev->sb_size / 512 > rdev->data_offset) {
			printk("md: %s: metadata overlaps data\n", md_name(mddev));
			return -EINVAL;
		}
	}
	md_probe(mddev->unit, nullptr, nullptr);
	if (!mddev->disk)
		return -ENOMEM;

	struct mdk_personality *pers;
	{
		SpinGuard g(&pers_lock);
		pers = find_pers(mddev->level, mddev->level_name);
		if (!pers || !try_module_get(pers->owner)) {
			if (mddev->level != LEVEL_NONE)
				printk(KERN_WARNING "md: personality for level %d is not loaded!\n", mddev->level);
			else
				printk(KERN_WARNING "md: personality for level %s is not loaded!\n", mddev->level_name);
			return -EINVAL;
		}
	}
	mddev->personality = pers;
	mddev->level = pers->level;
	strlcpy(mddev->level_name, pers->name, sizeof(mddev->level_name));
	if (mddev->reshape_position != MaxSector && !pers->start_reshape) {
		module_put(pers->owner);
		mddev->personality = nullptr;
		return -EINVAL;
	}
	if (pers->sync_request) {
		bool warned = false;
		mdk_rdev_t *r2, *tmp2;
		rdev_for_each(rdev, tmp, mddev) rdev_for_each(r2, tmp2, mddev) {
			if (rdev < r2 && same_disk(rdev, r2)) {
				printk(KERN_WARNING "%s: WARNING: %s appears to be on the same physical disk as %s.\n",
				       md_name(mddev), rdev_name(rdev, b), rdev_name(r2, b2));
				warned = true;
			}
		}
		if (warned)
			printk(KERN_WARNING "True protection against single-disk failure might be compromised.\n");
	}
	mddev->recovery_flags = 0;
	mddev->resync_max_sectors = mddev->component_size << 1;
	mddev->barriers_work = 1;
	mddev->start_degraded_ok = start_dirty_degraded;
	if (start_readonly)
		mddev->readonly_mode = 2;
	// A stop that kept the members kept the bitmap too, flushed: the run
	// reads it anew, and the old one must let go of its memory and file.
	bitmap_destroy(mddev);

	int err = pers->run(mddev);
	if (!err && pers->sync_request) {
		err = bitmap_create(mddev);
		if (err) {
			printk(KERN_ERR "%s: failed to create bitmap (%d)\n", md_name(mddev), err);
			pers->stop(mddev);
		}
	}
	if (err) {
		printk(KERN_ERR "md: pers->run() failed ...\n");
		module_put(pers->owner);
		mddev->personality = nullptr;
		bitmap_destroy(mddev);
		return err;
	}
	if (pers->sync_request)
		md_sysfs_add_redundancy(mddev);
	else if (mddev->readonly_mode == 2)
		mddev->readonly_mode = 0;
	atomic_set(&mddev->writes_pending, 0);
	mddev->safe_mode = 0;
	mddev->safe_mode_delay = 200 * HZ / 1000 + 1;
	mddev->in_sync = 1;
	set_bit(MD_RECOVERY_NEEDED, &mddev->recovery_flags);
	if (mddev->change_flags)
		md_update_sb(mddev, 0);
	// Started read-only ("readonly" on an inactive array): the disk says
	// so, or writes would be taken into its cache and fail only when
	// they reach the array, long after they were reported done.
	if (mddev->readonly_mode == 1)
		set_disk_ro(mddev->disk, 1);
	set_capacity(mddev->disk, mddev->array_size << 1);
	md_set_device_size(mddev);
	mddev->queue->queuedata = mddev;
	mddev->queue->make_request_fn = md_make_request;

	if (mddev->degraded && !mddev->sync_thread && pers->sync_request) {
		int spares = 0;
		rdev_for_each(rdev, tmp, mddev) if (rdev->raid_disk >= 0 && !test_bit(In_sync, &rdev->state_flags) &&
						  !test_bit(Faulty, &rdev->state_flags)) spares++;
		if (spares) {
			set_bit(MD_RECOVERY_RUNNING, &mddev->recovery_flags);
			mddev->sync_thread = md_register_thread(md_do_sync, mddev, "%s_resync");
			if (!mddev->sync_thread) {
				printk(KERN_ERR "%s: could not start resync thread...\n", md_name(mddev));
				mddev->recovery_flags = 0;
			}
		}
	}
	md_link_slots(mddev);
	md_wakeup_thread(mddev->main_thread);
	md_wakeup_thread(mddev->sync_thread);
	mddev->media_changed = 1;
	md_new_event(mddev);
	kobject_uevent(&mddev->disk->kobj, KOBJ_CHANGE);
	return 0;
}

int restart_array(mddev_t *mddev)
{
	if (list_empty(&mddev->members))
		return -ENXIO;
	if (!mddev->personality)
		return -EINVAL;
	if (!mddev->readonly_mode)
		return -EBUSY;
	mddev->safe_mode = 0;
	mddev->readonly_mode = 0;
	set_disk_ro(mddev->disk, 0);
	printk(KERN_INFO "md: %s switched to read-write mode.\n", md_name(mddev));
	set_bit(MD_RECOVERY_NEEDED, &mddev->recovery_flags);
	md_wakeup_thread(mddev->main_thread);
	md_wakeup_thread(mddev->sync_thread);
	return 0;
}

static bool range_suspended(mddev_t *mddev) { return mddev->suspend_lo < mddev->suspend_hi; }

constexpr int SECTOR_SHIFT = PAGE_SHIFT - 9; // sectors to cache pages

// Whether the cache holds a write for the suspended range, dirty or on
// its way: a flush would wait for it, and so for whoever moves the range.
static bool cache_writes_suspended(mddev_t *mddev, struct address_space *mapping)
{
	const sector_t first = mddev->suspend_lo >> SECTOR_SHIFT;
	// A range past the last page index holds none.
	if (!range_suspended(mddev) || first != (unsigned long)first)
		return false;
	for (int tag : (const int[]){PAGECACHE_TAG_DIRTY, PAGECACHE_TAG_WRITEBACK}) {
		unsigned long index = (unsigned long)first;
		struct page *page;
		if (!find_get_pages_tag(mapping, &index, tag, 1, &page))
			continue;
		const bool inside = ((sector_t)page->index << SECTOR_SHIFT) < mddev->suspend_hi;
		put_page(page);
		if (inside)
			return true;
	}
	return false;
}

// Writes the array's page cache still holds go to it while it takes
// them: once read-only it must see none, stopped it fails them. Each waits
// until the array is marked dirty, which the service thread does under
// the lock this caller holds, so that is done here first. One for a
// suspended range would wait under that lock for the range to move, which
// needs the lock too: the caller then gives way with -EBUSY, and pages
// dirtied there after the test are left alone.
static int flush_array_cache(mddev_t *mddev, struct block_device *bdev)
{
	struct address_space *mapping = bdev->bd_inode->i_mapping;
	if (mddev->readonly_mode == 1 || !mapping_tagged(mapping, PAGECACHE_TAG_DIRTY))
		return 0;
	if (cache_writes_suspended(mddev, mapping))
		return -EBUSY;
	if (mddev->readonly_mode == 2) {
		// As the first of these writes would.
		mddev->readonly_mode = 0;
		set_bit(MD_RECOVERY_NEEDED, &mddev->recovery_flags);
	}
	md_allow_write(mddev);
	if (mddev->change_flags)
		md_update_sb(mddev, 0);
	if (!range_suspended(mddev)) {
		sync_blockdev(bdev);
		return 0;
	}
	auto byte = [](sector_t page) {
		return page > (sector_t)(LLONG_MAX >> PAGE_SHIFT) ? LLONG_MAX : (loff_t)page << PAGE_SHIFT;
	};
	const sector_t first = mddev->suspend_lo >> SECTOR_SHIFT, last = (mddev->suspend_hi - 1) >> SECTOR_SHIFT;
	if (first)
		filemap_write_and_wait_range(mapping, 0, byte(first) - 1);
	if (byte(last + 1) < LLONG_MAX)
		filemap_write_and_wait_range(mapping, byte(last + 1), LLONG_MAX);
	return 0;
}

// Writes held by a suspended range wait for whoever moves it, who may be
// the caller of the switch: they are left to finish when it moves.
static bool writes_drained(mddev_t *mddev)
{
	return list_empty(&mddev->admitted_writes) &&
	       (!atomic_read(&mddev->writes_pending) || mddev->suspend_lo < mddev->suspend_hi);
}

// Turns a running array read-only once the writes let in before are done,
// so that it is marked clean with none in flight. One may wait for the
// array to be marked dirty, which the service thread leaves alone while
// read-only, so the mark is written here; for the others the array's lock
// is let go while they run, as a personality's wait may need it. Whoever
// takes it meanwhile may change the array: the switch then gives way with
// -EBUSY.
static int md_drain_writes(mddev_t *mddev)
{
	{
		SpinIrqSaveGuard g(&mddev->admitted_lock);
		mddev->readonly_mode = 1;
	}
	for (;;) {
		if (mddev->change_flags)
			md_update_sb(mddev, 0);
		if (writes_drained(mddev))
			return 0;
		mutex_unlock(&mddev->reconfig_mutex);
		wait_event(mddev->superblock_wait, writes_drained(mddev) || mddev->change_flags);
		mutex_lock(&mddev->reconfig_mutex);
		if (!mddev->personality || mddev->readonly_mode != 1)
			return -EBUSY;
	}
}

static bool writes_quiet(mddev_t *mddev)
{
	return list_empty(&mddev->admitted_writes) && !atomic_read(&mddev->writes_pending);
}

// Writes in flight while a range is suspended may wait for the stop's
// caller to move it; reads never wait on a range.
static bool stop_gives_way(mddev_t *mddev) { return !writes_quiet(mddev) && range_suspended(mddev); }

static bool io_quiet(mddev_t *mddev) { return writes_quiet(mddev) && !atomic_read(&mddev->reads_inside); }

// Before a stop takes the personality away: new I/O is kept out and that
// inside it waited for, the array's lock let go meanwhile as for a switch
// to read-only. A write in flight while a range is suspended may wait for
// the stop's caller to move it, and one who opened the array or stopped
// it meanwhile changed what the stop was asked for: the stop then gives
// way with -EBUSY and the I/O goes on. Otherwise new I/O stays out until
// the personality is gone.
static int md_quiet_io(mddev_t *mddev)
{
	const int refs = atomic_read(&mddev->active_refs);
	{
		SpinIrqSaveGuard g(&mddev->admitted_lock);
		mddev->stopping++;
	}
	// Pairs with the barrier of a read counted in md_read_request.
	smp_mb();
	int err = 0;
	for (;;) {
		if (mddev->change_flags)
			md_update_sb(mddev, 0);
		if (io_quiet(mddev))
			return 0;
		if (stop_gives_way(mddev)) {
			err = -EBUSY;
			break;
		}
		mutex_unlock(&mddev->reconfig_mutex);
		wait_event(mddev->superblock_wait, io_quiet(mddev) || mddev->change_flags || stop_gives_way(mddev));
		mutex_lock(&mddev->reconfig_mutex);
		if (!mddev->personality || atomic_read(&mddev->active_refs) > refs) {
			err = -EBUSY;
			break;
		}
	}
	SpinIrqSaveGuard g(&mddev->admitted_lock);
	mddev->stopping--;
	return err;
}

int do_md_stop(mddev_t *mddev, int mode)
{
	struct gendisk *disk = mddev->disk;
	if (mddev->personality) {
		if (atomic_read(&mddev->active_refs) > 2) {
			printk("md: %s still in use.\n", md_name(mddev));
			return -EBUSY;
		}
		if (mddev->sync_thread) {
			set_bit(MD_RECOVERY_FROZEN, &mddev->recovery_flags);
			set_bit(MD_RECOVERY_INTR, &mddev->recovery_flags);
			md_unregister_thread(mddev->sync_thread);
			mddev->sync_thread = nullptr;
		}
		struct block_device *bdev = disk ? bdget(mddev->unit) : nullptr;
		// Before the timer goes: the last write out arms it again.
		int err = bdev ? flush_array_cache(mddev, bdev) : 0;
		const bool was_readonly = mddev->readonly_mode == 1;
		if (!err && (mode != 1 || !was_readonly))
			err = mode == 1 ? md_drain_writes(mddev) : md_quiet_io(mddev);
		// Given way, the array goes on as it is: its last write armed the
		// timer that marks it clean.
		if (err) {
			clear_bit(MD_RECOVERY_FROZEN, &mddev->recovery_flags);
			if (bdev)
				bdput(bdev);
			return err;
		}
		del_timer_sync(&mddev->safe_mode_timer);
		if (bdev) {
			invalidate_bdev(bdev);
			bdput(bdev);
		}
		if (mode == 1) {
			if (was_readonly)
				return -ENXIO;
		} else {
			bitmap_flush(mddev);
			md_super_wait(mddev);
			if (mddev->readonly_mode && disk)
				set_disk_ro(disk, 0);
			blk_queue_make_request(mddev->queue, md_fail_request);
			mddev->personality->stop(mddev);
			if (mddev->personality->sync_request)
				md_sysfs_remove_redundancy(mddev);
			module_put(mddev->personality->owner);
			{
				SpinIrqSaveGuard g(&mddev->admitted_lock);
				mddev->personality = nullptr;
				mddev->stopping--;
			}
			if (disk)
				set_capacity(disk, 0);
			mddev->array_size = 0;
			md_set_device_size(mddev);
			mddev->media_changed = 1;
			mddev->readonly_mode = 0;
		}
		// A write a switch to read-only left to a suspended range still
		// goes to the members: the array stays dirty for it, or a crash
		// before it lands would go without a resync.
		if (!mddev->in_sync || mddev->change_flags) {
			if (!atomic_read(&mddev->writes_pending))
				mddev->in_sync = 1;
			md_update_sb(mddev, 1);
		}
		if (mode == 1 && disk)
			set_disk_ro(disk, 1);
		clear_bit(MD_RECOVERY_FROZEN, &mddev->recovery_flags);
	}
	if (mode == 0) {
		printk(KERN_INFO "md: %s stopped.\n", md_name(mddev));
		bitmap_destroy(mddev);
		md_release_bitmap_file(mddev);
		mddev->bitmap_offset = 0;
		md_unlink_slots(mddev);
		export_array(mddev);
		flush_scheduled_work();
		mddev->array_size = 0;
		mddev->component_size = 0;
		mddev->raid_disks = 0;
		mddev->resync_start = 0;
		mddev->reshape_position = MaxSector;
		// The next array made in this record starts with none of these:
		// a range kept suspended would hold its writes for good.
		mddev->suspend_lo = mddev->suspend_hi = 0;
		mddev->mismatch_cnt = 0;
		mddev->level = 0;
		mddev->level_name[0] = 0;
		mddev->persistent = 0;
		mddev->chunk_size = 0;
		mddev->layout = 0;
		mddev->events = 0;
		mddev->change_flags = 0;
		mddev->metadata_minor = 0;
	} else if (mddev->personality)
		printk(KERN_INFO "md: %s switched to read-only mode.\n", md_name(mddev));
	md_new_event(mddev);
	return 0;
}

// ---- the state dump ----

static void print_sb_90(const mdp_super_t *sb)
{
	printk(KERN_INFO "md:  SB: (V:%d.%d.%d) ID:<%08x.%08x.%08x.%08x> CT:%08x\n", sb->major_version,
	       sb->minor_version, sb->patch_version, sb->set_uuid0, sb->set_uuid1, sb->set_uuid2, sb->set_uuid3,
	       sb->ctime);
	printk(KERN_INFO "md:     L%d S%08d ND:%d RD:%d md%d LO:%d CS:%d\n", sb->level, sb->size, sb->nr_disks,
	       sb->raid_disks, sb->md_minor, sb->layout, sb->chunk_size);
	printk(KERN_INFO "md:     UT:%08x ST:%d AD:%d WD:%d FD:%d SD:%d CSUM:%08x E:%08lx\n", sb->utime, sb->state,
	       sb->active_disks, sb->working_disks, sb->failed_disks, sb->spare_disks, sb->sb_csum,
	       (unsigned long)sb->events_lo);
	auto disk = [](const mdp_disk_t *d) {
		printk(" DISK<N:%d,(%d,%d),R:%d,S:%d>\n", d->number, d->major, d->minor, d->raid_disk, d->state);
	};
	for (int i = 0; i < MD_SB_DISKS; i++) {
		const mdp_disk_t *d = &sb->disks[i];
		if (d->number || d->major || d->minor || d->raid_disk || (d->state && d->state != 4)) {
			printk("     D %2d: ", i);
			disk(d);
		}
	}
	printk(KERN_INFO "md:     THIS: ");
	disk(&sb->this_disk);
}

void md_print_devices(void)
{
	char b[BDEVNAME_SIZE];
	printk("\n");
	printk("md:	*** md arrays and their members ***\n");
	for (mddev_t *mddev = mddev_next(nullptr); mddev; mddev = mddev_next(mddev)) {
		if (mddev->bitmap)
			bitmap_print_sb(mddev->bitmap);
		else
			printk("%s: ", md_name(mddev));
		mdk_rdev_t *rdev, *tmp;
		rdev_for_each(rdev, tmp, mddev) printk("<%s>", rdev_name(rdev, b));
		printk("\n");
		rdev_for_each(rdev, tmp, mddev) {
			printk(KERN_INFO "md: rdev %s, SZ:%08llu F:%d S:%d DN:%u\n", rdev_name(rdev, b),
			       (unsigned long long)rdev->size, test_bit(Faulty, &rdev->state_flags) ? 1 : 0,
			       test_bit(In_sync, &rdev->state_flags) ? 1 : 0, rdev->desc_nr);
			if (rdev->sb_loaded && mddev->metadata_major == 0)
				print_sb_90((const mdp_super_t *)md_sb_image(rdev));
			else
				printk(KERN_INFO "md: no rdev superblock!\n");
		}
	}
	printk("md:	*** end of md state ***\n");
	printk("\n");
}

// ---- start-up ----

static int md_notify_reboot(struct notifier_block *, unsigned long code, void *)
{
	if (code == SYS_DOWN || code == SYS_HALT || code == SYS_POWER_OFF) {
		printk(KERN_INFO "md: stopping all md devices.\n");
		// The walk's reference counts like an opener's: an array that
		// someone else holds open is in use and stays as it is.
		for (mddev_t *mddev = mddev_next(nullptr); mddev; mddev = mddev_next(mddev)) {
			if (mutex_trylock(&mddev->reconfig_mutex)) {
				do_md_stop(mddev, 1);
				mutex_unlock(&mddev->reconfig_mutex);
			}
		}
		mdelay(1000);
	}
	return NOTIFY_DONE;
}

static struct notifier_block md_notifier = {
	.notifier_call = md_notify_reboot,
	.next = nullptr,
	.priority = INT_MAX,
};

// Not __init: the md self-test takes the subsystem down with md_exit and
// brings it up again.
int md_init(void)
{
	if (register_blkdev(MD_MAJOR, "md"))
		return -1;
	int major = register_blkdev(0, "mdp");
	if (major <= 0) {
		unregister_blkdev(MD_MAJOR, "md");
		return -1;
	}
	mdp_major = major;
	blk_register_region(MKDEV(MD_MAJOR, 0), 1U << MINORBITS, nullptr, md_probe, nullptr, nullptr);
	blk_register_region(MKDEV(mdp_major, 0), 1U << MINORBITS, nullptr, md_probe, nullptr, nullptr);
	register_reboot_notifier(&md_notifier);
	md_ctl_init();
	return 0;
}
subsys_initcall(md_init);

void md_exit(void)
{
	md_ctl_exit();
	unregister_reboot_notifier(&md_notifier);
	blk_unregister_region(MKDEV(mdp_major, 0), 1U << MINORBITS);
	blk_unregister_region(MKDEV(MD_MAJOR, 0), 1U << MINORBITS);
	unregister_blkdev(mdp_major, "mdp");
	unregister_blkdev(MD_MAJOR, "md");
	// No array runs now; those left give up their members and disks, and
	// the walk's reference, dropped at the next step, is the last on the
	// record.
	for (mddev_t *mddev = mddev_next(nullptr); mddev; mddev = mddev_next(mddev)) {
		struct gendisk *disk = mddev->disk;
		if (!disk)
			continue;
		export_array(mddev);
		kobject_del(&mddev->kobj);
		del_gendisk(disk);
		put_disk(disk);
		mddev->disk = nullptr;
		mddev_put(mddev);
	}
}
