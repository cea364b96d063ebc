// Tickless idle at work: once the clock source allows it every CPU leaves
// the periodic tick (for the high-resolution tick emulation, or for
// low-resolution tickless mode with "highres=off"); an idle CPU then stops
// its tick, yet a timer queued on it fires on time and jiffies keep pace
// with the clock. With "nohz=off" the idle CPU keeps ticking.
#include <kavix/selftest.h>
#include <kavix/tick.h>
#include <kavix/hrtimer.h>
#include <kavix/timer.h>
#include <kavix/sched.h>
#include <kavix/jiffies.h>
#include <kavix/hardirq.h>
#include <kavix/printk.h>
#include <kavix/smp.h>
#include <kavix/time.h>
#include <asm/atomic.h>

namespace {

volatile unsigned long fired_at;
volatile int fired_cpu = -1;
void timer_fn(unsigned long) {
	fired_at = jiffies;
	fired_cpu = smp_processor_id();
}

// Waits (sleeping) until every online CPU left the periodic tick, or two
// seconds: the switch happens in each CPU's timer softirq once the clock
// source is good enough.
bool all_switched(void)
{
	for (int i = 0; i < 200; i++) {
		int cpu, done = 0;
		for_each_online_cpu(cpu)
			done += tick_get_device(cpu)->mode == TICKDEV_MODE_ONESHOT;
		if (done == (int)num_online_cpus())
			return true;
		schedule_timeout_uninterruptible(HZ / 100);
	}
	return false;
}

// A timer that is due again before the device can be set for it: each
// call moves it a nanosecond ahead, which has always passed by then.
struct Pressing {
	struct hrtimer t;
	int calls;
	unsigned long event; // the interrupt count at the last call
	int in_event;        // calls within that interrupt
	int most_in_event;
};
Pressing pressing;

enum hrtimer_restart pressing_fn(struct hrtimer *t)
{
	Pressing *p = container_of(t, Pressing, t);
	unsigned long event = __get_cpu_var(hrtimer_bases).nr_events;
	p->in_event = event == p->event ? p->in_event + 1 : 1;
	p->event = event;
	if (p->in_event > p->most_in_event)
		p->most_in_event = p->in_event;
	if (++p->calls >= 40)
		return HRTIMER_NORESTART;
	t->expires = ktime_add_ns(ktime_get(), 1);
	return HRTIMER_RESTART;
}

} // namespace

