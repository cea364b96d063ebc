// Disks: the registry of block majors, the device-number map that finds a
// disk by number, the disk life cycle (alloc, add, delete, release), the
// read-only policy, names, the "block" tree in sysfs with its events, and
// the /proc listings of partitions and disk statistics.
#include <kavix/genhd.h>
#include <kavix/blkdev.h>
#include <kavix/fs.h>
#include <kavix/init.h>
#include <kavix/kobj_map.h>
#include <kavix/kobject.h>
#include <kavix/device.h>
#include <kavix/module.h>
#include <kavix/mutex.h>
#include <kavix/seq_file.h>
#include <kavix/slab.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/ctype.h>
#include <kavix/printk.h>
#include <kavix/jiffies.h>
#include <kavix/time.h>
#include <asm/bug.h>
#include "blk.h"

// A driver claims a major, allocates a gendisk, fills it in and calls add_disk, after which
// get_gendisk can turn a device number into that disk through bdev_map. The region's lock callback
// is get_disk, which pins both the kobject and the driver's module. The embedded kobject ties the
// rest together: its type serves the sysfs attributes and frees the disk on the last put, and its
// kset's list is what the listings walk. One mutex, block_subsys_lock, covers the major table and
// those walks, and is also handed to the map.
static DEFINE_MUTEX(block_subsys_lock);
// Set by genhd_device_init, so no region can be registered or looked up before that initcall has
// run.
static struct kobj_map *bdev_map;

// ---- majors ----

#define BLKDEV_MAJOR_HASH_SIZE 255
// One registered major. Majors equal modulo 255 share a chain: 4 and 259 both hang off slot 4.
static struct blk_major_name {
	struct blk_major_name *next;
	int major;
	char name[16];
} *major_names[BLKDEV_MAJOR_HASH_SIZE];

static int major_to_index(int major) { return major % BLKDEV_MAJOR_HASH_SIZE; }

// Prints one hash chain, not one major, so a full listing needs the indexes 0 to 254 in turn;
// larger ones print nothing.
KAPI void blkdev_show(struct seq_file *f, int index)
{
	if (index >= BLKDEV_MAJOR_HASH_SIZE)
		return;
	MutexGuard g(&block_subsys_lock);
	for (struct blk_major_name *dp = major_names[index]; dp; dp = dp->next)
		seq_printf(f, "%3d %s\n", dp->major, dp->name);
}

