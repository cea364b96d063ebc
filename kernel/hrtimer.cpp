// High-resolution timers: per-CPU bases with one red-black tree per clock,
// run from the timer softirq at tick resolution until the CPU's clock-event
// device goes one-shot, then from its interrupt, with callbacks that must not
// run in hard-interrupt context deferred to HRTIMER_SOFTIRQ. Also the kernel's
// monotonic and real-time readings in ktime form, the ktime arithmetic, and
// nanosleep with its restart after a signal.
#include <kavix/hrtimer.h>
#include <kavix/tick.h>
#include <kavix/clockchips.h>
#include <kavix/start_kernel.h>
#include <kavix/ktime.h>
#include <kavix/time.h>
#include <kavix/interrupt.h>
#include <kavix/notifier.h>
#include <kavix/cpumask.h>
#include <kavix/smp.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/errno.h>
#include <kavix/sched.h>
#include <asm/uaccess.h>
#include <asm/thread_info.h>
#include <asm/percpu.h>
#include <asm/processor.h>
#include <asm/irqflags.h>
#include <asm/div64.h>
#include <asm/bug.h>

// ---- ktime readings and arithmetic ------------------------------------------------

KAPI ktime_t ktime_get_real(void)
{
	struct timespec now;
	getnstimeofday(&now);
	return timespec_to_ktime(now);
}

KAPI ktime_t ktime_add_safe(const ktime_t lhs, const ktime_t rhs)
{
	// Wrapping arithmetic: the overflow is what we look for.
	ktime_t res = (ktime_t)((u64)lhs + (u64)rhs);
	if (res < 0 || res < lhs || res < rhs)
		res = KTIME_SAFE_MAX;
	return res;
}

KAPI u64 ktime_divns(const ktime_t kt, s64 div)
{
	u64 dclc = (u64)kt;
	int sft = 0;
	// The divisor must fit 32 bits; shift both down until it does.
	while (div >> 32) {
		sft++;
		div >>= 1;
	}
	dclc >>= sft;
	do_div(dclc, (u32)div);
	return dclc;
}

// ---- Bases ----------------------------------------------------------------------------

// One tick until a CPU goes high-resolution.
constexpr ktime_t KTIME_LOW_RES = (ktime_t)TICK_NSEC;
constexpr ktime_t KTIME_HIGH_RES = 1;

DEFINE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases) = {
	.lock = __SPIN_LOCK_UNLOCKED(hrtimer_bases.lock),
	.clock_base = {
		{ .index = CLOCK_REALTIME, .resolution = KTIME_LOW_RES, .get_time = ktime_get_real },
		{ .index = CLOCK_MONOTONIC, .resolution = KTIME_LOW_RES, .get_time = ktime_get },
	},
};

int hrtimer_hres_enabled = 1;

static void warn_once(bool *done, int line, const char *func)
{
	if (*done)
		return;
	*done = true;
	printk("WARNING: at %s:%d %s()\n", "kernel/hrtimer", line, func);
	dump_stack();
}

static inline struct hrtimer_cpu_base *this_cpu_base(void) { return &__get_cpu_var(hrtimer_bases); }
static inline int hrtimer_hres_active(void) { return this_cpu_base()->hres_active; }

static inline struct hrtimer *first_timer(struct hrtimer_clock_base *base)
{
	return rb_entry(base->first, struct hrtimer, node);
}

// A timer moving between CPUs has no base for a moment: retry until the
// base we locked is still the timer's.
static __no_lock_analysis struct hrtimer_clock_base *lock_hrtimer_base(const struct hrtimer *timer,
									  unsigned long *flags)
{
	for (;;) {
		struct hrtimer_clock_base *base = timer->base;
		if (likely(base != nullptr)) {
			spin_lock_irqsave(&base->cpu_base->lock, *flags);
			if (likely(base == timer->base))
				return base;
			spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
		}
		cpu_relax();
	}
}

static inline __no_lock_analysis void unlock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags)
{
	spin_unlock_irqrestore(&timer->base->cpu_base->lock, *flags);
}

// ---- Programming the device in high-resolution mode ---------------------------------

