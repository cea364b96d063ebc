// The kernel log: the host ring and the per-environment logs written by printk
// and read through syslog, the registry of console drivers with the console
// semaphore, the boot-console hand-over and the periodic flush, the
// printk rate limiters, and the message a caller writes straight to a terminal.
#include <kavix/security.h>
#include <kavix/printk.h>
#include <kavix/console.h>
#include <kavix/tty.h>
#include <kavix/spinlock.h>
#include <kavix/semaphore.h>
#include <kavix/wait.h>
#include <kavix/jiffies.h>
#include <kavix/timer.h>
#include <kavix/sched.h>
#include <kavix/smp.h>
#include <kavix/cpumask.h>
#include <kavix/ve.h>
#include <kavix/errno.h>
#include <kavix/gfp.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/cmdline.h>
#include <kavix/init.h>
#include <kavix/nmi.h>
#include <kavix/bootmem.h>
#define MODULE_PARAM_PREFIX "printk."
#include <kavix/moduleparam.h>
#include <kavix/calibrate.h>
#include <kavix/gfp.h>
#include <kavix/timer.h>
#include <asm/uaccess.h>
#include <asm/processor.h>


// ---------------------------------------------------------------------------
// State

int console_printk[4] = {
	7, // console_loglevel
	4, // default_message_loglevel
	1, // minimum_console_loglevel
	7, // default_console_loglevel
};

int printk_time;
module_param_named(time, printk_time, bool, 0644);
int ignore_loglevel;
int boot_delay;
unsigned long long printk_delay_msec;

struct printk_no_wake_flag printk_no_wake_var[NR_CPUS];

struct console *console_drivers;
int console_suspend_enabled = 1;

int printk_ratelimit_jiffies = 5 * HZ;
int printk_ratelimit_burst = 10;

// Console drivers yield through console_conditional_schedule while it is set.
int console_may_schedule;

