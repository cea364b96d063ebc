// The terminal layer's core: the registry of terminal drivers, the life of an
// open terminal from the first open of its line to the last close (with the
// pty peer it may have), the file operations every terminal device file
// uses, hang-up and the secure attention key, the controlling terminal of a
// session and the ioctl dispatcher.
#include <kavix/tty.h>
#include <kavix/proc_fs.h>
#include <kavix/device.h>
#include <kavix/init.h>
#include <kavix/start_kernel.h>
#include <kavix/fs.h>
#include <kavix/fdtable.h>
#include <kavix/dcache.h>
#include <kavix/cdev.h>
#include <kavix/console.h>
#include <kavix/vt_kern.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/printk.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/pid.h>
#include <kavix/pid_namespace.h>
#include <kavix/capability.h>
#include <kavix/poll.h>
#include <kavix/ve.h>
#include <kavix/delay.h>
#include <kavix/jiffies.h>
#include <kavix/devpts.h>
#include <kavix/pty.h>
#include <asm/uaccess.h>
#include <asm/siginfo.h>
#include <asm/traps.h>
#include <kavix/preempt.h>
#include <kavix/kernel.h>

// Connects device files to terminal drivers. An open finds the driver by device number, and
// init_dev finds or builds the tty, with both halves at once for a pty; reads and writes then pass
// through the line discipline, held by a reference for the length of the call. tty->count and the
// tty_files list track the open files, and release_dev tears the tty down when neither side has
// users left. Hang-up keeps the tty but swaps the operations of its files, so that later calls on
// them fail at once. tty_mutex covers lookup, creation, counting and final release.
LIST_HEAD(tty_drivers);
// Serialises init_dev, the counting in release_dev and changes to the driver list, so that an open
// cannot find a tty that is halfway through being built or freed.
DEFINE_MUTEX(tty_mutex);

struct ktermios tty_std_termios = {
	.c_iflag = ICRNL | IXON,
	.c_oflag = OPOST | ONLCR,
	.c_cflag = B38400 | CS8 | CREAD | HUPCL,
	.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
	.c_line = 0,
	.c_cc = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0, 0, 0},
	.c_ispeed = 38400,
	.c_ospeed = 38400,
};
// sizeof counts bytes, so this holds only while each control character takes one byte.
static_assert(sizeof(tty_std_termios.c_cc) == NCCS);

// The console redirect of TIOCCONS.
static struct file *redirect;
// Guards the redirect pointer, which owns a file reference. Whoever uses the file takes a
// reference of their own under this lock, and the last one is dropped outside it.
static DEFINE_SPINLOCK(redirect_lock);

static ssize_t tty_read(struct file *file, char *buf, size_t count, loff_t *ppos);
static ssize_t tty_write(struct file *file, const char *buf, size_t count, loff_t *ppos);
static ssize_t redirected_tty_write(struct file *file, const char *buf, size_t count, loff_t *ppos);
static unsigned int tty_poll(struct file *filp, poll_table *wait);
static int release_dev(struct file *filp);
static void release_tty(struct tty_struct *tty, int idx);
static void do_tty_hangup(struct work_struct *work);
static void do_SAK_work(struct work_struct *work);

// ---- Names and checks -------------------------------------------------------------

KAPI char *tty_name(struct tty_struct *tty, char *buf)
{
	if (!tty)
		strcpy(buf, "NULL tty");
	else
		strcpy(buf, tty->name);
	return buf;
}

// Returns 1 for a null or stale tty, and callers then give up. release_one_tty zeroes magic just
// before freeing, which is one way the second test can fire. A null inode is allowed and prints as
// 0:0.
KAPI int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine)
{
	if (!tty) {
		printk(KERN_WARNING "null TTY for (%d:%d) in %s\n", inode ? (int)MAJOR(inode->i_rdev) : 0, inode ? (int)MINOR(inode->i_rdev) : 0, routine);
		return 1;
	}
	if (tty->magic != TTY_MAGIC) {
		printk(KERN_WARNING "bad magic number for tty struct (%d:%d) in %s\n", inode ? (int)MAJOR(inode->i_rdev) : 0, inode ? (int)MINOR(inode->i_rdev) : 0,
		       routine);
		return 1;
	}
	return 0;
}

// Compares tty->count with the files really on the list and only warns when they differ; nothing
// is corrected.
KAPI void check_tty_count(struct tty_struct *tty, const char *routine)
{
	int count = 0;
	{
		SpinGuard guard(&files_lock);
		struct list_head *p;
		list_for_each(p, &tty->tty_files) count++;
	}
	// An open master holds one count on its slave that no file on the slave's list stands for.
	// With the master open and one descriptor on the slave, the list has 1 entry and the count is
	// 2.
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE && tty->link &&
	    tty->link->count)
		count++;
	if (tty->count != count)
		printk(KERN_WARNING "Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n", tty->name, tty->count,
		       count, routine);
}

KAPI void tty_line_name(struct tty_driver *driver, int index, char *p)
{
	sprintf(p, "%s%d", driver->name, index + driver->name_base);
}

static const char ptychar[] = "pqrstuvwxyzabcde";

KAPI void pty_line_name(struct tty_driver *driver, int index, char *p)
{
	int i = index + driver->name_base;
	sprintf(p, "%s%c%x", driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name, ptychar[(i >> 4) & 0xf],
		i & 0xf);
}

// The lines of a driver have consecutive device numbers, so adding the index to the first gives
// the number.
KAPI dev_t tty_devnum(struct tty_struct *tty)
{
	return MKDEV(tty->driver->major, tty->driver->minor_start) + tty->index;
}

// ---- Driver registry ----------------------------------------------------------------

KAPI struct tty_driver *alloc_tty_driver(int lines)
{
	// Zeroed memory matters: flags, refcount and the operation slots that a driver never sets must
	// read as 0 or null.
	struct tty_driver *driver = (struct tty_driver *)kzalloc(sizeof(*driver), GFP_KERNEL);
	if (driver) {
		driver->magic = TTY_DRIVER_MAGIC;
		driver->num = lines;
	}
	return driver;
}

KAPI void put_tty_driver(struct tty_driver *driver) { kfree(driver); }

// Copies every slot, null ones included, so a call replaces whatever was set earlier. A missing
// put_char is filled in by tty_register_driver.
KAPI void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op)
{
#define TTY_COPY_SLOT(ret, name, args) driver->name = op->name;
	TTY_OPERATION_SLOTS(TTY_COPY_SLOT)
#undef TTY_COPY_SLOT
}

// Lets a driver that only has write accept single characters, as a write of length 1.
KAPI void tty_default_put_char(struct tty_struct *tty, unsigned char ch) { tty->driver->write(tty, &ch, 1); }

// The host's "tty" class: each line's class device gives user space (mdev,
// udev) the name and number for its node.
struct dev_class *tty_class;

