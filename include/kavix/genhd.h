// Disks and partitions as the block layer accounts them: the disk record,
// its partition slots and the per-CPU statistics completion keeps.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/kobject.h>
#include <kavix/percpu.h>
#include <kavix/workqueue.h>
#include <asm/atomic.h>

struct request_queue;
struct block_device_operations;
struct device;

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
KAPI unsigned long disk_stat_sum(struct gendisk *disk, size_t offset);
#define disk_stat_read(disk, field) disk_stat_sum((disk), __builtin_offsetof(struct disk_stats, field))

static inline sector_t get_capacity(const struct gendisk *disk) { return disk->capacity; }
static inline void set_capacity(struct gendisk *disk, sector_t size) { disk->capacity = size; }

KAPI void disk_round_stats(struct gendisk *disk);

#define BDEVNAME_SIZE 32
struct block_device;
KAPI char *disk_name(struct gendisk *hd, int part, char *buf);
KAPI const char *bdevname(struct block_device *bdev, char *buf);
KAPI const char *__bdevname(dev_t dev, char *buffer);
