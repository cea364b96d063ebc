// Partitions as sysfs objects below their disk, and a disk's registration
// in the "block" tree: its directory, links, holder directories and the
// "add" events of the disk and then its partitions.
#include <kavix/genhd.h>
#include <kavix/raid/md_k.h>
#include <kavix/blkdev.h>
#include <kavix/fs.h>
#include <kavix/mm.h>
#include <kavix/pagemap.h>
#include <kavix/init.h>
#include <kavix/kobject.h>
#include <kavix/device.h>
#include <kavix/slab.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/err.h>
#include "blk.h"
#include "partitions/check.h"

// Turns the entries of a disk's partition table into kobjects below the disk and takes them down
// again. register_disk publishes the disk, then opens it once so that its table is read.
// rescan_partitions drops the old partitions, has check_partition parse the table and calls
// add_partition for each used slot. The state they share is disk->part, where partition n sits at
// index n - 1. The table parsers get their sectors from read_dev_sector and must hand each page
// back through put_dev_sector.
struct part_attribute {
	struct attribute attr;
	ssize_t (*show)(struct hd_struct *, char *);
	ssize_t (*store)(struct hd_struct *, const char *, size_t);
};

static ssize_t part_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	auto *p = container_of(kobj, struct hd_struct, kobj);
	auto *pa = container_of(attr, struct part_attribute, attr);
	// An attribute without a show hook reads as zero bytes.
	return pa->show ? pa->show(p, page) : 0;
}

static ssize_t part_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t count)
{
	auto *p = container_of(kobj, struct hd_struct, kobj);
	auto *pa = container_of(attr, struct part_attribute, attr);
	return pa->store ? pa->store(p, page, count) : 0;
}

static const struct sysfs_ops part_sysfs_ops = {part_attr_show, part_attr_store};

// Writing anything here sends the "add" event again. The text is ignored, and returning count
// marks it all as consumed, so the writer does not retry.
static ssize_t part_uevent_store(struct hd_struct *p, const char *, size_t count)
{
	kobject_uevent(&p->kobj, KOBJ_ADD);
	return count;
}
static ssize_t part_dev_read(struct hd_struct *p, char *page)
{
	// add_partition makes the disk's kobject the parent, so one step up reaches the gendisk. With
	// major 8, first_minor 16 and partno 3 this prints "8:19".
	auto *disk = container_of(p->kobj.parent, struct gendisk, kobj);
	return sprintf(page, "%u:%u\n", disk->major, disk->first_minor + p->partno);
}
static ssize_t part_start_read(struct hd_struct *p, char *page)
{
	return sprintf(page, "%llu\n", (unsigned long long)p->start_sect);
}
static ssize_t part_size_read(struct hd_struct *p, char *page)
{
	return sprintf(page, "%llu\n", (unsigned long long)p->nr_sects);
}
static ssize_t part_stat_read(struct hd_struct *p, char *page)
{
	return sprintf(page, "%8u %8llu %8u %8llu\n", p->ios[0], (unsigned long long)p->sectors[0], p->ios[1],
		       (unsigned long long)p->sectors[1]);
}

static struct part_attribute part_attr_uevent = {{"uevent", nullptr, 0200}, nullptr, part_uevent_store};
static struct part_attribute part_attr_dev = {{"dev", nullptr, 0444}, part_dev_read, nullptr};
static struct part_attribute part_attr_start = {{"start", nullptr, 0444}, part_start_read, nullptr};
static struct part_attribute part_attr_size = {{"size", nullptr, 0444}, part_size_read, nullptr};
static struct part_attribute part_attr_stat = {{"stat", nullptr, 0444}, part_stat_read, nullptr};

static struct attribute *default_attrs[] = {
	&part_attr_uevent.attr, &part_attr_dev.attr,  &part_attr_start.attr,
	&part_attr_size.attr,	&part_attr_stat.attr, nullptr,
};

// Runs when the last reference goes, which may be after delete_partition returns if someone still
// holds the kobject. No other place frees a registered hd_struct.
static void part_release(struct kobject *kobj) { kfree(container_of(kobj, struct hd_struct, kobj)); }

struct kobj_type ktype_part = {part_release, &part_sysfs_ops, default_attrs};

// Whole-disk slots (a table entry covering the disk) say so with an
// empty file.
static struct attribute part_attr_whole_disk = {"whole_disk", nullptr, 0444};

