// The per-CPU tick: each CPU's tick device, the CPU that advances jiffies and
// the period of the tick, on top of the clock-event devices.
#pragma once

#include <kavix/clockchips.h>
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

// The broadcast device and the tickless code take over devices that stop in
// deep idle states, the high-resolution scheduler tick replaces the periodic
// one. They may not be in the image: their names are null weak references
// then, and every CPU keeps a periodic device of its own.
KAPI void tick_broadcast_on_off(unsigned long reason, int *oncpu) __weak;
KAPI void tick_broadcast_oneshot_control(unsigned long reason) __weak;
KAPI void tick_suspend_broadcast(void) __weak;
KAPI int tick_resume_broadcast(void) __weak;
KAPI void tick_shutdown_broadcast(unsigned int *cpup) __weak;
KAPI void tick_shutdown_broadcast_oneshot(unsigned int *cpup) __weak;
KAPI int tick_check_broadcast_device(struct clock_event_device *dev) __weak;
KAPI int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu) __weak;
KAPI int tick_is_broadcast_device(struct clock_event_device *dev) __weak;
KAPI void tick_broadcast_switch_to_oneshot(void) __weak;
KAPI void tick_oneshot_notify(void) __weak;
KAPI void tick_clock_notify(void) __weak;
KAPI int tick_check_oneshot_change(int allow_nohz) __weak;
KAPI void tick_setup_sched_timer(void) __weak;
KAPI void tick_cancel_sched_timer(int cpu) __weak;
KAPI void tick_nohz_update_jiffies(void) __weak;
KAPI void tick_nohz_stop_sched_tick(void) __weak;
