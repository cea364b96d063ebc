// sysfs attribute files: show fills a page once per open (or after a write
// or a change notice), store gets each write by itself. Every call into the
// owner runs under active references, so removal waits for it.
#include "sysfs.h"
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/module.h>
#include <kavix/workqueue.h>
#include <kavix/wait.h>
#include <kavix/attr.h>
#include <kavix/time.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/poll.h>
#include <asm/uaccess.h>

// Connects opened attribute files to the show and store routines of the kobject that owns them.
// Each open file has a sysfs_buffer with its page; the buffers of one node hang on a shared
// sysfs_open_dirent, made by the first open and freed by the last release. Reads copy from the
// page that show filled, and writes pass the page to store. sysfs_notify raises the shared event
// counter, which poll compares with the value the buffer saved at its last show. Separate entry
// points add, chmod and remove the files, or defer a callback to a work queue.
struct sysfs_schedule_callback_struct {
	struct kobject *kobj;
	void (*func)(void *);
	void *data;
	struct module *owner;
	struct work_struct work;
};

// Shared by all open files of one node. refcnt counts those files, and event rises with each
// sysfs_notify.
struct sysfs_open_dirent {
	atomic_t refcnt;
	atomic_t event;
	wait_queue_head_t poll;
	struct list_head buffers; // of sysfs_buffer
};

// State of one open file. The mutex keeps its reads and writes from using the page at the same
// time.
struct sysfs_buffer {
	size_t count;
	char *page;
	const struct sysfs_ops *ops;
	struct mutex mutex;
	// Set by open, write and a poll that reports a change; cleared by a show that succeeds.
	// Seeking back to the start does not set it, so the same text is read again.
	int needs_read_fill;
	int event;
	struct list_head list;
};

namespace {

// Guards the s_attr.open pointers and the buffer lists, and keeps an open record from being freed
// while sysfs_notify uses it.
DEFINE_SPINLOCK(sysfs_open_dirent_lock);

// Used for kobjects without a type, which are taken to be embedded in a kset.
ssize_t subsys_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	auto *sattr = container_of(attr, struct subsys_attribute, attr);
	if (!sattr->show)
		return -EIO;
	return sattr->show(to_kset(kobj), page);
}

ssize_t subsys_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t count)
{
	auto *sattr = container_of(attr, struct subsys_attribute, attr);
	if (!sattr->store)
		return -EIO;
	return sattr->store(to_kset(kobj), page, count);
}

const struct sysfs_ops subsys_sysfs_ops = {.show = subsys_attr_show, .store = subsys_attr_store};

int fill_read_buffer(struct dentry *dentry, struct sysfs_buffer *buffer)
{
	auto *attr_sd = (struct sysfs_dirent *)dentry->d_fsdata;
	struct kobject *kobj = attr_sd->s_parent->s_dir.kobj;
	if (!buffer->page)
		buffer->page = (char *)get_zeroed_page(GFP_KERNEL);
	if (!buffer->page)
		return -ENOMEM;
	if (!sysfs_get_active_two(attr_sd))
		return -ENODEV;
	// Read before show runs. If the counter goes from 1 to 2 during show, the buffer keeps 1 and
	// the next poll reports the change; read afterwards, that change would be lost.
	buffer->event = atomic_read(&attr_sd->s_attr.open->event);
	ssize_t count = buffer->ops->show(kobj, attr_sd->s_attr.attr, buffer->page);
	sysfs_put_active_two(attr_sd);
	// A show that fills the whole page has overrun it.
	BUG_ON(count >= (ssize_t)PAGE_SIZE);
	// needs_read_fill stays set, so the next read calls show again.
	if (count < 0)
		return count;
	buffer->needs_read_fill = 0;
	buffer->count = count;
	return 0;
}

ssize_t sysfs_read_file(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	auto *buffer = (struct sysfs_buffer *)file->private_data;
	MutexGuard g(&buffer->mutex);
	if (buffer->needs_read_fill) {
		int retval = fill_read_buffer(file->f_path.dentry, buffer);
		if (retval)
			return retval;
	}
	// Compared as offsets: one past 4 GiB cut to a size would read the start.
	if (*ppos < 0 || *ppos >= (loff_t)buffer->count)
		return 0;
	// With 10 bytes in the page and the offset at 4, a larger request gets 6; the next read, at
	// 10, returns 0 as end of file.
	size_t n = min(count, buffer->count - (size_t)*ppos);
	if (copy_to_user(buf, buffer->page + *ppos, n))
		return -EFAULT;
	*ppos += n;
	return n;
}

