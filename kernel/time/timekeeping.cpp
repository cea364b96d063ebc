// Time keeping: the wall clock xtime and the monotonic offset, advanced from
// the current clock source in half-second intervals whose length NTP steers,
// with the time since the last interval read from the counter on every
// read. Everything here is guarded by the xtime_lock sequence lock. The
// system device "timekeeping" stops and restarts the accumulation around a
// suspend of the machine.
#include <kavix/time.h>
#include <kavix/timex.h>
#include <kavix/clocksource.h>
#include <kavix/tick.h>
#include <kavix/start_kernel.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/clockchips.h>
#include <kavix/hrtimer.h>
#include <kavix/ktime.h>
#include <kavix/sysdev.h>
#include <kavix/init.h>
#include <asm/mc146818rtc.h>

seqlock_t xtime_lock __aligned(64) = __SEQLOCK_UNLOCKED(xtime_lock);

struct timespec xtime __aligned(16);
struct timespec wall_to_monotonic __aligned(16);
// xtime plus the unaccumulated time as of the last tick: the lock-free
// seconds of get_seconds and the tick-granular current_kernel_time.
struct timespec xtime_cache __aligned(16);
// xtime plus wall_to_monotonic in nanoseconds, as of the last change of
// either: ktime_get adds the counter's time to it instead of multiplying the
// seconds out on every read. Every change of xtime here refreshes it; a leap
// second and the boot-time clock warp move xtime and wall_to_monotonic by
// opposite amounts, which leaves it as it is.
static s64 monotonic_base_ns;
static unsigned long total_sleep_time; // seconds spent suspended

static struct clocksource *clock = &clocksource_jiffies;

int timekeeping_suspended;
static unsigned long timekeeping_suspend_time;
static s64 timekeeping_suspend_nsecs;

static inline unsigned long persistent_seconds(void)
{
	return read_persistent_clock();
}

static void update_xtime_cache(u64 nsec)
{
	xtime_cache = xtime;
	timespec_add_ns(&xtime_cache, nsec);
}

// Under the write side of xtime_lock.
static void update_monotonic_base(void)
{
	monotonic_base_ns = (s64)(xtime.tv_sec + wall_to_monotonic.tv_sec) * NSEC_PER_SEC + xtime.tv_nsec +
			    wall_to_monotonic.tv_nsec;
}

// Nanoseconds the counter advanced since the last accumulation.
static inline s64 __get_nsec_offset(void)
{
	cycle_t cycle_delta = (clocksource_read(clock) - clock->last_cycles) & clock->mask;
	return cyc2ns(clock, cycle_delta);
}

KAPI void getnstimeofday(struct timespec *ts)
{
	unsigned long seq;
	s64 nsecs;
	do {
		seq = read_seqbegin(&xtime_lock);
		*ts = xtime;
		nsecs = __get_nsec_offset();
	} while (read_seqretry(&xtime_lock, seq));
	timespec_add_ns(ts, (u64)nsecs);
}

// Wall time plus the wall-to-monotonic offset, read as one snapshot. Both
// nanosecond parts are normalised, so the sum needs one carry instead of two.
KAPI void ktime_get_ts(struct timespec *ts)
{
	unsigned long seq;
	s64 nsecs;
	do {
		seq = read_seqbegin(&xtime_lock);
		ts->tv_sec = xtime.tv_sec + wall_to_monotonic.tv_sec;
		nsecs = xtime.tv_nsec + wall_to_monotonic.tv_nsec + __get_nsec_offset();
	} while (read_seqretry(&xtime_lock, seq));
	ts->tv_nsec = 0;
	timespec_add_ns(ts, (u64)nsecs);
}

// The same reading in nanoseconds, without the timespec's carries;
// saturated where the timespec's seconds would reach KTIME_SEC_MAX.
KAPI ktime_t ktime_get(void)
{
	unsigned long seq;
	s64 ns;
	do {
		seq = read_seqbegin(&xtime_lock);
		ns = monotonic_base_ns + __get_nsec_offset();
	} while (read_seqretry(&xtime_lock, seq));
	return ns < (s64)KTIME_SEC_MAX * NSEC_PER_SEC ? ns : KTIME_MAX;
}

KAPI void do_gettimeofday(struct timeval *tv)
{
	struct timespec now;
	getnstimeofday(&now);
	tv->tv_sec = now.tv_sec;
	tv->tv_usec = now.tv_nsec / 1000;
}