namespace {

constexpr unsigned long static_log_buf_len = 1UL << 17;
// A container's log is one page.
constexpr unsigned long ve_log_buf_len = 4096;
static_assert((static_log_buf_len & (static_log_buf_len - 1)) == 0, "ring sizes are powers of two");

// logbuf_lock guards the ring and all of its counters, printk_buf, the
// formatting state below and the log fields of every environment. It is
// always taken with interrupts off.
DEFINE_SPINLOCK(logbuf_lock);

char __log_buf[static_log_buf_len];
char *log_buf = __log_buf;
unsigned long log_buf_len = static_log_buf_len;

// Free-running counters; character i lives at log_buf[i & (log_buf_len - 1)].
unsigned long log_start __guarded_by(logbuf_lock); // next character for syslog readers
unsigned long con_start __guarded_by(logbuf_lock); // next character for the consoles
unsigned long log_end __guarded_by(logbuf_lock);   // one past the newest character
unsigned long logged_chars __guarded_by(logbuf_lock); // kept for the read-all commands
DECLARE_WAIT_QUEUE_HEAD(log_wait);

char printk_buf[1024] __guarded_by(logbuf_lock);
int log_level_unknown = 1; // the next character starts a line
int printk_cpu = -1;       // processor inside __vprintk, for oops recursion
int msg_level = -1;        // level of the console line being printed

// Console semaphore and what it guards besides the list and output.
struct semaphore console_sem = __SEMAPHORE_INITIALIZER(console_sem, 1);
struct semaphore secondary_console_sem = __SEMAPHORE_INITIALIZER(secondary_console_sem, 1);
int console_locked;
int console_suspended;
// The no-wake path released console_sem under a waiter without waking it.
int console_sem_wake_pending;

// Console choices from the command line; an empty name ends the table.
constexpr int max_cmdline_consoles = 8;
struct console_cmdline {
	char name[8]; // at most 7 characters
	int index;
	char *options;
};
console_cmdline console_cmdline_table[max_cmdline_consoles];
int selected_console = -1;
int preferred_console = -1;

inline bool is_level_token(const char *p)
{
	return p[0] == '<' && p[1] >= '0' && p[1] <= '7' && p[2] == '>';
}

// ---------------------------------------------------------------------------
// Environment logs

inline unsigned long ve_log_len(struct ve_struct *ve)
{
	return ve_is_super(ve) ? log_buf_len : ve_log_buf_len;
}

// Gives the environment a log buffer on first use; logbuf_lock held. The host
// environment's fields point at the host ring; a container gets a zeroed page
// (its counters and wait queue are set up by the container layer).
bool ve_log_attach(struct ve_struct *ve)
{
	if (ve->log_buf)
		return true;
	if (ve_is_super(ve)) {
		ve->_log_wait = &log_wait;
		ve->_log_start = &log_start;
		ve->_log_end = &log_end;
		ve->_logged_chars = &logged_chars;
		ve->log_buf = log_buf;
		return true;
	}
	unsigned long page = get_zeroed_page(GFP_ATOMIC);
	if (!page)
		return false;
	ve->log_buf = (char *)page;
	return true;
}

void ve0_log_attach(void)
{
	if (ve0.log_buf)
		return;
	SpinIrqSaveGuard guard(&logbuf_lock);
	ve_log_attach(&ve0);
}

// ---------------------------------------------------------------------------
// Console output

void __call_console_drivers(unsigned long start, unsigned long end)
{
	int cpu = smp_processor_id();
	for (struct console *con = console_drivers; con; con = con->next) {
		if ((con->flags & CONSOLE_ENABLED) && con->write &&
		    (cpu_online(cpu) || (con->flags & CONSOLE_ANY_CPU)))
			con->write(con, &log_buf[start & (log_buf_len - 1)], end - start);
	}
}

void _call_console_drivers(unsigned long start, unsigned long end, int level)
{
	if (!(level < console_loglevel || ignore_loglevel) || !console_drivers || start == end)
		return;
	unsigned long mask = log_buf_len - 1;
	if ((start & mask) > ((end - 1) & mask)) {
		// The range wraps the ring's end: two writes.
		__call_console_drivers(start & mask, log_buf_len);
		__call_console_drivers(0, end & mask);
	} else {
		__call_console_drivers(start, end);
	}
}

inline char log_char(unsigned long i) { return log_buf[i & (log_buf_len - 1)]; }

// Writes [start, end) of the host ring line by line, each at its own level. A
// line without its newline yet keeps msg_level for the call that finishes it.
void call_console_drivers(unsigned long start, unsigned long end)
{
	unsigned long cur = start, start_print = start;
	while (cur != end) {
		if (msg_level < 0 && end - cur > 2 && log_char(cur) == '<' && log_char(cur + 1) >= '0' &&
		    log_char(cur + 1) <= '7' && log_char(cur + 2) == '>') {
			msg_level = log_char(cur + 1) - '0';
			cur += 3;
			start_print = cur;
		}
		while (cur != end) {
			char c = log_char(cur);
			cur++;
			if (c == '\n') {
				if (msg_level < 0)
					msg_level = default_message_loglevel;
				_call_console_drivers(start_print, cur, msg_level);
				msg_level = -1;
				start_print = cur;
				break;
			}
		}
	}
	_call_console_drivers(start_print, end, msg_level);
}

// With console_sem and logbuf_lock held (interrupts off): prints until the
// consoles have caught up, dropping the lock around each batch. Returns
// whether syslog readers have unread text.
__requires(logbuf_lock) bool do_release_console_sem(void)
{
	bool unread = false;
	console_may_schedule = 0;
	for (;;) {
		unread |= log_start != log_end;
		if (con_start == log_end)
			break;
		unsigned long from = con_start, to = log_end;
		con_start = log_end;
		spin_unlock(&logbuf_lock);
		call_console_drivers(from, to);
		spin_lock(&logbuf_lock);
	}
	return unread;
}

// ---------------------------------------------------------------------------
// Formatting

// A processor that oopsed inside printk would deadlock on its own locks:
// break them, but not more often than every 30 seconds.
void zap_locks(void)
{
	static bool zapped;
	static unsigned long oops_timestamp;
	if (zapped && time_after_eq(jiffies, oops_timestamp) && !time_after(jiffies, oops_timestamp + 30 * HZ))
		return;
	zapped = true;
	oops_timestamp = jiffies;
	spin_lock_init(&logbuf_lock);
	sema_init(&console_sem, 1);
}

void boot_delay_msec(void)
{
	if (boot_delay == 0 || system_state != SYSTEM_BOOTING)
		return;
	static_assert(HZ == 1000, "boot_delay counts milliseconds as jiffies");
	unsigned long long k = (unsigned long long)(unsigned)boot_delay * printk_delay_msec;
	unsigned long timeout = jiffies + (unsigned long)boot_delay;
	while (k) {
		k--;
		cpu_relax();
		if (time_after(jiffies, timeout))
			break;
		touch_nmi_watchdog();
	}
}

// Appends the formatted text to the current environment's log, adding level
// tokens or time stamps at line starts. Returns the count added.
int log_formatted(int printed_len)
{
	for (const char *p = printk_buf; *p; p++) {
		if (log_level_unknown) {
			if (printk_time) {
				char level = '0' + default_message_loglevel;
				if (is_level_token(p)) {
					level = p[1];
					p += 3;
					printed_len -= 3;
				}
				unsigned long long t = printk_clock();
				unsigned long secs = (unsigned long)(t / 1000000000ULL);
				unsigned long rem = (unsigned long)(t % 1000000000ULL);
				char tbuf[48];
				int tlen = scnprintf(tbuf, sizeof(tbuf), "<%c>[%5lu.%06lu] ", level, secs, rem / 1000);
				for (int i = 0; i < tlen; i++)
					emit_log_char(tbuf[i]);
				printed_len += tlen;
			} else if (!is_level_token(p)) {
				emit_log_char('<');
				emit_log_char('0' + default_message_loglevel);
				emit_log_char('>');
				printed_len += 3;
			}
			log_level_unknown = 0;
			if (!*p)
				break;
		}
		emit_log_char(*p);
		if (*p == '\n')
			log_level_unknown = 1;
	}
	return printed_len;
}

} // namespace