// Non-zero when the timer's time has passed already (the caller then runs
// or defers it instead of queueing it). An expiry below zero is no fault:
// a real-time deadline from before the boot, or one the wall clock was set
// past by more than the uptime, is simply due.
static int hrtimer_reprogram(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
	ktime_t *expires_next = &this_cpu_base()->expires_next;
	ktime_t expires = ktime_sub(timer->expires, base->offset);

	// The callback path programs the device when it is done.
	if (hrtimer_callback_running(timer))
		return 0;
	// Before the clock's zero (a wall-clock time before boot, which any
	// user may ask for): simply past.
	if (expires < 0)
		return -ETIME;
	if (expires >= *expires_next)
		return 0;

	int res = tick_program_event(expires, 0);
	if (!res)
		*expires_next = expires;
	return res;
}

static void hrtimer_force_reprogram(struct hrtimer_cpu_base *cpu_base)
{
	ktime_t expires_next = KTIME_MAX;
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
		if (!base->first)
			continue;
		ktime_t expires = ktime_sub(first_timer(base)->expires, base->offset);
		if (expires < expires_next)
			expires_next = expires;
	}
	// An expiry below zero is as past as zero; the device takes no such time.
	if (expires_next < 0)
		expires_next = 0;
	cpu_base->expires_next = expires_next;
	if (expires_next != KTIME_MAX)
		(void)tick_program_event(expires_next, 1);
}

// A new earliest timer whose time has passed in high-resolution mode: never
// program the past; run it now or hand it to the softirq. 1 when handled.
static int hrtimer_enqueue_reprogram(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
	struct hrtimer_cpu_base *cpu_base = base->cpu_base;
	if (!cpu_base->hres_active || !hrtimer_reprogram(timer, base))
		return 0;

	switch (timer->cb_mode) {
	case HRTIMER_CB_IRQSAFE_NO_RESTART:
		BUG_ON(timer->function(timer) != HRTIMER_NORESTART);
		return 1;
	case HRTIMER_CB_IRQSAFE_NO_SOFTIRQ:
		return 1; // the caller notices the unqueued timer
	case HRTIMER_CB_IRQSAFE:
	case HRTIMER_CB_SOFTIRQ:
		list_add_tail(&timer->cb_entry, &cpu_base->cb_pending);
		timer->state = HRTIMER_STATE_PENDING;
		raise_softirq_irqoff(HRTIMER_SOFTIRQ);
		return 1;
	default:
		BUG();
	}
	return 0;
}

// ---- Queueing ----------------------------------------------------------------------

// Equal expiry times go right: they fire in the order they were started.
static void enqueue_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, int reprogram)
{
	struct rb_node **link = &base->active.rb_node;
	struct rb_node *parent = nullptr;
	bool leftmost = true;

	while (*link) {
		parent = *link;
		struct hrtimer *entry = rb_entry(parent, struct hrtimer, node);
		if (timer->expires < entry->expires) {
			link = &(*link)->rb_left;
		} else {
			link = &(*link)->rb_right;
			leftmost = false;
		}
	}

	if (leftmost) {
		if (reprogram && hrtimer_enqueue_reprogram(timer, base))
			return;
		base->first = &timer->node;
	}
	rb_link_node(&timer->node, parent, link);
	rb_insert_color(&timer->node, &base->active);
	// A running callback keeps its bit: it re-armed its own timer.
	timer->state |= HRTIMER_STATE_ENQUEUED;
}

static void __remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, unsigned long newstate,
			     int reprogram)
{
	if (timer->state & HRTIMER_STATE_PENDING) {
		list_del_init(&timer->cb_entry);
	} else {
		if (base->first == &timer->node) {
			base->first = rb_next(&timer->node);
			if (reprogram && base->cpu_base->hres_active)
				hrtimer_force_reprogram(base->cpu_base);
		}
		rb_erase(&timer->node, &base->active);
	}
	timer->state = newstate;
}

static int remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
	if (!hrtimer_is_queued(timer))
		return 0;
	// Only our own CPU's device may be reprogrammed from here.
	int reprogram = base->cpu_base == this_cpu_base();
	__remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, reprogram);
	return 1;
}