// Returns 0 when the given major was claimed, the chosen number when major was 0, or a negative
// errno. This reserves a number and a name; disks become findable only through add_disk.
KAPI int register_blkdev(unsigned int major, const char *name)
{
	MutexGuard g(&block_subsys_lock);
	const bool allocate = major == 0;
	if (allocate) {
		int index;
		// Searches down from 254 for an empty chain, which proves that the major equal to the
		// index is free. A slot holding only 259 therefore counts as taken for 4 as well. Slot 0
		// is left out, since 0 is the request for allocation.
		for (index = BLKDEV_MAJOR_HASH_SIZE - 1; index > 0; index--)
			if (!major_names[index])
				break;
		if (index == 0) {
			printk("register_blkdev: failed to get major for %s\n", name);
			return -EBUSY;
		}
		major = index;
	}
	auto *p = (struct blk_major_name *)kmalloc(sizeof(struct blk_major_name), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	p->major = major;
	strlcpy(p->name, name, sizeof(p->name));
	p->next = nullptr;
	struct blk_major_name **n;
	// Stops at a duplicate or at the null link closing the chain; in the second case n is the link
	// to fill, so new entries go on the tail.
	for (n = &major_names[major_to_index(major)]; *n; n = &(*n)->next)
		if ((*n)->major == (int)major)
			break;
	if (*n) {
		printk("register_blkdev: cannot get major %d for %s\n", major, name);
		kfree(p);
		return -EBUSY;
	}
	*n = p;
	return allocate ? (int)major : 0;
}

// Number and name must both match, so one driver cannot drop another's entry; a mismatch warns and
// leaves the chain as it was.
KAPI void unregister_blkdev(unsigned int major, const char *name)
{
	MutexGuard g(&block_subsys_lock);
	struct blk_major_name **n;
	for (n = &major_names[major_to_index(major)]; *n; n = &(*n)->next)
		if ((*n)->major == (int)major)
			break;
	if (!*n || strcmp((*n)->name, name)) {
		WARN_ON(1);
		return;
	}
	struct blk_major_name *p = *n;
	*n = p->next;
	kfree(p);
}

// ---- the device-number map ----

KAPI void blk_register_region(dev_t devt, unsigned long range, struct module *module,
			      struct kobject *(*probe)(dev_t, int *, void *), int (*lock)(dev_t, void *),
			      void *data)
{
	kobj_map(bdev_map, devt, range, module, probe, lock, data);
}

KAPI void blk_unregister_region(dev_t devt, unsigned long range) { kobj_unmap(bdev_map, devt, range); }

static struct kobject *exact_match(dev_t, int *, void *data)
{
	auto *p = (struct gendisk *)data;
	return &p->kobj;
}

// Returns 0 once the disk and its module are pinned, -1 when either could not be.
static int exact_lock(dev_t, void *data)
{
	auto *p = (struct gendisk *)data;
	return get_disk(p) ? 0 : -1;
}

// The fallback given to the map at init. It asks for the module alias with major and minor, and
// for the one with the major alone only if the first request returns a positive result: for 8:16,
// block-major-8-16 and then block-major-8. It finds no disk itself, hence the null.
static struct kobject *base_probe(dev_t devt, int *, void *)
{
	if (request_module("block-major-%d-%d", MAJOR(devt), MINOR(devt)) > 0)
		request_module("block-major-%d", MAJOR(devt));
	return nullptr;
}

KAPI struct gendisk *get_gendisk(dev_t devt, int *part)
{
	struct kobject *kobj = kobj_lookup(bdev_map, devt, part);
	return kobj ? container_of(kobj, struct gendisk, kobj) : nullptr;
}

// ---- names ----

KAPI char *disk_name(struct gendisk *hd, int part, char *buf)
{
	// Part 0 is the whole disk. A name ending in a digit gets a "p" so that the partition number
	// cannot run into it: sda and 1 give sda1, loop0 and 1 give loop0p1. The buffer must hold
	// BDEVNAME_SIZE bytes.
	if (!part)
		snprintf(buf, BDEVNAME_SIZE, "%s", hd->disk_name);
	else if (isdigit((unsigned char)hd->disk_name[strlen(hd->disk_name) - 1]))
		snprintf(buf, BDEVNAME_SIZE, "%sp%d", hd->disk_name, part);
	else
		snprintf(buf, BDEVNAME_SIZE, "%s%d", hd->disk_name, part);
	return buf;
}

KAPI const char *bdevname(struct block_device *bdev, char *buf)
{
	// A partition's number is its offset from the disk's first minor: on a disk starting at 16,
	// minor 18 is partition 2 and minor 16 the disk itself.
	const int part = MINOR(bdev->bd_dev) - bdev->bd_disk->first_minor;
	return disk_name(bdev->bd_disk, part, buf);
}

KAPI const char *__bdevname(dev_t dev, char *buffer)
{
	snprintf(buffer, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
	return buffer;
}

// ---- read-only policy ----

KAPI void set_device_ro(struct block_device *bdev, int flag)
{
	// A whole disk is its own bd_contains, a partition is not. Setting the flag on the whole disk
	// here leaves its partitions' flags alone, unlike set_disk_ro.
	if (bdev->bd_contains != bdev)
		bdev->bd_part->policy = flag;
	else
		bdev->bd_disk->policy = flag;
}

KAPI void set_disk_ro(struct gendisk *disk, int flag)
{
	disk->policy = flag;
	// Slot i belongs to partition i + 1, hence minors - 1 slots. With a single minor the array is
	// null and the loop never touches it.
	for (int i = 0; i < disk->minors - 1; i++)
		if (disk->part[i])
			disk->part[i]->policy = flag;
}

KAPI int bdev_read_only(struct block_device *bdev)
{
	if (!bdev)
		return 0;
	if (bdev->bd_contains != bdev)
		return bdev->bd_part->policy;
	return bdev->bd_disk->policy;
}

// ---- statistics in the listings ----

struct disk_counts {
	unsigned long ios[2], merges[2], ticks[2], io_ticks, time_in_queue;
	unsigned long long sectors[2];
};

static struct disk_counts disk_counts_of(struct gendisk *disk)
{
	struct disk_counts c = {};
	for (int rw = 0; rw < 2; rw++) {
		c.ios[rw] = disk_stat_read(disk, ios[rw]);
		c.merges[rw] = disk_stat_read(disk, merges[rw]);
		c.sectors[rw] = disk_stat_read(disk, sectors[rw]);
		c.ticks[rw] = jiffies_to_msecs(disk_stat_read(disk, ticks[rw]));
	}
	c.io_ticks = jiffies_to_msecs(disk_stat_read(disk, io_ticks));
	c.time_in_queue = jiffies_to_msecs(disk_stat_read(disk, time_in_queue));
	return c;
}

// The queue lock guards in_flight and the stamp the rounding moves.
static void disk_round_stats_locked(struct gendisk *disk)
{
	// Without a queue there is no lock to take. spin_unlock_irq turns interrupts on
	// unconditionally, so callers must arrive with them enabled.
	if (disk->queue) {
		spin_lock_irq(disk->queue->queue_lock);
		disk_round_stats(disk);
		spin_unlock_irq(disk->queue->queue_lock);
	} else {
		disk_round_stats(disk);
	}
}

// ---- sysfs ----

struct disk_attribute {
	struct attribute attr;
	ssize_t (*show)(struct gendisk *, char *);
	ssize_t (*store)(struct gendisk *, const char *, size_t);
};

// sysfs hands over the bare kobject and attribute; the enclosing structures are recovered by
// offset, so an attribute served here must be embedded in a disk_attribute.
static ssize_t disk_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	auto *disk = container_of(kobj, struct gendisk, kobj);
	auto *da = container_of(attr, struct disk_attribute, attr);
	return da->show ? da->show(disk, page) : -EIO;
}

static ssize_t disk_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t count)
{
	auto *disk = container_of(kobj, struct gendisk, kobj);
	auto *da = container_of(attr, struct disk_attribute, attr);
	return da->store ? da->store(disk, page, count) : 0;
}

