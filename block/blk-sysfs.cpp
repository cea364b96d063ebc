// A queue's "queue" directory below its disk: the request limit, read-ahead,
// the sector limits and the scheduler, each under the queue's sysfs_lock.
#include <kavix/blkdev.h>
#include <kavix/elevator.h>
#include <kavix/kernel.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <kavix/ctype.h>
#include <kavix/mm.h>
#include "blk.h"

// Each file in the directory pairs a sysfs attribute with a show and a store handler. A read or
// write enters through queue_attr_show or queue_attr_store, which recover the entry and the queue
// from their embedded members, take the mutex, turn away a dead queue and call the handler. The
// numeric store handlers parse with queue_var_store first and take queue_lock only to change the
// limits. blk_register_queue puts the directory up, and blk_unregister_queue takes it down in the
// reverse order.
struct queue_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct request_queue *, char *);
	ssize_t (*store)(struct request_queue *, const char *, size_t);
};

static ssize_t queue_var_show(unsigned int var, char *page) { return sprintf(page, "%d\n", var); }

// A value that is not a number (digits, then at most a newline) is refused
// rather than taken as far as its digits go: a store of "abc" must not
// quietly set 0 and report success.
static int queue_var_store(unsigned long *var, const char *page, size_t count)
{
	char *end;
	if (!count || !isdigit((unsigned char)page[0]))
		return -EINVAL;
	unsigned long v = simple_strtoul(page, &end, 10);
	// The number must account for the whole write: "128\n" has count 4, and three digits plus the
	// newline make used 4, so it passes; "128k" stops at 3 and is refused.
	size_t used = end - page;
	if (used < count && *end == '\n')
		used++;
	if (used != count)
		return -EINVAL;
	*var = v;
	return 0;
}

static ssize_t queue_requests_show(struct request_queue *q, char *page) { return queue_var_show(q->nr_requests, page); }

static ssize_t queue_requests_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long nr;
	if (int err = queue_var_store(&nr, page, count))
		return err;
	// Too small a number is raised to the minimum, not refused: the store succeeds and a later
	// read shows the larger value.
	if (nr < BLKDEV_MIN_RQ)
		nr = BLKDEV_MIN_RQ;

	SpinIrqSaveGuard g(q->queue_lock);
	struct request_list *rl = &q->rq;
	q->nr_requests = nr;
	blk_queue_congestion_threshold(q);
	for (int rw = READ; rw <= WRITE; rw++) {
		// A count from the off threshold to just below the on threshold changes nothing: that
		// direction keeps the congestion state it had.
		if (rl->count[rw] >= (int)q->nr_congestion_on)
			set_bdi_congested(&q->backing_dev_info, rw);
		else if (rl->count[rw] < (int)q->nr_congestion_off)
			clear_bdi_congested(&q->backing_dev_info, rw);
		if (rl->count[rw] >= (int)q->nr_requests) {
			blk_set_queue_full(q, rw);
		} else {
			// A raised limit may have made room, so tasks waiting for a request in this direction
			// are woken to try again.
			blk_clear_queue_full(q, rw);
			wake_up(&rl->wait[rw]);
		}
	}
	return count;
}

static ssize_t queue_ra_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->backing_dev_info.ra_pages << (PAGE_SHIFT - 10), page);
}

static ssize_t queue_ra_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long ra_kb;
	if (int err = queue_var_store(&ra_kb, page, count))
		return err;
	SpinIrqSaveGuard g(q->queue_lock);
	// Rounds down to whole pages: with 4 KB pages the shift is 2, so 130 becomes 32 pages and
	// reads back as 128, and anything below 4 becomes 0.
	q->backing_dev_info.ra_pages = ra_kb >> (PAGE_SHIFT - 10);
	return count;
}

// Sectors are 512 bytes, so halving gives kilobytes: 1024 sectors read as 512.
static ssize_t queue_max_sectors_show(struct request_queue *q, char *page) { return queue_var_show(q->max_sectors >> 1, page); }