// Timers are started on the current CPU, except one whose callback runs
// now: it stays where it is so that cancelling it can wait for it.
// Called with base->cpu_base->lock held; returns with the new base's held.
static __no_lock_analysis struct hrtimer_clock_base *switch_hrtimer_base(struct hrtimer *timer,
									    struct hrtimer_clock_base *base)
{
	struct hrtimer_clock_base *new_base = &this_cpu_base()->clock_base[base->index];
	if (base != new_base) {
		if (unlikely(hrtimer_callback_running(timer)))
			return base;
		timer->base = nullptr;
		spin_unlock(&base->cpu_base->lock);
		spin_lock(&new_base->cpu_base->lock);
		timer->base = new_base;
	}
	return new_base;
}

KAPI void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
	memset(timer, 0, sizeof(*timer));
	// Relative real-time timers measure a length of time: setting the clock
	// must not move them.
	if (clock_id == CLOCK_REALTIME && mode != HRTIMER_MODE_ABS)
		clock_id = CLOCK_MONOTONIC;
	timer->base = &this_cpu_base()->clock_base[clock_id];
	INIT_LIST_HEAD(&timer->cb_entry);
}

KAPI int hrtimer_start(struct hrtimer *timer, ktime_t tim, const enum hrtimer_mode mode)
{
	unsigned long flags;
	struct hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
	int ret = remove_hrtimer(timer, base);
	struct hrtimer_clock_base *new_base = switch_hrtimer_base(timer, base);

	if (mode == HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim, new_base->get_time());
	timer->expires = tim;
	enqueue_hrtimer(timer, new_base, new_base->cpu_base == this_cpu_base());

	unlock_hrtimer_base(timer, &flags);
	return ret;
}

KAPI int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	unsigned long flags;
	struct hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
	int ret = -1;
	if (!hrtimer_callback_running(timer))
		ret = remove_hrtimer(timer, base);
	unlock_hrtimer_base(timer, &flags);
	return ret;
}

KAPI int hrtimer_cancel(struct hrtimer *timer)
{
	for (;;) {
		int ret = hrtimer_try_to_cancel(timer);
		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}

KAPI u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	ktime_t delta = ktime_sub(now, timer->expires);
	if (delta < 0)
		return 0;
	if (interval < timer->base->resolution)
		interval = timer->base->resolution;

	// A nanosecond period left alone for seconds skips billions: the
	// count needs 64 bits.
	u64 orun = 1;
	if (unlikely(delta >= interval)) {
		s64 incr = ktime_to_ns(interval);
		orun = ktime_divns(delta, incr);
		timer->expires = ktime_add_ns(timer->expires, incr * orun);
		if (timer->expires > now)
			return orun;
		// The division rounded down: one more interval.
		orun++;
	}
	timer->expires = ktime_add_safe(timer->expires, interval);
	return orun;
}

KAPI ktime_t hrtimer_get_remaining(const struct hrtimer *timer)
{
	unsigned long flags;
	struct hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
	ktime_t rem = ktime_sub(timer->expires, base->get_time());
	unlock_hrtimer_base(timer, &flags);
	return rem;
}

KAPI ktime_t hrtimer_get_next_event(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	ktime_t mindelta = KTIME_MAX;
	{
		SpinIrqSaveGuard guard(&cpu_base->lock);
		// In high-resolution mode the device is programmed already.
		if (!cpu_base->hres_active) {
			for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
				struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
				if (!base->first)
					continue;
				ktime_t delta = ktime_sub(first_timer(base)->expires, base->get_time());
				if (delta < mindelta)
					mindelta = delta;
			}
		}
	}
	return mindelta < 0 ? 0 : mindelta;
}

KAPI int hrtimer_get_res(const clockid_t which_clock, struct timespec *tp)
{
	*tp = ktime_to_timespec(this_cpu_base()->clock_base[which_clock].resolution);
	return 0;
}

// ---- Running timers ------------------------------------------------------------