static int __init tty_class_init(void)
{
	tty_class = class_create(nullptr, "tty");
	if (IS_ERR(tty_class))
		return PTR_ERR(tty_class);
	return 0;
}
// Runs in an earlier initcall stage than tty_init, which creates devices in this class.
postcore_initcall(tty_class_init);

// An environment's own "tty" class, made and ended by the container control
// code acting for it: its classes go to the environment's sets, and its
// ptmx gets a class device there.
KAPI struct dev_class *init_ve_tty_class(void)
{
	struct dev_class *cls = class_create(nullptr, "tty");
	if (IS_ERR(cls))
		return cls;
	struct class_device *ptmx = class_device_create(cls, nullptr, MKDEV(5, 2), nullptr, "ptmx");
	if (IS_ERR(ptmx)) {
		// The class is useless without its ptmx device, so it is taken down again. The error
		// travels back inside the pointer, so callers test with IS_ERR and not for null.
		class_destroy(cls);
		return (struct dev_class *)ptmx;
	}
	return cls;
}

KAPI void fini_ve_tty_class(struct dev_class *ve_tty_class)
{
	class_device_destroy(ve_tty_class, MKDEV(5, 2));
	class_destroy(ve_tty_class);
}

KAPI struct device *tty_register_device(struct tty_driver *driver, unsigned index, struct device *device)
{
	// index is unsigned, so a negative number passed in turns into a huge one and is refused here
	// as well.
	if (index >= (unsigned)driver->num) {
		printk(KERN_ERR "Attempt to register invalid tty line number  (%d).\n", index);
		return (struct device *)ERR_PTR(-EINVAL);
	}
	char name[64];
	if (driver->type == TTY_DRIVER_TYPE_PTY)
		pty_line_name(driver, index, name);
	else
		tty_line_name(driver, index, name);
	return device_create(tty_class, device, MKDEV(driver->major, driver->minor_start) + index, "%s", name);
}

KAPI void tty_unregister_device(struct tty_driver *driver, unsigned index)
{
	device_destroy(tty_class, MKDEV(driver->major, driver->minor_start) + index);
}

// Registering an installed driver again does nothing and returns 0. Each failure path undoes what
// came before it: the memory, then the number range.
KAPI int tty_register_driver(struct tty_driver *driver)
{
	if (driver->flags & TTY_DRIVER_INSTALLED)
		return 0;
	void **p = nullptr;
	if (!(driver->flags & TTY_DRIVER_DEVPTS_MEM) && driver->num) {
		// One block serves three tables of num pointers each. With 4 lines, slots 0 to 3 are ttys,
		// 4 to 7 termios and 8 to 11 locked termios. driver->ttys is the start of the block, and
		// that is the pointer to free.
		p = (void **)kzalloc(driver->num * 3 * sizeof(void *), GFP_KERNEL);
		if (!p)
			return -ENOMEM;
	}
	int error;
	dev_t dev;
	// Major 0 asks for a free range, and the numbers obtained are stored in the driver because
	// names, lookup and unregistering all use them.
	if (!driver->major) {
		error = alloc_chrdev_region(&dev, driver->minor_start, driver->num, driver->name);
		if (!error) {
			driver->major = MAJOR(dev);
			driver->minor_start = MINOR(dev);
		}
	} else {
		dev = MKDEV(driver->major, driver->minor_start);
		error = register_chrdev_region(dev, driver->num, driver->name);
	}
	if (error < 0) {
		kfree(p);
		return error;
	}
	if (p) {
		driver->ttys = (struct tty_struct **)p;
		driver->termios = (struct ktermios **)(p + driver->num);
		driver->termios_locked = (struct ktermios **)(p + driver->num * 2);
	} else {
		driver->ttys = nullptr;
		driver->termios = driver->termios_locked = nullptr;
	}
	cdev_init(&driver->cdev, &tty_fops);
	driver->cdev.owner = driver->owner;
	error = cdev_add(&driver->cdev, dev, driver->num);
	if (error) {
		unregister_chrdev_region(dev, driver->num);
		driver->ttys = nullptr;
		driver->termios = driver->termios_locked = nullptr;
		kfree(p);
		return error;
	}
	if (!driver->put_char)
		driver->put_char = tty_default_put_char;
	{
		// Opens look the driver up in this list under tty_mutex, so a device number that already
		// has its cdev still gives -ENODEV until this point, when the tables and put_char are
		// ready.
		MutexGuard guard(&tty_mutex);
		driver->owner_env = get_exec_env();
		list_add(&driver->tty_drivers, &tty_drivers);
	}
	if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
		for (int i = 0; i < driver->num; i++)
			tty_register_device(driver, (unsigned)i, nullptr);
	proc_tty_register_driver(driver);
	driver->flags |= TTY_DRIVER_INSTALLED;
	return 0;
}

// refcount is the number of live ttys, so a driver with any line still in existence cannot go.
KAPI int tty_unregister_driver(struct tty_driver *driver)
{
	if (driver->refcount)
		return -EBUSY;
	unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
	{
		MutexGuard guard(&tty_mutex);
		list_del(&driver->tty_drivers);
	}
	void *p = driver->ttys;
	for (int i = 0; p && i < driver->num; i++) {
		// Termios records outlive the ttys that used them, so those of closed lines are still in
		// the tables and are freed here.
		kfree(driver->termios[i]);
		kfree(driver->termios_locked[i]);
		driver->termios[i] = driver->termios_locked[i] = nullptr;
		if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
			tty_unregister_device(driver, (unsigned)i);
	}
	proc_tty_unregister_driver(driver);
	driver->ttys = nullptr;
	driver->termios = driver->termios_locked = nullptr;
	kfree(p);
	cdev_del(&driver->cdev);
	driver->flags &= ~TTY_DRIVER_INSTALLED;
	return 0;
}

static bool is_pty_major(int major)
{
	// In the standard Linux numbering, 2 and 3 are the old pty masters and slaves, and 128 to 143
	// are the Unix98 ones.
	return major == 2 || major == 3 || (major >= 128 && major <= 143);
}

KAPI struct tty_driver *get_tty_driver(dev_t device, int *index)
{
	struct tty_driver *p;
	list_for_each_entry(p, &tty_drivers, tty_drivers)
	{
		// A driver covers num consecutive numbers from its base. With base 4:64 and 4 lines, 4:65
		// matches and gives index 1, while 4:68 belongs to another driver.
		dev_t base = MKDEV(p->major, p->minor_start);
		if (device < base || device >= base + p->num)
			continue;
		*index = (int)(device - base);
		// Several environments can each have a pty driver on the same numbers, so for those the
		// search goes on until the owner fits. In an interrupt the current task says nothing about
		// the environment, so the first match is taken.
		if (in_interrupt() || !is_pty_major(p->major))
			return p;
		struct ve_struct *env = get_exec_env();
		if ((ve_is_super(p->owner_env) && ve_is_super(env)) || p->owner_env == env)
			return p;
	}
	return nullptr;
}

// ---- Tty records ------------------------------------------------------------------------

