// The clock-source registry: sources sorted by rating, the selection of the
// best (or the administrator's) one, handed to time keeping at the end of a
// tick once booting is far enough, and the watchdog that demotes counters
// drifting against a trusted one.
#include <kavix/clocksource.h>
#include <kavix/tick.h>
#include <kavix/timer.h>
#include <kavix/time.h>
#include <kavix/spinlock.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/bitops.h>
#include <asm/page.h>

// Guards the list, the selection and override_name; taken with interrupts off.
static DEFINE_SPINLOCK(clocksource_lock);
static LIST_HEAD(clocksource_list);
static struct clocksource *curr_clocksource = &clocksource_jiffies;
static struct clocksource *next_clocksource;
static struct clocksource *clocksource_override;
static char override_name[32];
static int finished_booting;

// Time keeping stays on the jiffies source until the file systems are up.
KAPI int __init clocksource_done_booting(void)
{
	finished_booting = 1;
	return 0;
}
fs_initcall(clocksource_done_booting);

// ---- Watchdog --------------------------------------------------------------------

constexpr unsigned long WATCHDOG_INTERVAL = HZ >> 1;
constexpr s64 WATCHDOG_THRESHOLD = NSEC_PER_SEC >> 4;

// Guards the watchdog variables and watchdog_list; taken before
// clocksource_lock (the watchdog demotes through clocksource_change_rating).
static DEFINE_SPINLOCK(watchdog_lock);
static struct clocksource *watchdog;
static LIST_HEAD(watchdog_list);
static struct timer_list watchdog_timer;
static cycle_t watchdog_last;
static unsigned long watchdog_resumed;

static void clocksource_ratewd(struct clocksource *cs, s64 delta)
{
	if (delta > -WATCHDOG_THRESHOLD && delta < WATCHDOG_THRESHOLD)
		return;
	printk(KERN_WARNING "Clocksource %s unstable (delta = %Ld ns)\n", cs->name, delta);
	cs->flags &= ~(CLOCK_SOURCE_VALID_FOR_HRES | CLOCK_SOURCE_WATCHDOG);
	clocksource_change_rating(cs, 0);
	list_del(&cs->watchdog_link);
}

static void clocksource_watchdog(unsigned long data)
{
	SpinGuard guard(&watchdog_lock);
	bool resumed = test_and_clear_bit(0, &watchdog_resumed);
	cycle_t wdnow = watchdog->read();
	s64 wd_nsec = cyc2ns(watchdog, (wdnow - watchdog_last) & watchdog->mask);
	watchdog_last = wdnow;

	struct clocksource *cs, *tmp;
	list_for_each_entry_safe(cs, tmp, &watchdog_list, watchdog_link) {
		cycle_t csnow = cs->read();
		if (unlikely(resumed)) {
			cs->watchdog_last = csnow;
			continue;
		}
		if (!(cs->flags & CLOCK_SOURCE_WATCHDOG)) {
			// First run: take the baseline. A counter that keeps going in
			// idle, checked by one that does too, can run the tick-less modes.
			if ((cs->flags & CLOCK_SOURCE_IS_CONTINUOUS) && (watchdog->flags & CLOCK_SOURCE_IS_CONTINUOUS)) {
				cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
				tick_clock_notify();
			}
			cs->flags |= CLOCK_SOURCE_WATCHDOG;
			cs->watchdog_last = csnow;
		} else {
			s64 cs_nsec = cyc2ns(cs, (csnow - cs->watchdog_last) & cs->mask);
			cs->watchdog_last = csnow;
			clocksource_ratewd(cs, cs_nsec - wd_nsec);
		}
	}

	// A fixed period: late runs do not shift the following ones.
	if (!list_empty(&watchdog_list))
		__mod_timer(&watchdog_timer, watchdog_timer.expires + WATCHDOG_INTERVAL);
}

static void clocksource_check_watchdog(struct clocksource *cs)
{
	SpinIrqSaveGuard guard(&watchdog_lock);
	if (cs->flags & CLOCK_SOURCE_MUST_VERIFY) {
		bool started = !list_empty(&watchdog_list);
		list_add(&cs->watchdog_link, &watchdog_list);
		if (!started && watchdog) {
			watchdog_last = watchdog->read();
			watchdog_timer.expires = jiffies + WATCHDOG_INTERVAL;
			add_timer(&watchdog_timer);
		}
		return;
	}

	if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS)
		cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
	if (!watchdog || cs->rating > watchdog->rating) {
		if (watchdog)
			del_timer(&watchdog_timer);
		watchdog = cs;
		init_timer(&watchdog_timer);
		watchdog_timer.function = clocksource_watchdog;

		// Readings against the old watchdog mean nothing to the new one.
		struct clocksource *cse;
		list_for_each_entry(cse, &watchdog_list, watchdog_link)
			cse->flags &= ~CLOCK_SOURCE_WATCHDOG;
		if (!list_empty(&watchdog_list)) {
			watchdog_last = watchdog->read();
			watchdog_timer.expires = jiffies + WATCHDOG_INTERVAL;
			add_timer(&watchdog_timer);
		}
	}
}

static void clocksource_resume_watchdog(void) { set_bit(0, &watchdog_resumed); }

// ---- Registry ----------------------------------------------------------------------

KAPI void clocksource_calculate_interval(struct clocksource *c, unsigned long length_nsec)
{
	u64 tmp = (u64)length_nsec << c->shift;
	tmp += c->mult / 2;
	tmp /= c->mult;
	c->cycles_per_tick = tmp ? tmp : 1;
	c->shifted_ns_per_tick = (u64)c->cycles_per_tick * c->mult;
}