static const struct sysfs_ops disk_sysfs_ops = {disk_attr_show, disk_attr_store};

static ssize_t disk_uevent_store(struct gendisk *disk, const char *, size_t count)
{
	kobject_uevent(&disk->kobj, KOBJ_ADD);
	return count;
}
static ssize_t disk_dev_read(struct gendisk *disk, char *page)
{
	return sprintf(page, "%u:%u\n", disk->major, disk->first_minor);
}
static ssize_t disk_range_read(struct gendisk *disk, char *page) { return sprintf(page, "%d\n", disk->minors); }
static ssize_t disk_removable_read(struct gendisk *disk, char *page)
{
	return sprintf(page, "%d\n", disk->flags & GENHD_FL_REMOVABLE ? 1 : 0);
}
static ssize_t disk_size_read(struct gendisk *disk, char *page)
{
	return sprintf(page, "%llu\n", (unsigned long long)get_capacity(disk));
}
static ssize_t disk_capability_read(struct gendisk *disk, char *page) { return sprintf(page, "%x\n", disk->flags); }
static ssize_t disk_stats_read(struct gendisk *disk, char *page)
{
	disk_round_stats_locked(disk);
	const struct disk_counts c = disk_counts_of(disk);
	return sprintf(page, "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u\n", c.ios[0], c.merges[0],
		       c.sectors[0], (unsigned)c.ticks[0], c.ios[1], c.merges[1], c.sectors[1], (unsigned)c.ticks[1],
		       (unsigned)disk->in_flight, (unsigned)c.io_ticks, (unsigned)c.time_in_queue);
}

static struct disk_attribute disk_attr_uevent = {{"uevent", nullptr, 0200}, nullptr, disk_uevent_store};
static struct disk_attribute disk_attr_dev = {{"dev", nullptr, 0444}, disk_dev_read, nullptr};
static struct disk_attribute disk_attr_range = {{"range", nullptr, 0444}, disk_range_read, nullptr};
static struct disk_attribute disk_attr_removable = {{"removable", nullptr, 0444}, disk_removable_read, nullptr};
static struct disk_attribute disk_attr_size = {{"size", nullptr, 0444}, disk_size_read, nullptr};
static struct disk_attribute disk_attr_capability = {{"capability", nullptr, 0444}, disk_capability_read, nullptr};
static struct disk_attribute disk_attr_stat = {{"stat", nullptr, 0444}, disk_stats_read, nullptr};

static struct attribute *default_attrs[] = {
	&disk_attr_uevent.attr, &disk_attr_dev.attr,	    &disk_attr_range.attr, &disk_attr_removable.attr,
	&disk_attr_size.attr,	&disk_attr_capability.attr, &disk_attr_stat.attr,  nullptr,
};