// ---------------------------------------------------------------------------
// Writing

KAPI unsigned long long printk_clock(void) { return sched_clock(); }

// logbuf_lock is held by the caller (__vprintk); the header cannot name it.
KAPI __no_lock_analysis void emit_log_char(char c)
{
	struct ve_struct *ve = get_exec_env();
	unsigned long size = ve_log_len(ve);
	unsigned long *end = ve->_log_end;
	ve->log_buf[*end & (size - 1)] = c;
	(*end)++;
	if (*end - *ve->_log_start > size)
		*ve->_log_start = *end - size;
	if (ve_is_super(ve) && log_end - con_start > log_buf_len)
		con_start = log_end - log_buf_len;
	if (*ve->_logged_chars < size)
		(*ve->_logged_chars)++;
}

KAPI int __vprintk(const char *fmt, va_list args)
{
	boot_delay_msec();

	if (unlikely(oops_in_progress) && printk_cpu == (int)smp_processor_id())
		zap_locks();

	unsigned long flags;
	local_irq_save(flags);
	int cpu = smp_processor_id();
	spin_lock(&logbuf_lock);
	printk_cpu = cpu;

	struct ve_struct *ve = get_exec_env();
	if (!ve_log_attach(ve)) {
		printk_cpu = -1;
		spin_unlock(&logbuf_lock);
		local_irq_restore(flags);
		return -ENOMEM;
	}

	int printed_len = vscnprintf(printk_buf, sizeof(printk_buf), fmt, args);
	printed_len = log_formatted(printed_len);

	if (!ve_is_super(ve)) {
		// A container's log never reaches the consoles.
		bool unread = *ve->_log_start != *ve->_log_end;
		wait_queue_head_t *readers = ve->_log_wait;
		printk_cpu = -1;
		spin_unlock(&logbuf_lock);
		local_irq_restore(flags);
		if (unread && !oops_in_progress && waitqueue_active(readers))
			wake_up_interruptible(readers);
		return printed_len;
	}

	if (printk_no_wake_var[cpu].flag) {
		// Print if the semaphore is free, but wake nobody: neither a task
		// that started waiting for console_sem (the periodic flush wakes it)
		// nor the log readers.
		if (atomic_dec_return(&console_sem.count) >= 0) {
			console_locked = 1;
			console_may_schedule = 0;
			do_release_console_sem();
			console_locked = 0;
			if (atomic_inc_return(&console_sem.count) <= 0)
				console_sem_wake_pending = 1;
		} else {
			atomic_inc(&console_sem.count);
		}
		printk_cpu = -1;
		spin_unlock(&logbuf_lock);
		local_irq_restore(flags);
		return printed_len;
	}

	if (down_trylock(&console_sem) != 0) {
		// The holder prints our text when it releases the semaphore.
		printk_cpu = -1;
		spin_unlock(&logbuf_lock);
		local_irq_restore(flags);
		return printed_len;
	}
	console_locked = 1;
	printk_cpu = -1;
	spin_unlock(&logbuf_lock);
	if (cpu_online(cpu) || have_callable_console()) {
		console_may_schedule = 0;
		release_console_sem();
	} else {
		// A processor coming up may lack the per-cpu state consoles need.
		console_locked = 0;
		up(&console_sem);
	}
	local_irq_restore(flags);
	return printed_len;
}

