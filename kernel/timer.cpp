// The timer wheel: per-CPU bases of jiffy-granular timers expiring in the
// timer softirq, the per-tick process work, the tick counter with the load
// average, and the rounding of expiry times to whole seconds.
#include <kavix/timer.h>
#include <kavix/time.h>
#include <kavix/interrupt.h>
#include <kavix/spinlock.h>
#include <kavix/start_kernel.h>
#include <kavix/sched.h>
#include <kavix/smp.h>
#include <kavix/cpumask.h>
#include <kavix/preempt.h>
#include <kavix/printk.h>
#include <kavix/notifier.h>
#include <kavix/ktime.h>
#include <kavix/slab.h>
#include <kavix/errno.h>
#include <kavix/ve.h>
#include <kavix/hrtimer.h>
#include <kavix/rcupdate.h>
#include <kavix/sched_rq.h>
#include <kavix/kernel_stat.h>
#include <kavix/posix-timers.h>
#include <asm/processor.h>
#include <asm/bug.h>

// jiffies is the low word of this, aliased by the linker script.
u64 jiffies_64 __aligned(8) = INITIAL_JIFFIES;


// ---- The wheel ---------------------------------------------------------------

constexpr int TVN_BITS = 6;
constexpr int TVR_BITS = 8;
constexpr int TVN_SIZE = 1 << TVN_BITS;
constexpr int TVR_SIZE = 1 << TVR_BITS;
constexpr unsigned long TVN_MASK = TVN_SIZE - 1;
constexpr unsigned long TVR_MASK = TVR_SIZE - 1;
// How far ahead an idle CPU may sleep when no timer is queued.
constexpr unsigned long NEXT_TIMER_MAX_DELTA = (1UL << 30) - 1;

struct tvec {
	struct list_head vec[TVN_SIZE];
};

struct tvec_root {
	struct list_head vec[TVR_SIZE];
};

// Bit 0 of a timer's base word marks it deferrable, so bases are aligned.
struct tvec_base {
	spinlock_t lock; // guards everything below and the timers queued here
	struct timer_list *running_timer;
	unsigned long timer_jiffies; // the next jiffy to process
	struct tvec_root tv1;
	struct tvec tv2, tv3, tv4, tv5;
} __aligned(64);

struct tvec_base boot_tvec_bases;
static struct tvec_base *tvec_bases[NR_CPUS] = {&boot_tvec_bases};

constexpr unsigned long TBASE_DEFERRABLE_FLAG = 0x1;

static inline unsigned int tbase_get_deferrable(struct tvec_base *base)
{
	return (unsigned int)((unsigned long)base & TBASE_DEFERRABLE_FLAG);
}

static inline struct tvec_base *tbase_get_base(struct tvec_base *base)
{
	return (struct tvec_base *)((unsigned long)base & ~TBASE_DEFERRABLE_FLAG);
}

// Replaces the base part of the word, keeping the timer's deferrable bit.
static inline void timer_set_base(struct timer_list *timer, struct tvec_base *new_base)
{
	timer->base = (struct tvec_base *)((unsigned long)new_base | tbase_get_deferrable(timer->base));
}

static inline void timer_set_deferrable(struct timer_list *timer)
{
	timer->base = (struct tvec_base *)((unsigned long)timer->base | TBASE_DEFERRABLE_FLAG);
}

static inline struct tvec_base *this_cpu_base(void) { return tvec_bases[smp_processor_id()]; }

static void internal_add_timer(struct tvec_base *base, struct timer_list *timer)
{
	unsigned long expires = timer->expires;
	unsigned long idx = expires - base->timer_jiffies;
	struct list_head *vec;

	if (idx < TVR_SIZE) {
		vec = base->tv1.vec + (expires & TVR_MASK);
	} else if (idx < 1UL << (TVR_BITS + TVN_BITS)) {
		vec = base->tv2.vec + ((expires >> TVR_BITS) & TVN_MASK);
	} else if (idx < 1UL << (TVR_BITS + 2 * TVN_BITS)) {
		vec = base->tv3.vec + ((expires >> (TVR_BITS + TVN_BITS)) & TVN_MASK);
	} else if (idx < 1UL << (TVR_BITS + 3 * TVN_BITS)) {
		vec = base->tv4.vec + ((expires >> (TVR_BITS + 2 * TVN_BITS)) & TVN_MASK);
	} else if ((long)idx < 0) {
		// Already due: the next processed jiffy runs it.
		vec = base->tv1.vec + (base->timer_jiffies & TVR_MASK);
	} else {
		vec = base->tv5.vec + ((expires >> (TVR_BITS + 3 * TVN_BITS)) & TVN_MASK);
	}
	list_add_tail(&timer->entry, vec);
}