KAPI struct tty_struct *alloc_tty_struct(void)
{
	return (struct tty_struct *)kzalloc(sizeof(struct tty_struct), GFP_KERNEL_UBC);
}

static void free_tty_struct(struct tty_struct *tty)
{
	// Frees only the write buffer, the flip buffers and the record. The discipline reference and
	// the termios records must have been dealt with before.
	kfree(tty->write_buf);
	tty_buffer_free_all(tty);
	kfree(tty);
}

// Clears the whole record, so the driver, index and owner have to be set after this call. The
// N_TTY reference taken here is given back by the failure path of init_dev or by release_one_tty.
// The discipline cannot be used yet: tty_ldisc_enable comes last in init_dev.
KAPI void initialize_tty_struct(struct tty_struct *tty)
{
	memset(tty, 0, sizeof(*tty));
	tty->magic = TTY_MAGIC;
	tty_ldisc_assign(tty, tty_ldisc_get(N_TTY));
	tty->overrun_time = jiffies;
	tty_buffer_init(tty);
	mutex_init(&tty->termios_mutex);
	init_waitqueue_head(&tty->write_wait);
	init_waitqueue_head(&tty->read_wait);
	INIT_WORK(&tty->hangup_work, do_tty_hangup);
	mutex_init(&tty->atomic_read_lock);
	mutex_init(&tty->atomic_write_lock);
	spin_lock_init(&tty->read_lock);
	INIT_LIST_HEAD(&tty->tty_files);
	INIT_WORK(&tty->SAK_work, do_SAK_work);
}

static void tty_name_line(struct tty_struct *tty)
{
	// Old ptys get a letter and hex digit; devpts-memory ptys and all other lines get the driver's
	// name and a decimal number.
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && !(tty->driver->flags & TTY_DRIVER_DEVPTS_MEM))
		pty_line_name(tty->driver, tty->index, tty->name);
	else
		tty_line_name(tty->driver, tty->index, tty->name);
}

// The termios records of a new line: the driver's per-line tables keep them
// across opens; devpts-memory lines keep their own.
static int tty_setup_termios(struct tty_driver *driver, int idx, struct ktermios **tp, struct ktermios **ltp)
{
	// A record found in the table holds the settings left by the last use of the line and is taken
	// over as it is; only a new one starts from init_termios.
	struct ktermios *t = driver->termios ? driver->termios[idx] : nullptr;
	struct ktermios *lt = driver->termios_locked ? driver->termios_locked[idx] : nullptr;
	if (!t) {
		t = (struct ktermios *)kmalloc(sizeof(*t), GFP_KERNEL_UBC);
		if (!t)
			return -ENOMEM;
		*t = driver->init_termios;
	}
	if (!lt) {
		lt = (struct ktermios *)kzalloc(sizeof(*lt), GFP_KERNEL_UBC);
		if (!lt) {
			// Frees t only if it was allocated just now. One that came from the table still
			// belongs to the table.
			if (!driver->termios || driver->termios[idx] != t)
				kfree(t);
			return -ENOMEM;
		}
	}
	*tp = t;
	*ltp = lt;
	return 0;
}

// From here on the driver's tables, where it has them, hold the records, and tty_release_termios
// will leave them alone. The numeric speeds are worked out afresh from the flags so that the two
// agree.
static void tty_install_termios(struct tty_struct *tty, struct ktermios *t, struct ktermios *lt)
{
	struct tty_driver *driver = tty->driver;
	if (driver->termios) {
		driver->termios[tty->index] = t;
		driver->termios_locked[tty->index] = lt;
	}
	tty->termios = t;
	tty->termios_locked = lt;
	t->c_ispeed = tty_termios_input_baud_rate(t);
	t->c_ospeed = tty_termios_baud_rate(t);
}

// An environment stays while a driver of it has live ttys.
static void driver_ref(struct tty_driver *driver)
{
	// Only the first live tty takes the reference; release_one_tty drops it when the count returns
	// to 0.
	if (driver->refcount++ == 0)
		get_ve(driver->owner_env);
}

static void tty_release_termios(struct tty_driver *driver, int idx, struct ktermios *t, struct ktermios *lt)
{
	// Both records enter the table together, so finding t there means that lt is there too and
	// neither may be freed.
	if (driver->termios && driver->termios[idx] == t)
		return;
	kfree(t);
	kfree(lt);
}

// Finds or makes the tty of a line (and its pty peer). tty_mutex held.
static int init_dev(struct tty_driver *driver, int idx, struct tty_struct *existing, struct tty_struct **ret_tty)
{
	struct tty_struct *tty = existing, *o_tty = nullptr;
	if (!tty) {
		// The devpts lookup yields the slave side, so a master is reached through its link. A
		// slave that does not exist is an error and is not created, because pairs of this kind
		// start from the master.
		if (driver->flags & TTY_DRIVER_DEVPTS_MEM) {
			tty = devpts_get_tty(idx);
			if (tty && driver->subtype == PTY_TYPE_MASTER)
				tty = tty->link;
			if (!tty && driver->subtype == PTY_TYPE_SLAVE)
				return -EIO;
		} else {
			tty = driver->ttys[idx];
		}
	}
	if (tty) {
		// Reopen.
		if (test_bit(TTY_CLOSING, &tty->flags))
			return -EIO;
		// A master can be open only once. Its open also takes a count on the slave, which
		// release_dev gives back.
		if (driver->type == TTY_DRIVER_TYPE_PTY && driver->subtype == PTY_TYPE_MASTER) {
			if (tty->count)
				return -EIO;
			tty->link->count++;
		}
		tty->count++;
		tty->driver = driver;
		if (!test_bit(TTY_LDISC, &tty->flags))
			printk(KERN_ERR "init_dev but no ldisc\n");
		*ret_tty = tty;
		return 0;
	}

	struct ktermios *tp = nullptr, *ltp = nullptr, *o_tp = nullptr, *o_ltp = nullptr;
	tty = alloc_tty_struct();
	if (!tty)
		return -ENOMEM;
	initialize_tty_struct(tty);
	tty->driver = driver;
	tty->index = idx;
	tty->owner_env = driver->owner_env;
	tty_name_line(tty);
	if (tty_setup_termios(driver, idx, &tp, &ltp))
		goto fail_nomem;

	// A pty is always built as a pair, whichever side is opened, and the link pointers are set in
	// both directions before either side can be used.
	if (driver->type == TTY_DRIVER_TYPE_PTY) {
		struct tty_driver *other = driver->other;
		o_tty = alloc_tty_struct();
		if (!o_tty)
			goto fail_nomem;
		initialize_tty_struct(o_tty);
		o_tty->driver = other;
		o_tty->index = idx;
		o_tty->owner_env = other->owner_env;
		tty_name_line(o_tty);
		if (tty_setup_termios(other, idx, &o_tp, &o_ltp))
			goto fail_nomem;
		if (!(other->flags & TTY_DRIVER_DEVPTS_MEM))
			other->ttys[idx] = o_tty;
		tty_install_termios(o_tty, o_tp, o_ltp);
		driver_ref(other);
		// The master's own hold on the slave, the same as in the reopen case above.
		if (driver->subtype == PTY_TYPE_MASTER)
			o_tty->count++;
		o_tty->link = tty;
		tty->link = o_tty;
	}
	if (!(driver->flags & TTY_DRIVER_DEVPTS_MEM))
		driver->ttys[idx] = tty;
	tty_install_termios(tty, tp, ltp);
	driver_ref(driver);
	tty->count++;

	// The ttys are in the tables and the driver references are taken by now, so failures from here
	// on go through release_tty and not through fail_nomem.
	if (tty->ldisc.open) {
		int retval = tty->ldisc.open(tty);
		if (retval) {
			printk(KERN_INFO "init_dev: ldisc open failed, clearing slot %d\n", idx);
			release_tty(tty, idx);
			return retval;
		}
	}
	if (o_tty && o_tty->ldisc.open) {
		int retval = o_tty->ldisc.open(o_tty);
		if (retval) {
			// The first side's discipline was already opened and has to be closed before its tty
			// is freed.
			if (tty->ldisc.close)
				tty->ldisc.close(tty);
			printk(KERN_INFO "init_dev: ldisc open failed, clearing slot %d\n", idx);
			release_tty(tty, idx);
			return retval;
		}
		tty_ldisc_enable(o_tty);
	}
	// Set only after both sides have opened, so that nobody can get a reference to a discipline
	// whose open might still fail.
	tty_ldisc_enable(tty);
	*ret_tty = tty;
	return 0;

// Reached only before any table entry, link or driver reference for the new ttys exists, so
// freeing the records is enough. A null tp or o_tp means that the set-up for that side failed and
// left nothing behind.
fail_nomem:
	if (tp)
		tty_release_termios(driver, idx, tp, ltp);
	if (o_tty) {
		if (o_tp)
			tty_release_termios(driver->other, idx, o_tp, o_ltp);
		tty_ldisc_put(o_tty->ldisc.num);
		free_tty_struct(o_tty);
	}
	tty_ldisc_put(tty->ldisc.num);
	free_tty_struct(tty);
	return -ENOMEM;
}

