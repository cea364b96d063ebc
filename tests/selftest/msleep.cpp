// msleep from a thread: at least the asked time passes in jiffies, and even a
// zero-length sleep waits one tick.
#include <kavix/selftest.h>
#include <kavix/timer.h>
#include <kavix/jiffies.h>
#include <kavix/time.h>

KSELFTEST_THREADS(msleep)
{
	struct {
		unsigned int ms;
	} cases[] = {{0}, {1}, {20}};
	for (auto c : cases) {
		unsigned long start = jiffies;
		msleep(c.ms);
		unsigned long slept = jiffies - start;
		KT_EXPECT(slept >= msecs_to_jiffies(c.ms) + (c.ms == 0 ? 1 : 0));
		KT_EXPECT(slept <= msecs_to_jiffies(c.ms) + 20);
	}
	unsigned long start = jiffies;
	KT_EXPECT_EQ(msleep_interruptible(5), 0UL);
	KT_EXPECT(jiffies - start >= msecs_to_jiffies(5));
}
