// The periodic console flush, from the init thread: the timer armed at
// console start-up is pending at most 5000 jiffies ahead and, once it has
// fired, is pending again 5000 jiffies after that. What the flush prints is
// the printk unit tests' concern.
#include <kavix/selftest.h>
#include <kavix/printk.h>
#include <kavix/timer.h>
#include <kavix/jiffies.h>
#include <kavix/sched.h>

KSELFTEST_THREADS(conswakeup)
{
	KT_EXPECT(timer_pending(&conswakeup_timer));
	long ahead = (long)(conswakeup_timer.expires - jiffies);
	KT_EXPECT(ahead > 0 && ahead <= CONSWAKEUP_INTERVAL);

	unsigned long first = conswakeup_timer.expires;
	while (time_before_eq(jiffies, first + 1))
		schedule_timeout_uninterruptible((long)(first + 2 - jiffies));
	KT_EXPECT(timer_pending(&conswakeup_timer));
	KT_EXPECT(time_after_eq(conswakeup_timer.expires, first + CONSWAKEUP_INTERVAL));
	KT_EXPECT(time_before_eq(conswakeup_timer.expires, jiffies + CONSWAKEUP_INTERVAL));
}