int fill_write_buffer(struct sysfs_buffer *buffer, const char *buf, size_t count)
{
	if (!buffer->page)
		buffer->page = (char *)get_zeroed_page(GFP_KERNEL);
	if (!buffer->page)
		return -ENOMEM;
	// Leaves a byte for the terminator. With 4096-byte pages a write of 5000 bytes hands over 4095
	// and is reported as a short write.
	if (count >= PAGE_SIZE)
		count = PAGE_SIZE - 1;
	int error = copy_from_user(buffer->page, buf, count);
	// The page no longer holds show's text, even if the copy failed halfway.
	buffer->needs_read_fill = 1;
	// The store routines take the text as a string.
	buffer->page[count] = 0;
	return error ? -EFAULT : (int)count;
}

ssize_t sysfs_write_file(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	auto *buffer = (struct sysfs_buffer *)file->private_data;
	MutexGuard g(&buffer->mutex);
	ssize_t len = fill_write_buffer(buffer, buf, count);
	// An empty write returns 0 without calling store.
	if (len > 0) {
		auto *attr_sd = (struct sysfs_dirent *)file->f_path.dentry->d_fsdata;
		struct kobject *kobj = attr_sd->s_parent->s_dir.kobj;
		if (!sysfs_get_active_two(attr_sd))
			return -ENODEV;
		len = buffer->ops->store(kobj, attr_sd->s_attr.attr, buffer->page, len);
		sysfs_put_active_two(attr_sd);
	}
	if (len > 0)
		*ppos += len;
	return len;
}

// Joins the buffer to the node's open record, creating the record if there is none. kmalloc may
// sleep, so the spinlock is released for it and the check is repeated. If another open installed a
// record meanwhile, that one is used and the spare is freed.
int sysfs_get_open_dirent(struct sysfs_dirent *sd, struct sysfs_buffer *buffer)
{
	struct sysfs_open_dirent *od, *new_od = nullptr;
retry:
	spin_lock(&sysfs_open_dirent_lock);
	if (!sd->s_attr.open && new_od) {
		sd->s_attr.open = new_od;
		new_od = nullptr;
	}
	od = sd->s_attr.open;
	if (od) {
		atomic_inc(&od->refcnt);
		list_add_tail(&buffer->list, &od->buffers);
	}
	spin_unlock(&sysfs_open_dirent_lock);
	if (od) {
		kfree(new_od);
		return 0;
	}
	new_od = (struct sysfs_open_dirent *)kmalloc(sizeof(*new_od), GFP_KERNEL);
	if (!new_od)
		return -ENOMEM;
	// The retry adds the first reference, making it 1.
	atomic_set(&new_od->refcnt, 0);
	// A new buffer has event 0 from kzalloc, so a poll before the first read finds 0 against 1 and
	// reports a change.
	atomic_set(&new_od->event, 1);
	init_waitqueue_head(&new_od->poll);
	INIT_LIST_HEAD(&new_od->buffers);
	goto retry;
}

void sysfs_put_open_dirent(struct sysfs_dirent *sd, struct sysfs_buffer *buffer)
{
	// Can be read without the lock, as this buffer's reference still keeps the record in place.
	struct sysfs_open_dirent *od = sd->s_attr.open;
	spin_lock(&sysfs_open_dirent_lock);
	list_del(&buffer->list);
	if (atomic_dec_and_test(&od->refcnt))
		sd->s_attr.open = nullptr;
	else
		od = nullptr;
	spin_unlock(&sysfs_open_dirent_lock);
	kfree(od);
}