KAPI int vprintk(const char *fmt, va_list args)
{
	struct ve_struct *saved = get_exec_env();
	set_exec_env(get_ve0());
	int r = __vprintk(fmt, args);
	set_exec_env(saved);
	return r;
}

KAPI int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk(fmt, args);
	va_end(args);
	return r;
}

KAPI int ve_vprintk(int dst, const char *fmt, va_list args)
{
	if (ve_is_super(get_exec_env()))
		return vprintk(fmt, args);
	int r = 0;
	if (dst & VE0_LOG) {
		va_list copy;
		va_copy(copy, args);
		r = vprintk(fmt, copy);
		va_end(copy);
	}
	if (dst & VE_LOG)
		r = __vprintk(fmt, args);
	return r;
}

KAPI int ve_printk(int dst, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = ve_vprintk(dst, fmt, args);
	va_end(args);
	return r;
}

KAPI void console_print(const char *text) { printk(KERN_EMERG "%s", text); }

KAPI void tty_write_message(struct tty_struct *tty, const char *msg)
{
	if (tty && tty->driver->write)
		tty->driver->write(tty, (const unsigned char *)msg, (int)strlen(msg));
}

KAPI void wake_up_klogd(void)
{
	if (!oops_in_progress && waitqueue_active(&log_wait))
		wake_up_interruptible(&log_wait);
}

KAPI void conswakeup_timer_call(unsigned long data)
{
	(void)data;
	if (xchg(&console_sem_wake_pending, 0))
		__up(&console_sem);
	if (down_trylock(&console_sem) == 0) {
		console_locked = 1;
		console_may_schedule = 0;
		release_console_sem();
	}
}

struct timer_list conswakeup_timer;

static void conswakeup_fire(unsigned long data)
{
	conswakeup_timer_call(data);
	mod_timer(&conswakeup_timer, jiffies + CONSWAKEUP_INTERVAL);
}

// The wheel is running by the time the consoles start.
static int __init conswakeup_init(void)
{
	setup_timer(&conswakeup_timer, conswakeup_fire, 0);
	mod_timer(&conswakeup_timer, jiffies + CONSWAKEUP_INTERVAL);
	return 0;
}
console_initcall(conswakeup_init);

// ---------------------------------------------------------------------------
// Reading

namespace {

int syslog_read(struct ve_struct *ve, char *buf, int len)
{
	// Each environment's new text wakes its own queue of readers.
	int error = wait_event_interruptible(*ve->_log_wait,
					     ACCESS_ONCE(*ve->_log_start) != ACCESS_ONCE(*ve->_log_end));
	if (error)
		return error;
	unsigned long mask = ve_log_len(ve) - 1;
	int i = 0;
	spin_lock_irq(&logbuf_lock);
	while (!error && *ve->_log_start != *ve->_log_end && i < len) {
		char c = ve->log_buf[*ve->_log_start & mask];
		(*ve->_log_start)++;
		spin_unlock_irq(&logbuf_lock);
		error = put_user(c, buf);
		buf++;
		i++;
		spin_lock_irq(&logbuf_lock);
	}
	spin_unlock_irq(&logbuf_lock);
	return error ? error : i;
}

// The newest text, copied newest first so that text overwritten meanwhile
// only shortens the result; the survivors are then moved to the front.
int syslog_read_all(struct ve_struct *ve, char *buf, int len, bool clear)
{
	unsigned long size = ve_log_len(ve);
	unsigned long count = (unsigned long)len < size ? (unsigned long)len : size;
	int error = 0;
	unsigned long i;

	spin_lock_irq(&logbuf_lock);
	if (count > *ve->_logged_chars)
		count = *ve->_logged_chars;
	if (clear)
		*ve->_logged_chars = 0;
	unsigned long limit = *ve->_log_end;
	for (i = 0; i < count && !error; i++) {
		unsigned long j = limit - 1 - i;
		if (*ve->_log_end - j > size)
			break;
		char c = ve->log_buf[j & (size - 1)];
		spin_unlock_irq(&logbuf_lock);
		error = put_user(c, &buf[count - 1 - i]);
		spin_lock_irq(&logbuf_lock);
	}
	spin_unlock_irq(&logbuf_lock);
	if (error)
		return error;
	if (i != count) {
		unsigned long offset = count - i;
		for (unsigned long k = 0; k < i; k++) {
			char c;
			if (get_user(c, &buf[k + offset]) || put_user(c, &buf[k]))
				return -EFAULT;
		}
	}
	return (int)i;
}

} // namespace