KAPI int do_settimeofday(struct timespec *tv)
{
	if ((unsigned long)tv->tv_nsec >= (unsigned long)NSEC_PER_SEC)
		return -EINVAL;
	{
		SeqWriteIrqSaveGuard guard(&xtime_lock);
		// In 64 bits: the time since the last accumulation is up to half
		// a second, more when ticks come late, and with two fractions
		// near a second the sums pass what a long holds.
		s64 nsec = (s64)tv->tv_nsec - __get_nsec_offset();
		s64 wtm_nsec = (s64)wall_to_monotonic.tv_nsec + xtime.tv_nsec - nsec;
		time_t wtm_sec = wall_to_monotonic.tv_sec + (xtime.tv_sec - tv->tv_sec);
		struct timespec x = ns_to_timespec(nsec), w = ns_to_timespec(wtm_nsec);
		xtime.tv_sec = tv->tv_sec + x.tv_sec;
		xtime.tv_nsec = x.tv_nsec;
		wall_to_monotonic.tv_sec = wtm_sec + w.tv_sec;
		wall_to_monotonic.tv_nsec = w.tv_nsec;
		update_monotonic_base();
		clock->ntp_error = 0;
		ntp_clear();
	}
	clock_was_set();
	return 0;
}

// Switches to the clock source the registry selected, carrying the old
// source's pending time into xtime first.
static void change_clocksource(void)
{
	struct clocksource *new_cs = clocksource_get_next();
	if (clock == new_cs)
		return;

	cycle_t now = clocksource_read(new_cs);
	timespec_add_ns(&xtime, (u64)__get_nsec_offset());
	update_monotonic_base();

	clock = new_cs;
	clock->last_cycles = now;
	clock->ntp_error = 0;
	clock->shifted_ns = 0;
	clocksource_calculate_interval(clock, NTP_INTERVAL_LENGTH);

	tick_clock_notify();
	printk(KERN_INFO "Time: %s clocksource has been installed.\n", clock->name);
}

KAPI int timekeeping_is_continuous(void)
{
	unsigned long seq;
	int ret;
	do {
		seq = read_seqbegin(&xtime_lock);
		ret = clock->flags & CLOCK_SOURCE_VALID_FOR_HRES;
	} while (read_seqretry(&xtime_lock, seq));
	return ret;
}

KAPI void getboottime(struct timespec *ts)
{
	set_normalized_timespec(ts, -(wall_to_monotonic.tv_sec + (time_t)total_sleep_time),
				-wall_to_monotonic.tv_nsec);
}

KAPI void monotonic_to_bootbased(struct timespec *ts) { ts->tv_sec += (time_t)total_sleep_time; }

KAPI unsigned long get_seconds(void) { return (unsigned long)xtime_cache.tv_sec; }

KAPI struct timespec current_kernel_time(void)
{
	struct timespec now;
	unsigned long seq;
	do {
		seq = read_seqbegin(&xtime_lock);
		now = xtime_cache;
	} while (read_seqretry(&xtime_lock, seq));
	return now;
}

KAPI void timekeeping_init(void)
{
	unsigned long sec = persistent_seconds();

	SeqWriteIrqSaveGuard guard(&xtime_lock);
	ntp_clear();
	clock = clocksource_get_next();
	clocksource_calculate_interval(clock, NTP_INTERVAL_LENGTH);
	clock->last_cycles = clocksource_read(clock);

	xtime.tv_sec = (time_t)sec;
	xtime.tv_nsec = 0;
	set_normalized_timespec(&wall_to_monotonic, -xtime.tv_sec, -xtime.tv_nsec);
	update_monotonic_base();
	total_sleep_time = 0;
	// So get_seconds tells the boot time, not 1970, until the first tick.
	update_xtime_cache(0);
}

// ---- Suspend and resume --------------------------------------------------------

static int timekeeping_suspend(struct sys_device *, pm_message_t)
{
	timekeeping_suspend_time = persistent_seconds();
	{
		SeqWriteIrqSaveGuard guard(&xtime_lock);
		timekeeping_suspend_nsecs = __get_nsec_offset();
		timekeeping_suspended = 1;
	}
	clockevents_notify(CLOCK_EVT_NOTIFY_SUSPEND, nullptr);
	return 0;
}

// The persistent clock tells how long we slept, in whole seconds; a clock
// that reads nothing or went backwards adds no sleep.
static int timekeeping_resume(struct sys_device *)
{
	unsigned long now = persistent_seconds();
	clocksource_resume();
	{
		SeqWriteIrqSaveGuard guard(&xtime_lock);
		if (now && now > timekeeping_suspend_time) {
			unsigned long sleep_length = now - timekeeping_suspend_time;
			xtime.tv_sec += (time_t)sleep_length;
			wall_to_monotonic.tv_sec -= (time_t)sleep_length;
			total_sleep_time += sleep_length;
		}
		timespec_add_ns(&xtime, (u64)timekeeping_suspend_nsecs);
		update_monotonic_base();
		clock->last_cycles = clocksource_read(clock);
		clock->ntp_error = 0;
		timekeeping_suspended = 0;
	}
	clockevents_notify(CLOCK_EVT_NOTIFY_RESUME, nullptr);
	hres_timers_resume();
	return 0;
}