int sysfs_open_file(struct inode *inode, struct file *file)
{
	auto *attr_sd = (struct sysfs_dirent *)file->f_path.dentry->d_fsdata;
	struct kobject *kobj = attr_sd->s_parent->s_dir.kobj;
	if (!sysfs_get_active_two(attr_sd))
		return -ENODEV;
	const struct sysfs_ops *ops;
	// The type of the kset goes before the object's own type; only an object with neither gets the
	// subsystem routines.
	if (kobj->kset && kobj->kset->ktype)
		ops = kobj->kset->ktype->sysfs_ops;
	else if (kobj->ktype)
		ops = kobj->ktype->sysfs_ops;
	else
		ops = &subsys_sysfs_ops;
	int error = -EACCES;
	struct sysfs_buffer *buffer = nullptr;
	if (!ops)
		goto err_out;
	if (file->f_mode & FMODE_WRITE) {
		// Tests the mode bits themselves, so even root, who passes the ordinary permission check,
		// cannot open a 0444 file for writing.
		if (!(inode->i_mode & 0222) || !ops->store)
			goto err_out;
	}
	if (file->f_mode & FMODE_READ) {
		if (!(inode->i_mode & 0444) || !ops->show)
			goto err_out;
	}
	error = -ENOMEM;
	buffer = (struct sysfs_buffer *)kzalloc(sizeof(struct sysfs_buffer), GFP_KERNEL);
	if (!buffer)
		goto err_out;
	mutex_init(&buffer->mutex);
	buffer->needs_read_fill = 1;
	buffer->ops = ops;
	file->private_data = buffer;
	error = sysfs_get_open_dirent(attr_sd, buffer);
	if (error) {
		kfree(buffer);
		file->private_data = nullptr;
		goto err_out;
	}
	sysfs_put_active_two(attr_sd);
	return 0;
err_out:
	sysfs_put_active_two(attr_sd);
	return error;
}

int sysfs_release(struct inode *, struct file *filp)
{
	auto *sd = (struct sysfs_dirent *)filp->f_path.dentry->d_fsdata;
	auto *buffer = (struct sysfs_buffer *)filp->private_data;
	// No active reference is needed, as no owner routine is called; a file may be closed long
	// after its node was removed.
	sysfs_put_open_dirent(sd, buffer);
	if (buffer->page)
		free_page((unsigned long)buffer->page);
	kfree(buffer);
	return 0;
}


void sysfs_schedule_callback_work(struct work_struct *work)
{
	auto *ss = container_of(work, struct sysfs_schedule_callback_struct, work);
	ss->func(ss->data);
	kobject_put(ss->kobj);
	// Dropped last, because both func and a release run by kobject_put may be code of that module.
	if (ss->owner)
		module_put(ss->owner);
	kfree(ss);
}

// An attribute file can always be read and written, like any regular file:
// programs that poll before each read (shells reading a line byte by byte)
// must never wait on it. A change is reported on top of that, as
// POLLERR|POLLPRI: the event counter has moved past the one this buffer's
// last show saw, or the node is on its way out and its readers must look
// again. The usual use is read, poll for POLLPRI, read again from the start.
unsigned int sysfs_poll(struct file *filp, poll_table *wait)
{
	auto *buffer = (struct sysfs_buffer *)filp->private_data;
	auto *attr_sd = (struct sysfs_dirent *)filp->f_path.dentry->d_fsdata;
	// The open record lives as long as this file is open.
	struct sysfs_open_dirent *od = attr_sd->s_attr.open;
	if (sysfs_get_active_two(attr_sd)) {
		// Queued before the counter is compared, so a notify arriving in between still wakes the
		// poller.
		poll_wait(filp, &od->poll, wait);
		sysfs_put_active_two(attr_sd);
		if (buffer->event == atomic_read(&od->event))
			return DEFAULT_POLLMASK;
	}
	// Makes the next read call show again. Until then the saved event stays behind and further
	// polls keep reporting.
	buffer->needs_read_fill = 1;
	return DEFAULT_POLLMASK | POLLERR | POLLPRI;
}

} // namespace

const struct file_operations sysfs_file_operations = {
	.llseek = generic_file_llseek,
	.read = sysfs_read_file,
	.write = sysfs_write_file,
	.poll = sysfs_poll,
	.open = sysfs_open_file,
	.release = sysfs_release,
};

// Reports a change of an attribute of k, or of one in its subdirectory dir. Names that are not
// found, and nodes nobody has open, are passed over silently. It takes a mutex, so the caller must
// be able to sleep.
KAPI void sysfs_notify(struct kobject *k, const char *dir, const char *attr)
{
	MutexGuard g(&sysfs_mutex);
	struct sysfs_dirent *sd = k->sd;
	if (sd && dir)
		sd = sysfs_find_dirent(sd, dir);
	if (sd && attr)
		sd = sysfs_find_dirent(sd, attr);
	if (sd) {
		SpinGuard og(&sysfs_open_dirent_lock);
		if (struct sysfs_open_dirent *od = sd->s_attr.open) {
			atomic_inc(&od->event);
			wake_up_interruptible(&od->poll);
		}
	}
}

