// Tickless idle and the high-resolution scheduler tick. Once a CPU's tick
// device can run one-shot and the clock source is continuous, the periodic
// tick is replaced: in high-resolution mode by a per-CPU hrtimer that
// emulates it, in low-resolution tickless mode by a one-shot handler that
// programs itself a tick ahead. Either way an idle CPU stops its tick until
// its next timer-wheel event and restarts it when it has work again; the
// jiffies it missed are caught up from the monotonic clock.
#include <kavix/tick.h>
#include <kavix/kernel_stat.h>
#include <kavix/clockchips.h>
#include <kavix/cpumask.h>
#include <kavix/hardirq.h>
#include <kavix/hrtimer.h>
#include <kavix/init.h>
#include <kavix/interrupt.h>
#include <kavix/irq.h>
#include <kavix/jiffies.h>
#include <kavix/printk.h>
#include <kavix/profile.h>
#include <kavix/rcupdate.h>
#include <kavix/sched.h>
#include <kavix/sched_rq.h>
#include <kavix/smp.h>
#include <kavix/string.h>
#include <kavix/time.h>
#include <kavix/timer.h>
#include <kavix/bitops.h>
#include <asm/irqflags.h>
#include <asm/percpu.h>
#include <asm/ptrace.h>

// A next timer this far away (or farther) means none is pending.
constexpr unsigned long NEXT_TIMER_MAX_DELTA = 0x3fffffff;

static DEFINE_PER_CPU(struct tick_sched, tick_cpu_sched);
static ktime_t last_jiffies_update; // under xtime_lock
int tick_nohz_enabled = 1;

KAPI struct tick_sched *tick_get_tick_sched(int cpu) { return &per_cpu(tick_cpu_sched, cpu); }

static int __init setup_tick_nohz(char *str)
{
	if (!strcmp(str, "off"))
		tick_nohz_enabled = 0;
	else if (!strcmp(str, "on"))
		tick_nohz_enabled = 1;
	else
		return 0;
	return 1;
}
__setup("nohz=", setup_tick_nohz);

// ---- Jiffies ----

// Advances jiffies by the whole ticks between the last update and now, in
// one do_timer call.
static void tick_do_update_jiffies64(ktime_t now)
{
	write_seqlock(&xtime_lock);
	ktime_t delta = ktime_sub(now, last_jiffies_update);
	if (delta >= tick_period) {
		delta = ktime_sub(delta, tick_period);
		last_jiffies_update = ktime_add(last_jiffies_update, tick_period);
		unsigned long ticks = 1;
		if (delta >= tick_period) {
			s64 n = (s64)ktime_divns(delta, tick_period);
			last_jiffies_update = ktime_add_ns(last_jiffies_update, n * tick_period);
			ticks += n;
		}
		do_timer(ticks);
	}
	write_sequnlock(&xtime_lock);
}

// Jiffies follow the clock once this file drives the tick (last_jiffies_update
// is set then): the boundaries since the last one counted are known.
KAPI unsigned long tick_jiffies_behind(void)
{
	ktime_t now = ktime_get(), last;
	unsigned long seq;
	do {
		seq = read_seqbegin(&xtime_lock);
		last = last_jiffies_update;
	} while (read_seqretry(&xtime_lock, seq));
	if (!last || tick_period <= 0)
		return 0;
	ktime_t ahead = ktime_sub(now, last);
	if (ahead < tick_period)
		return 0;
	return (unsigned long)ktime_divns(ahead, tick_period);
}

// Where this CPU's high-resolution tick falls in each period: the CPUs are
// staggered over the first half, so that they do not all want xtime_lock at
// the same instant.
static s64 tick_stagger(void) { return (s64)tick_period / 2 / num_possible_cpus() * smp_processor_id(); }

static ktime_t tick_init_jiffy_update(void)
{
	write_seqlock(&xtime_lock);
	if (last_jiffies_update == 0)
		last_jiffies_update = tick_next_period;
	ktime_t period = last_jiffies_update;
	write_sequnlock(&xtime_lock);
	return period;
}

KAPI void tick_nohz_update_jiffies(void)
{
	int cpu = smp_processor_id();
	struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);
	if (!ts->tick_stopped)
		return;
	cpu_clear(cpu, nohz_cpu_mask);
	ktime_t now = ktime_get();
	IrqSaveGuard irqs;
	tick_do_update_jiffies64(now);
}