// Every pass of the interrupt took longer than the gap to the next expiry:
// a timer re-armed closer than that, or a host that stalls this processor
// while its sibling runs, would keep the interrupt looping with interrupts
// off for as long as it lasts. Instead the due timers wait as long as the
// interrupt has already taken (at most 100 ms), and the processor gets on
// with its work meanwhile.
static void hrtimer_interrupt_hang(struct hrtimer_cpu_base *cpu_base, ktime_t took)
{
	static bool reported;
	cpu_base->nr_hangs++;
	if (!reported) {
		reported = true;
		printk(KERN_WARNING "hrtimer: interrupt took %llu ns\n", (unsigned long long)took);
	}
	ktime_t delay = took < 100 * NSEC_PER_MSEC ? took : 100 * NSEC_PER_MSEC;
	ktime_t next = ktime_add(ktime_get(), delay);
	cpu_base->expires_next = next;
	(void)tick_program_event(next, 1);
}

// In interrupt context, from the one-shot clock-event device: run what is
// due, defer soft callbacks, program the device for the next expiry.
KAPI void hrtimer_interrupt(struct clock_event_device *dev)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	BUG_ON(!cpu_base->hres_active);
	cpu_base->nr_events++;
	dev->next_event = KTIME_MAX;

	bool raise = false;
	ktime_t entry = ktime_get();
	for (int pass = 1;; pass++) {
		ktime_t now = ktime_get();
		ktime_t expires_next = KTIME_MAX;

		for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
			struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
			ktime_t basenow = ktime_add(now, base->offset);
			SpinGuard guard(&cpu_base->lock);
			while (base->first) {
				struct hrtimer *timer = first_timer(base);
				if (basenow < timer->expires) {
					ktime_t expires = ktime_sub(timer->expires, base->offset);
					if (expires < expires_next)
						expires_next = expires;
					break;
				}
				if (timer->cb_mode == HRTIMER_CB_SOFTIRQ) {
					__remove_hrtimer(timer, base, HRTIMER_STATE_PENDING, 0);
					list_add_tail(&timer->cb_entry, &cpu_base->cb_pending);
					raise = true;
					continue;
				}
				__remove_hrtimer(timer, base, HRTIMER_STATE_CALLBACK, 0);
				// Interrupt-safe callbacks run with the base locked.
				if (timer->function(timer) != HRTIMER_NORESTART) {
					BUG_ON(timer->state != HRTIMER_STATE_CALLBACK);
					enqueue_hrtimer(timer, base, 0);
				}
				timer->state &= ~HRTIMER_STATE_CALLBACK;
			}
		}

		cpu_base->expires_next = expires_next;
		// Programming fails when the next expiry passed meanwhile: run again.
		if (expires_next == KTIME_MAX || !tick_program_event(expires_next, 0))
			break;
		if (pass == HRTIMER_INTERRUPT_PASSES) {
			hrtimer_interrupt_hang(cpu_base, ktime_sub(ktime_get(), entry));
			break;
		}
	}

	if (raise)
		raise_softirq(HRTIMER_SOFTIRQ);
}

static void run_hrtimer_softirq(struct softirq_action *h)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	spin_lock_irq(&cpu_base->lock);
	while (!list_empty(&cpu_base->cb_pending)) {
		struct hrtimer *timer = list_entry(cpu_base->cb_pending.next, struct hrtimer, cb_entry);
		struct hrtimer_clock_base *base = timer->base;
		enum hrtimer_restart (*fn)(struct hrtimer *) = timer->function;

		__remove_hrtimer(timer, base, HRTIMER_STATE_CALLBACK, 0);
		spin_unlock_irq(&cpu_base->lock);
		enum hrtimer_restart restart = fn(timer);
		spin_lock_irq(&cpu_base->lock);

		timer->state &= ~HRTIMER_STATE_CALLBACK;
		if (restart == HRTIMER_RESTART) {
			BUG_ON(hrtimer_active(timer));
			enqueue_hrtimer(timer, base, 1);
		} else if (hrtimer_active(timer) && base->first == &timer->node) {
			// Re-armed by someone else while it ran: it may be the
			// earliest now.
			(void)hrtimer_reprogram(timer, base);
		}
	}
	spin_unlock_irq(&cpu_base->lock);
}

