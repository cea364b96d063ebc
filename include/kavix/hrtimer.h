// High-resolution timers: nanosecond timers kept per CPU in one red-black
// tree per clock, run from the tick in low-resolution mode and from the
// programmed clock-event interrupt in high-resolution mode.
#pragma once

#include <kavix/syscalls.h>

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/ktime.h>
#include <kavix/hrtimer_types.h>
#include <kavix/rbtree.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <asm/percpu.h>

struct clock_event_device;
struct task_struct;

typedef int clockid_t;

#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1

#define HRTIMER_STATE_INACTIVE 0x00
#define HRTIMER_STATE_ENQUEUED 0x01
#define HRTIMER_STATE_CALLBACK 0x02
#define HRTIMER_STATE_PENDING 0x04

struct hrtimer_sleeper {
	struct hrtimer timer;
	struct task_struct *task; // null once woken
};

struct hrtimer_cpu_base;

struct hrtimer_clock_base {
	struct hrtimer_cpu_base *cpu_base;
	clockid_t index;
	struct rb_root active;
	struct rb_node *first; // the earliest timer
	ktime_t resolution;
	ktime_t (*get_time)(void);
	ktime_t (*get_softirq_time)(void);
	ktime_t softirq_time;
	ktime_t offset; // this clock minus the monotonic clock (high resolution only)
	int (*reprogram)(struct hrtimer *t, struct hrtimer_clock_base *b, ktime_t n);
};

#define HRTIMER_MAX_CLOCK_BASES 2

struct hrtimer_cpu_base {
	spinlock_t lock; // both trees, cb_pending, expires_next
	struct hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
	ktime_t expires_next; // what the device is programmed for; KTIME_MAX when nothing
	int hres_active;
	struct list_head cb_pending; // waiting for the softirq, oldest first
	unsigned long nr_events;
	unsigned long nr_hangs; // interrupts that gave up running due timers at once
};

// How often the interrupt runs the due timers again when the next expiry
// has passed before the device could be set for it.
#define HRTIMER_INTERRUPT_PASSES 3

DECLARE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);

static inline int hrtimer_active(const struct hrtimer *timer) { return timer->state != HRTIMER_STATE_INACTIVE; }
static inline int hrtimer_is_queued(const struct hrtimer *timer)
{
	return timer->state & (HRTIMER_STATE_ENQUEUED | HRTIMER_STATE_PENDING);
}
static inline int hrtimer_callback_running(const struct hrtimer *timer)
{
	return timer->state & HRTIMER_STATE_CALLBACK;
}

KAPI void hrtimer_init(struct hrtimer *timer, clockid_t which_clock, enum hrtimer_mode mode);
KAPI int hrtimer_start(struct hrtimer *timer, ktime_t tim, const enum hrtimer_mode mode);
KAPI int hrtimer_try_to_cancel(struct hrtimer *timer);
KAPI int hrtimer_cancel(struct hrtimer *timer);
KAPI u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);
KAPI ktime_t hrtimer_get_remaining(const struct hrtimer *timer);
KAPI ktime_t hrtimer_get_next_event(void);
KAPI int hrtimer_get_res(const clockid_t which_clock, struct timespec *tp);
KAPI void hrtimer_run_queues(void);
// The timer report (/proc/timer_list) written to the console.
KAPI void sysrq_timer_list_show(void);
KAPI void hrtimer_interrupt(struct clock_event_device *dev);
KAPI void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task);
struct restart_block;
// A sleep of the current task on the given clock; 0 when it ran out,
// -ERESTART_RESTARTBLOCK (relative, with the time left stored in rmtp if
// given) or -ERESTARTNOHAND (absolute) when a signal ended it, -EFAULT.
KAPI long hrtimer_nanosleep(struct timespec *rqtp, struct timespec *rmtp, const enum hrtimer_mode mode,
			    const clockid_t clockid);
KAPI long hrtimer_nanosleep_restart(struct restart_block *restart);
KAPI void clock_was_set(void);
KAPI void hres_timers_resume(void);
KAPI int hrtimer_hres_enabled;