// Whether the holder of the jiffies job has missed a whole tick: its own
// comes within half a period of each boundary (the stagger), so a boundary
// a period old and still not counted means it cannot tick now.
static bool tick_jiffies_overdue(ktime_t now)
{
	ktime_t last;
	unsigned long seq;
	do {
		seq = read_seqbegin(&xtime_lock);
		last = last_jiffies_update;
	} while (read_seqretry(&xtime_lock, seq));
	return ktime_sub(now, last) >= 2 * tick_period;
}

// The jiffies job: nobody had it while every CPU slept, so whoever ticks
// first takes it. A holder spinning with interrupts off (a console waiting
// for its transmitter, say) would hold jiffies back until it lets them in,
// then jump them forward at once: a CPU that does tick takes the job over.
// Two CPUs may both think they have it for a moment; the catch-up counts
// from last_jiffies_update under xtime_lock, so no tick is counted twice.
static void tick_sched_do_timer(int cpu, ktime_t now)
{
	if (unlikely(tick_do_timer_cpu == -1) || (tick_do_timer_cpu != cpu && tick_jiffies_overdue(now)))
		tick_do_timer_cpu = cpu;
	if (tick_do_timer_cpu == cpu)
		tick_do_update_jiffies64(now);
}

// ---- Stopping and restarting the tick ----

KAPI void tick_nohz_stop_sched_tick(void)
{
	static int ratelimit;
	unsigned long flags;
	local_irq_save(flags);

	int cpu = smp_processor_id();
	struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);
	struct clock_event_device *dev = __get_cpu_var(tick_cpu_device).evtdev;
	ktime_t now = 0;
	unsigned long seq, last_jiffies, next_jiffies, delta_jiffies;
	ktime_t last_update;

	// An offline CPU leaves the jiffies job behind.
	if (unlikely(!cpu_online(cpu)) && cpu == tick_do_timer_cpu)
		tick_do_timer_cpu = -1;

	// Only the idle loop stops the tick. An interrupt that ends while the
	// idle task is inside schedule() sees an idle CPU too, but that task is
	// about to switch to work without passing the idle loop's restart: a stop
	// then would leave the new task running without a tick.
	if (!ts->inidle || ts->nohz_mode == NOHZ_MODE_INACTIVE || need_resched())
		goto end;

	if (unlikely(local_softirq_pending()) && ratelimit < 10) {
		printk(KERN_ERR "NOHZ: local_softirq_pending %02x\n", local_softirq_pending());
		ratelimit++;
	}

	now = ktime_get();
	// Called again from an interrupt exit: the time since the last entry
	// was slept.
	if (ts->tick_stopped)
		ts->idle_sleeptime = ktime_add(ts->idle_sleeptime, ktime_sub(now, ts->idle_entrytime));
	ts->idle_entrytime = now;
	ts->idle_calls++;

	do {
		seq = read_seqbegin(&xtime_lock);
		last_update = last_jiffies_update;
		last_jiffies = jiffies;
	} while (read_seqretry(&xtime_lock, seq));

	next_jiffies = get_next_timer_interrupt(last_jiffies);
	delta_jiffies = next_jiffies - last_jiffies;
	if (rcu_needs_cpu(cpu))
		delta_jiffies = 1;

	// Only worth it when the next tick would find nothing to do.
	if (!ts->tick_stopped && delta_jiffies == 1)
		goto out;

	if ((long)delta_jiffies >= 1) {
		if (delta_jiffies > 1) {
			cpu_set(cpu, nohz_cpu_mask);
			// A grace period that began after the look at RCU above
			// may have read the mask before this CPU's bit was in it
			// and now waits for a CPU about to sleep without a tick.
			// Either its start sees the bit, or this second look sees
			// its batch: the barriers on both sides order the store
			// before the load.
			smp_mb();
			if (unlikely(rcu_needs_cpu(cpu))) {
				cpu_clear(cpu, nohz_cpu_mask);
				delta_jiffies = 1;
				if (!ts->tick_stopped)
					goto out;
			}
		}
		if (!ts->tick_stopped) {
			// The idle load balancer keeps its tick.
			if (select_nohz_load_balancer(1)) {
				cpu_clear(cpu, nohz_cpu_mask);
				goto out;
			}
			ts->idle_tick = ts->sched_timer.expires;
			ts->tick_stopped = 1;
			ts->idle_jiffies = last_jiffies;
		}
		// The next CPU that ticks takes the jiffies job.
		if (cpu == tick_do_timer_cpu)
			tick_do_timer_cpu = -1;
		ts->idle_sleeps++;

		if (delta_jiffies >= NEXT_TIMER_MAX_DELTA) {
			ts->idle_expires = KTIME_MAX;
			if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
				hrtimer_cancel(&ts->sched_timer);
			goto out;
		}

		ktime_t expires = ktime_add_ns(last_update, (s64)tick_period * delta_jiffies);
		// The high-resolution tick keeps its place in the period while it
		// sleeps: an idle CPU woken on the jiffy boundary itself would tick
		// in step with CPU 0 from then on.
		if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
			expires = ktime_add_ns(expires, tick_stagger());
		ts->idle_expires = expires;
		if (ts->nohz_mode == NOHZ_MODE_HIGHRES) {
			hrtimer_start(&ts->sched_timer, expires, HRTIMER_MODE_ABS);
			if (hrtimer_active(&ts->sched_timer))
				goto out;
		} else if (!tick_program_event(expires, 0)) {
			goto out;
		}
		// A jiffy boundary passed meanwhile: the tick must run now.
		tick_do_update_jiffies64(ktime_get());
		cpu_clear(cpu, nohz_cpu_mask);
	}
	raise_softirq_irqoff(TIMER_SOFTIRQ);
