// One-shot mode of the tick device: programming the next event for the
// high-resolution timers and the tickless idle code, and the switch from the
// periodic tick.
#include <kavix/tick.h>
#include <kavix/clockchips.h>
#include <kavix/hrtimer.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/percpu.h>
#include <asm/irqflags.h>

KAPI int tick_program_event(ktime_t expires, int force)
{
	struct clock_event_device *dev = __get_cpu_var(tick_cpu_device).evtdev;
	ktime_t now = ktime_get();
	// Forced: first the earliest the device can do from now. A device
	// that takes longer to program than its minimum delta (an emulated
	// HPET on a busy host) misses that every time, and this loop runs
	// with interrupts off: each further miss doubles the margin.
	unsigned long margin = dev->min_delta_ns;
	for (;;) {
		int ret = clockevents_program_event(dev, expires, now);
		if (!ret || !force)
			return ret;
		now = ktime_get();
		expires = ktime_add_ns(now, margin);
		if (margin <= dev->max_delta_ns / 2)
			margin *= 2;
	}
}

KAPI void tick_setup_oneshot(struct clock_event_device *newdev, void (*handler)(struct clock_event_device *),
			     ktime_t next_event)
{
	newdev->event_handler = handler;
	clockevents_set_mode(newdev, CLOCK_EVT_MODE_ONESHOT);
	// An event already past is the caller's to catch up on.
	(void)clockevents_program_event(newdev, next_event, ktime_get());
}

KAPI int tick_resume_oneshot(void)
{
	struct clock_event_device *dev = __get_cpu_var(tick_cpu_device).evtdev;
	clockevents_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
	return tick_program_event(ktime_get(), 1);
}

KAPI int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *))
{
	struct tick_device *td = &__get_cpu_var(tick_cpu_device);
	struct clock_event_device *dev = td->evtdev;

	if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT) || (dev->features & CLOCK_EVT_FEAT_DUMMY)) {
		printk(KERN_INFO "Clockevents: could not switch to one-shot mode:");
		if (!dev)
			printk(" no tick device\n");
		else if (dev->features & CLOCK_EVT_FEAT_DUMMY)
			printk(" %s is not functional.\n", dev->name);
		else
			printk(" %s does not support one-shot mode.\n", dev->name);
		return -EINVAL;
	}

	td->mode = TICKDEV_MODE_ONESHOT;
	dev->event_handler = handler;
	clockevents_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
	tick_broadcast_switch_to_oneshot();
	return 0;
}

KAPI int tick_init_highres(void) { return tick_switch_to_oneshot(hrtimer_interrupt); }
