// /proc/tty: the terminal drivers ("drivers", those of the reader's
// environment), the line disciplines ("ldiscs"), and "driver/", where each
// driver with a report of its own (the serial core's, say) gets a file.
#include <kavix/proc_fs.h>
#include <kavix/seq_file.h>
#include <kavix/tty.h>
#include <kavix/ve.h>
#include <kavix/stat.h>
#include <kavix/init.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/kernel.h>
#include <kavix/sched.h>

// The two reports are made in different ways: "drivers" is a seq_file walk of tty_drivers under
// tty_mutex, while "ldiscs" builds its text again from the first line on every call and cuts out
// the part asked for. A driver's own file runs the callbacks the driver brought. Those files hang
// below proc_tty_driver, so registering does nothing until proc_tty_init has made that directory.
static struct proc_dir_entry *proc_tty_ldisc, *proc_tty_driver;

// ---- tty/drivers ---------------------------------------------------------------------------

static void show_tty_range(struct seq_file *m, struct tty_driver *p, dev_t from, int num)
{
	seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
	seq_printf(m, "/dev/%-8s ", p->name);
	// Four devices from major 4, minor 64 print as "4 64-67"; a driver with a single device gets
	// the plain minor.
	if (p->num > 1)
		seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + num - 1);
	else
		seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
	switch (p->type) {
	case TTY_DRIVER_TYPE_SYSTEM:
		seq_printf(m, "system");
		if (p->subtype == 1)
			seq_printf(m, ":/dev/tty");
		else if (p->subtype == 2)
			seq_printf(m, ":vtmaster");
		else if (p->subtype == 3)
			seq_printf(m, ":console");
		break;
	case TTY_DRIVER_TYPE_CONSOLE:
		seq_printf(m, "console");
		break;
	case TTY_DRIVER_TYPE_SERIAL:
		seq_printf(m, "serial");
		break;
	case TTY_DRIVER_TYPE_PTY:
		if (p->subtype == PTY_TYPE_MASTER)
			seq_printf(m, "pty:master");
		else if (p->subtype == PTY_TYPE_SLAVE)
			seq_printf(m, "pty:slave");
		else
			seq_printf(m, "pty");
		break;
	default:
		seq_printf(m, "type:%d.%d", p->type, p->subtype);
	}
	seq_putc(m, '\n');
}

static int show_tty_driver(struct seq_file *m, void *v)
{
	struct tty_driver *p = list_entry((struct list_head *)v, struct tty_driver, tty_drivers);
	if (p->owner_env != get_exec_env())
		return 0;
	// The head of the list brings the devices no driver registers.
	if (&p->tty_drivers == tty_drivers.next) {
		static const struct {
			const char *name, *node;
			int major, minor;
			const char *type;
		} pseudo[] = {
			{"/dev/tty", "tty", 5, 0, "system:/dev/tty"},
			{"/dev/console", "console", 5, 1, "system:console"},
			{"/dev/ptmx", "ptmx", 5, 2, "system"},
			{"/dev/vc/0", "vc/0", 4, 0, "system:vtmaster"},
		};
		for (const auto &d : pseudo) {
			seq_printf(m, "%-20s /dev/%-8s ", d.name, d.node);
			seq_printf(m, "%3d %7d ", d.major, d.minor);
			seq_printf(m, "%s\n", d.type);
		}
	}
	// A range that spans majors is shown one major at a time.
	dev_t from = MKDEV(p->major, p->minor_start);
	// One past the last device; adding num may carry into a higher major, which the loop then
	// splits off. If the range ends exactly where a major does, from equals to after the loop and
	// no empty row is printed.
	dev_t to = from + (dev_t)p->num;
	while (MAJOR(from) < MAJOR(to)) {
		dev_t next = MKDEV(MAJOR(from) + 1, 0);
		show_tty_range(m, p, from, (int)(next - from));
		from = next;
	}
	if (from != to)
		show_tty_range(m, p, from, (int)(to - from));
	return 0;
}

static void *t_start(struct seq_file *, loff_t *pos)
{
	// Held from here to t_stop, so the list cannot change under the walk; seq_file calls stop even
	// when start returns null.
	mutex_lock(&tty_mutex);
	return seq_list_start(&tty_drivers, *pos);
}

static void *t_next(struct seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &tty_drivers, pos); }

static void t_stop(struct seq_file *, void *) { mutex_unlock(&tty_mutex); }

static const struct seq_operations tty_drivers_op = {t_start, t_stop, t_next, show_tty_driver};

static int tty_drivers_open(struct inode *, struct file *file) { return seq_open(file, &tty_drivers_op); }

static const struct file_operations proc_tty_drivers_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tty_drivers_open,
	.release = seq_release,
};

// ---- tty/ldiscs ------------------------------------------------------------------------------

// Only the lines from the one holding off on are kept in the page, up to
// count bytes; start points into the page at off.
static int tty_ldiscs_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	int len = 0;
	long begin = 0;
	int i;
	for (i = 0; i < NR_LDISCS; i++) {
		struct tty_ldisc *ld = tty_ldisc_get(i);
		if (!ld)
			continue;
		// The name is read before tty_ldisc_put, while the reference still holds the discipline.
		int n = sprintf(page + len, "%-10s %2d\n", ld->name ? ld->name : "???", i);
		tty_ldisc_put(i);
		len += n;
		if (len + begin > off + count)
			break;
		// With 14-byte lines, off 20 and count 10, the first line ends at 14 and is dropped, so
		// begin becomes 14. The next two bring the end to 42, past 30, and stop the loop. The text
		// wanted starts at page + 6, and 10 of the 22 bytes left are returned.
		if (len + begin < off) {
			begin += len;
			len = 0;
		}
	}
	if (i >= NR_LDISCS)
		*eof = 1;
	if (off >= len + begin)
		return 0;
	*start = page + (off - begin);
	return (count < begin + len - off) ? count : (int)(begin + len - off);
}

// ---- the tree and the drivers' files ---------------------------------------------------------

KAPI void proc_tty_register_driver(struct tty_driver *driver)
{
	// A driver that already has an entry is left alone, so registering twice makes one file.
	if ((!driver->read_proc && !driver->write_proc) || !driver->driver_name || driver->proc_entry ||
	    !proc_tty_driver)
		return;
	struct proc_dir_entry *ent = create_proc_entry(driver->driver_name, 0, proc_tty_driver);
	if (!ent)
		return;
	ent->read_proc = driver->read_proc;
	ent->write_proc = driver->write_proc;
	ent->owner = driver->owner;
	ent->data = driver;
	driver->proc_entry = ent;
}

KAPI void proc_tty_unregister_driver(struct tty_driver *driver)
{
	struct proc_dir_entry *ent = driver->proc_entry;
	if (!ent)
		return;
	// Found by name, so driver_name must be the same as at registration. Clearing proc_entry
	// afterwards lets the driver register again.
	remove_proc_entry(driver->driver_name, proc_tty_driver);
	driver->proc_entry = nullptr;
}

KAPI void __init proc_tty_init(void)
{
	if (!proc_mkdir("tty", nullptr))
		return;
	proc_tty_ldisc = proc_mkdir("tty/ldisc", nullptr);
	// Mode 0500: only the owner may list or enter the directory. "tty" has to exist before any
	// path below it is created.
	proc_tty_driver = proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
	create_proc_read_entry("tty/ldiscs", 0, nullptr, tty_ldiscs_read_proc, nullptr);
	if (struct proc_dir_entry *ent = create_proc_entry("tty/drivers", 0, nullptr))
		ent->proc_fops = &proc_tty_drivers_operations;
}
