// Time at the end of start-up: the timer wheel wired to its softirq and
// running a timer through the real tick, time keeping on the jiffies source,
// and the fixed-point conversions on the target.
#include <kavix/selftest.h>
#include <kavix/timer.h>
#include <kavix/time.h>
#include <kavix/clocksource.h>
#include <kavix/interrupt.h>
#include <kavix/string.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <kavix/jiffies.h>

static int fired;
static unsigned long fired_at;
static void note_timer(unsigned long data)
{
	fired += (int)data;
	fired_at = jiffies;
}

KSELFTEST(time)
{
	KT_EXPECT(softirq_vec[TIMER_SOFTIRQ].action != nullptr);

	char buf[64];
	KT_EXPECT(sysfs_show_current_clocksources(buf) > 0);
	KT_EXPECT(!strcmp(buf, "jiffies \n"));
	KT_EXPECT(!timekeeping_is_continuous());

	timespec one_second = {1, 0};
	KT_EXPECT_EQ(timespec_to_jiffies(&one_second), 1001ul);
	timespec ts;
	jiffies_to_timespec(1001, &ts);
	KT_EXPECT(ts.tv_sec == 1 && ts.tv_nsec == 847848);
	KT_EXPECT_EQ(mktime(2000, 3, 1, 0, 0, 0), 951868800ul);
	ts = ns_to_timespec(-1);
	KT_EXPECT(ts.tv_sec == -1 && ts.tv_nsec == 999999999);

	// Through the real tick: a timer five jiffies out fires once, at or just
	// after its expiry, from the timer softirq; and the wall clock, still on
	// the jiffies source, moves by the jiffies counted meanwhile.
	timer_list t;
	setup_timer(&t, note_timer, 1);
	timespec before, after;
	unsigned long start, j_before, j_after;
	{
		IrqSaveGuard still;
		start = jiffies;
		// Other subsystems' timers may be due sooner on this processor:
		// ours must become the next one unless one of theirs comes first.
		unsigned long others = get_next_timer_interrupt(start);
		mod_timer(&t, start + 5);
		KT_EXPECT(timer_pending(&t));
		KT_EXPECT_EQ(get_next_timer_interrupt(start), time_before(others, start + 5) ? others : start + 5);
		getnstimeofday(&before);
		j_before = jiffies;
	}
	while (!fired && time_before(jiffies, start + 1000))
		cpu_relax();
	while (time_before(jiffies, start + 10))
		cpu_relax();
	{
		IrqSaveGuard still;
		getnstimeofday(&after);
		j_after = jiffies;
	}
	KT_EXPECT_EQ(fired, 1);
	KT_EXPECT(time_after_eq(fired_at, start + 5) && time_before_eq(fired_at, start + 7));
	KT_EXPECT(!timer_pending(&t));
	KT_EXPECT(j_after - j_before >= 10);
	// A tick is 999847.5... ns of the PIT, and the clock keeps the fraction
	// below the nanosecond: how many whole nanoseconds show depends on the
	// fraction carried in from the ticks before, not only on these.
	long long moved = timespec_to_ns(&after) - timespec_to_ns(&before), ticks = j_after - j_before;
	KT_EXPECT(moved >= ticks * 999847 && moved <= ticks * 999848);
	KT_EXPECT_EQ(del_timer(&t), 0);
}