// The tick-granular time of both clocks, read once per low-resolution run.
static void hrtimer_get_softirq_time(struct hrtimer_cpu_base *base)
{
	struct timespec xts, tom;
	unsigned long seq;
	do {
		seq = read_seqbegin(&xtime_lock);
		xts = current_kernel_time();
		tom = wall_to_monotonic;
	} while (read_seqretry(&xtime_lock, seq));

	ktime_t xtim = timespec_to_ktime(xts);
	ktime_t tomono = timespec_to_ktime(tom);
	base->clock_base[CLOCK_REALTIME].softirq_time = xtim;
	base->clock_base[CLOCK_MONOTONIC].softirq_time = ktime_add(xtim, tomono);
}

static void run_hrtimer_queue(struct hrtimer_cpu_base *cpu_base, int index)
{
	static bool warned;
	struct hrtimer_clock_base *base = &cpu_base->clock_base[index];
	if (!base->first)
		return;
	if (base->get_softirq_time)
		base->softirq_time = base->get_softirq_time();

	spin_lock_irq(&cpu_base->lock);
	while (base->first) {
		struct hrtimer *timer = first_timer(base);
		if (base->softirq_time <= timer->expires)
			break;
		if (timer->cb_mode == HRTIMER_CB_IRQSAFE_NO_SOFTIRQ)
			warn_once(&warned, 1211, "run_hrtimer_queue");

		enum hrtimer_restart (*fn)(struct hrtimer *) = timer->function;
		__remove_hrtimer(timer, base, HRTIMER_STATE_CALLBACK, 0);
		spin_unlock_irq(&cpu_base->lock);
		enum hrtimer_restart restart = fn(timer);
		spin_lock_irq(&cpu_base->lock);

		timer->state &= ~HRTIMER_STATE_CALLBACK;
		if (restart != HRTIMER_NORESTART) {
			BUG_ON(hrtimer_active(timer));
			enqueue_hrtimer(timer, base, 0);
		}
	}
	spin_unlock_irq(&cpu_base->lock);
}

// The wall clock's offset from the monotonic clock, and the device
// programmed anew; high-resolution mode only.
static void retrigger_next_event(void *arg)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	if (!cpu_base->hres_active)
		return;

	struct timespec wtm, realtime_offset;
	unsigned long seq;
	do {
		seq = read_seqbegin(&xtime_lock);
		wtm = wall_to_monotonic;
	} while (read_seqretry(&xtime_lock, seq));
	set_normalized_timespec(&realtime_offset, -wtm.tv_sec, -wtm.tv_nsec);

	SpinGuard guard(&cpu_base->lock);
	cpu_base->clock_base[CLOCK_REALTIME].offset = timespec_to_ktime(realtime_offset);
	hrtimer_force_reprogram(cpu_base);
}

static int hrtimer_switch_to_hres(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	if (cpu_base->hres_active)
		return 1;

	int cpu = smp_processor_id();
	{
		IrqSaveGuard irqs;
		if (tick_init_highres()) {
			printk(KERN_WARNING "Could not switch to high resolution mode on CPU %d\n", cpu);
			return 0;
		}
		cpu_base->hres_active = 1;
		cpu_base->clock_base[CLOCK_REALTIME].resolution = KTIME_HIGH_RES;
		cpu_base->clock_base[CLOCK_MONOTONIC].resolution = KTIME_HIGH_RES;
		tick_setup_sched_timer();
		retrigger_next_event(nullptr);
	}
	printk(KERN_DEBUG "Switched to high resolution mode on CPU %d\n", cpu);
	return 1;
}

// From the timer softirq on every tick.
KAPI void hrtimer_run_queues(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	if (cpu_base->hres_active)
		return;

	// The tickless code says when the device may go one-shot.
	if (tick_check_oneshot_change(!hrtimer_hres_enabled) && hrtimer_switch_to_hres())
		return;

	hrtimer_get_softirq_time(cpu_base);
	for (int index = 0; index < HRTIMER_MAX_CLOCK_BASES; index++)
		run_hrtimer_queue(cpu_base, index);
}

// ---- Clock changes, resume, sleepers --------------------------------------------

KAPI void clock_was_set(void)
{
	on_each_cpu(retrigger_next_event, nullptr, 0, 1);
}

