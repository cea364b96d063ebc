// Sleeping on a high-resolution timer, from a kernel thread started by the
// init thread: the thread sleeps in TASK_INTERRUPTIBLE while its timer is
// queued and wakes no earlier than asked, on the monotonic clock and on the
// real-time clock with an absolute deadline.
#include <kavix/selftest.h>
#include <kavix/hrtimer.h>
#include <kavix/kthread.h>
#include <kavix/completion.h>
#include <kavix/sched.h>
#include <kavix/time.h>
#include <kavix/errno.h>
#include <kavix/jiffies.h>
#include <kavix/timer.h>
#include <kavix/err.h>

namespace {

constexpr long SLEEP_NS = 25 * 1000 * 1000L;

struct Sleep {
	enum hrtimer_mode mode;
	clockid_t clock;
	long result;
	ktime_t before, after; // on the sleep's own clock
	struct completion done;
} sleeps[2];

ktime_t now_on(clockid_t clock) { return clock == CLOCK_REALTIME ? ktime_get_real() : ktime_get(); }

int sleeper(void *data)
{
	auto *s = static_cast<Sleep *>(data);
	s->before = now_on(s->clock);
	struct timespec req = ktime_to_timespec(s->mode == HRTIMER_MODE_ABS ? s->before + SLEEP_NS : SLEEP_NS);
	s->result = hrtimer_nanosleep(&req, nullptr, s->mode, s->clock);
	s->after = now_on(s->clock);
	complete(&s->done);
	return 0;
}

} // namespace

KSELFTEST_THREADS(nanosleep)
{
	sleeps[0] = {HRTIMER_MODE_REL, CLOCK_MONOTONIC, -1, 0, 0, {}};
	sleeps[1] = {HRTIMER_MODE_ABS, CLOCK_REALTIME, -1, 0, 0, {}};
	for (Sleep &s : sleeps) {
		init_completion(&s.done);
		struct task_struct *k = kthread_run(sleeper, &s, "nanosleep");
		KT_EXPECT(!IS_ERR(k));
		if (IS_ERR(k))
			continue;
		// Half-way the thread is still asleep on its timer.
		schedule_timeout_uninterruptible(msecs_to_jiffies(SLEEP_NS / 2000000));
		KT_EXPECT_EQ(*(volatile long *)&s.result, -1L);
		KT_EXPECT_EQ(k->state, (long)TASK_INTERRUPTIBLE);
		wait_for_completion(&s.done);

		KT_EXPECT_EQ(s.result, 0L);
		KT_EXPECT(s.after - s.before >= SLEEP_NS);
		// Woken on the first ticks after the deadline, not much later
		// (the boot test counts guest time by instructions run).
		KT_EXPECT(s.after - s.before < SLEEP_NS + 20 * (long)TICK_NSEC);
	}
}