KAPI int sysfs_add_file(struct sysfs_dirent *dir_sd, const struct attribute *attr, int type)
{
	umode_t mode = (attr->mode & S_IALLUGO) | S_IFREG;
	struct sysfs_dirent *sd = sysfs_new_dirent(attr->name, mode, type);
	if (!sd)
		return -ENOMEM;
	// The node keeps this pointer, so the attribute must live until the file is removed.
	sd->s_attr.attr = (struct attribute *)attr;
	struct sysfs_addrm_cxt acxt;
	sysfs_addrm_start(&acxt, dir_sd);
	int rc = sysfs_add_one(&acxt, sd);
	sysfs_addrm_finish(&acxt);
	// Not linked, so the caller's count is the last one and this frees the node.
	if (rc)
		sysfs_put(sd);
	return rc;
}

KAPI int sysfs_create_file(struct kobject *kobj, const struct attribute *attr)
{
	if (!sysfs_sb_cur())
		return 0;
	BUG_ON(!kobj || !kobj->sd || !attr);
	return sysfs_add_file(kobj->sd, attr, SYSFS_KOBJ_ATTR);
}

KAPI int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
	// The reference keeps the group's node in memory between the lookup and the add, which take
	// sysfs_mutex separately.
	struct sysfs_dirent *dir_sd = sysfs_get_dirent(kobj->sd, group);
	if (!dir_sd)
		return -ENOENT;
	int error = sysfs_add_file(dir_sd, attr, SYSFS_KOBJ_ATTR);
	sysfs_put(dir_sd);
	return error;
}

KAPI int sysfs_chmod_file(struct kobject *kobj, struct attribute *attr, umode_t mode)
{
	struct sysfs_dirent *victim_sd = sysfs_get_dirent(kobj->sd, attr->name);
	if (!victim_sd)
		return -ENOENT;
	int rc;
	struct dentry *victim;
	// Needed for the path walk alone; afterwards the dentry reference is enough.
	mutex_lock(&sysfs_rename_mutex);
	victim = sysfs_get_dentry(victim_sd);
	mutex_unlock(&sysfs_rename_mutex);
	if (IS_ERR(victim)) {
		rc = PTR_ERR(victim);
	} else {
		struct inode *inode = victim->d_inode;
		mutex_lock(&inode->i_mutex);
		struct iattr newattrs = {};
		// Only the permission bits are replaced: 0600 on an inode of 0100644 gives 0100600. The
		// type bits must survive, as sysfs_readdir derives the entry type from s_mode.
		newattrs.ia_mode = (mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO);
		newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
		rc = notify_change(victim, &newattrs);
		if (rc == 0) {
			MutexGuard g(&sysfs_mutex);
			victim_sd->s_mode = newattrs.ia_mode;
		}
		mutex_unlock(&inode->i_mutex);
		dput(victim);
	}
	sysfs_put(victim_sd);
	return rc;
}

KAPI void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr)
{
	if (!sysfs_sb_cur())
		return;
	(void)sysfs_hash_and_remove(kobj->sd, attr->name);
}

KAPI void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
	struct sysfs_dirent *dir_sd = sysfs_get_dirent(kobj->sd, group);
	if (dir_sd) {
		(void)sysfs_hash_and_remove(dir_sd, attr->name);
		sysfs_put(dir_sd);
	}
}

// Runs func later from the work queue, for owners that want to remove a node from its own store
// routine: done directly, sysfs_deactivate would wait for the very operation calling it. A return
// of 0 means queued, not run, so data must stay valid until then.
KAPI int sysfs_schedule_callback(struct kobject *kobj, void (*func)(void *), void *data, struct module *owner)
{
	// Keeps the module loaded until the work has run; one already unloading gives -ENODEV.
	if (owner && !try_module_get(owner))
		return -ENODEV;
	auto *ss = (struct sysfs_schedule_callback_struct *)kmalloc(sizeof(struct sysfs_schedule_callback_struct), GFP_KERNEL);
	if (!ss) {
		if (owner)
			module_put(owner);
		return -ENOMEM;
	}
	// Keeps the object in memory until sysfs_schedule_callback_work has called func.
	kobject_get(kobj);
	ss->kobj = kobj;
	ss->func = func;
	ss->data = data;
	ss->owner = owner;
	INIT_WORK(&ss->work, sysfs_schedule_callback_work);
	schedule_work(&ss->work);
	return 0;
}