KAPI int do_syslog(int type, char *buf, int len)
{
	int err = cap_syslog(type);
	if (err)
		return err;
	struct ve_struct *ve = get_exec_env();
	bool host = ve_is_super(ve);
	if (host)
		ve0_log_attach();

	switch (type) {
	case SYSLOG_ACTION_CLOSE:
	case SYSLOG_ACTION_OPEN:
		return 0;
	case SYSLOG_ACTION_READ:
	case SYSLOG_ACTION_READ_ALL:
	case SYSLOG_ACTION_READ_CLEAR:
		if (!buf || len < 0)
			return -EINVAL;
		if (len == 0)
			return 0;
		if (!access_ok(VERIFY_WRITE, buf, len))
			return -EFAULT;
		if (type == SYSLOG_ACTION_READ)
			return syslog_read(ve, buf, len);
		return syslog_read_all(ve, buf, len, type == SYSLOG_ACTION_READ_CLEAR);
	case SYSLOG_ACTION_CLEAR: {
		SpinIrqSaveGuard guard(&logbuf_lock);
		*ve->_logged_chars = 0;
		return 0;
	}
	// The console level is the host's: a container may not change it.
	case SYSLOG_ACTION_CONSOLE_OFF:
		if (host)
			console_loglevel = minimum_console_loglevel;
		return 0;
	case SYSLOG_ACTION_CONSOLE_ON:
		if (host)
			console_loglevel = default_console_loglevel;
		return 0;
	case SYSLOG_ACTION_CONSOLE_LEVEL:
		if (!host)
			return 0;
		if (len < 1 || len > 8)
			return -EINVAL;
		if (len < minimum_console_loglevel)
			len = minimum_console_loglevel;
		console_loglevel = len;
		return 0;
	case SYSLOG_ACTION_SIZE_UNREAD: {
		SpinIrqSaveGuard guard(&logbuf_lock);
		return (int)(*ve->_log_end - *ve->_log_start);
	}
	case SYSLOG_ACTION_SIZE_BUFFER:
		return (int)ve_log_len(ve);
	default:
		return -EINVAL;
	}
}

KAPI long sys_syslog(int type, char *buf, int len) { return do_syslog(type, buf, len); }

// A one-word snapshot for dumpers, read without the lock.
KAPI __no_lock_analysis int log_buf_get_len(void) { return (int)logged_chars; }

// For dumpers: may run during an oops, when the lock may be held for good.
KAPI __no_lock_analysis int log_buf_copy(char *dest, int idx, int len)
{
	unsigned long flags = 0;
	bool took_lock = !oops_in_progress;
	if (took_lock)
		spin_lock_irqsave(&logbuf_lock, flags);

	int ret;
	int max = (int)logged_chars;
	if (idx < 0 || idx >= max) {
		ret = -1;
	} else {
		// Only kept text: never past the newest character.
		if (len < 0)
			len = 0;
		if (len > max - idx)
			len = max - idx;
		ret = len;
		unsigned long first = log_end - (unsigned long)max + (unsigned long)idx;
		for (int i = 0; i < len; i++)
			dest[i] = log_char(first + i);
	}

	if (took_lock)
		spin_unlock_irqrestore(&logbuf_lock, flags);
	return ret;
}

KAPI int log_buf_read(int idx)
{
	char ch;
	if (log_buf_copy(&ch, idx, 1) == 1)
		return (unsigned char)ch;
	return -1;
}

// ---------------------------------------------------------------------------
// Console semaphore

KAPI void acquire_console_sem(void)
{
	if (console_suspended) {
		down(&secondary_console_sem);
		return;
	}
	down(&console_sem);
	console_locked = 1;
	console_may_schedule = 1;
}

KAPI int try_acquire_console_sem(void)
{
	if (down_trylock(&console_sem))
		return -1;
	console_locked = 1;
	console_may_schedule = 0;
	return 0;
}

KAPI void release_console_sem(void)
{
	if (console_suspended) {
		up(&secondary_console_sem);
		return;
	}
	unsigned long flags;
	spin_lock_irqsave(&logbuf_lock, flags);
	bool unread = do_release_console_sem();
	console_locked = 0;
	up(&console_sem);
	spin_unlock_irqrestore(&logbuf_lock, flags);
	if (unread)
		wake_up_klogd();
}