// Runs when the last kobject reference goes, not from del_gendisk, so a disk that is still held
// outlives its deletion. The partition array is null for a single-minor disk, which kfree accepts.
static void disk_release(struct kobject *kobj)
{
	auto *disk = container_of(kobj, struct gendisk, kobj);
	kfree(disk->random);
	kfree(disk->part);
	free_percpu(disk->dkstats);
	kfree(disk);
}

struct kobj_type ktype_block = {disk_release, &disk_sysfs_ops, default_attrs};

// Letting only these two types through is what allows block_uevent to treat whatever is not a disk
// as a partition.
static int block_uevent_filter(struct kset *, struct kobject *kobj)
{
	return kobj->ktype == &ktype_block || kobj->ktype == &ktype_part;
}

static int block_uevent(struct kset *, struct kobject *kobj, struct kobj_uevent_env *env)
{
	struct gendisk *disk;
	if (kobj->ktype == &ktype_block) {
		disk = container_of(kobj, struct gendisk, kobj);
		add_uevent_var(env, "MINOR=%u", disk->first_minor);
	} else {
		struct hd_struct *part = container_of(kobj, struct hd_struct, kobj);
		disk = container_of(kobj->parent, struct gendisk, kobj);
		add_uevent_var(env, "MINOR=%u", disk->first_minor + part->partno);
	}
	add_uevent_var(env, "MAJOR=%u", disk->major);
	if (struct device *physdev = disk->driverfs_dev) {
		if (char *path = kobject_get_path(&physdev->kobj, GFP_KERNEL)) {
			add_uevent_var(env, "PHYSDEVPATH=%s", path);
			kfree(path);
		}
		if (physdev->bus)
			add_uevent_var(env, "PHYSDEVBUS=%s", physdev->bus->name);
		if (physdev->driver)
			add_uevent_var(env, "PHYSDEVDRIVER=%s", physdev->driver->name);
	}
	return 0;
}

static const struct kset_uevent_ops block_uevent_ops = {block_uevent_filter, nullptr, block_uevent};

// Defines block_subsys, the kset a disk is given in alloc_disk_node. The listings cast each entry
// on its list to a gendisk, so nothing else may be put there.
decl_subsys(block, &ktype_block, &block_uevent_ops);

// ---- disk life cycle ----

static void media_change_notify_thread(struct work_struct *work)
{
	struct gendisk *disk = container_of(work, struct gendisk, async_notify);
	char event[] = "MEDIA_CHANGE=1";
	char *envp[] = {event, nullptr};
	kobject_uevent_env(&disk->kobj, KOBJ_CHANGE, envp);
	put_device(disk->driverfs_dev);
}

KAPI void genhd_media_change_notify(struct gendisk *disk)
{
	get_device(disk->driverfs_dev);
	schedule_work(&disk->async_notify);
}

KAPI struct gendisk *alloc_disk(int minors) { return alloc_disk_node(minors, -1); }

// Returns a zeroed disk with one reference, to be dropped by put_disk, or null with the earlier
// allocations undone.
KAPI struct gendisk *alloc_disk_node(int minors, int node_id)
{
	auto *disk = (struct gendisk *)kzalloc(sizeof(struct gendisk), GFP_KERNEL);
	if (!disk)
		return nullptr;
	disk->dkstats = alloc_percpu(struct disk_stats);
	if (!disk->dkstats) {
		kfree(disk);
		return nullptr;
	}
	// Slots exist for partitions 1 to minors - 1 only: 16 minors need 15 pointers, 1 minor none. A
	// null slot means no such partition.
	if (minors > 1) {
		disk->part = (struct hd_struct **)kzalloc((minors - 1) * sizeof(struct hd_struct *), GFP_KERNEL);
		if (!disk->part) {
			free_percpu(disk->dkstats);
			kfree(disk);
			return nullptr;
		}
	}
	disk->minors = minors;
	disk->kobj.kset = &block_subsys;
	disk->kobj.ktype = &ktype_block;
	kobject_init(&disk->kobj);
	INIT_WORK(&disk->async_notify, media_change_notify_thread);
	return disk;
}

// The module is pinned first, so that the driver's code cannot be unloaded while the disk is held.
// put_disk gives back only the kobject; a holder must also put the module, reading its owner
// before the disk can vanish.
KAPI struct kobject *get_disk(struct gendisk *disk)
{
	struct module *owner = disk->fops ? disk->fops->owner : nullptr;
	if (!try_module_get(owner))
		return nullptr;
	struct kobject *kobj = kobject_get(&disk->kobj);
	if (!kobj) {
		module_put(owner);
		return nullptr;
	}
	return kobj;
}