static void release_one_tty(struct tty_struct *tty, int idx)
{
	struct tty_driver *driver = tty->driver;
	if (!(driver->flags & TTY_DRIVER_DEVPTS_MEM))
		driver->ttys[idx] = nullptr;
	// Without this flag the settings stay in the driver's table for the next open of the line.
	if (driver->flags & TTY_DRIVER_RESET_TERMIOS) {
		kfree(tty->termios);
		kfree(tty->termios_locked);
		if (!(driver->flags & TTY_DRIVER_DEVPTS_MEM) && driver->termios) {
			driver->termios[idx] = nullptr;
			driver->termios_locked[idx] = nullptr;
		}
	}
	// Makes tty_paranoia_check reject a pointer to this record that is still around.
	tty->magic = 0;
	if (--driver->refcount == 0)
		put_ve(driver->owner_env);
	{
		SpinGuard guard(&files_lock);
		list_del_init(&tty->tty_files);
	}
	tty_ldisc_put(tty->ldisc.num);
	free_tty_struct(tty);
}

// Called with tty_mutex held. Frees both halves of a pair.
static void release_tty(struct tty_struct *tty, int idx)
{
	// The last tty of an environment's driver may drop the environment's
	// last reference; its index map is needed after that.
	struct ve_struct *devpts_env =
		(tty->driver->flags & TTY_DRIVER_DEVPTS_MEM) ? get_ve(tty->driver->owner_env) : nullptr;
	// The peer goes first because the pointer to it is stored in tty.
	if (tty->link)
		release_one_tty(tty->link, idx);
	release_one_tty(tty, idx);
	if (devpts_env) {
		// The number is given back only after both ttys are gone, so that ptmx_open cannot hand it
		// out while they exist.
		pty_free_index(devpts_env, idx);
		put_ve(devpts_env);
	}
}

// ---- Open ------------------------------------------------------------------------------

static int tty_open_locked(struct inode *inode, struct file *filp, int *noctty)
{
	dev_t device = inode->i_rdev;
	struct tty_driver *driver = nullptr;
	struct tty_struct *tty = nullptr;
	int index = -1;
	// 5:0 stands for the caller's controlling terminal. The tty is already known, so init_dev just
	// counts one more open.
	if (device == MKDEV(5, 0)) {
		tty = get_current_tty();
		if (!tty)
			return -ENXIO;
		driver = tty->driver;
		index = tty->index;
		// Keeps the driver's open from blocking; tty_open puts the caller's flags back afterwards.
		filp->f_flags |= O_NONBLOCK;
	} else if (device == MKDEV(4, 0)) {
		// 4:0 is the virtual console in the foreground at this moment, and exists only for the
		// host. Opening it never gives the caller a controlling terminal.
		if (!ve_is_super(get_exec_env()))
			return -ENODEV;
		driver = console_driver;
		index = fg_console;
		*noctty = 1;
	} else if (device == MKDEV(5, 1)) {
		if (!ve_is_super(get_exec_env()))
			return -ENODEV;
		driver = console_device(&index);
		if (!driver)
			return -ENODEV;
		filp->f_flags |= O_NONBLOCK;
		*noctty = 1;
	} else {
		driver = get_tty_driver(device, &index);
		if (!driver)
			return -ENODEV;
	}
	int retval = init_dev(driver, index, tty, &tty);
	if (retval)
		return retval;
	filp->private_data = tty;
	// On this list the file is seen by check_tty_count and by hang-up, which has to reach every
	// open file of the tty.
	file_move(filp, &tty->tty_files);
	check_tty_count(tty, "tty_open");
	return 0;
}

KAPI int tty_open(struct inode *inode, struct file *filp)
{
	// Saved because tty_open_locked may add O_NONBLOCK. They are restored after the driver's open
	// and before any retry, so each attempt starts from the caller's own flags.
	unsigned saved_flags = filp->f_flags;
	filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD);
retry_open:
	int noctty = filp->f_flags & O_NOCTTY;
	int retval;
	{
		MutexGuard guard(&tty_mutex);
		retval = tty_open_locked(inode, filp, &noctty);
	}
	if (retval)
		return retval;
	struct tty_struct *tty = (struct tty_struct *)filp->private_data;
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		noctty = 1;
	retval = tty->driver->open ? tty->driver->open(tty, filp) : -ENODEV;
	filp->f_flags = saved_flags;
	// An exclusive terminal is refused only after the driver's open has succeeded, so this case
	// leaves through release_dev as well and the count taken by init_dev is undone.
	if (!retval && test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
		retval = -EBUSY;
	if (retval) {
		release_dev(filp);
		// -ERESTARTSYS with no signal pending means that the open was disturbed by something else,
		// such as a hang-up while it waited, so it starts again from the lookup.
		if (retval != -ERESTARTSYS)
			return retval;
		if (signal_pending(current))
			return retval;
		schedule();
		// A hang-up during the wait may have swapped the file's operations; without this the
		// reopened file would behave as hung up.
		if (filp->f_op == &hung_up_tty_fops)
			filp->f_op = &tty_fops;
		goto retry_open;
	}
	MutexGuard guard(&tty_mutex);
	struct signal_struct *sig = current->signal;
	SpinIrqSaveGuard sguard(&current->sighand->siglock);
	// A terminal becomes the controlling one only for a session leader that has none, and only if
	// no other session owns it. tty_mutex and siglock together keep that true until it is set.
	if (!noctty && sig->leader && !sig->tty && !tty->session)
		__proc_set_tty(current, tty);
	return 0;
}

