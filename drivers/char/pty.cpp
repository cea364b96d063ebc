// Pseudo-terminals: pairs of ttys where what is written on one side is fed
// to the other side's line discipline. The legacy BSD pairs (pty/ttyp) have
// fixed lines; the Unix98 pairs (ptm/pts) are made by opening /dev/ptmx, with
// the slave's node in devpts.
#include <kavix/tty.h>
#include <kavix/pty.h>
#include <kavix/devpts.h>
#include <kavix/beancounter.h>
#include <kavix/init.h>
#include <kavix/fs.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/idr.h>
#include <kavix/semaphore.h>
#include <kavix/sysctl.h>
// Implements both families of pseudo-terminal drivers over one set of operations. A tty's link
// names its peer: a write on one side goes straight into the peer's line discipline, and a close
// marks and wakes the other side. The Unix98 pair set up at init belongs to the host environment
// and is the template for the copies made by init_ve_pty, which fini_ve_pty removes again once
// they are idle. Unix98 indexes come from a map per environment and are bounded by pty_limit.
#define MODULE_PARAM_PREFIX "pty."
#include <kavix/moduleparam.h>
#include <kavix/kernel.h>
#include <kavix/ve.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <asm/uaccess.h>

struct tty_driver *ptm_driver;
struct tty_driver *pts_driver;
static struct tty_driver *pty_driver, *pty_slave_driver;
int pty_limit = 4096;
int legacy_count = 256;
module_param(legacy_count, int, 0);

// The host's Unix98 index map; every environment's map is guarded by the one lock.
static struct idr allocated_ptys;
static DEFINE_MUTEX(allocated_ptys_lock);

// Takes a free index from the current environment's map: -ENODEV without a map, -ENOMEM when it
// cannot grow, -EIO once the bound is reached. The index goes back through pty_free_index.
KAPI int pty_alloc_index(void)
{
	struct idr *map = get_exec_env()->allocated_ptys;
	if (!map)
		return -ENODEV;
	int index;
	MutexGuard guard(&allocated_ptys_lock);
	// Stocks the map with nodes using an allocation that may sleep, which is why the lock is a
	// mutex and not a spinlock.
	if (!idr_pre_get(map, GFP_KERNEL))
		return -ENOMEM;
	int err = idr_get_new(map, nullptr, &index);
	if (err)
		return err == -EAGAIN ? -ENOMEM : -EIO;
	// The map itself knows no bound, so an index past the limit is handed back at once. With
	// pty_limit at 4096, index 4095 is the last one granted.
	if (index >= pty_limit) {
		idr_remove(map, index);
		return -EIO;
	}
	return index;
}

// The map is looked up under the lock because fini_ve_pty clears the pointer under the same lock;
// a release arriving after that finds no map and does nothing.
KAPI void pty_free_index(struct ve_struct *ve, int index)
{
	MutexGuard guard(&allocated_ptys_lock);
	if (ve->allocated_ptys)
		idr_remove(ve->allocated_ptys, index);
}

KAPI int pty_nr(void) { return ptm_driver ? ptm_driver->refcount : 0; }

// A master's close takes the pair down. A slave's close goes on to mark and wake the peer only
// when its count is 2 or less; with more openers it just returns its charge.
static void pty_close(struct tty_struct *tty, struct file *)
{
	if (!tty)
		return;
	// Comes before the early return because pty_open charges for each successful open, not for
	// each pair.
	ub_pty_uncharge(tty);
	if (tty->driver->subtype == PTY_TYPE_MASTER) {
		if (tty->count > 1)
			printk("master pty_close: count = %d!!\n", tty->count);
	} else if (tty->count > 2) {
		return;
	}
	wake_up_interruptible(&tty->read_wait);
	wake_up_interruptible(&tty->write_wait);
	tty->packet = 0;
	if (!tty->link)
		return;
	tty->link->packet = 0;
	// Set before the peer's sleepers are woken, so that they find it when they look again. After a
	// slave's close, a later slave open clears it from the master.
	set_bit(TTY_OTHER_CLOSED, &tty->link->flags);
	wake_up_interruptible(&tty->link->read_wait);
	wake_up_interruptible(&tty->link->write_wait);
	if (tty->driver->subtype == PTY_TYPE_MASTER) {
		set_bit(TTY_OTHER_CLOSED, &tty->flags);
		if (tty->driver->flags & TTY_DRIVER_DEVPTS_MEM) {
			// The closing task may run in another environment than the pair's owner, so the
			// owner's is made current just while the devpts node is removed.
			struct ve_struct *old = get_exec_env();
			set_exec_env(tty->owner_env);
			devpts_pty_kill(tty->index);
			set_exec_env(old);
		}
		tty_vhangup(tty->link);
	}
}