// Partition numbers start at 1, and part must lie within the disk's slots. An empty slot is no
// error, so rescan_partitions can call this for each possible number.
KAPI void delete_partition(struct gendisk *disk, int part)
{
	struct hd_struct *p = disk->part[part - 1];
	if (!p || !p->nr_sects)
		return;
	// The slot is emptied and the sizes zeroed before the teardown: new lookups miss the
	// partition, and whoever still holds it sees a length of 0.
	disk->part[part - 1] = nullptr;
	p->start_sect = 0;
	p->nr_sects = 0;
	p->ios[0] = p->ios[1] = 0;
	p->sectors[0] = p->sectors[1] = 0;
	sysfs_remove_link(&p->kobj, "subsystem");
	if (p->holder_dir)
		kobject_unregister(p->holder_dir);
	// The event goes out while the object is still in the tree, since its path is built from
	// there.
	kobject_uevent(&p->kobj, KOBJ_REMOVE);
	kobject_del(&p->kobj);
	// Drops the reference taken by kobject_init; part_release then frees the structure once no one
	// else holds it.
	kobject_put(&p->kobj);
}


// Returns nothing, so a failed allocation or registration shows only as a slot left null. The
// range is stored as given; checking it against the capacity is up to the caller.
KAPI void add_partition(struct gendisk *disk, int part, sector_t start, sector_t len, int flags)
{
	auto *p = (struct hd_struct *)kzalloc(sizeof(struct hd_struct), GFP_KERNEL);
	if (!p)
		return;
	char buf[BDEVNAME_SIZE];
	p->start_sect = start;
	p->nr_sects = len;
	p->partno = part;
	p->policy = disk->policy;
	kobject_set_name(&p->kobj, "%s", disk_name(disk, part, buf));
	p->kobj.parent = &disk->kobj;
	p->kobj.ktype = &ktype_part;
	kobject_init(&p->kobj);
	if (kobject_add(&p->kobj)) {
		// From kobject_init on the reference count owns p, so it is released by a put and not by a
		// direct kfree.
		kobject_put(&p->kobj);
		return;
	}
	// Suppressed during the first open in register_disk, which sends these events itself after the
	// disk's own.
	if (!disk->part_uevent_suppress)
		kobject_uevent(&p->kobj, KOBJ_ADD);
	// The link and the marker file are information for sysfs readers: a
	// partition without them is still usable.
	int err = sysfs_create_link(&p->kobj, &block_subsys.kobj, "subsystem");
	if (!err && (flags & ADDPART_FLAG_WHOLEDISK))
		err = sysfs_create_file(&p->kobj, &part_attr_whole_disk);
	(void)err;
	p->holder_dir = kobject_add_dir(&p->kobj, "holders");
	disk->part[part - 1] = p;
	if (flags & ADDPART_FLAG_RAID)
		md_autodetect_dev(MKDEV(disk->major, disk->first_minor + part));
}

// Links the disk and its driver's device to each other, then the disk to "subsystem". On success
// the reference on the device stays held; the failure paths drop it.
static bool disk_sysfs_links(struct gendisk *disk)
{
	if (struct device *dev = disk->driverfs_dev) {
		get_device(dev);
		char *name = make_block_name(disk);
		if (!name || sysfs_create_link(&disk->kobj, &dev->kobj, "device")) {
			kfree(name);
			put_device(dev);
			return false;
		}
		if (sysfs_create_link(&dev->kobj, &disk->kobj, name)) {
			sysfs_remove_link(&disk->kobj, "device");
			kfree(name);
			put_device(dev);
			return false;
		}
		kfree(name);
	}
	if (sysfs_create_link(&disk->kobj, &block_subsys.kobj, "subsystem")) {
		if (struct device *dev = disk->driverfs_dev) {
			char *name = make_block_name(disk);
			if (name) {
				sysfs_remove_link(&dev->kobj, name);
				kfree(name);
			}
			sysfs_remove_link(&disk->kobj, "device");
			put_device(dev);
		}
		return false;
	}
	return true;
}