KAPI int is_console_locked(void) { return console_locked; }

KAPI void suspend_console(void)
{
	if (!console_suspend_enabled)
		return;
	printk("Suspending console(s)\n");
	acquire_console_sem();
	console_suspended = 1;
}

KAPI void resume_console(void)
{
	if (!console_suspend_enabled)
		return;
	console_suspended = 0;
	release_console_sem();
}

// ---------------------------------------------------------------------------
// Console registry

KAPI int have_callable_console(void)
{
	for (struct console *con = console_drivers; con; con = con->next)
		if (con->flags & CONSOLE_ANY_CPU)
			return 1;
	return 0;
}

KAPI struct tty_driver *console_device(int *index)
{
	struct tty_driver *driver = nullptr;
	ConsoleSemGuard guard;
	for (struct console *c = console_drivers; c; c = c->next) {
		if (!c->device)
			continue;
		driver = c->device(c, index);
		if (driver)
			break;
	}
	return driver;
}

KAPI void console_stop(struct console *co)
{
	ConsoleSemGuard guard;
	co->flags &= ~CONSOLE_ENABLED;
}

KAPI void console_start(struct console *co)
{
	ConsoleSemGuard guard;
	co->flags |= CONSOLE_ENABLED;
}

KAPI void console_unblank(void)
{
	// During an oops the holder may never come back: only try.
	if (oops_in_progress) {
		if (down_trylock(&console_sem) != 0)
			return;
	} else {
		acquire_console_sem();
	}
	console_locked = 1;
	console_may_schedule = 0;
	for (struct console *c = console_drivers; c; c = c->next)
		if ((c->flags & CONSOLE_ENABLED) && c->unblank)
			c->unblank();
	release_console_sem();
}

namespace {

// Compares a choice's stored name with a name as it would be stored.
bool cmdline_name_is(const console_cmdline &c, const char *name)
{
	return strncmp(c.name, name, sizeof(c.name) - 1) == 0;
}

void cmdline_store(console_cmdline &c, const char *name, int idx, char *options)
{
	strlcpy(c.name, name, sizeof(c.name));
	c.index = idx;
	c.options = options;
}

bool console_is_registered(struct console *co)
{
	for (struct console *c = console_drivers; c; c = c->next)
		if (c == co)
			return true;
	return false;
}

} // namespace

KAPI int add_preferred_console(char *name, int idx, char *options)
{
	int i;
	for (i = 0; i < max_cmdline_consoles && console_cmdline_table[i].name[0]; i++) {
		if (cmdline_name_is(console_cmdline_table[i], name) && console_cmdline_table[i].index == idx) {
			selected_console = i;
			return 0;
		}
	}
	if (i == max_cmdline_consoles)
		return -E2BIG;
	selected_console = i;
	cmdline_store(console_cmdline_table[i], name, idx, options);
	return 0;
}

KAPI int update_console_cmdline(char *name, int idx, char *name_new, int idx_new, char *options)
{
	for (int i = 0; i < max_cmdline_consoles && console_cmdline_table[i].name[0]; i++) {
		console_cmdline &c = console_cmdline_table[i];
		if (cmdline_name_is(c, name) && c.index == idx) {
			cmdline_store(c, name_new, idx_new, options);
			return i;
		}
	}
	return -1;
}