// Room has appeared on this side, so the peer, which writes into it, is woken to go on. The
// throttled flag is set again and thus outlasts the unthrottling, as pty_open also leaves it set.
static void pty_unthrottle(struct tty_struct *tty)
{
	struct tty_struct *o_tty = tty->link;
	if (!o_tty)
		return;
	tty_wakeup(o_tty);
	set_bit(TTY_THROTTLED, &tty->flags);
}

// Delivers at most the peer's receive_room and returns the number taken, so writes can be short:
// with room for 100, a write of 300 returns 100. A stopped tty takes nothing.
static int pty_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	struct tty_struct *to = tty->link;
	if (!to || tty->stopped)
		return 0;
	int c = (int)to->receive_room;
	if (c > count)
		c = count;
	if (c > 0)
		to->ldisc.receive_buf(to, buf, nullptr, c);
	return c;
}

static int pty_write_room(struct tty_struct *tty)
{
	struct tty_struct *to = tty->link;
	if (!to || tty->stopped)
		return 0;
	return (int)to->receive_room;
}

static int pty_chars_in_buffer(struct tty_struct *tty)
{
	struct tty_struct *to = tty->link;
	if (!to || !to->ldisc.chars_in_buffer)
		return 0;
	int count = (int)to->ldisc.chars_in_buffer(to);
	if (tty->driver->subtype == PTY_TYPE_SLAVE)
		return count;
	// A master does not count a partial canonical line as pending output.
	return count < N_TTY_BUF_SIZE / 2 ? 0 : count;
}

// The bit is set on the tty that got the ioctl, a master, while pty_open tests the peer's flags;
// so it is the slave's open that fails while the lock is on.
static int pty_set_lock(struct tty_struct *tty, int *arg)
{
	int val;
	if (get_user(val, arg))
		return -EFAULT;
	if (val)
		set_bit(TTY_PTY_LOCK, &tty->flags);
	else
		clear_bit(TTY_PTY_LOCK, &tty->flags);
	return 0;
}

// What this side wrote waits in the peer's line discipline, so that is what gets flushed. A peer
// in packet mode is also told, through this tty's ctrl_status and a wake-up.
static void pty_flush_buffer(struct tty_struct *tty)
{
	struct tty_struct *to = tty->link;
	if (!to)
		return;
	if (to->ldisc.flush_buffer)
		to->ldisc.flush_buffer(to);
	if (to->packet) {
		tty->ctrl_status |= TIOCPKT_FLUSHWRITE;
		wake_up_interruptible(&to->read_wait);
	}
}

static int pty_open(struct tty_struct *tty, struct file *)
{
	if (!tty || !tty->link)
		return -ENODEV;
	if (test_bit(TTY_OTHER_CLOSED, &tty->flags))
		return -EIO;
	if (test_bit(TTY_PTY_LOCK, &tty->link->flags))
		return -EIO;
	if (tty->link->count != 1)
		return -EIO;
	// The charge is the last step that can fail, so no error path has to give it back.
	if (ub_pty_charge(tty))
		return -ENOMEM;
	clear_bit(TTY_OTHER_CLOSED, &tty->link->flags);
	set_bit(TTY_THROTTLED, &tty->flags);
	set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	return 0;
}

static void pty_set_termios(struct tty_struct *tty, struct ktermios *)
{
	tty->termios->c_cflag &= ~(CSIZE | PARENB);
	tty->termios->c_cflag |= (CS8 | CREAD);
}

static int pty_bsd_ioctl(struct tty_struct *tty, struct file *, unsigned int cmd, unsigned long arg)
{
	if (cmd == TIOCI_SPTLCK)
		return pty_set_lock(tty, (int *)arg);
	return -ENOIOCTLCMD;
}