KAPI void put_disk(struct gendisk *disk)
{
	if (disk)
		kobject_put(&disk->kobj);
}

KAPI void add_disk(struct gendisk *disk)
{
	disk->flags |= GENHD_FL_UP;
	// From here a lookup can reach the disk, even before register_disk has run. No reference is
	// taken for the pointer handed to the map, so the region must be removed before the disk is
	// freed.
	blk_register_region(MKDEV(disk->major, disk->first_minor), disk->minors, nullptr, exact_match, exact_lock,
			    disk);
	register_disk(disk);
	blk_register_queue(disk);
}

KAPI void unlink_gendisk(struct gendisk *disk)
{
	blk_unregister_queue(disk);
	// Names the same range as add_disk did, so major, first_minor and minors must not change while
	// the disk is added.
	blk_unregister_region(MKDEV(disk->major, disk->first_minor), disk->minors);
}

KAPI void del_gendisk(struct gendisk *disk)
{
	// Partitions go from the highest down to 1, each invalidated before it is deleted; the whole
	// disk follows as part 0.
	for (int p = disk->minors - 1; p > 0; p--) {
		invalidate_partition(disk, p);
		delete_partition(disk, p);
	}
	invalidate_partition(disk, 0);
	disk->flags &= ~GENHD_FL_UP;
	set_capacity(disk, 0);
	unlink_gendisk(disk);
	int cpu;
	for_each_possible_cpu(cpu)
		memset(percpu_ptr(disk->dkstats, cpu), 0, sizeof(struct disk_stats));
	disk->stamp = 0;

	// Sent while the kobject is still in the tree, because the event carries its path; kobject_del
	// therefore comes last.
	kobject_uevent(&disk->kobj, KOBJ_REMOVE);
	if (disk->holder_dir)
		kobject_unregister(disk->holder_dir);
	if (disk->slave_dir)
		kobject_unregister(disk->slave_dir);
	if (disk->driverfs_dev) {
		char *disk_name_link = make_block_name(disk);
		sysfs_remove_link(&disk->kobj, "device");
		if (disk_name_link) {
			sysfs_remove_link(&disk->driverfs_dev->kobj, disk_name_link);
			kfree(disk_name_link);
		}
		put_device(disk->driverfs_dev);
		disk->driverfs_dev = nullptr;
	}
	sysfs_remove_link(&disk->kobj, "subsystem");
	kobject_del(&disk->kobj);
}

// "block:" and the disk's name with its first "/" turned into "!": the
// name of the disk's link in its physical device's directory.
char *make_block_name(struct gendisk *disk)
{
	// sizeof counts the terminator, so the size is exact: cciss/c0d0 has 10 characters, and 10 + 7
	// = 17 bytes hold block:cciss!c0d0.
	const size_t size = strlen(disk->disk_name) + sizeof("block:");
	auto *name = (char *)kmalloc(size, GFP_KERNEL);
	if (!name)
		return nullptr;
	snprintf(name, size, "block:%s", disk->disk_name);
	if (char *s = strchr(name + 6, '/'))
		*s = '!';
	return name;
}

// ---- listings ----

static void *part_start(struct seq_file *, loff_t *pos)
{
	// Released in part_stop, which seq_file calls even after a null from here, so no path in this
	// function may unlock.
	mutex_lock(&block_subsys_lock);
	loff_t l = *pos;
	// Position 0 yields the first disk; a position at or past the list's length falls through to
	// null, the end of the listing.
	for (struct list_head *p = block_subsys.list.next; p != &block_subsys.list; p = p->next)
		if (!l--)
			return list_entry(p, struct kobject, entry);
	return nullptr;
}

static void *part_next(struct seq_file *, void *v, loff_t *pos)
{
	struct list_head *p = ((struct kobject *)v)->entry.next;
	++*pos;
	return p == &block_subsys.list ? nullptr : list_entry(p, struct kobject, entry);
}

static void part_stop(struct seq_file *, void *) { mutex_unlock(&block_subsys_lock); }

