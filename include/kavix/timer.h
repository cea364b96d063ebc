// Low-resolution timers: each CPU keeps a wheel of jiffy-granular timers that
// expire in the timer softirq; also the tick's process work, the load
// average and the rounding of expiry times to whole seconds.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/jiffies.h>
#include <asm/bug.h>

struct notifier_block;

struct tvec_base;

struct timer_list {
	struct list_head entry; // entry.next null: not pending
	unsigned long expires;  // absolute jiffies
	void (*function)(unsigned long);
	unsigned long data;
	struct tvec_base *base; // bit 0: deferrable
};
static_assert(sizeof(timer_list) == 24, "timers are embedded in user records");

KAPI struct tvec_base boot_tvec_bases;

#define TIMER_INITIALIZER(_function, _expires, _data) \
	{ { nullptr, nullptr }, (_expires), (_function), (_data), &boot_tvec_bases }
#define DEFINE_TIMER(_name, _function, _expires, _data) \
	struct timer_list _name = TIMER_INITIALIZER(_function, _expires, _data)

KAPI void init_timer(struct timer_list *timer);
KAPI void init_timer_deferrable(struct timer_list *timer);

static inline void setup_timer(struct timer_list *timer, void (*function)(unsigned long), unsigned long data)
{
	timer->function = function;
	timer->data = data;
	init_timer(timer);
}

static inline int timer_pending(const struct timer_list *timer) { return timer->entry.next != nullptr; }

KAPI int __mod_timer(struct timer_list *timer, unsigned long expires);
KAPI int mod_timer(struct timer_list *timer, unsigned long expires);
KAPI void add_timer_on(struct timer_list *timer, int cpu);
KAPI int del_timer(struct timer_list *timer);
KAPI int try_to_del_timer_sync(struct timer_list *timer);
KAPI int del_timer_sync(struct timer_list *timer);

// Queues a prepared timer at its own expires.
static inline void add_timer(struct timer_list *timer)
{
	BUG_ON(timer_pending(timer));
	__mod_timer(timer, timer->expires);
}

KAPI unsigned long __round_jiffies(unsigned long j, int cpu);
KAPI unsigned long __round_jiffies_relative(unsigned long j, int cpu);
KAPI unsigned long round_jiffies(unsigned long j);
KAPI unsigned long round_jiffies_relative(unsigned long j);

KAPI unsigned long get_next_timer_interrupt(unsigned long now);

KAPI void run_local_timers(void);
KAPI void update_process_times(int user_tick);
struct task_struct;
KAPI void account_process_tick(struct task_struct *p, int user_tick);
KAPI void do_timer(unsigned long ticks);
KAPI int init_timers_cpu(int cpu);
KAPI void migrate_timers(int cpu);
KAPI int timer_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu);

// Load average: fixed point with 11 fraction bits, sampled every 5 seconds.
#define FSHIFT 11
#define FIXED_1 (1 << FSHIFT)
#define LOAD_FREQ (5 * HZ + 1)
#define EXP_1 1884  // 1/exp(5sec/1min) as fixed point
#define EXP_5 2014  // 1/exp(5sec/5min)
#define EXP_15 2037 // 1/exp(5sec/15min)
// One step of a decaying average towards n (both fixed point).
static inline unsigned long calc_load_step(unsigned long load, unsigned long exp, unsigned long n)
{
	return (load * exp + n * (FIXED_1 - exp)) >> FSHIFT;
}
#define LOAD_INT(x) ((x) >> FSHIFT)
#define LOAD_FRAC(x) LOAD_INT(((x) & (FIXED_1 - 1)) * 100)

KAPI unsigned long avenrun[3];
KAPI unsigned long count_active_tasks(void);
KAPI void calc_load(unsigned long ticks);
// The environments' and the uninterruptible tasks' averages, each sample.
KAPI void calc_load_ve(void);

// Sleeping; these wait on the scheduler (schedule_timeout).
KAPI void msleep(unsigned int msecs);
KAPI unsigned long msleep_interruptible(unsigned int msecs);
KAPI void process_timeout(unsigned long data);
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL

// Whole ticks the clock has run past the jiffy boundaries counted so far
// (0 while the tick is periodic: its jiffies do not follow the clock).
KAPI unsigned long tick_jiffies_behind(void);

// The ticks to sleep for a relative wait of `ticks` that user space asked
// for, so that it cannot end before that time has passed on the clock: the
// wait starts part-way through the current tick, which therefore counts as
// none, and jiffies may not yet count every boundary the clock has passed
// (another CPU's staggered tick holds the jiffies job, or an idle one will
// catch up when it wakes). No wait (0) and no limit stay as they are.
// A wait measured from a jiffies value read earlier passes the lag read
// just before that value: jiffies may have caught up since.
template <typename T> T wait_ticks(T ticks, unsigned long behind)
{
	if (ticks <= 0 || ticks >= (T)MAX_SCHEDULE_TIMEOUT - 1)
		return ticks;
	T more = (T)(1 + behind);
	return ticks < (T)MAX_SCHEDULE_TIMEOUT - more ? ticks + more : (T)MAX_SCHEDULE_TIMEOUT - 1;
}

// The lag is read only for a wait that has one: the sockets' and polls'
// default of no limit passes straight through.
template <typename T> T wait_ticks(T ticks)
{
	if (ticks <= 0 || ticks >= (T)MAX_SCHEDULE_TIMEOUT - 1)
		return ticks;
	return wait_ticks(ticks, tick_jiffies_behind());
}