KAPI int ptmx_open(struct inode *inode, struct file *filp)
{
	filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD);
	struct tty_driver *driver = get_exec_env()->ptm_driver;
	if (!driver)
		return -ENODEV;
	// The number is reserved before the tty exists, because init_dev needs it for the lookup and
	// the name.
	int index = pty_alloc_index();
	if (index < 0)
		return index;
	struct tty_struct *tty;
	int retval;
	{
		MutexGuard guard(&tty_mutex);
		retval = init_dev(driver, index, nullptr, &tty);
	}
	if (retval) {
		pty_free_index(driver->owner_env, index);
		return retval;
	}
	// In the Unix98 scheme a new pair starts locked, and the program holding the master unlocks it
	// before the slave is opened.
	set_bit(TTY_PTY_LOCK, &tty->flags);
	filp->private_data = tty;
	file_move(filp, &tty->tty_files);
	retval = devpts_pty_new(tty->link) ? -ENOMEM : 0;
	if (!retval) {
		check_tty_count(tty, "tty_open");
		retval = driver->open(tty, filp);
	}
	// The number is not freed here: the file now owns the tty, and the number of a devpts-memory
	// pair is returned by release_tty at the end of release_dev.
	if (retval) {
		release_dev(filp);
		return retval;
	}
	(void)inode;
	return 0;
}

// ---- Release ---------------------------------------------------------------------------

static int release_dev(struct file *filp)
{
	struct tty_struct *tty = (struct tty_struct *)filp->private_data;
	if (tty_paranoia_check(tty, filp->f_path.dentry->d_inode, "release_dev"))
		return 0;
	check_tty_count(tty, "release_dev");
	(void)fasync_helper(-1, filp, 0, &tty->fasync);
	int idx = tty->index;
	bool pty_master = tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
	bool devpts = tty->driver->flags & TTY_DRIVER_DEVPTS_MEM;
	struct tty_struct *o_tty = tty->link;
	// These checks compare the tty with the driver's tables and the pair's links. On a mismatch
	// the function only logs and leaves everything in place, since freeing through bad pointers
	// would do more harm.
	if (idx < 0 || idx >= tty->driver->num) {
		printk(KERN_DEBUG "release_dev: bad idx when trying to free (%s)\n", tty->name);
		return 0;
	}
	if (!devpts && tty != tty->driver->ttys[idx]) {
		printk(KERN_DEBUG "release_dev: driver.table[%d] not tty for (%s)\n", idx, tty->name);
		return 0;
	}
	if (tty->driver->other && o_tty != (devpts ? o_tty : tty->driver->other->ttys[idx])) {
		printk(KERN_DEBUG "release_dev: other->table[%d] not o_tty for (%s)\n", idx, tty->name);
		return 0;
	}
	if (o_tty && o_tty->link != tty) {
		printk(KERN_DEBUG "release_dev: bad pty pointers\n");
		return 0;
	}

	// The driver hears of every close, not just the last, and before the counts change.
	if (tty->driver->close)
		tty->driver->close(tty, filp);

	bool tty_closing, o_tty_closing;
	for (;;) {
		mutex_lock(&tty_mutex);
		tty_closing = tty->count <= 1;
		// A slave counts as unused at 1 when its master is closing, since that 1 is the master's
		// own hold; a master seen from its slave must be at 0. If the slave has one open
		// descriptor its count is 2, and closing the master leaves the pair alive.
		o_tty_closing = o_tty && (o_tty->count <= (pty_master ? 1 : 0));
		bool do_sleep = false;
		// Tasks asleep on the queues of a dying tty would wake inside freed memory. They are
		// woken, the mutex is dropped so that they can leave, and all the conditions are worked
		// out again.
		if (tty_closing && (waitqueue_active(&tty->read_wait) || waitqueue_active(&tty->write_wait))) {
			wake_up(&tty->read_wait);
			wake_up(&tty->write_wait);
			do_sleep = true;
		}
		if (o_tty_closing &&
		    (waitqueue_active(&o_tty->read_wait) || waitqueue_active(&o_tty->write_wait))) {
			wake_up(&o_tty->read_wait);
			wake_up(&o_tty->write_wait);
			do_sleep = true;
		}
		if (!do_sleep)
			break;
		printk(KERN_WARNING "release_dev: %s: read/write wait queue active!\n", tty->name);
		mutex_unlock(&tty_mutex);
		schedule();
	}

	if (pty_master) {
		if (--o_tty->count < 0) {
			printk(KERN_WARNING "release_dev: bad pty slave count (%d) for %s\n", o_tty->count, o_tty->name);
			o_tty->count = 0;
		}
	}
	if (--tty->count < 0) {
		printk(KERN_WARNING "release_dev: bad tty->count (%d) for %s\n", tty->count, tty->name);
		tty->count = 0;
	}
	file_kill(filp);
	filp->private_data = nullptr;
	// Set while tty_mutex is still held. The teardown below partly runs without the mutex, and
	// this bit makes init_dev answer a reopen with -EIO in the meantime.
	if (tty_closing)
		set_bit(TTY_CLOSING, &tty->flags);
	if (o_tty_closing)
		set_bit(TTY_CLOSING, &o_tty->flags);
	// Takes the terminal away from the processes of both sessions, so that no signal_struct keeps
	// a pointer to a tty about to be freed.
	if (tty_closing || o_tty_closing) {
		ReadGuard guard(&tasklist_lock);
		session_clear_tty(tty->session);
		if (o_tty)
			session_clear_tty(o_tty->session);
	}
	mutex_unlock(&tty_mutex);

	// A pair goes only as a whole. If one side is still in use, the close of that side will come
	// through here later and find the other already at its closing count.
	if (!tty_closing || (o_tty && !o_tty_closing))
		return 0;

	// Both sides are going: tear the disciplines down once nobody uses them.
	struct tty_struct *sides[2] = {tty, o_tty};
	for (struct tty_struct *t : sides) {
		if (!t)
			continue;
		// The order matters: the cleared bit stops new references to the discipline, then the flip
		// work is cancelled so that it cannot deliver any more characters.
		clear_bit(TTY_LDISC, &t->flags);
		cancel_delayed_work_sync(&t->buf.work);
	}
	// Hang-up and SAK work carry a pointer to the tty, so any that is queued has to finish before
	// the record is freed.
	flush_scheduled_work();
	for (struct tty_struct *t : sides) {
		if (!t)
			continue;
		// Running calls still hold references; the discipline may be closed only when the last is
		// gone.
		wait_event(tty_ldisc_wait, t->ldisc.refcount == 0);
		if (t->ldisc.close)
			t->ldisc.close(t);
		tty_ldisc_put(t->ldisc.num);
		// N_TTY takes the place of the closed discipline so that release_one_tty has a reference
		// to drop. c_line follows it because the termios record may be kept for the next open.
		tty_ldisc_assign(t, tty_ldisc_get(N_TTY));
		t->termios->c_line = N_TTY;
	}
	{
		MutexGuard guard(&tty_mutex);
		release_tty(tty, idx);
	}
	return 0;
}