static void init_timer_common(struct timer_list *timer)
{
	timer->entry.next = nullptr;
	timer->base = this_cpu_base();
}

KAPI void init_timer(struct timer_list *timer) { init_timer_common(timer); }

KAPI void init_timer_deferrable(struct timer_list *timer)
{
	init_timer_common(timer);
	timer_set_deferrable(timer);
}

static inline void detach_timer(struct timer_list *timer, bool clear_pending)
{
	__list_del(timer->entry.prev, timer->entry.next);
	if (clear_pending)
		timer->entry.next = nullptr;
	timer->entry.prev = LIST_POISON2;
}

// A timer's base can change under us (it moves while __mod_timer runs on
// another CPU, with the base part null meanwhile): lock, then recheck.
// Returns with the lock of the base it returns held; the lock analysis
// cannot name that lock, so this and its callers are not analysed.
static __no_lock_analysis struct tvec_base *lock_timer_base(struct timer_list *timer, unsigned long *flags)
{
	for (;;) {
		struct tvec_base *prelock_base = timer->base;
		struct tvec_base *base = tbase_get_base(prelock_base);
		if (likely(base != nullptr)) {
			spin_lock_irqsave(&base->lock, *flags);
			if (likely(prelock_base == timer->base))
				return base;
			spin_unlock_irqrestore(&base->lock, *flags);
		}
		cpu_relax();
	}
}