out:
	ts->next_jiffies = next_jiffies;
	ts->last_jiffies = last_jiffies;
	ts->sleep_length = ktime_sub(dev->next_event, now);
end:
	local_irq_restore(flags);
}

// The idle loop's entry: from here until the restart, interrupt exits may
// stop the tick again.
KAPI void tick_nohz_idle_enter(void)
{
	__get_cpu_var(tick_cpu_sched).inidle = 1;
	tick_nohz_stop_sched_tick();
}

KAPI ktime_t tick_nohz_get_sleep_length(void) { return __get_cpu_var(tick_cpu_sched).sleep_length; }

// Forwards the remembered tick past now and programs the device for it.
static int tick_nohz_reprogram(struct tick_sched *ts, ktime_t now)
{
	hrtimer_forward(&ts->sched_timer, now, tick_period);
	return tick_program_event(ts->sched_timer.expires, 0);
}

KAPI void tick_nohz_restart_sched_tick(void)
{
	int cpu = smp_processor_id();
	struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);
	ts->inidle = 0;
	if (!ts->tick_stopped)
		return;

	ktime_t now = ktime_get();
	local_irq_disable();
	(void)select_nohz_load_balancer(0);
	tick_do_update_jiffies64(now);
	cpu_clear(cpu, nohz_cpu_mask);
	ts->idle_sleeptime = ktime_add(ts->idle_sleeptime, ktime_sub(now, ts->idle_entrytime));

	// The ticks slept count as idle time: system time charged to the idle
	// task as if from the tick's own interrupt. We are in the idle loop,
	// not in one, so enter that depth for the call; without it the
	// accounting sees a depth other than the tick's and calls it irq time.
	unsigned long ticks = jiffies - ts->idle_jiffies;
	if (ticks && ticks < 0x7fffffffUL) {
		add_preempt_count(HARDIRQ_OFFSET);
		account_system_time(current, HARDIRQ_OFFSET, ticks); // CPU time counts jiffies
		sub_preempt_count(HARDIRQ_OFFSET);
	}

	ts->tick_stopped = 0;
	hrtimer_cancel(&ts->sched_timer);
	ts->sched_timer.expires = ts->idle_tick;
	for (;;) {
		hrtimer_forward(&ts->sched_timer, now, tick_period);
		if (ts->nohz_mode == NOHZ_MODE_HIGHRES) {
			hrtimer_start(&ts->sched_timer, ts->sched_timer.expires, HRTIMER_MODE_ABS);
			if (hrtimer_active(&ts->sched_timer))
				break;
		} else if (!tick_program_event(ts->sched_timer.expires, 0)) {
			break;
		}
		tick_do_update_jiffies64(now);
		now = ktime_get();
	}
	local_irq_enable();
}

// ---- Low-resolution tickless mode ----

