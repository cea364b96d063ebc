// The md core's records: arrays (mddev), their members (mdk_rdev), the
// personalities that move the data and the service threads, with the
// calls the core offers personalities.
#pragma once

#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/kobject.h>
#include <kavix/mutex.h>
#include <kavix/spinlock.h>
#include <kavix/wait.h>
#include <kavix/timer.h>
#include <kavix/workqueue.h>
#include <asm/atomic.h>
#include <kavix/raid/md_p.h>
#include <kavix/raid/md_u.h>

struct gendisk;
struct request_queue;
struct block_device;
struct bio;
struct page;
struct seq_file;
struct module;
struct file;
struct task_struct;
struct bitmap;

static constexpr sector_t MaxSector = ~(sector_t)0;
enum { LEVEL_MULTIPATH = -4, LEVEL_LINEAR = -1, LEVEL_FAULTY = -5, LEVEL_NONE = -1000000 };

static constexpr bool level_has_bitmap(int level)
{
	return level == 1 || level == 4 || level == 5 || level == 6 || level == 10;
}

// mdk_rdev.state_flags bits.
enum { Faulty = 1, In_sync = 2, WriteMostly = 4, BarriersNotsupp = 5 };

struct mdk_rdev_t;
struct mddev_t;
typedef struct mdk_rdev_t mdk_rdev_t;
typedef struct mddev_t mddev_t;

struct mdk_rdev_t {
	struct list_head same_set;
	sector_t size; // KB
	mddev_t *mddev;
	unsigned long last_events;
	struct block_device *bdev;
	struct page *sb_page;
	int sb_loaded;
	u64 sb_events;
	sector_t data_offset;
	sector_t sb_offset; // KB
	int sb_size;
	int preferred_minor;
	struct kobject kobj;
	unsigned long state_flags;
	int desc_nr;
	int raid_disk;
	int saved_raid_disk;
	// The slot whose "rd%d" link in the array's directory names this
	// member, -1 for none: the link goes by the name it was made with
	// even after the slot number changed.
	int linked_slot;
	sector_t recovery_offset;
	atomic_t nr_pending;
	atomic_t read_errors;
	atomic_t corrected_errors;
	struct work_struct del_work;
};

// mddev_t.change_flags bits.
enum { MD_CHANGE_DEVS = 0, MD_CHANGE_CLEAN = 1, MD_CHANGE_PENDING = 2 };
// mddev_t.recovery_flags bits.
enum {
	MD_RECOVERY_RUNNING = 0,
	MD_RECOVERY_SYNC = 1,
	MD_RECOVERY_ERR = 2,
	MD_RECOVERY_INTR = 3,
	MD_RECOVERY_DONE = 4,
	MD_RECOVERY_NEEDED = 5,
	MD_RECOVERY_REQUESTED = 6,
	MD_RECOVERY_CHECK = 7,
	MD_RECOVERY_RESHAPE = 8,
	MD_RECOVERY_FROZEN = 9,
};

struct mdk_personality;
struct mdk_thread_t;
typedef struct mdk_thread_t mdk_thread_t;

struct mddev_t {
	void *personality_data;
	struct mdk_personality *personality;
	dev_t unit;
	int minor_index;
	struct list_head members;
	unsigned long change_flags;
	int readonly_mode;
	struct gendisk *disk;
	struct kobject kobj;
	int metadata_major, metadata_minor, metadata_patch;
	int persistent;
	int chunk_size;
	long created, updated; // seconds
	int level, layout;
	char level_name[16];
	int raid_disks;
	int max_disks;
	sector_t component_size; // KB
	sector_t array_size;     // KB
	u64 events;
	char uuid[16];
	sector_t reshape_position;
	int delta_disks, new_level, new_layout, new_chunk;
	mdk_thread_t *main_thread;
	mdk_thread_t *sync_thread;
	sector_t resync_position;
	unsigned long resync_mark;
	sector_t resync_mark_count;
	sector_t current_mark_count;
	sector_t resync_max_sectors;
	u64 mismatch_cnt;
	sector_t suspend_lo, suspend_hi;
	int sync_speed_min, sync_speed_max;
	int start_degraded_ok;
	unsigned long recovery_flags;
	int in_sync;
	struct mutex reconfig_mutex;
	atomic_t active_refs;
	int media_changed;
	int degraded;
	int barriers_work;
	struct bio *retry_bios;
	atomic_t recovery_active;
	wait_queue_head_t recovery_wait;
	sector_t resync_start;
	spinlock_t write_lock;
	wait_queue_head_t superblock_wait;
	atomic_t pending_sb_writes;
	unsigned int safe_mode;
	unsigned int safe_mode_delay;
	struct timer_list safe_mode_timer;
	atomic_t writes_pending;
	struct request_queue *queue;
	atomic_t write_behind;
	unsigned int max_write_behind;
	struct bitmap *bitmap;
	struct file *bitmap_file;
	long bitmap_offset;
	long default_bitmap_offset;
	struct list_head all_mddevs;
	// Writes the array's read-only test let into the personality's
	// make_request that have not reached md_write_start: a switch to
	// read-only waits for them, as md_write_start may not see a write in
	// that mode otherwise. The entries live on the writers' stacks;
	// admitted_lock also orders the mode's changes against the test.
	spinlock_t admitted_lock;
	struct list_head admitted_writes;
	// Stops waiting for the I/O inside the personality (under
	// admitted_lock): while non-zero no new write or read gets in.
	int stopping;
	// Reads inside the personality's make_request, where they use its
	// records: a stop waits for none to be left.
	atomic_t reads_inside;
};