KSELFTEST_THREADS(nohz)
{
	if (num_online_cpus() < 2) {
		KT_SKIP("one processor");
		return;
	}
	cpumask_t saved = current->cpus_allowed;
	set_cpus_allowed(current, cpumask_of_cpu(0));
	int idle = next_cpu(0, cpu_online_map);

	// A dummy tick device (the broadcast serves it) never goes one-shot.
	if (tick_get_device(idle)->evtdev->features & CLOCK_EVT_FEAT_DUMMY) {
		KT_SKIP("the local timers are dummies");
		set_cpus_allowed(current, saved);
		return;
	}
	// Without a watchdog clock (no HPET, no PM timer) the TSC is never
	// trusted for one-shot ticks: the periodic tick stays.
	bool switched = all_switched();
	if (!switched && !timekeeping_is_continuous()) {
		KT_SKIP("no clock source valid for one-shot ticks");
		set_cpus_allowed(current, saved);
		return;
	}
	KT_EXPECT(switched);
	int want = !tick_nohz_enabled ? NOHZ_MODE_INACTIVE : hrtimer_hres_enabled ? NOHZ_MODE_HIGHRES : NOHZ_MODE_LOWRES;
	int cpu, right_mode = 0;
	for_each_online_cpu(cpu)
		right_mode += tick_get_tick_sched(cpu)->nohz_mode == want;
	KT_EXPECT_EQ(right_mode, (int)num_online_cpus());

	// The interrupt gives up on a timer that is always due again after a
	// few passes and lets the processor work: the timer still gets all its
	// calls, spread over several interrupts.
	if (__get_cpu_var(hrtimer_bases).hres_active) {
		unsigned long hangs0 = __get_cpu_var(hrtimer_bases).nr_hangs;
		hrtimer_init(&pressing.t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		pressing.t.function = pressing_fn;
		pressing.t.cb_mode = HRTIMER_CB_IRQSAFE;
		hrtimer_start(&pressing.t, 1000000, HRTIMER_MODE_REL);
		for (int i = 0; i < 100 && hrtimer_active(&pressing.t); i++)
			schedule_timeout_uninterruptible(HZ / 100);
		KT_EXPECT(!hrtimer_active(&pressing.t));
		KT_EXPECT_EQ(pressing.calls, 40);
		KT_EXPECT(pressing.most_in_event <= HRTIMER_INTERRUPT_PASSES);
		KT_EXPECT(__get_cpu_var(hrtimer_bases).nr_hangs > hangs0);
		hrtimer_cancel(&pressing.t);
	}

	// Half a second of nothing to do on the idle CPU.
	struct tick_sched *ts = tick_get_tick_sched(idle);
	unsigned long irqs0 = irq_stat[idle].apic_timer_irqs, sleeps0 = ts->idle_sleeps;
	ktime_t slept0 = ts->idle_sleeptime;
	unsigned long j0 = jiffies;
	ktime_t t0 = ktime_get();
	schedule_timeout_uninterruptible(HZ / 2);
	unsigned long ticks = irq_stat[idle].apic_timer_irqs - irqs0;
	unsigned long elapsed_j = jiffies - j0;
	s64 elapsed_ms = ktime_to_ns(ktime_sub(ktime_get(), t0)) / 1000000;
	printk(KERN_INFO "selftest nohz: CPU%d took %lu timer interrupts in %lu jiffies\n", idle, ticks, elapsed_j);
	if (tick_nohz_enabled) {
		KT_EXPECT(ticks < elapsed_j / 4);
		// A timer of some subsystem's own may wake the CPU just now:
		// its tick must be stopped again soon. This CPU may also have
		// been made the idle balancer (a tick of ours while busy after
		// our own tickless sleep hands the job to the first sleeping
		// CPU), which keeps its tick while any CPU ticks: so we wait
		// without a tick too, until nobody needs balancing for.
		bool stopped = ts->tick_stopped;
		for (int i = 0; i < 10 && !stopped; i++) {
			schedule_timeout_uninterruptible(HZ / 20);
			stopped = ts->tick_stopped;
		}
		KT_EXPECT(stopped);
		KT_EXPECT(ts->idle_sleeps > 0);
	} else {
		KT_EXPECT(ticks >= elapsed_j * 8 / 10);
		KT_EXPECT_EQ(ts->idle_sleeps, sleeps0);
	}
	// Jiffies follow the clock whoever ticks: within a few percent.
	KT_EXPECT(elapsed_j * 100 >= (unsigned long)elapsed_ms * 97 && elapsed_j * 100 <= (unsigned long)elapsed_ms * 103);

	// A timer on the sleeping CPU fires there, on time.
	static struct timer_list t;
	setup_timer(&t, timer_fn, 0);
	fired_at = 0;
	fired_cpu = -1;
	t.expires = jiffies + HZ / 20;
	unsigned long due = t.expires;
	add_timer_on(&t, idle);
	unsigned long until = jiffies + HZ;
	while (!fired_at && time_before(jiffies, until))
		schedule_timeout_uninterruptible(1);
	KT_EXPECT_EQ(fired_cpu, idle);
	KT_EXPECT(time_after_eq(fired_at, due) && time_before_eq(fired_at, due + 2));
	del_timer_sync(&t);
	// Woken, it counted the time it had slept.
	if (tick_nohz_enabled)
		KT_EXPECT(ts->idle_sleeptime > slept0);

	// A stop asked for outside the idle loop (an interrupt exit while the
	// idle task is inside schedule() asks the same) leaves the tick running
	// for the task about to run.
	if (tick_nohz_enabled) {
		set_cpus_allowed(current, cpumask_of_cpu(idle));
		local_irq_disable();
		tick_nohz_stop_sched_tick();
		int stopped = tick_get_tick_sched(idle)->tick_stopped;
		local_irq_enable();
		if (stopped)
			tick_nohz_restart_sched_tick();
		KT_EXPECT(!stopped);
		set_cpus_allowed(current, cpumask_of_cpu(0));
	}

	set_cpus_allowed(current, saved);
}