static int show_partition(struct seq_file *part, void *v)
{
	struct gendisk *sgp = container_of((struct kobject *)v, struct gendisk, kobj);
	char buf[BDEVNAME_SIZE];
	// The header comes with the first disk, ahead of the tests that may skip that disk. An empty
	// list prints no header.
	if (&sgp->kobj.entry == block_subsys.list.next)
		seq_puts(part, "major minor  #blocks  name\n\n");
	if (!get_capacity(sgp) || (sgp->minors == 1 && (sgp->flags & GENHD_FL_REMOVABLE)) ||
	    (sgp->flags & GENHD_FL_SUPPRESS_PARTITION_INFO))
		return 0;
	// Sectors of 512 bytes are halved into 1 KiB blocks, rounding down: 2001 sectors show as 1000.
	seq_printf(part, "%4d  %4d %10llu %s\n", sgp->major, sgp->first_minor,
		   (unsigned long long)get_capacity(sgp) >> 1, disk_name(sgp, 0, buf));
	for (int n = 0; n < sgp->minors - 1; n++) {
		if (!sgp->part[n] || !sgp->part[n]->nr_sects)
			continue;
		seq_printf(part, "%4d  %4d %10llu %s\n", sgp->major, n + 1 + sgp->first_minor,
			   (unsigned long long)sgp->part[n]->nr_sects >> 1, disk_name(sgp, n + 1, buf));
	}
	return 0;
}

const struct seq_operations partitions_op = {part_start, part_stop, part_next, show_partition};

static int diskstats_show(struct seq_file *s, void *v)
{
	struct gendisk *gp = container_of((struct kobject *)v, struct gendisk, kobj);
	char buf[BDEVNAME_SIZE];
	disk_round_stats_locked(gp);
	const struct disk_counts c = disk_counts_of(gp);
	seq_printf(s, "%4d %4d %s %lu %lu %llu %u %lu %lu %llu %u %u %u %u\n", gp->major, gp->first_minor,
		   disk_name(gp, 0, buf), c.ios[0], c.merges[0], c.sectors[0], (unsigned)c.ticks[0], c.ios[1],
		   c.merges[1], c.sectors[1], (unsigned)c.ticks[1], (unsigned)gp->in_flight, (unsigned)c.io_ticks,
		   (unsigned)c.time_in_queue);
	// A partition's line has four counters after the name where the disk's has eleven.
	for (int n = 0; n < gp->minors - 1; n++) {
		struct hd_struct *hd = gp->part[n];
		if (hd && hd->nr_sects)
			seq_printf(s, "%4d %4d %s %u %u %u %u\n", gp->major, n + gp->first_minor + 1,
				   disk_name(gp, n + 1, buf), hd->ios[0], hd->sectors[0], hd->ios[1],
				   hd->sectors[1]);
	}
	return 0;
}

const struct seq_operations diskstats_op = {part_start, part_stop, part_next, diskstats_show};

KAPI void printk_all_partitions(void)
{
	MutexGuard g(&block_subsys_lock);
	for (struct list_head *p = block_subsys.list.next; p != &block_subsys.list; p = p->next) {
		struct gendisk *sgp = container_of(list_entry(p, struct kobject, entry), struct gendisk, kobj);
		char buf[BDEVNAME_SIZE];
		if (!get_capacity(sgp) || (sgp->flags & GENHD_FL_SUPPRESS_PARTITION_INFO))
			continue;
		// Major and minor are in hexadecimal here: 8:16 prints as 0810.
		printk("%02x%02x %10llu %s", sgp->major, sgp->first_minor,
		       (unsigned long long)get_capacity(sgp) >> 1, disk_name(sgp, 0, buf));
		if (sgp->driverfs_dev && sgp->driverfs_dev->driver)
			printk(" driver: %s\n", sgp->driverfs_dev->driver->name);
		else
			printk(" (driver?)\n");
		for (int n = 0; n < sgp->minors - 1; n++) {
			if (!sgp->part[n] || !sgp->part[n]->nr_sects)
				continue;
			printk("  %02x%02x %10llu %s\n", sgp->major, n + 1 + sgp->first_minor,
			       (unsigned long long)sgp->part[n]->nr_sects >> 1, disk_name(sgp, n + 1, buf));
		}
	}
}

static int __init genhd_device_init(void)
{
	// The map has to exist before a driver can register a region.
	bdev_map = kobj_map_init(base_probe, &block_subsys_lock);
	blk_dev_init();
	int err = subsystem_register(&block_subsys);
	if (err < 0)
		printk(KERN_WARNING "%s: subsystem_register error: %d\n", __func__, err);
	return err;
}
subsys_initcall(genhd_device_init);
