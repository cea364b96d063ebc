// Clock-event devices: programmable timer interrupt sources that drivers
// register and the tick layer programs, in nanoseconds converted to device
// ticks through each device's mult and shift.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/cpumask.h>
#include <kavix/ktime.h>

struct notifier_block;

enum clock_event_mode {
	CLOCK_EVT_MODE_UNUSED = 0,
	CLOCK_EVT_MODE_SHUTDOWN,
	CLOCK_EVT_MODE_PERIODIC,
	CLOCK_EVT_MODE_ONESHOT,
	CLOCK_EVT_MODE_RESUME,
};

// Reasons sent on the clock-event chain.
enum clock_event_nofitiers {
	CLOCK_EVT_NOTIFY_ADD = 0,
	CLOCK_EVT_NOTIFY_BROADCAST_ON,
	CLOCK_EVT_NOTIFY_BROADCAST_OFF,
	CLOCK_EVT_NOTIFY_BROADCAST_FORCE,
	CLOCK_EVT_NOTIFY_BROADCAST_ENTER,
	CLOCK_EVT_NOTIFY_BROADCAST_EXIT,
	CLOCK_EVT_NOTIFY_SUSPEND,
	CLOCK_EVT_NOTIFY_RESUME,
	CLOCK_EVT_NOTIFY_CPU_DEAD,
};

#define CLOCK_EVT_FEAT_PERIODIC 0x000001
#define CLOCK_EVT_FEAT_ONESHOT 0x000002
#define CLOCK_EVT_FEAT_C3STOP 0x000004 // stops in deep idle states
#define CLOCK_EVT_FEAT_DUMMY 0x000008  // placeholder driven by the broadcast device

struct clock_event_device {
	const char *name;
	unsigned int features;
	unsigned long max_delta_ns; // the programmable range
	unsigned long min_delta_ns;
	unsigned long mult; // device ticks = (ns * mult) >> shift
	int shift;
	int rating;
	int irq;
	cpumask_t cpumask; // CPUs the device can interrupt
	int (*set_next_event)(unsigned long evt, struct clock_event_device *dev);
	void (*set_mode)(enum clock_event_mode mode, struct clock_event_device *dev);
	void (*event_handler)(struct clock_event_device *dev);
	void (*broadcast)(cpumask_t mask);
	struct list_head list; // in clockevent_devices or clockevents_released
	enum clock_event_mode mode;
	ktime_t next_event; // absolute monotonic time programmed; KTIME_MAX when none
};

// The multiplier of a device counting `ticks` per `nsec` nanoseconds
// (a frequency in Hz with 10^9) at the given shift.
static inline unsigned long div_sc(unsigned long ticks, unsigned long nsec, int shift)
{
	u64 tmp = ((u64)ticks) << shift;
	return (unsigned long)(tmp / nsec);
}

KAPI unsigned long clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt);
KAPI void clockevents_register_device(struct clock_event_device *dev);
KAPI void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *dev);
KAPI void clockevents_set_mode(struct clock_event_device *dev, enum clock_event_mode mode);
KAPI int clockevents_register_notifier(struct notifier_block *nb);
KAPI int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, ktime_t now);
KAPI void clockevents_notify(unsigned long reason, void *arg);
KAPI void clockevents_handle_noop(struct clock_event_device *dev);

// The device line 0 drives (the PIT or the HPET in its global role).
KAPI struct clock_event_device *global_clock_event;