KAPI __no_lock_analysis int __mod_timer(struct timer_list *timer, unsigned long expires)
{
	BUG_ON(!timer->function);

	unsigned long flags;
	struct tvec_base *base = lock_timer_base(timer, &flags);
	int ret = 0;
	if (timer_pending(timer)) {
		detach_timer(timer, false);
		ret = 1;
	}

	struct tvec_base *new_base = this_cpu_base();
	if (base != new_base) {
		// A timer whose function runs now stays on its base, or
		// del_timer_sync would miss the running function.
		if (likely(base->running_timer != timer)) {
			timer_set_base(timer, nullptr);
			spin_unlock(&base->lock);
			base = new_base;
			spin_lock(&base->lock);
			timer_set_base(timer, base);
		}
	}

	timer->expires = expires;
	internal_add_timer(base, timer);
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

KAPI int mod_timer(struct timer_list *timer, unsigned long expires)
{
	BUG_ON(!timer->function);
	// Re-arming at the same expiry is common in networking: skip the locking.
	if (timer->expires == expires && timer_pending(timer))
		return 1;
	return __mod_timer(timer, expires);
}

KAPI void add_timer_on(struct timer_list *timer, int cpu)
{
	struct tvec_base *base = tvec_bases[cpu];
	BUG_ON(timer_pending(timer) || !timer->function);

	unsigned long flags;
	spin_lock_irqsave(&base->lock, flags);
	timer_set_base(timer, base);
	internal_add_timer(base, timer);
	// A CPU in tick-less idle must recompute its next wake-up.
	wake_up_idle_cpu(cpu);
	spin_unlock_irqrestore(&base->lock, flags);
}

KAPI __no_lock_analysis int del_timer(struct timer_list *timer)
{
	if (!timer_pending(timer))
		return 0;
	unsigned long flags;
	struct tvec_base *base = lock_timer_base(timer, &flags);
	int ret = 0;
	if (timer_pending(timer)) {
		detach_timer(timer, true);
		ret = 1;
	}
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

KAPI __no_lock_analysis int try_to_del_timer_sync(struct timer_list *timer)
{
	unsigned long flags;
	struct tvec_base *base = lock_timer_base(timer, &flags);
	int ret = -1;
	if (base->running_timer != timer) {
		ret = 0;
		if (timer_pending(timer)) {
			detach_timer(timer, true);
			ret = 1;
		}
	}
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

// Must not be called from the timer's own function: it would wait forever.
KAPI int del_timer_sync(struct timer_list *timer)
{
	for (;;) {
		int ret = try_to_del_timer_sync(timer);
		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}

// Re-queues every timer of one slot of a higher level; the result is the
// slot, so the caller cascades the next level up when it was slot 0.
static int cascade(struct tvec_base *base, struct tvec *tv, int index)
{
	struct list_head tv_list;
	INIT_LIST_HEAD(&tv_list);
	list_splice_init(tv->vec + index, &tv_list);

	struct timer_list *timer, *tmp;
	list_for_each_entry_safe(timer, tmp, &tv_list, entry) {
		BUG_ON(tbase_get_base(timer->base) != base);
		internal_add_timer(base, timer);
	}
	return index;
}

static inline int wheel_index(const struct tvec_base *base, int level)
{
	return (int)((base->timer_jiffies >> (TVR_BITS + level * TVN_BITS)) & TVN_MASK);
}

// Runs every timer due up to the current jiffy. Functions are called with the
// base unlocked and interrupts on, on behalf of the host environment.
static void __run_timers(struct tvec_base *base)
{
	spin_lock_irq(&base->lock);
	while (time_after_eq(jiffies, base->timer_jiffies)) {
		int index = (int)(base->timer_jiffies & TVR_MASK);
		if (!index && !cascade(base, &base->tv2, wheel_index(base, 0)) &&
		    !cascade(base, &base->tv3, wheel_index(base, 1)) && !cascade(base, &base->tv4, wheel_index(base, 2)))
			cascade(base, &base->tv5, wheel_index(base, 3));
		++base->timer_jiffies;

		struct list_head work_list;
		INIT_LIST_HEAD(&work_list);
		list_splice_init(base->tv1.vec + index, &work_list);
		while (!list_empty(&work_list)) {
			struct timer_list *timer = list_first_entry(&work_list, struct timer_list, entry);
			void (*fn)(unsigned long) = timer->function;
			unsigned long data = timer->data;

			base->running_timer = timer;
			detach_timer(timer, true);
			spin_unlock_irq(&base->lock);

			int count = preempt_count();
			struct task_struct *tsk = current;
			struct ve_struct *envid = tsk->ve_task_info.exec_env;
			tsk->ve_task_info.exec_env = get_ve0();
			fn(data);
			tsk->ve_task_info.exec_env = envid;
			if (count != preempt_count()) {
				printk(KERN_WARNING "huh, entered %p with preempt_count %08x, exited with %08x?\n",
				       (void *)fn, count, preempt_count());
				BUG();
			}

			spin_lock_irq(&base->lock);
		}
	}
	base->running_timer = nullptr;
	spin_unlock_irq(&base->lock);
}

static void run_timer_softirq(struct softirq_action *h)
{
	struct tvec_base *base = this_cpu_base();
	hrtimer_run_queues();
	if (time_after_eq(jiffies, base->timer_jiffies))
		__run_timers(base);
}

KAPI void run_local_timers(void) { raise_softirq(TIMER_SOFTIRQ); }

// The first timer's expiry: tv1 exactly, the higher levels up to their
// earliest timer in the first non-empty slot (whose timers may be spread
// over the slot's whole range, so all of them are compared).
static unsigned long __next_timer_interrupt(struct tvec_base *base)
{
	unsigned long timer_jiffies = base->timer_jiffies;
	unsigned long expires = timer_jiffies + NEXT_TIMER_MAX_DELTA;
	bool found = false;
	struct timer_list *nte;

	int index = (int)(timer_jiffies & TVR_MASK), slot = index;
	do {
		list_for_each_entry(nte, base->tv1.vec + slot, entry) {
			if (tbase_get_deferrable(nte->base))
				continue;
			found = true;
			expires = nte->expires;
			// A wrapped slot lies beyond the next cascade: look there too.
			if (!index || slot < index)
				goto cascade;
			return expires;
		}
		slot = (int)((slot + 1) & TVR_MASK);
	} while (slot != index);

cascade:
	if (index)
		timer_jiffies += TVR_SIZE - index;
	timer_jiffies >>= TVR_BITS;

	struct tvec *varray[4] = {&base->tv2, &base->tv3, &base->tv4, &base->tv5};
	for (int array = 0; array < 4; array++) {
		struct tvec *varp = varray[array];
		index = slot = (int)(timer_jiffies & TVN_MASK);
		do {
			list_for_each_entry(nte, varp->vec + slot, entry) {
				found = true;
				if (time_before(nte->expires, expires))
					expires = nte->expires;
			}
			if (found) {
				if (!index || slot < index)
					break;
				return expires;
			}
			slot = (int)((slot + 1) & TVN_MASK);
		} while (slot != index);

		if (index)
			timer_jiffies += TVN_SIZE - index;
		timer_jiffies >>= TVN_BITS;
	}
	return expires;
}

// A high-resolution timer due before the wheel's next timer wakes us earlier.
static unsigned long cmp_next_hrtimer_event(unsigned long now, unsigned long expires)
{
	ktime_t hr_delta = hrtimer_get_next_event();
	if (hr_delta == KTIME_MAX)
		return expires;
	if (hr_delta <= 0)
		return now + 1;

	struct timespec tsdelta = ns_to_timespec(hr_delta);
	unsigned long delta = timespec_to_jiffies(&tsdelta);
	if (delta > NEXT_TIMER_MAX_DELTA)
		delta = NEXT_TIMER_MAX_DELTA;
	if (delta < 1)
		delta = 1;
	now += delta;
	if (time_before(now, expires))
		return now;
	return expires;
}

KAPI unsigned long get_next_timer_interrupt(unsigned long now)
{
	struct tvec_base *base = this_cpu_base();
	unsigned long expires;
	{
		SpinGuard guard(&base->lock);
		expires = __next_timer_interrupt(base);
	}
	if (time_before_eq(expires, now))
		return now;
	return cmp_next_hrtimer_event(now, expires);
}

// ---- Rounding ----------------------------------------------------------------

// Rounds to a whole second so that timers that need no precision expire
// together; each CPU is skewed by 3 jiffies so they do not all wake at once.
KAPI unsigned long __round_jiffies(unsigned long j, int cpu)
{
	unsigned long original = j;
	j += (unsigned long)cpu * 3;
	unsigned long rem = j % HZ;
	if (rem < HZ / 4)
		j = j - rem;
	else
		j = j - rem + HZ;
	j -= (unsigned long)cpu * 3;
	if (!time_after(j, jiffies))
		return original;
	return j;
}

KAPI unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;
	return __round_jiffies(j + j0, cpu) - j0;
}

KAPI unsigned long round_jiffies(unsigned long j) { return __round_jiffies(j, smp_processor_id()); }

KAPI unsigned long round_jiffies_relative(unsigned long j)
{
	return __round_jiffies_relative(j, smp_processor_id());
}

// ---- The tick ------------------------------------------------------------------

// Every tick on every CPU, from the timer interrupt.
KAPI void update_process_times(int user_tick)
{
	struct task_struct *p = current;
	int cpu = smp_processor_id();

	account_process_tick(p, user_tick);
	run_local_timers();
	if (rcu_pending(cpu))
		rcu_check_callbacks(cpu, user_tick);
	scheduler_tick();
	run_posix_cpu_timers(p);
}

unsigned long avenrun[3];

KAPI unsigned long count_active_tasks(void) { return nr_active() * FIXED_1; }

// Ticks left until the next sample; a tick count that jumps (skipped ticks
// of an idle CPU) still gives one sample per LOAD_FREQ ticks.
static long load_count = LOAD_FREQ;

static void calc_load_steps(unsigned long *avg, unsigned long n)
{
	avg[0] = calc_load_step(avg[0], EXP_1, n);
	avg[1] = calc_load_step(avg[1], EXP_5, n);
	avg[2] = calc_load_step(avg[2], EXP_15, n);
}

// Every environment's own load averages (running and uninterruptible
// tasks, as the global ones count), and the host's averages of the tasks
// in uninterruptible sleep.
KAPI void calc_load_ve(void)
{
	{
		SpinIrqSaveGuard guard(&ve_list_lock);
		for (struct ve_struct *ve : list_range<struct ve_struct, &ve_struct::ve_list>(&ve_list_head)) {
			unsigned long n = (unsigned long)(nr_running_ve(ve) + nr_uninterruptible_ve(ve));
			calc_load_steps(ve->avenrun, n * FIXED_1);
		}
	}
	unsigned long unint = nr_uninterruptible() * FIXED_1;
	SpinIrqSaveGuard guard(&kstat_glb_lock);
	calc_load_steps(kstat_glob.nr_unint_avg, unint);
}

KAPI void calc_load(unsigned long ticks)
{
	load_count -= (long)ticks;
	while (load_count < 0) {
		calc_load_steps(avenrun, count_active_tasks());
		calc_load_ve();
		load_count += LOAD_FREQ;
	}
}

// The tick owner, under the xtime_lock write section.
KAPI void do_timer(unsigned long ticks)
{
	jiffies_64 += ticks;
	update_wall_time();
	calc_load(ticks);
}

// ---- CPU bases and hotplug -----------------------------------------------------

static bool tvec_base_done[NR_CPUS];
static bool boot_base_taken;

KAPI int init_timers_cpu(int cpu)
{
	struct tvec_base *base;
	if (!tvec_base_done[cpu]) {
		if (!boot_base_taken) {
			// The boot CPU comes first: it keeps the static base that
			// timers initialised before the allocator point at.
			boot_base_taken = true;
			base = &boot_tvec_bases;
		} else {
			base = (struct tvec_base *)kzalloc(sizeof(*base), GFP_KERNEL);
			if (!base)
				return -ENOMEM;
			// The low bit of a base address carries the deferrable flag.
			if (WARN_ON(tbase_get_deferrable(base))) {
				kfree(base);
				return -ENOMEM;
			}
		}
		tvec_bases[cpu] = base;
		tvec_base_done[cpu] = true;
	} else {
		base = tvec_bases[cpu];
	}

	spin_lock_init(&base->lock);
	for (int j = 0; j < TVN_SIZE; j++) {
		INIT_LIST_HEAD(base->tv5.vec + j);
		INIT_LIST_HEAD(base->tv4.vec + j);
		INIT_LIST_HEAD(base->tv3.vec + j);
		INIT_LIST_HEAD(base->tv2.vec + j);
	}
	for (int j = 0; j < TVR_SIZE; j++)
		INIT_LIST_HEAD(base->tv1.vec + j);
	base->timer_jiffies = jiffies;
	return 0;
}

static void migrate_timer_list(struct tvec_base *new_base, struct list_head *head)
{
	while (!list_empty(head)) {
		struct timer_list *timer = list_first_entry(head, struct timer_list, entry);
		detach_timer(timer, false);
		timer_set_base(timer, new_base);
		internal_add_timer(new_base, timer);
	}
}

KAPI void migrate_timers(int cpu)
{
	BUG_ON(cpu_online(cpu));
	struct tvec_base *old_base = tvec_bases[cpu];
	struct tvec_base *new_base = this_cpu_base();

	local_irq_disable();
	// Two bases lock in CPU order.
	struct tvec_base *first = (unsigned)cpu < smp_processor_id() ? old_base : new_base;
	struct tvec_base *second = first == old_base ? new_base : old_base;
	spin_lock(&first->lock);
	spin_lock(&second->lock);

	BUG_ON(old_base->running_timer);
	for (int i = 0; i < TVR_SIZE; i++)
		migrate_timer_list(new_base, old_base->tv1.vec + i);
	for (int i = 0; i < TVN_SIZE; i++) {
		migrate_timer_list(new_base, old_base->tv2.vec + i);
		migrate_timer_list(new_base, old_base->tv3.vec + i);
		migrate_timer_list(new_base, old_base->tv4.vec + i);
		migrate_timer_list(new_base, old_base->tv5.vec + i);
	}

	spin_unlock(&second->lock);
	spin_unlock(&first->lock);
	local_irq_enable();
}

KAPI int timer_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;
	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE | CPU_TASKS_FROZEN:
		if (init_timers_cpu(cpu) < 0)
			return NOTIFY_BAD;
		break;
	case CPU_DEAD:
	case CPU_DEAD | CPU_TASKS_FROZEN:
		migrate_timers(cpu);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block timers_nb = {timer_cpu_notify, nullptr, 0};

KAPI void init_timers(void)
{
	int err = timer_cpu_notify(&timers_nb, CPU_UP_PREPARE, (void *)(long)smp_processor_id());
	BUG_ON(err == NOTIFY_BAD);
	register_cpu_notifier(&timers_nb);
	open_softirq(TIMER_SOFTIRQ, run_timer_softirq, nullptr);
}

// Sleeps of at least `msecs`: the extra jiffy covers the part of the current
// tick that has already passed.
KAPI void msleep(unsigned int msecs)
{
	unsigned long timeout = msecs_to_jiffies(msecs) + 1;
	while (timeout)
		timeout = schedule_timeout_uninterruptible(timeout);
}

KAPI unsigned long msleep_interruptible(unsigned int msecs)
{
	unsigned long timeout = msecs_to_jiffies(msecs) + 1;
	while (timeout && !signal_pending(current))
		timeout = schedule_timeout_interruptible(timeout);
	return jiffies_to_msecs(timeout);
}