static void tick_nohz_handler(struct clock_event_device *dev)
{
	struct tick_sched *ts = &__get_cpu_var(tick_cpu_sched);
	int cpu = smp_processor_id();
	ktime_t now = ktime_get();
	dev->next_event = KTIME_MAX;

	tick_sched_do_timer(cpu, now);

	// A tick that still arrives while stopped (a timer event): it is one
	// less slept tick to account.
	if (ts->tick_stopped)
		ts->idle_jiffies++;

	struct pt_regs *regs = get_irq_regs();
	update_process_times(regs ? user_mode(regs) : 0);
	profile_tick(CPU_PROFILING);

	if (ts->tick_stopped)
		return;
	while (tick_nohz_reprogram(ts, now)) {
		now = ktime_get();
		tick_do_update_jiffies64(now);
	}
}

static void tick_nohz_switch_to_nohz(void)
{
	struct tick_sched *ts = &__get_cpu_var(tick_cpu_sched);
	if (!tick_nohz_enabled)
		return;

	local_irq_disable();
	if (tick_switch_to_oneshot(tick_nohz_handler)) {
		local_irq_enable();
		return;
	}
	ts->nohz_mode = NOHZ_MODE_LOWRES;
	hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	ktime_t next = tick_init_jiffy_update();
	for (;;) {
		ts->sched_timer.expires = next;
		if (!tick_program_event(next, 0))
			break;
		next = ktime_add(next, tick_period);
	}
	local_irq_enable();
	printk(KERN_INFO "Switched to NOHz mode on CPU #%d\n", smp_processor_id());
}

// ---- High-resolution tick ----

// Entered with the CPU base lock held (the hrtimer interrupt's), which it
// drops around the process-time update.
static __no_lock_analysis enum hrtimer_restart tick_sched_timer(struct hrtimer *timer)
{
	struct tick_sched *ts = container_of(timer, struct tick_sched, sched_timer);
	struct hrtimer_cpu_base *base = timer->base->cpu_base;
	int cpu = smp_processor_id();
	ktime_t now = ktime_get();

	tick_sched_do_timer(cpu, now);

	// Not from the interrupt (a restart path): no process times.
	if (struct pt_regs *regs = get_irq_regs()) {
		if (ts->tick_stopped)
			ts->idle_jiffies++;
		// The wheel and the scheduler may start hrtimers of their own.
		spin_unlock(&base->lock);
		update_process_times(user_mode(regs));
		profile_tick(CPU_PROFILING);
		spin_lock(&base->lock);
	}

	if (unlikely(ts->tick_stopped))
		return HRTIMER_NORESTART;
	hrtimer_forward(timer, now, tick_period);
	return HRTIMER_RESTART;
}

KAPI void tick_setup_sched_timer(void)
{
	struct tick_sched *ts = &__get_cpu_var(tick_cpu_sched);
	hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	ts->sched_timer.function = tick_sched_timer;
	ts->sched_timer.cb_mode = HRTIMER_CB_IRQSAFE_NO_SOFTIRQ;

	ts->sched_timer.expires = ktime_add_ns(tick_init_jiffy_update(), tick_stagger());

	ktime_t now = ktime_get();
	for (;;) {
		hrtimer_forward(&ts->sched_timer, now, tick_period);
		hrtimer_start(&ts->sched_timer, ts->sched_timer.expires, HRTIMER_MODE_ABS);
		if (hrtimer_active(&ts->sched_timer))
			break;
		now = ktime_get();
	}
	if (tick_nohz_enabled)
		ts->nohz_mode = NOHZ_MODE_HIGHRES;
}

KAPI void tick_cancel_sched_timer(int cpu)
{
	struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);
	if (ts->sched_timer.base)
		hrtimer_cancel(&ts->sched_timer);
	ts->tick_stopped = 0;
	ts->nohz_mode = NOHZ_MODE_INACTIVE;
}

// ---- Switching ----

KAPI void tick_clock_notify(void)
{
	int cpu;
	for_each_possible_cpu(cpu)
		set_bit(0, &per_cpu(tick_cpu_sched, cpu).check_clocks);
}

KAPI void tick_oneshot_notify(void) { set_bit(0, &__get_cpu_var(tick_cpu_sched).check_clocks); }

KAPI int tick_check_oneshot_change(int allow_nohz)
{
	struct tick_sched *ts = &__get_cpu_var(tick_cpu_sched);
	if (!test_and_clear_bit(0, &ts->check_clocks))
		return 0;
	if (ts->nohz_mode != NOHZ_MODE_INACTIVE)
		return 0;
	if (!timekeeping_is_continuous() || !tick_is_oneshot_available())
		return 0;
	if (!allow_nohz)
		return 1;
	tick_nohz_switch_to_nohz();
	return 0;
}
