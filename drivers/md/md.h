// What the md core's units share among themselves: the array list, the
// member life cycle, run and stop, and the control entry points.
#pragma once

#include <kavix/raid/md_k.h>
#include "md_super.h"

extern struct list_head all_mddevs;
extern spinlock_t all_mddevs_lock;
extern struct list_head pers_list;
extern spinlock_t pers_lock;
extern atomic_t md_event_count;
extern wait_queue_head_t md_event_waiters;
extern wait_queue_head_t resync_wait;
extern int sysctl_speed_limit_min, sysctl_speed_limit_max;
extern int start_readonly, start_dirty_degraded;

mddev_t *mddev_find(dev_t unit);
// Walks all_mddevs: the array after prev (the first for null) with a
// reference taken under the list's lock, prev's dropped; null at the end.
// A walker may sleep holding the array it is at while others are created
// and freed; one that leaves the walk early drops its reference itself.
mddev_t *mddev_next(mddev_t *prev);
void mddev_put(mddev_t *mddev);
mddev_t *mddev_get(mddev_t *mddev);
int mddev_lock(mddev_t *mddev);
void mddev_unlock(mddev_t *mddev);
struct kobject *md_probe(dev_t dev, int *part, void *data);

mdk_rdev_t *md_import_device(dev_t newdev, int super_format, int super_minor);
// Whether dev is the array's own device or one of its partitions, which
// cannot be a member: opening it waits for the array's lock.
bool md_own_device(mddev_t *mddev, dev_t dev);
int bind_rdev_to_array(mdk_rdev_t *rdev, mddev_t *mddev);
void unbind_rdev_from_array(mdk_rdev_t *rdev);
void export_rdev(mdk_rdev_t *rdev);
void kick_rdev_from_array(mdk_rdev_t *rdev);
void export_array(mddev_t *mddev);
mdk_rdev_t *find_rdev_nr(mddev_t *mddev, int nr);
mdk_rdev_t *find_rdev(mddev_t *mddev, dev_t dev);
// Reads and decodes a member's superblock against a reference member.
int md_load_super(mdk_rdev_t *rdev, mdk_rdev_t *refdev, int format, int minor);
const char *rdev_name(mdk_rdev_t *rdev, char *buf);

int do_md_run(mddev_t *mddev);
int do_md_stop(mddev_t *mddev, int mode);
// Gives the array's bitmap file its write access back and drops it.
void md_release_bitmap_file(mddev_t *mddev);
int restart_array(mddev_t *mddev);
void md_print_devices(void);
void md_internal_error(int line);
#define MD_BUG() md_internal_error(__LINE__)

int remove_and_add_spares(mddev_t *mddev);
int is_mddev_idle(mddev_t *mddev);
int md_speed_min(mddev_t *mddev);
int md_speed_max(mddev_t *mddev);

int md_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);
void autostart_arrays(int part);
// A running array's slot count through the personality: 0 or an error.
int update_raid_disks(mddev_t *mddev, int n);
// A running array's member size in KB (0: the most every member holds)
// through the personality: 0 or an error.
int update_size(mddev_t *mddev, sector_t size_kb);
// Openers already holding the array see its new size.
void md_set_device_size(mddev_t *mddev);
void md_ctl_init(void);
void md_ctl_exit(void);
// Brings the subsystem up (at boot) and takes it down again: majors,
// probe regions, reboot notifier, sysctl tree, /proc/mdstat.
int md_init(void);
void md_exit(void);
// The "sync_action" attribute: a request word (0, -EINVAL, -EBUSY) and
// the state reported back.
int md_sync_action_store(mddev_t *mddev, const char *buf, size_t len);
const char *md_sync_action_show(mddev_t *mddev);
void md_sysfs_register(mddev_t *mddev);
// The resync files of a running personality with sync_request.
void md_sysfs_add_redundancy(mddev_t *mddev);
void md_sysfs_remove_redundancy(mddev_t *mddev);
// A member's kobject, whose release frees the member.
void md_rdev_kobject_init(mdk_rdev_t *rdev);
// The "rd%d" links of the members holding slots.
void md_link_slots(mddev_t *mddev);
void md_link_slot(mddev_t *mddev, mdk_rdev_t *rdev);
void md_unlink_slot(mddev_t *mddev, mdk_rdev_t *rdev);
void md_unlink_slots(mddev_t *mddev);