KAPI void clocksource_resume(void)
{
	SpinIrqSaveGuard guard(&clocksource_lock);
	struct clocksource *cs;
	list_for_each_entry(cs, &clocksource_list, list) {
		if (cs->resume)
			cs->resume();
	}
	clocksource_resume_watchdog();
}

KAPI struct clocksource *clocksource_get_next(void)
{
	SpinIrqSaveGuard guard(&clocksource_lock);
	if (next_clocksource && finished_booting) {
		curr_clocksource = next_clocksource;
		next_clocksource = nullptr;
	}
	return curr_clocksource;
}

// The source to switch to, or null when that is the current one already.
static struct clocksource *select_clocksource(void)
{
	if (list_empty(&clocksource_list))
		return nullptr;
	struct clocksource *next = clocksource_override
					   ? clocksource_override
					   : list_first_entry(&clocksource_list, struct clocksource, list);
	if (next == curr_clocksource)
		return nullptr;
	return next;
}

// After the last source rated at least as high: equal ratings keep the
// order of registration.
static int clocksource_enqueue(struct clocksource *c)
{
	struct list_head *tmp, *entry = &clocksource_list;
	list_for_each(tmp, &clocksource_list) {
		struct clocksource *cs = list_entry(tmp, struct clocksource, list);
		if (cs == c)
			return -EBUSY;
		if (cs->rating >= c->rating)
			entry = tmp;
	}
	list_add(&c->list, entry);

	if (strlen(c->name) == strlen(override_name) && !strcmp(c->name, override_name))
		clocksource_override = c;
	return 0;
}

KAPI int clocksource_register(struct clocksource *c)
{
	int ret;
	{
		SpinIrqSaveGuard guard(&clocksource_lock);
		ret = clocksource_enqueue(c);
		if (!ret)
			next_clocksource = select_clocksource();
	}
	if (!ret)
		clocksource_check_watchdog(c);
	return ret;
}

KAPI void clocksource_change_rating(struct clocksource *cs, int rating)
{
	SpinIrqSaveGuard guard(&clocksource_lock);
	list_del(&cs->list);
	cs->rating = rating;
	(void)clocksource_enqueue(cs);
	next_clocksource = select_clocksource();
}

// ---- The sysfs attributes' text ------------------------------------------------------

KAPI ssize_t sysfs_show_current_clocksources(char *buf)
{
	SpinIrqSaveGuard guard(&clocksource_lock);
	return snprintf(buf, PAGE_SIZE, "%s \n", curr_clocksource->name);
}

// A CPU whose tick runs in one-shot mode (high resolution or tickless)
// programs each next event from the clock source's reading: one that
// cannot serve that (the jiffies source, which only the tick advances)
// would leave the tick, and every sleeper, waiting for ever.
static bool some_tick_oneshot(void)
{
	int cpu;
	for_each_online_cpu(cpu)
		if (tick_get_device(cpu)->mode == TICKDEV_MODE_ONESHOT)
			return true;
	return false;
}

KAPI ssize_t sysfs_override_clocksource(const char *buf, size_t count)
{
	size_t ret = count;
	if (count >= sizeof(override_name))
		return -EINVAL;
	if (count && buf[count - 1] == '\n')
		count--;
	char name[sizeof(override_name)];
	memcpy(name, buf, count);
	name[count] = '\0';

	SpinIrqSaveGuard guard(&clocksource_lock);
	struct clocksource *ovr = nullptr;
	if (count) {
		// A name that matches nothing keeps the previous choice.
		ovr = clocksource_override;
		struct clocksource *src;
		list_for_each_entry(src, &clocksource_list, list) {
			if (strlen(src->name) == count && !strcmp(src->name, name))
				ovr = src;
		}
		if (ovr && ovr != clocksource_override && !(ovr->flags & CLOCK_SOURCE_VALID_FOR_HRES) &&
		    some_tick_oneshot())
			return -EINVAL;
	}
	memcpy(override_name, name, count + 1);
	if (ovr != clocksource_override) {
		clocksource_override = ovr;
		next_clocksource = select_clocksource();
	}
	return (ssize_t)ret;
}

KAPI ssize_t sysfs_show_available_clocksources(char *buf)
{
	SpinIrqSaveGuard guard(&clocksource_lock);
	size_t count = 0;
	struct clocksource *src;
	list_for_each_entry(src, &clocksource_list, list) {
		size_t room = count < PAGE_SIZE ? PAGE_SIZE - count : 0;
		count += snprintf(buf + count, room, "%s ", src->name);
	}
	size_t room = count < PAGE_SIZE ? PAGE_SIZE - count : 0;
	count += snprintf(buf + count, room, "\n");
	return (ssize_t)count;
}

// ---- Boot options ----------------------------------------------------------------------

KAPI int __init boot_override_clocksource(char *str)
{
	SpinIrqSaveGuard guard(&clocksource_lock);
	if (str)
		strlcpy(override_name, str, sizeof(override_name));
	return 1;
}
__setup("clocksource=", boot_override_clocksource);

KAPI int __init boot_override_clock(char *str)
{
	if (!strcmp(str, "pmtmr")) {
		printk("Warning: clock=pmtmr is deprecated. Use clocksource=acpi_pm.\n");
		return boot_override_clocksource((char *)"acpi_pm");
	}
	printk("Warning! clock= boot option is deprecated. Use clocksource=xyz\n");
	return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);