static int pty_unix98_ioctl(struct tty_struct *tty, struct file *, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case TIOCI_SPTLCK:
		return pty_set_lock(tty, (int *)arg);
	case TIOCI_GPTN:
		return put_user(tty->index, (int *)arg);
	}
	return -ENOIOCTLCMD;
}

// Serves masters and slaves alike; methods that differ look at the driver's subtype. The ioctl is
// left out because only the master drivers are given one, after pty_setup.
static const struct tty_operations pty_ops = {
	.open = pty_open,
	.close = pty_close,
	.write = pty_write,
	.write_room = pty_write_room,
	.chars_in_buffer = pty_chars_in_buffer,
	.set_termios = pty_set_termios,
	.unthrottle = pty_unthrottle,
	.flush_buffer = pty_flush_buffer,
};

static void pty_setup(struct tty_driver *d, const char *driver_name, const char *name, int major, int subtype,
		      int flags)
{
	d->owner = nullptr;
	d->driver_name = driver_name;
	d->name = name;
	d->major = major;
	d->minor_start = 0;
	d->type = TTY_DRIVER_TYPE_PTY;
	d->subtype = (short)subtype;
	d->flags = flags;
	// The master is raw, but its control characters are the usual ones:
	// VMIN 1 makes a read wait for the slave's output instead of reading
	// as end of file, and TCIOFF/TCION send the usual stop and start.
	d->init_termios = tty_std_termios;
	d->init_termios.c_cflag = B38400 | CS8 | CREAD;
	if (subtype == PTY_TYPE_MASTER) {
		d->init_termios.c_iflag = 0;
		d->init_termios.c_oflag = 0;
		d->init_termios.c_lflag = 0;
	}
	d->init_termios.c_ispeed = d->init_termios.c_ospeed = 38400;
	tty_set_operations(d, &pty_ops);
}

static void __init legacy_pty_init(void)
{
	if (legacy_count <= 0)
		return;
	pty_driver = alloc_tty_driver(legacy_count);
	if (!pty_driver)
		panic("Couldn't allocate pty driver");
	pty_slave_driver = alloc_tty_driver(legacy_count);
	if (!pty_slave_driver)
		panic("Couldn't allocate pty slave driver");
	pty_setup(pty_driver, "pty_master", "pty", 2, PTY_TYPE_MASTER,
		  TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW);
	pty_driver->other = pty_slave_driver;
	pty_driver->ioctl = pty_bsd_ioctl;
	pty_setup(pty_slave_driver, "pty_slave", "ttyp", 3, PTY_TYPE_SLAVE,
		  TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW);
	pty_slave_driver->other = pty_driver;
	if (tty_register_driver(pty_driver))
		panic("Couldn't register pty driver");
	if (tty_register_driver(pty_slave_driver))
		panic("Couldn't register pty slave driver");
}

// kernel.pty: the bound on Unix98 indexes, and how many masters live.
static int pty_limit_min = 0;
// Equals the number of lines the Unix98 drivers are allocated with, so no permitted limit lets an
// index run past them.
static int pty_limit_max = 1 << 20;
static struct ctl_table pty_table[] = {
	{1, "max", &pty_limit, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax, sysctl_intvec, &pty_limit_min,
	 &pty_limit_max},
	{2, "nr", nullptr, sizeof(int), 0444, nullptr, nullptr, proc_dointvec},
	{},
};
static struct ctl_table pty_kern_table[] = {
	{62, "pty", nullptr, 0, 0555, pty_table},
	{},
};
static struct ctl_table pty_root_table[] = {
	{CTL_KERN, "kernel", nullptr, 0, 0555, pty_kern_table},
	{},
};