KAPI void hres_timers_resume(void)
{
	static bool warned;
	if (num_online_cpus() > 1)
		warn_once(&warned, 519, "hres_timers_resume");
	retrigger_next_event(nullptr);
}

static enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer)
{
	struct hrtimer_sleeper *t = container_of(timer, struct hrtimer_sleeper, timer);
	struct task_struct *task = t->task;
	t->task = nullptr;
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

KAPI void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task)
{
	sl->timer.function = hrtimer_wakeup;
	sl->task = task;
	sl->timer.cb_mode = HRTIMER_CB_IRQSAFE_NO_RESTART;
}

// ---- Sleeping ------------------------------------------------------------------------

// 1 when the timer expired, 0 when a signal ended the sleep first.
static int do_nanosleep(struct hrtimer_sleeper *t, enum hrtimer_mode mode)
{
	hrtimer_init_sleeper(t, current);
	do {
		set_current_state(TASK_INTERRUPTIBLE);
		hrtimer_start(&t->timer, t->timer.expires, mode);
		// The timer may have fired already: then we are running again.
		if (likely(t->task))
			schedule();
		hrtimer_cancel(&t->timer);
		// expires is absolute now, whatever it was asked as.
		mode = HRTIMER_MODE_ABS;
	} while (t->task && !signal_pending(current));
	__set_current_state(TASK_RUNNING);
	return t->task == nullptr;
}

// 1 when the time left was stored, 0 when none is left, -EFAULT.
static int update_rmtp(struct hrtimer *timer, struct timespec *rmtp)
{
	ktime_t rem = hrtimer_get_remaining(timer);
	if (rem <= 0)
		return 0;
	struct timespec rmt = ktime_to_timespec(rem);
	if (copy_to_user(rmtp, &rmt, sizeof(*rmtp)))
		return -EFAULT;
	return 1;
}

static void save_restart(struct restart_block *restart, struct hrtimer_sleeper *t, struct timespec *rmtp)
{
	restart->fn = hrtimer_nanosleep_restart;
	restart->arg0 = (unsigned long)t->timer.base->index;
	restart->arg1 = (unsigned long)rmtp;
	restart->arg2 = (unsigned long)((u64)t->timer.expires & 0xffffffffUL);
	restart->arg3 = (unsigned long)((u64)t->timer.expires >> 32);
}

KAPI long hrtimer_nanosleep_restart(struct restart_block *restart)
{
	struct hrtimer_sleeper t;
	// A signal handler run meanwhile must not restart this sleep a second time.
	restart->fn = do_no_restart_syscall;

	hrtimer_init(&t.timer, (clockid_t)restart->arg0, HRTIMER_MODE_ABS);
	t.timer.expires = (ktime_t)(((u64)restart->arg3 << 32) | (u64)restart->arg2);
	if (do_nanosleep(&t, HRTIMER_MODE_ABS))
		return 0;

	auto *rmtp = (struct timespec *)restart->arg1;
	if (rmtp) {
		int ret = update_rmtp(&t.timer, rmtp);
		if (ret <= 0)
			return ret;
	}
	restart->fn = hrtimer_nanosleep_restart;
	return -ERESTART_RESTARTBLOCK;
}

KAPI long hrtimer_nanosleep(struct timespec *rqtp, struct timespec *rmtp, const enum hrtimer_mode mode,
			    const clockid_t clockid)
{
	struct hrtimer_sleeper t;
	hrtimer_init(&t.timer, clockid, mode);
	t.timer.expires = timespec_to_ktime(*rqtp);
	if (do_nanosleep(&t, mode))
		return 0;

	// An absolute sleep is simply issued again with the same deadline.
	if (mode == HRTIMER_MODE_ABS)
		return -ERESTARTNOHAND;

	if (rmtp) {
		int ret = update_rmtp(&t.timer, rmtp);
		if (ret <= 0)
			return ret;
	}
	// The restart sleeps until the same absolute expiry, so a stop and
	// continue does not stretch the sleep.
	save_restart(&current_thread_info()->restart_block, &t, rmtp);
	return -ERESTART_RESTARTBLOCK;
}