static struct sysdev_class timekeeping_sysclass = SYSDEV_CLASS_INIT("timekeeping");
static struct sys_device device_timer = {.id = 0, .cls = &timekeeping_sysclass, .kobj = {}};

KAPI int __init timekeeping_init_device(void)
{
	timekeeping_sysclass.suspend = timekeeping_suspend;
	timekeeping_sysclass.resume = timekeeping_resume;
	int error = sysdev_class_register(&timekeeping_sysclass);
	if (!error)
		error = sysdev_register(&device_timer);
	return error;
}
device_initcall(timekeeping_init_device);

// ---- The tick's accumulation ----------------------------------------------------

// A large error is corrected over several intervals: the larger the error,
// the further ahead we look, so a big correction does not overshoot.
static int clocksource_bigadjust(s64 error, s64 *interval, s64 *offset)
{
	s64 error2 = clock->ntp_error >> (NTP_SCALE_SHIFT + 22 - 2 * 10);
	if (error2 < 0)
		error2 = -error2;
	u32 look_ahead = 0;
	for (; error2 > 0; look_ahead++)
		error2 >>= 2;

	// The error over 1 << look_ahead intervals, less the one interval of
	// look-ahead that is in it already.
	s64 tick_error = (s64)(current_tick_length() >> (NTP_SCALE_SHIFT - clock->shift + 1));
	tick_error -= (s64)(clock->shifted_ns_per_tick >> 1);
	error = ((error - tick_error) >> look_ahead) + tick_error;

	s64 i = *interval;
	int mult = 1;
	if (error < 0) {
		error = -error;
		*interval = -*interval;
		*offset = -*offset;
		mult = -1;
	}
	u32 adj = 0;
	for (; error > i; adj++)
		error >>= 1;

	*interval <<= adj;
	*offset <<= adj;
	return mult << adj;
}

// Nudges the source's multiplier so that its intervals follow NTP's
// tick_length; the pending time is rescaled so the clock does not jump.
static void clocksource_adjust(s64 offset)
{
	s64 interval = (s64)clock->cycles_per_tick;
	s64 error = clock->ntp_error >> (NTP_SCALE_SHIFT - clock->shift - 1);
	int adj;

	if (error > interval) {
		error >>= 2;
		if (likely(error <= interval))
			adj = 1;
		else
			adj = clocksource_bigadjust(error, &interval, &offset);
	} else if (error < -interval) {
		error >>= 2;
		if (likely(error >= -interval)) {
			adj = -1;
			interval = -interval;
			offset = -offset;
		} else {
			adj = clocksource_bigadjust(error, &interval, &offset);
		}
	} else {
		return;
	}

	clock->mult += adj;
	clock->shifted_ns_per_tick += interval;
	clock->shifted_ns -= offset;
	clock->ntp_error -= (interval - offset) << (NTP_SCALE_SHIFT - clock->shift);
}

KAPI void update_wall_time(void)
{
	if (unlikely(timekeeping_suspended))
		return;

	cycle_t offset = (clocksource_read(clock) - clock->last_cycles) & clock->mask;
	clock->shifted_ns += (s64)xtime.tv_nsec << clock->shift;

	// Whole intervals only: the rest stays in the counter for next time.
	while (offset >= clock->cycles_per_tick) {
		clock->shifted_ns += (s64)clock->shifted_ns_per_tick;
		clock->last_cycles += clock->cycles_per_tick;
		offset -= clock->cycles_per_tick;

		if (clock->shifted_ns >= (s64)NSEC_PER_SEC << clock->shift) {
			clock->shifted_ns -= (s64)NSEC_PER_SEC << clock->shift;
			xtime.tv_sec++;
			second_overflow((unsigned long)xtime.tv_sec);
		}

		clock->ntp_error += (s64)current_tick_length();
		clock->ntp_error -= (s64)(clock->shifted_ns_per_tick << (NTP_SCALE_SHIFT - clock->shift));
	}

	clocksource_adjust((s64)offset);

	xtime.tv_nsec = (long)(clock->shifted_ns >> clock->shift);
	clock->shifted_ns -= (s64)xtime.tv_nsec << clock->shift;
	update_monotonic_base();

	update_xtime_cache((u64)cyc2ns(clock, offset));
	change_clocksource();
}