KAPI int tty_release(struct inode *, struct file *filp)
{
	release_dev(filp);
	return 0;
}

// ---- Read, write, poll --------------------------------------------------------------

static ssize_t tty_read(struct file *file, char *buf, size_t count, loff_t *)
{
	struct tty_struct *tty = (struct tty_struct *)file->private_data;
	struct inode *inode = file->f_path.dentry->d_inode;
	if (tty_paranoia_check(tty, inode, "tty_read"))
		return -EIO;
	if (test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;
	// Waits until a discipline is available. The reference is held across the read, which may
	// sleep, so the discipline cannot be closed underneath it.
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	ssize_t i = ld->read ? ld->read(tty, file, (unsigned char *)buf, count) : -EIO;
	tty_ldisc_deref(ld);
	if (i > 0)
		inode->i_atime = current_fs_time(inode->i_sb);
	return i;
}

static ssize_t do_tty_write(struct tty_struct *tty, struct file *file, const char *buf, size_t count,
			    struct tty_ldisc *ld)
{
	// The lock keeps two writers from mixing their output and also guards write_buf. It is tried
	// first so that a non-blocking writer gets -EAGAIN and does not sleep.
	if (!mutex_trylock(&tty->atomic_write_lock)) {
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		if (mutex_lock_interruptible(&tty->atomic_write_lock))
			return -ERESTARTSYS;
	}
	// Data goes through a kernel buffer in pieces, so a 5000-byte write goes out as 2048, 2048 and
	// 904 if the discipline takes each piece whole.
	size_t chunk = test_bit(TTY_NO_WRITE_SPLIT, &tty->flags) ? 65536 : 2048;
	if (count < chunk)
		chunk = count;
	// The buffer belongs to the tty and only ever grows. It has at least 1024 bytes, so a run of
	// tiny writes allocates once. The new one is obtained before the old is freed, so a failure
	// leaves the old one usable.
	if ((size_t)tty->write_cnt < chunk) {
		size_t size = chunk < 1024 ? 1024 : chunk;
		unsigned char *buf_chunk = (unsigned char *)kmalloc(size, GFP_KERNEL);
		if (!buf_chunk) {
			mutex_unlock(&tty->atomic_write_lock);
			return -ENOMEM;
		}
		kfree(tty->write_buf);
		tty->write_cnt = (int)size;
		tty->write_buf = buf_chunk;
	}
	ssize_t ret = 0;
	size_t written = 0;
	for (;;) {
		size_t size = count < chunk ? count : chunk;
		ret = -EFAULT;
		if (copy_from_user(tty->write_buf, buf, size))
			break;
		ret = ld->write(tty, file, tty->write_buf, size);
		if (ret <= 0)
			break;
		// The discipline may take less than it was given. Only what it took is counted, and the
		// rest is copied from user space again in the next round.
		written += (size_t)ret;
		buf += ret;
		count -= (size_t)ret;
		if (!count)
			break;
		ret = -ERESTARTSYS;
		if (signal_pending(current))
			break;
		cond_resched();
	}
	// Once something has been written the caller gets that count, even if a later piece failed or
	// a signal came in; the error shows only when nothing was written.
	if (written) {
		struct inode *inode = file->f_path.dentry->d_inode;
		inode->i_mtime = current_fs_time(inode->i_sb);
		ret = (ssize_t)written;
	}
	mutex_unlock(&tty->atomic_write_lock);
	// Wakes writers only after the lock is free, so that they do not wake just to block on it.
	tty_wakeup(tty);
	return ret;
}

// Its address also serves as a mark: do_tty_hangup recognises the files it must swap by this write
// pointer.
static ssize_t tty_write(struct file *file, const char *buf, size_t count, loff_t *)
{
	struct tty_struct *tty = (struct tty_struct *)file->private_data;
	if (tty_paranoia_check(tty, file->f_path.dentry->d_inode, "tty_write"))
		return -EIO;
	if (!tty->driver->write || test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	ssize_t ret = ld->write ? do_tty_write(tty, file, buf, count, ld) : -EIO;
	tty_ldisc_deref(ld);
	return ret;
}

static ssize_t redirected_tty_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	struct file *p = nullptr;
	{
		// The reference is taken under the lock and used after it. vfs_write may sleep, which a
		// spinlock forbids, and the reference keeps the file alive if the redirect is cancelled
		// meanwhile.
		SpinGuard guard(&redirect_lock);
		if (redirect) {
			get_file(redirect);
			p = redirect;
		}
	}
	if (p) {
		ssize_t res = vfs_write(p, buf, count, &p->f_pos);
		fput(p);
		return res;
	}
	return tty_write(file, buf, count, ppos);
}

static unsigned int tty_poll(struct file *filp, poll_table *wait)
{
	struct tty_struct *tty = (struct tty_struct *)filp->private_data;
	if (tty_paranoia_check(tty, filp->f_path.dentry->d_inode, "tty_poll"))
		return 0;
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	unsigned int ret = ld->poll ? ld->poll(tty, filp, wait) : 0;
	tty_ldisc_deref(ld);
	return ret;
}

// A reader that asked for SIGIO must hear of every character, so the
// discipline wakes at once while anyone is on the list; the signal goes to
// the terminal's foreground group unless the file already has an owner.
static int tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = (struct tty_struct *)filp->private_data;
	if (tty_paranoia_check(tty, filp->f_path.dentry->d_inode, "tty_fasync"))
		return 0;
	int retval = fasync_helper(fd, filp, on, &tty->fasync);
	// Zero means that the list did not change, so there is nothing to adjust.
	if (retval <= 0)
		return retval;
	if (!on) {
		// The large threshold returns only when the last subscriber has left and no reader is
		// waiting on a threshold of its own.
		if (!tty->fasync && !waitqueue_active(&tty->read_wait))
			tty->minimum_to_wake = N_TTY_BUF_SIZE;
		return 0;
	}
	if (!waitqueue_active(&tty->read_wait))
		tty->minimum_to_wake = 1;
	// Keeps the pid structure from being freed between reading tty->pgrp and handing it on. With
	// no foreground group, the caller itself gets the signal.
	rcu_read_lock();
	struct pid *pgrp = tty->pgrp;
	retval = pgrp ? __f_setown(filp, pgrp, PIDTYPE_PGID, 0) : __f_setown(filp, task_pid(current), PIDTYPE_PID, 0);
	rcu_read_unlock();
	return retval;
}

