// Small character drivers share major 10: each registers a miscdevice with a
// fixed minor, or a dynamic one from 63 down, and the major's one open
// operation hands the file to the registered device of the opened minor.
#include <kavix/miscdevice.h>
#include <kavix/fs.h>
#include <kavix/cdev.h>
#include <kavix/init.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/mutex.h>
#include <kavix/bitops.h>
#include <kavix/sprintf.h>

static LIST_HEAD(misc_list);
static DEFINE_MUTEX(misc_mtx);
#define DYNAMIC_MINORS 64
static unsigned long misc_minors[DYNAMIC_MINORS / (8 * sizeof(unsigned long))];

static int misc_open(struct inode *inode, struct file *file)
{
	unsigned minor = MINOR(inode->i_rdev);
	const struct file_operations *new_fops = nullptr;
	{
		MutexGuard guard(&misc_mtx);
		struct miscdevice *c;
		list_for_each_entry(c, &misc_list, list)
		{
			if ((unsigned)c->minor == minor) {
				new_fops = c->fops;
				break;
			}
		}
	}
	// Modules are not loaded on demand yet: an unregistered minor is absent.
	if (!new_fops)
		return -ENODEV;
	const struct file_operations *old_fops = file->f_op;
	file->f_op = new_fops;
	if (file->f_op->open) {
		int err = file->f_op->open(inode, file);
		if (err) {
			file->f_op = old_fops;
			return err;
		}
	}
	return 0;
}

static const struct file_operations misc_fops = {
	.open = misc_open,
};

KAPI int misc_register(struct miscdevice *misc)
{
	MutexGuard guard(&misc_mtx);
	struct miscdevice *c;
	list_for_each_entry(c, &misc_list, list)
	{
		if (c->minor == misc->minor)
			return -EBUSY;
	}
	if (misc->minor == MISC_DYNAMIC_MINOR) {
		int i = DYNAMIC_MINORS;
		while (--i >= 0)
			if (!test_bit(i, misc_minors))
				break;
		if (i < 0)
			return -EBUSY;
		misc->minor = i;
	}
	if (misc->minor < DYNAMIC_MINORS)
		set_bit(misc->minor, misc_minors);
	list_add(&misc->list, &misc_list);
	return 0;
}

KAPI int misc_deregister(struct miscdevice *misc)
{
	if (list_empty(&misc->list))
		return -EINVAL;
	MutexGuard guard(&misc_mtx);
	list_del_init(&misc->list);
	if (misc->minor > 0 && misc->minor < DYNAMIC_MINORS)
		clear_bit(misc->minor, misc_minors);
	return 0;
}

// The registered devices, newest first, one "%3i %s\n" line each (/proc/misc).
KAPI int misc_show(char *buf, int size)
{
	MutexGuard guard(&misc_mtx);
	int len = 0;
	struct miscdevice *c;
	list_for_each_entry(c, &misc_list, list)
	{
		if (len >= size)
			break;
		len += snprintf(buf + len, (size_t)(size - len), "%3i %s\n", c->minor, c->name ? c->name : "");
	}
	return len < size ? len : size;
}

static int __init misc_init(void)
{
	if (register_chrdev(MISC_MAJOR, "misc", &misc_fops)) {
		printk("unable to get major %d for misc devices\n", MISC_MAJOR);
		return -EIO;
	}
	return 0;
}
subsys_initcall(misc_init);
