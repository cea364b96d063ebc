// The per-CPU tick: each CPU's tick device, the CPU that advances jiffies and
// the period of the tick, on top of the clock-event devices.
#pragma once

#include <kavix/clockchips.h>
#include <kavix/cpumask.h>
#include <kavix/hrtimer.h>
#include <asm/percpu.h>

enum tick_device_mode {
	TICKDEV_MODE_PERIODIC = 0,
	TICKDEV_MODE_ONESHOT,
};

struct tick_device {
	struct clock_event_device *evtdev;
	enum tick_device_mode mode;
};

DECLARE_PER_CPU(struct tick_device, tick_cpu_device);

// The CPU that advances jiffies and the wall clock; -1 while none.
KAPI int tick_do_timer_cpu;
KAPI ktime_t tick_next_period;
KAPI ktime_t tick_period;

KAPI struct tick_device *tick_get_device(int cpu);
KAPI int tick_is_oneshot_available(void);
KAPI void tick_handle_periodic(struct clock_event_device *dev);
KAPI void tick_setup_periodic(struct clock_event_device *dev, int broadcast);
KAPI int tick_program_event(ktime_t expires, int force);
KAPI void tick_setup_oneshot(struct clock_event_device *newdev, void (*handler)(struct clock_event_device *),
			     ktime_t next_event);
KAPI int tick_resume_oneshot(void);
KAPI int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *));
KAPI int tick_init_highres(void);

// ---- Broadcast: one global device delivering the ticks of CPUs whose own
// device is a dummy or stops in deep idle ----
KAPI struct tick_device *tick_get_broadcast_device(void);
KAPI cpumask_t *tick_get_broadcast_mask(void);
KAPI cpumask_t *tick_get_broadcast_oneshot_mask(void);
KAPI int tick_check_broadcast_device(struct clock_event_device *dev);
KAPI int tick_is_broadcast_device(struct clock_event_device *dev);
KAPI int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu);
KAPI void tick_broadcast_on_off(unsigned long reason, int *oncpu);
KAPI void tick_broadcast_oneshot_control(unsigned long reason);
KAPI void tick_shutdown_broadcast(unsigned int *cpup);
KAPI void tick_shutdown_broadcast_oneshot(unsigned int *cpup);
KAPI void tick_suspend_broadcast(void);
KAPI int tick_resume_broadcast(void);
KAPI void tick_broadcast_switch_to_oneshot(void);
KAPI void tick_broadcast_setup_oneshot(struct clock_event_device *bc);
KAPI void tick_broadcast_clear_oneshot(int cpu);
KAPI void tick_set_periodic_handler(struct clock_event_device *dev, int broadcast);

// ---- Tickless idle and the high-resolution tick ----
enum tick_nohz_mode {
	NOHZ_MODE_INACTIVE = 0,
	NOHZ_MODE_LOWRES,
	NOHZ_MODE_HIGHRES,
};

struct tick_sched {
	struct hrtimer sched_timer; // the tick emulation; in low resolution only its expiry is used
	unsigned long check_clocks; // bit 0: look again whether one-shot mode is possible
	enum tick_nohz_mode nohz_mode;
	ktime_t idle_tick;           // the tick that was pending when it stopped
	int tick_stopped;
	int inidle;                  // between the idle loop's stop and its restart
	unsigned long idle_jiffies;  // jiffies when stopped, moved on by ticks that still come
	unsigned long idle_calls, idle_sleeps;
	ktime_t idle_entrytime, idle_sleeptime;
	ktime_t sleep_length;        // from the last stop attempt to the device's next event
	unsigned long last_jiffies, next_jiffies;
	ktime_t idle_expires;        // when the stopped tick fires; KTIME_MAX for no timer
};

KAPI int tick_nohz_enabled;
KAPI struct tick_sched *tick_get_tick_sched(int cpu);
KAPI int tick_check_oneshot_change(int allow_nohz);
KAPI void tick_clock_notify(void);
KAPI void tick_oneshot_notify(void);
KAPI void tick_setup_sched_timer(void);
KAPI void tick_cancel_sched_timer(int cpu);
KAPI void tick_nohz_stop_sched_tick(void);
KAPI void tick_nohz_idle_enter(void);
KAPI void tick_nohz_restart_sched_tick(void);
KAPI void tick_nohz_update_jiffies(void);
KAPI ktime_t tick_nohz_get_sleep_length(void);