KAPI long sys_nanosleep(struct timespec *rqtp, struct timespec *rmtp)
{
	struct timespec tu;
	if (copy_from_user(&tu, rqtp, sizeof(tu)))
		return -EFAULT;
	if (!timespec_valid(&tu))
		return -EINVAL;
	return hrtimer_nanosleep(&tu, rmtp, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

// ---- CPUs ---------------------------------------------------------------------------

static void init_hrtimers_cpu(int cpu)
{
	struct hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_bases, cpu);
	spin_lock_init(&cpu_base->lock);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
		cpu_base->clock_base[i].cpu_base = cpu_base;
	INIT_LIST_HEAD(&cpu_base->cb_pending);
	cpu_base->expires_next = KTIME_MAX;
	cpu_base->hres_active = 0;
}

static void migrate_hrtimer_list(struct hrtimer_clock_base *old_base, struct hrtimer_clock_base *new_base)
{
	while (struct rb_node *node = rb_first(&old_base->active)) {
		struct hrtimer *timer = rb_entry(node, struct hrtimer, node);
		BUG_ON(hrtimer_callback_running(timer));
		__remove_hrtimer(timer, old_base, HRTIMER_STATE_INACTIVE, 0);
		timer->base = new_base;
		enqueue_hrtimer(timer, new_base, 1);
	}
}

// Timers that expired on the dead CPU and wait for its softirq to run their
// callbacks: nothing runs that softirq any more, so they wait for ours.
static void migrate_hrtimer_pending(struct hrtimer_cpu_base *old_base, struct hrtimer_cpu_base *new_base)
{
	while (!list_empty(&old_base->cb_pending)) {
		struct hrtimer *timer = list_entry(old_base->cb_pending.next, struct hrtimer, cb_entry);
		list_del_init(&timer->cb_entry);
		timer->base = &new_base->clock_base[timer->base->index];
		list_add_tail(&timer->cb_entry, &new_base->cb_pending);
	}
}

// The dead CPU's queued timers, and those waiting for its softirq, move here.
static void migrate_hrtimers(int cpu)
{
	BUG_ON(cpu_online(cpu));
	struct hrtimer_cpu_base *old_base = &per_cpu(hrtimer_bases, cpu);
	struct hrtimer_cpu_base *new_base = this_cpu_base();

	tick_cancel_sched_timer(cpu);

	local_irq_disable();
	// Two bases lock in CPU order.
	bool old_first = (unsigned)cpu < smp_processor_id();
	spin_lock(old_first ? &old_base->lock : &new_base->lock);
	spin_lock(old_first ? &new_base->lock : &old_base->lock);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
		migrate_hrtimer_list(&old_base->clock_base[i], &new_base->clock_base[i]);
	bool pending = !list_empty(&old_base->cb_pending);
	migrate_hrtimer_pending(old_base, new_base);
	spin_unlock(old_first ? &new_base->lock : &old_base->lock);
	spin_unlock(old_first ? &old_base->lock : &new_base->lock);
	if (pending)
		raise_softirq_irqoff(HRTIMER_SOFTIRQ);
	local_irq_enable();
}

static int hrtimer_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(long)hcpu;
	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE | CPU_TASKS_FROZEN:
		init_hrtimers_cpu((int)cpu);
		break;
	case CPU_DEAD:
	case CPU_DEAD | CPU_TASKS_FROZEN:
		clockevents_notify(CLOCK_EVT_NOTIFY_CPU_DEAD, &cpu);
		migrate_hrtimers((int)cpu);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block hrtimers_nb = {hrtimer_cpu_notify, nullptr, 0};

KAPI void __init hrtimers_init(void)
{
	hrtimer_cpu_notify(&hrtimers_nb, CPU_UP_PREPARE, (void *)(long)smp_processor_id());
	register_cpu_notifier(&hrtimers_nb);
	open_softirq(HRTIMER_SOFTIRQ, run_hrtimer_softirq, nullptr);
}

static int __init setup_hrtimer_hres(char *str)
{
	if (!strcmp(str, "off"))
		hrtimer_hres_enabled = 0;
	else if (!strcmp(str, "on"))
		hrtimer_hres_enabled = 1;
	else
		return 0;
	return 1;
}
__setup("highres=", setup_hrtimer_hres);