KAPI void register_console(struct console *co)
{
	struct console *bootconsole = nullptr;
	if (console_drivers) {
		if (co->flags & CONSOLE_BOOT)
			return;
		if (console_drivers->flags & CONSOLE_BOOT)
			bootconsole = console_drivers;
	}
	// Linking a listed record again would make the list a loop.
	if (console_is_registered(co))
		return;

	if (preferred_console < 0 || bootconsole || !console_drivers)
		preferred_console = selected_console;

	if (co->early_setup)
		co->early_setup();

	if (preferred_console < 0) {
		// No console= at all: the first console that sets up is the one.
		if (co->index < 0)
			co->index = 0;
		if (!co->setup || co->setup(co, nullptr) == 0) {
			co->flags |= CONSOLE_ENABLED | CONSOLE_DEVICE;
			preferred_console = 0;
		}
	} else {
		for (int i = 0; i < max_cmdline_consoles && console_cmdline_table[i].name[0]; i++) {
			console_cmdline &c = console_cmdline_table[i];
			if (strcmp(c.name, co->name) != 0)
				continue;
			if (co->index >= 0 && co->index != c.index)
				continue;
			if (co->index < 0)
				co->index = (short)c.index;
			if (co->setup && co->setup(co, c.options) != 0)
				break;
			co->flags |= CONSOLE_ENABLED;
			co->index = (short)c.index;
			if (i == selected_console) {
				co->flags |= CONSOLE_DEVICE;
				preferred_console = selected_console;
			}
			break;
		}
	}

	if (!(co->flags & CONSOLE_ENABLED))
		return;

	if (bootconsole && (co->flags & CONSOLE_DEVICE)) {
		printk(KERN_INFO "console handover: boot [%s%d] -> real [%s%d]\n", bootconsole->name,
		       bootconsole->index, co->name, co->index);
		unregister_console(bootconsole);
		// The boot console already showed the old text.
		co->flags &= ~CONSOLE_REPLAY_LOG;
	} else {
		printk(KERN_INFO "console [%s%d] enabled\n", co->name, co->index);
	}

	acquire_console_sem();
	if ((co->flags & CONSOLE_DEVICE) || !console_drivers) {
		co->next = console_drivers;
		console_drivers = co;
		if (co->next)
			co->next->flags &= ~CONSOLE_DEVICE;
	} else {
		co->next = console_drivers->next;
		console_drivers->next = co;
	}
	if (co->flags & CONSOLE_REPLAY_LOG) {
		SpinIrqSaveGuard guard(&logbuf_lock);
		con_start = log_start;
	}
	release_console_sem();
}

KAPI int unregister_console(struct console *co)
{
	int res = 1;
	ConsoleSemGuard guard;
	for (struct console **link = &console_drivers; *link; link = &(*link)->next) {
		if (*link == co) {
			*link = co->next;
			co->next = nullptr;
			res = 0;
			break;
		}
	}
	if (res == 0 && console_drivers && (co->flags & CONSOLE_DEVICE))
		console_drivers->flags |= CONSOLE_DEVICE;
	return res;
}

// A boot console still first in the list when start-up ends had no real
// console take over from it; the early driver does not stay the console.
KAPI int __init disable_boot_consoles(void)
{
	struct console *co = console_drivers;
	if (!co || !(co->flags & CONSOLE_BOOT))
		return 0;
	printk(KERN_INFO "turn off boot console %s%d\n", co->name, co->index);
	return unregister_console(co);
}
late_initcall(disable_boot_consoles);

// ---------------------------------------------------------------------------
// Rate limits

KAPI int __printk_ratelimit(int ratelimit_jiffies, int ratelimit_burst)
{
	static DEFINE_SPINLOCK(ratelimit_lock);
	static unsigned long toks = 10 * 5 * HZ;
	static unsigned long last_msg;
	static int missed;

	unsigned long flags;
	unsigned long now = jiffies;
	spin_lock_irqsave(&ratelimit_lock, flags);
	// In 64 bits: a long quiet period must fill the bucket, not wrap it.
	unsigned long long cap = (unsigned long long)(ratelimit_burst > 0 ? ratelimit_burst : 0) *
				 (unsigned long long)(ratelimit_jiffies > 0 ? ratelimit_jiffies : 0);
	unsigned long long t = (unsigned long long)toks + (now - last_msg);
	last_msg = now;
	if (t > cap)
		t = cap;
	toks = (unsigned long)t;
	if (ratelimit_jiffies <= 0 || toks >= (unsigned long)ratelimit_jiffies) {
		int lost = missed;
		missed = 0;
		if (ratelimit_jiffies > 0)
			toks -= (unsigned long)ratelimit_jiffies;
		spin_unlock_irqrestore(&ratelimit_lock, flags);
		if (lost)
			printk(KERN_WARNING "printk: %d messages suppressed.\n", lost);
		return 1;
	}
	missed++;
	spin_unlock_irqrestore(&ratelimit_lock, flags);
	return 0;
}

KAPI int printk_ratelimit(void) { return __printk_ratelimit(printk_ratelimit_jiffies, printk_ratelimit_burst); }

KAPI int printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msec)
{
	static_assert(HZ == 1000, "a jiffy is a millisecond");
	unsigned long now = jiffies;
	if (*caller_jiffies == 0 || time_after(now, *caller_jiffies)) {
		*caller_jiffies = now + interval_msec;
		return 1;
	}
	return 0;
}