struct mdk_personality {
	const char *name;
	int level;
	struct list_head list;
	struct module *owner;
	int (*make_request)(struct request_queue *q, struct bio *bio);
	int (*run)(mddev_t *mddev);
	int (*stop)(mddev_t *mddev);
	void (*status)(struct seq_file *seq, mddev_t *mddev);
	void (*error_handler)(mddev_t *mddev, mdk_rdev_t *rdev);
	// 0 when the spare took a slot, a negative error when refused.
	int (*hot_add_disk)(mddev_t *mddev, mdk_rdev_t *rdev);
	int (*hot_remove_disk)(mddev_t *mddev, int number);
	int (*spare_active)(mddev_t *mddev);
	sector_t (*sync_request)(mddev_t *mddev, sector_t sector_nr, int *skipped, int go_faster);
	int (*resize)(mddev_t *mddev, sector_t sectors);
	int (*check_reshape)(mddev_t *mddev);
	int (*start_reshape)(mddev_t *mddev);
	int (*reconfig)(mddev_t *mddev, int layout, int chunk_size);
	void (*quiesce)(mddev_t *mddev, int state);
};

enum { THREAD_WAKEUP = 0 };
struct mdk_thread_t {
	void (*run)(mddev_t *mddev);
	mddev_t *mddev;
	wait_queue_head_t wqueue;
	unsigned long flags;
	struct task_struct *tsk;
	unsigned long timeout;
};

#define rdev_for_each(rdev, tmp, mddev) list_for_each_entry_safe(rdev, tmp, &(mddev)->members, same_set)
#define ITERATE_RDEV(mddev, rdev, tmp) rdev_for_each(rdev, tmp, mddev)


KAPI int register_md_personality(struct mdk_personality *p);
KAPI int unregister_md_personality(struct mdk_personality *p);
KAPI mdk_thread_t *md_register_thread(void (*run)(mddev_t *mddev), mddev_t *mddev, const char *name);
KAPI void md_unregister_thread(mdk_thread_t *thread);
KAPI void md_wakeup_thread(mdk_thread_t *thread);
KAPI void md_check_recovery(mddev_t *mddev);
KAPI void md_write_start(mddev_t *mddev, struct bio *bi);
KAPI void md_write_end(mddev_t *mddev);
KAPI void md_allow_write(mddev_t *mddev);
KAPI void md_done_sync(mddev_t *mddev, int blocks, int ok);
KAPI void md_error(mddev_t *mddev, mdk_rdev_t *rdev);
KAPI void md_do_sync(mddev_t *mddev);
KAPI void md_new_event(mddev_t *mddev);
KAPI void md_update_sb(mddev_t *mddev, int force);
KAPI int sync_page_io(struct block_device *bdev, sector_t sector, int size, struct page *page, int rw);
KAPI void md_super_write(mddev_t *mddev, mdk_rdev_t *rdev, sector_t sector, int size, struct page *page);
KAPI void md_super_wait(mddev_t *mddev);
KAPI void md_autodetect_dev(dev_t dev);
KAPI void md_run_setup(void);
// The major of partitionable arrays, chosen at start-up.
KAPI int mdp_major;
// The device name of an array's disk, "mdX" before it has one.
KAPI const char *md_name(mddev_t *mddev);
