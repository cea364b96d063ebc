// The terminal layer. Only the console start-up exists so far: it runs the
// console initialisation calls, which register the real console drivers.
#include <kavix/init.h>
#include <kavix/start_kernel.h>
#include <kavix/fs.h>
#include <kavix/cdev.h>
#include <kavix/console.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <asm/uaccess.h>
#include <asm/irqflags.h>

KAPI void console_init(void)
{
	for (initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++)
		(*call)();
}

// ---- /dev/console ----------------------------------------------------------

// Until terminals exist, /dev/console (5, 1) writes straight to the enabled
// consoles, as printk does, and reads end at once.
static ssize_t console_dev_write(struct file *, const char *buf, size_t count, loff_t *)
{
	char chunk[128];
	size_t done = 0;
	while (done < count) {
		size_t n = count - done < sizeof(chunk) ? count - done : sizeof(chunk);
		if (copy_from_user(chunk, buf + done, n))
			return done ? (ssize_t)done : -EFAULT;
		acquire_console_sem();
		for (struct console *con = console_drivers; con; con = con->next) {
			if (!(con->flags & CONSOLE_ENABLED) || !con->write)
				continue;
			unsigned long flags;
			local_irq_save(flags);
			con->write(con, chunk, (unsigned)n);
			local_irq_restore(flags);
		}
		release_console_sem();
		done += n;
	}
	return (ssize_t)done;
}

static ssize_t console_dev_read(struct file *, char *, size_t, loff_t *) { return 0; }

static const struct file_operations console_dev_fops = {
	.read = console_dev_read,
	.write = console_dev_write,
};

static struct cdev console_cdev;

static int __init console_dev_init(void)
{
	cdev_init(&console_cdev, &console_dev_fops);
	if (cdev_add(&console_cdev, MKDEV(5, 1), 1) || register_chrdev_region(MKDEV(5, 1), 1, "/dev/console") < 0)
		printk(KERN_ERR "Couldn't register /dev/console driver\n");
	return 0;
}
device_initcall(console_dev_init);
