// Small character drivers share major 10: each registers a miscdevice with a
// fixed minor, or a dynamic one from 63 down, and the major's one open
// operation hands the file to the registered device of the opened minor,
// asking for its module first when none is registered. Each device is a
// class device of "misc", so its node comes through the device events, and
// a line of /proc/misc.
#include <kavix/miscdevice.h>
#include <kavix/fs.h>
#include <kavix/cdev.h>
#include <kavix/device.h>
#include <kavix/module.h>
#include <kavix/proc_fs.h>
#include <kavix/seq_file.h>
#include <kavix/init.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/mutex.h>
#include <kavix/bitops.h>

static LIST_HEAD(misc_list);
static DEFINE_MUTEX(misc_mtx);
#define DYNAMIC_MINORS 64
static unsigned long misc_minors[DYNAMIC_MINORS / (8 * sizeof(unsigned long))];
static struct dev_class *misc_class;

// The registered record's operations with a reference on their owner, or
// null; misc_mtx held.
static const struct file_operations *misc_fops_of(unsigned minor)
{
	for (struct miscdevice *c : list_range<struct miscdevice, &miscdevice::list>(&misc_list)) {
		if ((unsigned)c->minor != minor)
			continue;
		const struct file_operations *fops = c->fops;
		if (fops && fops->owner && !try_module_get(fops->owner))
			return nullptr;
		return fops;
	}
	return nullptr;
}

static void misc_fops_put(const struct file_operations *fops)
{
	if (fops && fops->owner)
		module_put(fops->owner);
}

static int misc_open(struct inode *inode, struct file *file)
{
	unsigned minor = MINOR(inode->i_rdev);
	const struct file_operations *new_fops;
	{
		MutexGuard guard(&misc_mtx);
		new_fops = misc_fops_of(minor);
	}
	if (!new_fops) {
		(void)request_module("char-major-%d-%d", MISC_MAJOR, minor);
		MutexGuard guard(&misc_mtx);
		new_fops = misc_fops_of(minor);
	}
	if (!new_fops)
		return -ENODEV;
	const struct file_operations *old_fops = file->f_op;
	file->f_op = new_fops;
	if (file->f_op->open) {
		int err = file->f_op->open(inode, file);
		if (err) {
			misc_fops_put(new_fops);
			file->f_op = old_fops;
			return err;
		}
	}
	misc_fops_put(old_fops);
	return 0;
}

static const struct file_operations misc_fops = {
	.open = misc_open,
};

KAPI int misc_register(struct miscdevice *misc)
{
	MutexGuard guard(&misc_mtx);
	for (struct miscdevice *c : list_range<struct miscdevice, &miscdevice::list>(&misc_list))
		if (c->minor == misc->minor)
			return -EBUSY;
	if (misc->minor == MISC_DYNAMIC_MINOR) {
		int i = DYNAMIC_MINORS;
		while (--i >= 0)
			if (!test_bit(i, misc_minors))
				break;
		if (i < 0)
			return -EBUSY;
		misc->minor = i;
	}
	bool marked = misc->minor < DYNAMIC_MINORS && !test_bit(misc->minor, misc_minors);
	if (misc->minor < DYNAMIC_MINORS)
		set_bit(misc->minor, misc_minors);
	struct class_device *cd = class_device_create(misc_class, nullptr, MKDEV(MISC_MAJOR, misc->minor),
						      misc->parent, "%s", misc->name ? misc->name : "");
	if (IS_ERR(cd)) {
		// A failed registration leaves the minor free for the next one.
		if (marked)
			clear_bit(misc->minor, misc_minors);
		return (int)PTR_ERR(cd);
	}
	misc->this_device = cd;
	list_add(&misc->list, &misc_list);
	return 0;
}

KAPI int misc_deregister(struct miscdevice *misc)
{
	if (list_empty(&misc->list))
		return -EINVAL;
	MutexGuard guard(&misc_mtx);
	list_del_init(&misc->list);
	class_device_destroy(misc_class, MKDEV(MISC_MAJOR, misc->minor));
	misc->this_device = nullptr;
	if (misc->minor >= 0 && misc->minor < DYNAMIC_MINORS)
		clear_bit(misc->minor, misc_minors);
	return 0;
}

// ---- /proc/misc: the registered devices, newest first ----------------------------------------

static void *misc_seq_start(struct seq_file *, loff_t *pos)
{
	mutex_lock(&misc_mtx);
	return seq_list_start(&misc_list, *pos);
}

static void *misc_seq_next(struct seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &misc_list, pos); }

static void misc_seq_stop(struct seq_file *, void *) { mutex_unlock(&misc_mtx); }

static int misc_seq_show(struct seq_file *seq, void *v)
{
	const struct miscdevice *p = list_entry((struct list_head *)v, struct miscdevice, list);
	seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
	return 0;
}

static const struct seq_operations misc_seq_ops = {misc_seq_start, misc_seq_stop, misc_seq_next, misc_seq_show};

static int misc_seq_open(struct inode *, struct file *file) { return seq_open(file, &misc_seq_ops); }

static const struct file_operations misc_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = misc_seq_open,
	.release = seq_release,
};

static int __init misc_init(void)
{
	if (struct proc_dir_entry *ent = create_proc_entry("misc", 0, nullptr))
		ent->proc_fops = &misc_proc_fops;
	misc_class = class_create(nullptr, "misc");
	if (IS_ERR(misc_class))
		return (int)PTR_ERR(misc_class);
	if (register_chrdev(MISC_MAJOR, "misc", &misc_fops)) {
		printk("unable to get major %d for misc devices\n", MISC_MAJOR);
		class_destroy(misc_class);
		return -EIO;
	}
	return 0;
}
subsys_initcall(misc_init);