static void __init unix98_pty_init(void)
{
	idr_init(&allocated_ptys);
	ptm_driver = alloc_tty_driver(1 << 20);
	if (!ptm_driver)
		panic("Couldn't allocate Unix98 ptm driver");
	pts_driver = alloc_tty_driver(1 << 20);
	if (!pts_driver)
		panic("Couldn't allocate Unix98 pts driver");
	const int flags = TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV |
			  TTY_DRIVER_DEVPTS_MEM;
	pty_setup(ptm_driver, "pty_master", "ptm", 128, PTY_TYPE_MASTER, flags);
	ptm_driver->other = pts_driver;
	ptm_driver->ioctl = pty_unix98_ioctl;
	pty_setup(pts_driver, "pty_slave", "pts", 136, PTY_TYPE_SLAVE, flags);
	pts_driver->other = ptm_driver;
	if (tty_register_driver(ptm_driver))
		panic("Couldn't register Unix98 ptm driver");
	if (tty_register_driver(pts_driver))
		panic("Couldn't register Unix98 pts driver");
	// The address is known only once the driver is allocated, so the "nr" entry is completed here,
	// before registration. The subscript depends on that entry staying second in pty_table.
	pty_table[1].data = &ptm_driver->refcount;
	register_sysctl_table(pty_root_table);
	prepare_pty();
}

KAPI void __init prepare_pty(void)
{
	ve0.ptm_driver = ptm_driver;
	ve0.allocated_ptys = &allocated_ptys;
}

// ---- Environments ----------------------------------------------------------------------------

// A copy of a host Unix98 driver for ve. It shares the host driver's device
// numbers and character device; get_tty_driver tells the two apart by their
// owner environment, so it is linked into the driver list without taking the
// numbers again.
static struct tty_driver *ve_pty_driver(struct ve_struct *ve, const struct tty_driver *host)
{
	struct tty_driver *d = alloc_tty_driver(host->num);
	if (!d)
		return nullptr;
	*d = *host;
	// The structure copy brought along the host's live state. Device, refcount, line arrays and
	// list links are reset so that the copy does not use or free what belongs to the host.
	memset(&d->cdev, 0, sizeof(d->cdev));
	d->refcount = 0;
	d->ttys = nullptr;
	d->termios = d->termios_locked = nullptr;
	d->proc_entry = nullptr;
	d->owner_env = ve;
	INIT_LIST_HEAD(&d->tty_drivers);
	return d;
}

KAPI int init_ve_pty(struct ve_struct *ve)
{
	auto *map = (struct idr *)kzalloc(sizeof(struct idr), GFP_KERNEL);
	struct tty_driver *ptm = ve_pty_driver(ve, ptm_driver);
	struct tty_driver *pts = ve_pty_driver(ve, pts_driver);
	if (!map || !ptm || !pts) {
		kfree(map);
		put_tty_driver(ptm);
		put_tty_driver(pts);
		return -ENOMEM;
	}
	idr_init(map);
	ptm->other = pts;
	pts->other = ptm;
	{
		MutexGuard guard(&tty_mutex);
		list_add(&ptm->tty_drivers, &tty_drivers);
		list_add(&pts->tty_drivers, &tty_drivers);
	}
	ve->allocated_ptys = map;
	ve->ptm_driver = ptm;
	return 0;
}

// Refuses the host environment, whose map is static and must not reach kfree. If either driver is
// in use it returns -EBUSY with nothing changed, so the call can be repeated later.
KAPI int fini_ve_pty(struct ve_struct *ve)
{
	struct tty_driver *ptm = ve->ptm_driver;
	if (!ptm || ve_is_super(ve))
		return -EINVAL;
	struct tty_driver *pts = ptm->other;
	{
		MutexGuard guard(&tty_mutex);
		if (ptm->refcount || pts->refcount)
			return -EBUSY;
		list_del(&ptm->tty_drivers);
		list_del(&pts->tty_drivers);
	}
	put_tty_driver(ptm);
	put_tty_driver(pts);
	struct idr *map;
	{
		// The pointer is detached under the map lock and the map destroyed only afterwards, so
		// pty_free_index sees a whole map or none.
		MutexGuard guard(&allocated_ptys_lock);
		map = ve->allocated_ptys;
		ve->allocated_ptys = nullptr;
		ve->ptm_driver = nullptr;
	}
	idr_destroy(map);
	kfree(map);
	return 0;
}

static int __init pty_init(void)
{
	legacy_pty_init();
	unix98_pty_init();
	return 0;
}
device_initcall(pty_init);
