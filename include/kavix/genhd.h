// Disks and partitions as the block layer accounts them: the disk record,
// its partition slots and the per-CPU statistics completion keeps.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/kobject.h>
#include <kavix/percpu.h>
#include <kavix/cpumask.h>
#include <kavix/smp.h>
#include <kavix/workqueue.h>
#include <asm/atomic.h>

struct request_queue;
struct block_device_operations;
struct device;
struct page;

// Ten counters per CPU, in the order the listings print them.
struct disk_stats {
	unsigned long sectors[2]; // read, written
	unsigned long ios[2];
	unsigned long merges[2];
	unsigned long ticks[2];
	unsigned long io_ticks;
	unsigned long time_in_queue;
};
static_assert(sizeof(struct disk_stats) == 40);

struct hd_struct {
	sector_t start_sect;
	sector_t nr_sects; // 0: the slot is dead
	struct kobject kobj;
	struct kobject *holder_dir;
	unsigned ios[2], sectors[2];
	int policy, partno;
};

#define GENHD_FL_REMOVABLE 1
#define GENHD_FL_UP 0x10
#define GENHD_FL_SUPPRESS_PARTITION_INFO 0x20

struct gendisk {
	int major;
	int first_minor;
	int minors; // 1: not partitionable
	char disk_name[32];
	struct hd_struct **part; // minors - 1 slots
	int part_uevent_suppress;
	const struct block_device_operations *fops;
	struct request_queue *queue;
	void *private_data;
	sector_t capacity;
	int flags;
	struct device *driverfs_dev;
	struct kobject kobj;
	struct kobject *holder_dir;
	struct kobject *slave_dir;
	void *random;
	int policy;
	atomic_t sync_io;
	unsigned long stamp;
	int in_flight;
	struct disk_stats *dkstats; // per CPU
	struct work_struct async_notify;
};

// Statistics are per CPU and updated without locks: a reader sums them.
#define disk_stat_add(disk, field, addnd) (percpu_ptr((disk)->dkstats, smp_processor_id())->field += (addnd))
#define disk_stat_inc(disk, field) disk_stat_add(disk, field, 1)
#define disk_stat_read(disk, field)                                        \
	({                                                                 \
		unsigned long __sum = 0;                                   \
		int __cpu;                                                 \
		for_each_possible_cpu(__cpu) __sum += percpu_ptr((disk)->dkstats, __cpu)->field; \
		__sum;                                                     \
	})

static inline sector_t get_capacity(const struct gendisk *disk) { return disk->capacity; }
static inline void set_capacity(struct gendisk *disk, sector_t size) { disk->capacity = size; }

KAPI void disk_round_stats(struct gendisk *disk);

#define BDEVNAME_SIZE 32
struct block_device;
KAPI char *disk_name(struct gendisk *hd, int part, char *buf);
KAPI const char *bdevname(struct block_device *bdev, char *buf);
KAPI const char *__bdevname(dev_t dev, char *buffer);

struct seq_file;
struct module;

// Majors and the device-number map.
KAPI int register_blkdev(unsigned int major, const char *name);
KAPI void unregister_blkdev(unsigned int major, const char *name);
KAPI void blkdev_show(struct seq_file *f, int index);
KAPI void blk_register_region(dev_t devt, unsigned long range, struct module *module,
			      struct kobject *(*probe)(dev_t, int *, void *), int (*lock)(dev_t, void *),
			      void *data);
KAPI void blk_unregister_region(dev_t devt, unsigned long range);
KAPI struct gendisk *get_gendisk(dev_t dev, int *part);

// Disk life cycle.
KAPI struct gendisk *alloc_disk(int minors);
KAPI struct gendisk *alloc_disk_node(int minors, int node_id);
KAPI void add_disk(struct gendisk *disk);
KAPI void del_gendisk(struct gendisk *disk);
KAPI void unlink_gendisk(struct gendisk *disk);
KAPI struct kobject *get_disk(struct gendisk *disk);
KAPI void put_disk(struct gendisk *disk);
KAPI void genhd_media_change_notify(struct gendisk *disk);
KAPI int invalidate_partition(struct gendisk *disk, int index);

// Read-only policy.
KAPI void set_device_ro(struct block_device *bdev, int flag);
KAPI void set_disk_ro(struct gendisk *disk, int flag);
KAPI int bdev_read_only(struct block_device *bdev);

// Partitions.
KAPI void register_disk(struct gendisk *disk);
KAPI void add_partition(struct gendisk *disk, int part, sector_t start, sector_t len, int flags);
KAPI void delete_partition(struct gendisk *disk, int part);

// The listings, for /proc; printk_all_partitions for a failed root mount.
KAPI const struct seq_operations partitions_op;
KAPI const struct seq_operations diskstats_op;
KAPI void printk_all_partitions(void);

KAPI struct kset block_subsys;
KAPI struct kobj_type ktype_block, ktype_part;

// What a partition-table parser fills in: slot 1.. limit - 1.
struct parsed_partitions {
	char name[BDEVNAME_SIZE];
	struct {
		sector_t from;
		sector_t size;
		int flags;
	} parts[256];
	int next;
	int limit;
};
#define ADDPART_FLAG_RAID 1
#define ADDPART_FLAG_WHOLEDISK 2
KAPI int rescan_partitions(struct gendisk *disk, struct block_device *bdev);
// The table of a disk as the format parsers see it: null when no format
// is recognised, an error pointer when a read failed and none was.
KAPI struct parsed_partitions *check_partition(struct gendisk *hd, struct block_device *bdev);
// The 512 bytes of sector n (512-byte units) inside a referenced page of
// the device's cache, or null; put_dev_sector drops the page.
KAPI unsigned char *read_dev_sector(struct block_device *bdev, sector_t n, struct page **pagep);
KAPI void put_dev_sector(struct page *page);