// After a hang-up a read reports end of file, a write fails, and poll reports everything ready, so
// that a program waiting in poll returns and notices.
static ssize_t hung_up_tty_read(struct file *, char *, size_t, loff_t *) { return 0; }
static ssize_t hung_up_tty_write(struct file *, const char *, size_t, loff_t *) { return -EIO; }
static unsigned int hung_up_tty_poll(struct file *, poll_table *)
{
	return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
}
static int hung_up_tty_ioctl(struct inode *, struct file *, unsigned int cmd, unsigned long)
{
	return cmd == TIOCI_SPGRP ? -ENOTTY : -EIO;
}
static long hung_up_tty_compat_ioctl(struct file *, unsigned int cmd, unsigned long)
{
	return cmd == TIOCI_SPGRP ? -ENOTTY : -EIO;
}

// A terminal has no position; -ESPIPE is the usual answer for such files.
static loff_t tty_no_llseek(struct file *, loff_t, int) { return -ESPIPE; }

const struct file_operations tty_fops = {
	.llseek = tty_no_llseek,
	.read = tty_read,
	.write = tty_write,
	.poll = tty_poll,
	.ioctl = tty_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

const struct file_operations ptmx_fops = {
	.llseek = tty_no_llseek,
	.read = tty_read,
	.write = tty_write,
	.poll = tty_poll,
	.ioctl = tty_ioctl,
	.open = ptmx_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

// Differs from tty_fops in write alone, which is also how other code here tells console files from
// ordinary ones.
const struct file_operations console_fops = {
	.llseek = tty_no_llseek,
	.read = tty_read,
	.write = redirected_tty_write,
	.poll = tty_poll,
	.ioctl = tty_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

// Keeps tty_release, since a hung-up file still holds its count on the tty and must give it back
// when closed.
const struct file_operations hung_up_tty_fops = {
	.llseek = tty_no_llseek,
	.read = hung_up_tty_read,
	.write = hung_up_tty_write,
	.poll = hung_up_tty_poll,
	.ioctl = hung_up_tty_ioctl,
	.compat_ioctl = hung_up_tty_compat_ioctl,
	.release = tty_release,
};

// A file that is not a console becomes the target for console output, or gets -EBUSY if there
// already is one. A console file as the argument cancels the redirect.
KAPI int tty_set_console_redirect(struct file *file)
{
	struct file *f;
	{
		SpinGuard guard(&redirect_lock);
		if (file->f_op->write != redirected_tty_write) {
			if (redirect)
				return -EBUSY;
			get_file(file);
			redirect = file;
			return 0;
		}
		f = redirect;
		redirect = nullptr;
	}
	// Dropping the last reference can close the file and sleep, so it waits until the spinlock is
	// released.
	if (f)
		fput(f);
	return 0;
}

KAPI int tty_hung_up_p(struct file *filp) { return filp->f_op == &hung_up_tty_fops; }

// The read pointer identifies terminals; hung-up ones still count.
KAPI int is_tty(struct file *filp)
{
	return filp->f_op && (filp->f_op->read == tty_read || filp->f_op->read == hung_up_tty_read);
}

// ---- Hang-up ------------------------------------------------------------------------------

static void do_tty_hangup(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
	struct file *f = nullptr;
	{
		SpinGuard guard(&redirect_lock);
		// Console output must not go on to a terminal that is being hung up. The reference is
		// dropped at the very end, because that may close the file.
		if (redirect && redirect->private_data == tty) {
			f = redirect;
			redirect = nullptr;
		}
	}
	check_tty_count(tty, "do_tty_hangup");
	struct file *cons_filp = nullptr;
	int closecount = 0;
	{
		SpinGuard guard(&files_lock);
		struct file *filp;
		list_for_each_entry(filp, &tty->tty_files, f_u.fu_list)
		{
			// Console files keep working through a hang-up: they are only remembered here, and the
			// test below leaves their operations alone.
			if (filp->f_op->write == redirected_tty_write)
				cons_filp = filp;
			if (filp->f_op->write != tty_write)
				continue;
			closecount++;
			(void)fasync_helper(-1, filp, 0, &tty->fasync);
			// From now on new calls on the file reach the hung-up versions. Calls already inside
			// the old ones are brought out by the wake-ups further down.
			filp->f_op = &hung_up_tty_fops;
		}
	}
	// Can be null when the discipline is shut off, as in a final close; its steps are then
	// skipped.
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->flush_buffer)
			ld->flush_buffer(tty);
		if (tty->driver->flush_buffer)
			tty->driver->flush_buffer(tty);
		if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ld->write_wakeup)
			ld->write_wakeup(tty);
		if (ld->hangup)
			ld->hangup(tty);
	}
	wake_up_interruptible(&tty->write_wait);
	wake_up_interruptible(&tty->read_wait);
	if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS)
		tty_reset_termios(tty);

	{
		ReadGuard guard(&tasklist_lock);
		if (tty->session) {
			// Two passes: every process of the session first loses the terminal, and only then are
			// the leaders signalled, so that none of them handles SIGHUP with the terminal still
			// attached.
			for (struct task_struct *p = pid_task(tty->session, PIDTYPE_SID); p;
			     p = next_pid_task(p, PIDTYPE_SID)) {
				SpinIrqSaveGuard sguard(&p->sighand->siglock);
				if (p->signal->tty == tty)
					p->signal->tty = nullptr;
			}
			for (struct task_struct *p = pid_task(tty->session, PIDTYPE_SID); p;
			     p = next_pid_task(p, PIDTYPE_SID)) {
				if (!p->signal->leader)
					continue;
				send_sig(SIGHUP, p, 1);
				// A stopped process would not act on SIGHUP until continued, so SIGCONT follows
				// it.
				send_sig(SIGCONT, p, 1);
				if (tty->pgrp) {
					SpinIrqSaveGuard sguard(&p->sighand->siglock);
					// Replaces the remembered foreground group: the old reference is dropped and a
					// new one is taken, because the tty's own is put just below.
					put_pid(p->signal->tty_old_pgrp);
					p->signal->tty_old_pgrp = get_pid(tty->pgrp);
				}
			}
		}
	}
	// This clears TTY_LDISC with all the rest, which is why tty_ldisc_enable is called again near
	// the end.
	tty->flags = 0;
	put_pid(tty->session);
	put_pid(tty->pgrp);
	tty->session = nullptr;
	tty->pgrp = nullptr;
	tty->ctrl_status = 0;

	// With a console file still open, the driver must stay up for it, so it gets one close for
	// each file hung up. Without one, a single hangup call ends them all.
	if (cons_filp) {
		if (tty->driver->close)
			for (int n = 0; n < closecount; n++)
				tty->driver->close(tty, cons_filp);
	} else if (tty->driver->hangup) {
		tty->driver->hangup(tty);
	}
	set_bit(TTY_HUPPED, &tty->flags);
	if (ld) {
		tty_ldisc_enable(tty);
		tty_ldisc_deref(ld);
	}
	if (f)
		fput(f);
}

