// The kernel log: printk and its level tokens, the per-environment logs that
// ve_printk writes, the syslog reader interface and the rate limiters that keep
// floods out of the log. Console drivers and their registry are in console.h.
#pragma once

#include <kavix/syscalls.h>

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/smp.h>

// A message starts with one of these; without one it gets default_message_loglevel.
#define KERN_EMERG "<0>"   // system is unusable
#define KERN_ALERT "<1>"   // action must be taken immediately
#define KERN_CRIT "<2>"    // critical conditions
#define KERN_ERR "<3>"     // error conditions
#define KERN_WARNING "<4>" // warning conditions
#define KERN_NOTICE "<5>"  // normal but significant condition
#define KERN_INFO "<6>"    // informational
#define KERN_DEBUG "<7>"   // debug-level messages

// Also the sysctl kernel.printk: four words, in this order.
KAPI int console_printk[4];
#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

KAPI int printk_time;     // 1: every line carries a time stamp
KAPI int ignore_loglevel; // 1: every message reaches the consoles
KAPI int boot_delay;      // milliseconds to pause per message while booting, at most 10000
KAPI unsigned long long printk_delay_msec; // busy-loop passes per millisecond for boot_delay

// Set by the kernel's oops path (bust_spinlocks): log locks may then be broken.
KAPI int oops_in_progress;

KAPI int printk(const char *fmt, ...) __printf(1, 2);
// Straight to the early console, before the log and the consoles exist (the
// entry code reports its own failures through it).
KAPI int early_printk(const char *fmt, ...) __printf(1, 2);
KAPI int vprintk(const char *fmt, va_list args) __printf(1, 0);
// Writes into the log of the current executing environment, not the host's.
KAPI int __vprintk(const char *fmt, va_list args) __printf(1, 0);
// Appends one character to the current environment's log; logbuf_lock held.
KAPI void emit_log_char(char c);
KAPI void console_print(const char *text);

// Destinations of ve_printk when called from a container environment; from the
// host environment it always writes to the host log.
#define VE0_LOG 1
#define VE_LOG 2
#define VE_LOG_BOTH (VE0_LOG | VE_LOG)
KAPI int ve_printk(int dst, const char *fmt, ...) __printf(2, 3);
KAPI int ve_vprintk(int dst, const char *fmt, va_list args) __printf(2, 0);

// Per-processor request not to wake tasks from printk (set by modules that
// print where a wake-up would re-enter the scheduler). One cache line each so
// the flags of different processors never share a line.
struct printk_no_wake_flag {
	int flag;
} __aligned(128);
static_assert(sizeof(struct printk_no_wake_flag) == 128, "one no-wake flag per line");
KAPI struct printk_no_wake_flag printk_no_wake_var[NR_CPUS];

// syslog commands
#define SYSLOG_ACTION_CLOSE 0
#define SYSLOG_ACTION_OPEN 1
#define SYSLOG_ACTION_READ 2
#define SYSLOG_ACTION_READ_ALL 3
#define SYSLOG_ACTION_READ_CLEAR 4
#define SYSLOG_ACTION_CLEAR 5
#define SYSLOG_ACTION_CONSOLE_OFF 6
#define SYSLOG_ACTION_CONSOLE_ON 7
#define SYSLOG_ACTION_CONSOLE_LEVEL 8
#define SYSLOG_ACTION_SIZE_UNREAD 9
#define SYSLOG_ACTION_SIZE_BUFFER 10

// Results are counts or negated error numbers; buf is user memory.
KAPI int do_syslog(int type, char *buf, int len);
KAPI int log_buf_get_len(void);
KAPI int log_buf_copy(char *dest, int idx, int len);
KAPI int log_buf_read(int idx);

KAPI void wake_up_klogd(void);
// The periodic flush of text that the no-wake path left in the ring; the
// console start-up arms conswakeup_timer to call it every 5000 jiffies.
KAPI void conswakeup_timer_call(unsigned long data);
KAPI struct timer_list conswakeup_timer;
#define CONSWAKEUP_INTERVAL 5000

// Nanoseconds for the time stamps.
KAPI unsigned long long printk_clock(void);

// Rate limits: 1 when the caller may go on, 0 when it should drop the event.
KAPI int printk_ratelimit_jiffies;
KAPI int printk_ratelimit_burst;
KAPI int printk_ratelimit(void);
KAPI int __printk_ratelimit(int ratelimit_jiffies, int ratelimit_burst);
KAPI int printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msec);

// A container's own limiter record, owned by the caller.
struct qz_rate_info {
	int burst;
	unsigned long interval; // jiffies
	int count;
	unsigned long last; // jiffies of the last accepted event
};
KAPI int qz_ratelimit(struct qz_rate_info *p);

// Boot-option handlers: "console=", "time", "ignore_loglevel", "log_buf_len=",
// "boot_delay=", "no_console_suspend". Each returns 1 when it took the word.
KAPI int console_setup(char *str);
KAPI int printk_time_setup(char *str);
KAPI int ignore_loglevel_setup(char *str);
KAPI int log_buf_len_setup(char *str);
KAPI int boot_delay_setup(char *str);
KAPI int console_suspend_disable(char *str);
