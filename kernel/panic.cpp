// Stopping the kernel for good, the taint mask printed with every register
// dump, and the bookkeeping that serialises and paces oops reports.
#include <kavix/kernel.h>
#include <kavix/init.h>
#include <kavix/notifier.h>
#include <kavix/spinlock.h>
#include <kavix/delay.h>
#include <kavix/random.h>
#include <kavix/nmi.h>
#include <kavix/reboot.h>
#include <kavix/kexec.h>
#include <asm/irqflags.h>
#include <asm/smp.h>

// Panic prints its message, tries a crash kernel, stops the other CPUs, runs the notifiers and
// then busy-waits, until a timed reboot or for good. Oops reports are bracketed by oops_enter and
// oops_exit, which share one pacing routine with its lock, flag and counter. Taint bits accumulate
// in one mask that print_tainted turns into fixed columns.
int tainted;
int panic_timeout;
int panic_on_oops;
int kernel_text_csum_broken;
int pause_on_oops;
static int pause_on_oops_flag;
static DEFINE_SPINLOCK(pause_on_oops_lock);
static u64 oops_id;

ATOMIC_NOTIFIER_HEAD(panic_notifier_list);

static long no_blink(long time) { return 0; }

// Gets the milliseconds waited so far and returns those it spent itself, which the wait loops add
// to their count.
long (*panic_blink)(long time);

static int __init panic_setup(char *str)
{
	panic_timeout = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("panic=", panic_setup);

static int __init pause_on_oops_setup(char *str)
{
	pause_on_oops = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("pause_on_oops=", pause_on_oops_setup);

KAPI void panic(const char *fmt, ...)
{
	static char buf[1024];
	va_list args;

	bust_spinlocks(1);
	va_start(args, fmt);
	vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
	bust_spinlocks(0);

	// Returns when no crash kernel is loaded; only then are the other CPUs stopped and the
	// notifiers called.
	crash_kexec(nullptr);
	smp_send_stop();
	atomic_notifier_call_chain(&panic_notifier_list, 0, buf);

	if (!panic_blink)
		panic_blink = no_blink;

	if (panic_timeout > 0) {
		printk(KERN_EMERG "Rebooting in %d seconds..", panic_timeout);
		// Counted in 64 bits, since a large timeout times 1000 would overflow an int; panic=5 ends
		// the loop at 5000.
		for (s64 i = 0; i < panic_timeout * 1000LL;) {
			touch_nmi_watchdog();
			i += panic_blink((long)i);
			mdelay(1);
			i++;
		}
		emergency_restart();
	}
	// Before start-up has set up its own handlers an interrupt would only
	// reach the early table's "unknown interrupt" report.
	if (early_boot_irqs_enabled)
		local_irq_enable();
	for (long i = 0;;) {
		touch_nmi_watchdog();
		i += panic_blink(i);
		mdelay(1);
		i++;
	}
}

KAPI const char *print_tainted(void)
{
	static char buf[20];
	if (!tainted) {
		snprintf(buf, sizeof(buf), "Not tainted");
		return buf;
	}
	// Nine characters of prefix, nine columns and the terminator take 19 of the 20 bytes. Position
	// matters: B in the first column is the text checksum, in the seventh a bad page.
	snprintf(buf, sizeof(buf), "Tainted: %c%c%c%c%c%c%c%c%c",
		 kernel_text_csum_broken ? 'B' : ' ',
		 tainted & TAINT_PROPRIETARY_MODULE ? 'P' : 'G',
		 tainted & TAINT_FORCED_MODULE ? 'F' : ' ',
		 tainted & TAINT_UNSAFE_SMP ? 'S' : ' ',
		 tainted & TAINT_FORCED_RMMOD ? 'R' : ' ',
		 tainted & TAINT_MACHINE_CHECK ? 'M' : ' ',
		 tainted & TAINT_BAD_PAGE ? 'B' : ' ',
		 tainted & TAINT_USER ? 'U' : ' ',
		 tainted & TAINT_DIE ? 'D' : ' ');
	return buf;
}

KAPI void add_taint(unsigned flag)
{
	debug_locks = 0;
	tainted |= flag;
}

static void spin_msec(int msecs)
{
	for (int i = 0; i < msecs; i++) {
		touch_nmi_watchdog();
		mdelay(1);
	}
}

// The first oopsing CPU prints; the next to arrive holds everyone for
// pause_on_oops seconds; the rest wait behind it.
static void do_oops_enter_exit(void)
{
	static int spin_counter;
	unsigned long flags;

	if (!pause_on_oops)
		return;

	spin_lock_irqsave(&pause_on_oops_lock, flags);
	if (pause_on_oops_flag == 0) {
		pause_on_oops_flag = 1;
	} else if (!spin_counter) {
		// With pause_on_oops at 3 the CPU spins three times for a second, dropping the lock
		// meanwhile so that others can enter and see the counter. Interrupts stay off, as plain
		// spin_unlock does not restore them.
		spin_counter = pause_on_oops;
		do {
			spin_unlock(&pause_on_oops_lock);
			spin_msec(1000);
			spin_lock(&pause_on_oops_lock);
		} while (--spin_counter);
		pause_on_oops_flag = 0;
	} else {
		while (spin_counter) {
			spin_unlock(&pause_on_oops_lock);
			spin_msec(1);
			spin_lock(&pause_on_oops_lock);
		}
	}
	spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

KAPI int oops_may_print(void) { return pause_on_oops_flag == 0; }

KAPI void oops_enter(void)
{
	debug_locks_off();
	do_oops_enter_exit();
}

KAPI int init_oops_id(void)
{
	// Zero means not drawn yet, so an oops before the late initcall draws the id itself and later
	// ones reuse it.
	if (!oops_id)
		get_random_bytes(&oops_id, sizeof(oops_id));
	return 0;
}
late_initcall(init_oops_id);

KAPI void oops_exit(void)
{
	// On the way out the CPU that printed first may itself become the one that counts down the
	// pause.
	do_oops_enter_exit();
	init_oops_id();
	printk(KERN_WARNING "---[ end trace %016llx ]---\n", (unsigned long long)oops_id);
}