// Leaves the work to the work queue, so the caller need not be able to sleep, and the hang-up may
// not have happened yet on return. tty_vhangup does it before returning.
KAPI void tty_hangup(struct tty_struct *tty) { schedule_work(&tty->hangup_work); }

KAPI void tty_vhangup(struct tty_struct *tty) { do_tty_hangup(&tty->hangup_work); }

// ---- Secure attention key ----------------------------------------------------------------

KAPI void __do_SAK(struct tty_struct *tty)
{
	if (!tty)
		return;
	// Input typed before the key and output still waiting are thrown away, so that nothing from
	// the killed programs remains.
	tty_ldisc_flush(tty);
	if (tty->driver->flush_buffer)
		tty->driver->flush_buffer(tty);
	ReadGuard guard(&tasklist_lock);
	if (tty->session) {
		// First everyone in the terminal's session, whether or not they still have it open.
		for (struct task_struct *p = pid_task(tty->session, PIDTYPE_SID); p; p = next_pid_task(p, PIDTYPE_SID)) {
			printk(KERN_NOTICE "SAK: killed process %d (%s): task_session_nr(p)==tty->session\n",
			       task_pid_nr(p), p->comm);
			send_sig(SIGKILL, p, 1);
		}
	}
	// Then every thread that has the terminal as its controlling one or holds a descriptor on it,
	// which catches processes that moved to another session.
	for (struct task_struct *g = first_task_ve(); g; g = next_task_ve(g)) {
		struct task_struct *p = g;
		do {
			if (p->signal->tty == tty) {
				printk(KERN_NOTICE "SAK: killed process %d (%s): task_session_nr(p)==tty->session\n",
				       task_pid_nr(p), p->comm);
				send_sig(SIGKILL, p, 1);
				// In a do-while loop continue goes to the condition, so p still moves on to the
				// next thread.
				continue;
			}
			// Keeps p->files from going away while its descriptors are searched; file_lock then
			// holds the table itself still.
			task_lock(p);
			if (p->files) {
				SpinGuard fguard(&p->files->file_lock);
				struct fdtable *fdt = files_fdtable(p->files);
				for (unsigned i = 0; i < fdt->max_fds; i++) {
					struct file *filp = fdt->fd[i];
					// Matches consoles too, because they share tty_read. Hung-up files do not
					// match and no longer reach the terminal.
					if (filp && filp->f_op->read == tty_read && filp->private_data == tty) {
						printk(KERN_NOTICE "SAK: killed process %d (%s): fd#%d opened to the tty\n",
						       task_pid_nr(p), p->comm, i);
						force_sig(SIGKILL, p);
						break;
					}
				}
			}
			task_unlock(p);
		} while ((p = next_thread(p)) != g);
	}
}

static void do_SAK_work(struct work_struct *work)
{
	__do_SAK(container_of(work, struct tty_struct, SAK_work));
}

// Only queues the work, because callers such as the SysRq handler run with interrupts off and a
// spinlock held. A null tty is ignored.
KAPI void do_SAK(struct tty_struct *tty)
{
	if (tty)
		schedule_work(&tty->SAK_work);
}

// ---- Flow ----------------------------------------------------------------------------------

KAPI void stop_tty(struct tty_struct *tty)
{
	if (tty->stopped)
		return;
	tty->stopped = 1;
	// A pty master in packet mode is told of the change. The opposite bit is cleared first, so the
	// master sees only the latest state, not both.
	if (tty->link && tty->link->packet) {
		tty->ctrl_status &= ~TIOCPKT_START;
		tty->ctrl_status |= TIOCPKT_STOP;
		wake_up_interruptible(&tty->link->read_wait);
	}
	if (tty->driver->stop)
		tty->driver->stop(tty);
}

KAPI void start_tty(struct tty_struct *tty)
{
	// flow_stopped is a separate hold: while it is set, the output stays stopped even if start is
	// asked for.
	if (!tty->stopped || tty->flow_stopped)
		return;
	tty->stopped = 0;
	if (tty->link && tty->link->packet) {
		tty->ctrl_status &= ~TIOCPKT_STOP;
		tty->ctrl_status |= TIOCPKT_START;
		wake_up_interruptible(&tty->link->read_wait);
	}
	if (tty->driver->start)
		tty->driver->start(tty);
	// Writers may have gone to sleep while the output was stopped.
	tty_wakeup(tty);
}

// Called when there may be room for output again. The discipline hears of it only if it asked
// through TTY_DO_WRITE_WAKEUP; sleeping writers and pollers are woken in any case.
KAPI void tty_wakeup(struct tty_struct *tty)
{
	if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
		struct tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->write_wakeup)
				ld->write_wakeup(tty);
			tty_ldisc_deref(ld);
		}
	}
	wake_up_interruptible(&tty->write_wait);
}

// ---- Start-up ---------------------------------------------------------------------------

KAPI void console_init(void)
{
	// Comes before the console drivers because every new tty starts with the N_TTY discipline.
	tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY);
	// Walks the table of console set-up functions that the linker gathers between the two symbols.
	for (initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++)
		(*call)();
}

static struct cdev tty_cdev, console_cdev, ptmx_cdev, vc0_cdev;

static void __init tty_add_node(struct cdev *cdev, const struct file_operations *fops, dev_t dev, const char *name,
				const char *device, const char *failure)
{
	cdev_init(cdev, fops);
	// Boot cannot go on sensibly without these nodes, so a failure stops the kernel. The device
	// for user space is made only after the number works.
	if (cdev_add(cdev, dev, 1) || register_chrdev_region(dev, 1, name) < 0)
		panic("%s", failure);
	(void)device_create(tty_class, nullptr, dev, "%s", device);
}

static int __init tty_init(void)
{
	tty_add_node(&tty_cdev, &tty_fops, MKDEV(5, 0), "/dev/tty", "tty", "Couldn't register /dev/tty driver\n");
	// Both 5:1 and 4:0 use console_fops, so writes to either follow a redirect, while writes to
	// /dev/tty do not.
	tty_add_node(&console_cdev, &console_fops, MKDEV(5, 1), "/dev/console", "console",
		     "Couldn't register /dev/console driver\n");
	tty_add_node(&ptmx_cdev, &ptmx_fops, MKDEV(5, 2), "/dev/ptmx", "ptmx", "Couldn't register /dev/ptmx driver\n");
	tty_add_node(&vc0_cdev, &console_fops, MKDEV(4, 0), "/dev/vc/0", "tty0", "Couldn't register /dev/tty0 driver\n");
	vty_init();
	return 0;
}
device_initcall(tty_init);
