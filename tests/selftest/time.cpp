// Time at the end of start-up: the timer wheel wired to its softirq and
// running a timer through a real tick, time keeping on the jiffies source,
// and the fixed-point conversions on the target.
#include <kavix/selftest.h>
#include <kavix/timer.h>
#include <kavix/time.h>
#include <kavix/clocksource.h>
#include <kavix/interrupt.h>
#include <kavix/string.h>
#include <asm/irqflags.h>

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

	// Five ticks by hand, as the tick owner will do them: the wall clock
	// moves by five jiffies of the jiffies source and the timer runs.
	timer_list t;
	setup_timer(&t, note_timer, 1);
	unsigned long start = jiffies;
	mod_timer(&t, start + 5);
	KT_EXPECT(timer_pending(&t));
	KT_EXPECT_EQ(get_next_timer_interrupt(start), start + 5);

	timespec before, after;
	getnstimeofday(&before);
	for (int i = 0; i < 5; i++) {
		{
			SeqWriteIrqSaveGuard guard(&xtime_lock);
			do_timer(1);
		}
		softirq_vec[TIMER_SOFTIRQ].action(&softirq_vec[TIMER_SOFTIRQ]);
	}
	getnstimeofday(&after);
	KT_EXPECT_EQ(fired, 1);
	KT_EXPECT_EQ(fired_at, start + 5);
	KT_EXPECT(!timer_pending(&t));
	KT_EXPECT_EQ(timespec_to_ns(&after) - timespec_to_ns(&before), 5LL * 999847);
	KT_EXPECT_EQ(del_timer(&t), 0);
}