static ssize_t queue_max_sectors_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long kb;
	if (int err = queue_var_store(&kb, page, count))
		return err;
	// Out of range is refused here, not clamped. The upper test also keeps the doubled value
	// within max_hw_sectors: a limit of 255 sectors allows at most 127 KB, stored as 254.
	if (kb > (q->max_hw_sectors >> 1) || kb < (PAGE_SIZE >> 10))
		return -EINVAL;
	SpinIrqSaveGuard g(q->queue_lock);
	q->max_sectors = kb << 1;
	return count;
}

static ssize_t queue_max_hw_sectors_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->max_hw_sectors >> 1, page);
}

static struct queue_sysfs_entry queue_requests_entry = {{"nr_requests", nullptr, 0644}, queue_requests_show,
							 queue_requests_store};
static struct queue_sysfs_entry queue_ra_entry = {{"read_ahead_kb", nullptr, 0644}, queue_ra_show, queue_ra_store};
// Read-only twice over: by its mode, and by the null store that queue_attr_store answers with
// -EIO.
static struct queue_sysfs_entry queue_max_hw_sectors_entry = {{"max_hw_sectors_kb", nullptr, 0444},
							      queue_max_hw_sectors_show, nullptr};
static struct queue_sysfs_entry queue_max_sectors_entry = {{"max_sectors_kb", nullptr, 0644},
							   queue_max_sectors_show, queue_max_sectors_store};
static struct queue_sysfs_entry queue_iosched_entry = {{"scheduler", nullptr, 0644}, elv_iosched_show,
						       elv_iosched_store};

static struct attribute *default_attrs[] = {
	&queue_requests_entry.attr,    &queue_ra_entry.attr,	  &queue_max_hw_sectors_entry.attr,
	&queue_max_sectors_entry.attr, &queue_iosched_entry.attr, nullptr,
};

static ssize_t queue_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	auto *entry = container_of(attr, struct queue_sysfs_entry, attr);
	auto *q = container_of(kobj, struct request_queue, kobj);
	if (!entry->show)
		return -EIO;
	// The dead flag is tested under the same hold of the mutex that the handler runs in, so no
	// handler starts on a queue already marked dead.
	MutexGuard g(&q->sysfs_lock);
	if (test_bit(QUEUE_FLAG_DEAD, &q->queue_flags))
		return -ENOENT;
	return entry->show(q, page);
}

static ssize_t queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
	auto *entry = container_of(attr, struct queue_sysfs_entry, attr);
	auto *q = container_of(kobj, struct request_queue, kobj);
	if (!entry->store)
		return -EIO;
	MutexGuard g(&q->sysfs_lock);
	if (test_bit(QUEUE_FLAG_DEAD, &q->queue_flags))
		return -ENOENT;
	return entry->store(q, page, length);
}

static const struct sysfs_ops queue_sysfs_ops = {queue_attr_show, queue_attr_store};

struct kobj_type queue_ktype = {blk_release_queue, &queue_sysfs_ops, default_attrs};

KAPI int blk_register_queue(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	if (!q || !q->request_fn)
		return -ENXIO;
	// This reference keeps the disk's kobject alive while it is the parent. Both failure paths
	// below give it back, as does blk_unregister_queue.
	q->kobj.parent = kobject_get(&disk->kobj);
	int ret = kobject_add(&q->kobj);
	if (ret < 0) {
		kobject_put(&disk->kobj);
		return ret;
	}
	kobject_uevent(&q->kobj, KOBJ_ADD);
	ret = elv_register_queue(q);
	if (ret) {
		// Undoes the steps above last to first, announcing the removal while the directory still
		// exists.
		kobject_uevent(&q->kobj, KOBJ_REMOVE);
		kobject_del(&q->kobj);
		kobject_put(&disk->kobj);
		return ret;
	}
	return 0;
}

KAPI void blk_unregister_queue(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	// The same test as at registration, so a queue that was refused there has nothing undone here.
	if (q && q->request_fn) {
		elv_unregister_queue(q);
		kobject_uevent(&q->kobj, KOBJ_REMOVE);
		kobject_del(&q->kobj);
		kobject_put(&disk->kobj);
	}
}