KAPI void register_disk(struct gendisk *disk)
{
	char buf[BDEVNAME_SIZE];
	disk_name(disk, 0, buf);
	// A slash cannot be part of a sysfs name, so "a/b0" is registered as "a!b0".
	if (char *s = strchr(buf, '/'))
		*s = '!';
	kobject_set_name(&disk->kobj, "%s", buf);
	if (kobject_add(&disk->kobj))
		return;
	if (!disk_sysfs_links(disk)) {
		kobject_del(&disk->kobj);
		return;
	}
	disk->holder_dir = kobject_add_dir(&disk->kobj, "holders");
	disk->slave_dir = kobject_add_dir(&disk->kobj, "slaves");

	// The first open of an invalidated whole disk reads its table; the
	// partitions' events wait for the disk's own.
	if (disk->minors > 1 && get_capacity(disk))
		if (struct block_device *bdev = bdget(MKDEV(disk->major, disk->first_minor))) {
			bdev->bd_invalidated = 1;
			disk->part_uevent_suppress = 1;
			const int err = blkdev_get(bdev, FMODE_READ, 0);
			// Cleared whether or not the open worked, so that later rescans announce their
			// partitions at once.
			disk->part_uevent_suppress = 0;
			if (!err)
				blkdev_put(bdev);
		}

	kobject_uevent(&disk->kobj, KOBJ_ADD);
	for (int i = 0; i < disk->minors - 1; i++)
		if (disk->part[i] && disk->part[i]->nr_sects)
			kobject_uevent(&disk->part[i]->kobj, KOBJ_ADD);
}

// ---- scanning ----

static int read_sector_page(void *data, struct page *page)
{
	auto *mapping = (struct address_space *)data;
	return mapping->a_ops->readpage(nullptr, page);
}

// The returned pointer lies inside a page cache page and is valid until put_dev_sector releases
// *pagep. On failure *pagep is null and there is nothing to release.
KAPI unsigned char *read_dev_sector(struct block_device *bdev, sector_t n, struct page **pagep)
{
	static constexpr unsigned PER_PAGE_SHIFT = PAGE_SHIFT - 9;
	*pagep = nullptr;
	// A page past the end would read as zeros, not fail.
	if (n >= (sector_t)(i_size_read(bdev->bd_inode) >> 9))
		return nullptr;
	struct address_space *mapping = bdev->bd_inode->i_mapping;
	struct page *page = read_cache_page(mapping, (unsigned long)(n >> PER_PAGE_SHIFT), read_sector_page, mapping);
	if (IS_ERR(page))
		return nullptr;
	// The read may still be in flight here; only after the wait do the page flags tell whether it
	// worked.
	wait_on_page_locked(page);
	if (!PageUptodate(page) || PageError(page)) {
		page_cache_release(page);
		return nullptr;
	}
	*pagep = page;
	// With 4096-byte pages the shift is 3: sector 13 is in page 1, at byte 5 * 512 = 2560.
	return (unsigned char *)page_address(page) + ((unsigned)(n & ((1U << PER_PAGE_SHIFT) - 1)) << 9);
}

KAPI void put_dev_sector(struct page *page) { page_cache_release(page); }

static int __init force_gpt_fn(char *)
{
	force_gpt = 1;
	return 1;
}
__setup("gpt", force_gpt_fn);

// Refuses before touching anything while partitions are in use. Past the invalidation the old
// partitions are gone, even if reading the new table then fails.
KAPI int rescan_partitions(struct gendisk *disk, struct block_device *bdev)
{
	if (bdev->bd_part_count)
		return -EBUSY;
	if (int res = invalidate_partition(disk, 0))
		return res;
	bdev->bd_invalidated = 0;
	for (int p = 1; p < disk->minors; p++)
		delete_partition(disk, p);
	if (disk->fops->revalidate_disk)
		disk->fops->revalidate_disk(disk);
	// Asked only after revalidate_disk, which may have changed the capacity.
	if (!get_capacity(disk))
		return 0;
	struct parsed_partitions *state = check_partition(disk, bdev);
	if (!state)
		return 0;
	if (IS_ERR(state))
		return -EIO;
	for (int p = 1; p < state->limit; p++) {
		const sector_t size = state->parts[p].size;
		const sector_t from = state->parts[p].from;
		if (!size)
			continue;
		// Only a warning: with a capacity of 1000, a partition of 200 sectors from 900 is still
		// added at its full size.
		if (from + size > get_capacity(disk))
			printk(" %s: p%d exceeds device capacity\n", disk->disk_name, p);
		add_partition(disk, p, from, size, state->parts[p].flags);
	}
	kfree(state);
	return 0;
}