KAPI int qz_ratelimit(struct qz_rate_info *p)
{
	static DEFINE_SPINLOCK(qz_ratelimit_lock);
	SpinIrqSaveGuard guard(&qz_ratelimit_lock);
	unsigned long now = jiffies;
	unsigned long d = now - p->last;
	if (d >= p->interval) {
		// A zero interval never limits: every event finds the count spent.
		unsigned long spent = p->interval ? d / p->interval : (unsigned long)-1;
		p->count = (p->count > 0 && (unsigned long)p->count > spent) ? p->count - (int)spent : 0;
		p->count++;
	} else {
		if (p->count >= p->burst)
			return 0;
		p->count++;
	}
	p->last = now;
	return 1;
}

// ---------------------------------------------------------------------------
// Boot options

KAPI int console_setup(char *str)
{
	char buf[sizeof(console_cmdline_table[0].name) + 4]; // 4 for "ttyS"
	if (str[0] >= '0' && str[0] <= '9') {
		strcpy(buf, "ttyS");
		strncpy(buf + 4, str, sizeof(buf) - 5);
	} else {
		strncpy(buf, str, sizeof(buf) - 1);
	}
	buf[sizeof(buf) - 1] = 0;

	char *options = strchr(str, ',');
	if (options)
		*options++ = 0;

	char *s;
	for (s = buf; *s; s++)
		if ((*s >= '0' && *s <= '9') || *s == ',')
			break;
	int idx = (int)simple_strtoul(s, nullptr, 10);
	*s = 0;

	add_preferred_console(buf, idx, options);
	return 1;
}
__setup("console=", console_setup);

KAPI int printk_time_setup(char *str)
{
	if (*str)
		return 0;
	printk_time = 1;
	printk(KERN_NOTICE "The 'time' option is deprecated and is scheduled for removal in early 2008\n");
	printk(KERN_NOTICE "Use 'printk.time=<value>' instead\n");
	return 1;
}
__setup("time", printk_time_setup);

KAPI int ignore_loglevel_setup(char *str)
{
	(void)str;
	ignore_loglevel = 1;
	printk(KERN_INFO "debug: ignoring loglevel setting.\n");
	return 1;
}
__setup("ignore_loglevel", ignore_loglevel_setup);

KAPI int console_suspend_disable(char *str)
{
	(void)str;
	console_suspend_enabled = 0;
	return 1;
}
__setup("no_console_suspend", console_suspend_disable);

KAPI int boot_delay_setup(char *str)
{
	unsigned long lpj = preset_lpj ? preset_lpj : 1000000;
	printk_delay_msec = (unsigned long long)(lpj / 1000) * HZ;

	get_option(&str, &boot_delay);
	if ((unsigned)boot_delay > 10000)
		boot_delay = 0;

	printk(KERN_DEBUG "boot_delay: %u, preset_lpj: %ld, lpj: %lu, HZ: %d, printk_delay_msec: %llu\n",
	       (unsigned)boot_delay, (long)preset_lpj, lpj, HZ, printk_delay_msec);
	return 1;
}
__setup("boot_delay=", boot_delay_setup);

KAPI int log_buf_len_setup(char *str)
{
	unsigned long long want = memparse(str, &str);
	if (want == 0 || want > (1ULL << 31))
		return 1;
	unsigned long size = 1;
	while (size < want)
		size <<= 1;
	if (size <= log_buf_len)
		return 1;

	// A size the machine cannot give is refused, not fatal.
	char *new_log_buf = (char *)alloc_bootmem_nopanic(size);
	if (!new_log_buf) {
		printk(KERN_WARNING "log_buf_len: allocation failed\n");
		return 1;
	}

	{
		SpinIrqSaveGuard guard(&logbuf_lock);
		// Keep whatever a reader or a console has not seen yet, and the text
		// the read-all commands still count as kept.
		unsigned long start = (log_end - con_start > log_end - log_start) ? con_start : log_start;
		if (logged_chars > log_end - start)
			start = log_end - logged_chars;
		unsigned long offset = start;
		for (unsigned long dest = 0; start != log_end; start++, dest++)
			new_log_buf[dest] = log_char(start);
		log_buf = new_log_buf;
		log_buf_len = size;
		if (ve0.log_buf)
			ve0.log_buf = new_log_buf;
		log_start -= offset;
		con_start -= offset;
		log_end -= offset;
	}
	printk(KERN_NOTICE "log_buf_len: %d\n", (int)log_buf_len);
	return 1;
}
__setup("log_buf_len=", log_buf_len_setup);
