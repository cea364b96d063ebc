// Tick broadcast: CPUs whose own timer cannot deliver their tick (a dummy
// device, or one that stops in deep idle states) get it from one global
// device, which forwards every tick (periodic broadcast) or wakes each
// sleeping CPU at its own next event (one-shot broadcast). The forwarding
// itself is the per-CPU device's broadcast operation: an IPI here.
#include <kavix/tick.h>
#include <kavix/clockchips.h>
#include <kavix/cpumask.h>
#include <kavix/interrupt.h>
#include <kavix/printk.h>
#include <kavix/smp.h>
#include <kavix/spinlock.h>
#include <asm/percpu.h>
#include <asm/smp.h>

static struct tick_device tick_broadcast_device;
static cpumask_t tick_broadcast_mask;
static cpumask_t tick_broadcast_oneshot_mask;
static DEFINE_SPINLOCK(tick_broadcast_lock);

KAPI struct tick_device *tick_get_broadcast_device(void) { return &tick_broadcast_device; }
KAPI cpumask_t *tick_get_broadcast_mask(void) { return &tick_broadcast_mask; }
KAPI cpumask_t *tick_get_broadcast_oneshot_mask(void) { return &tick_broadcast_oneshot_mask; }

static void tick_broadcast_start_periodic(struct clock_event_device *bc)
{
	if (bc)
		tick_setup_periodic(bc, 1);
}

KAPI int tick_check_broadcast_device(struct clock_event_device *dev)
{
	if ((tick_broadcast_device.evtdev && tick_broadcast_device.evtdev->rating >= dev->rating) ||
	    (dev->features & CLOCK_EVT_FEAT_C3STOP))
		return 0;
	clockevents_exchange_device(nullptr, dev);
	tick_broadcast_device.evtdev = dev;
	if (!cpus_empty(tick_broadcast_mask))
		tick_broadcast_start_periodic(dev);
	return 1;
}

KAPI int tick_is_broadcast_device(struct clock_event_device *dev)
{
	return dev && tick_broadcast_device.evtdev == dev;
}

KAPI int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu)
{
	SpinIrqSaveGuard guard(&tick_broadcast_lock);
	if (dev->features & CLOCK_EVT_FEAT_DUMMY) {
		dev->event_handler = tick_handle_periodic;
		cpu_set(cpu, tick_broadcast_mask);
		tick_broadcast_start_periodic(tick_broadcast_device.evtdev);
		return 1;
	}
	if (!(dev->features & CLOCK_EVT_FEAT_C3STOP)) {
		int me = smp_processor_id();
		cpu_clear(me, tick_broadcast_mask);
		cpu_clear(me, tick_broadcast_oneshot_mask);
	}
	return 0;
}

// Runs our own device's handler if we are in mask, and sends the rest one
// IPI through the first remaining CPU's device.
static void tick_do_broadcast(cpumask_t mask)
{
	int cpu = smp_processor_id();
	if (cpu_isset(cpu, mask)) {
		cpu_clear(cpu, mask);
		struct tick_device *td = &per_cpu(tick_cpu_device, cpu);
		td->evtdev->event_handler(td->evtdev);
	}
	if (!cpus_empty(mask)) {
		struct tick_device *td = &per_cpu(tick_cpu_device, first_cpu(mask));
		td->evtdev->broadcast(mask);
	}
}

static void tick_do_periodic_broadcast(void)
{
	SpinGuard guard(&tick_broadcast_lock);
	cpumask_t mask;
	cpus_and(mask, cpu_online_map, tick_broadcast_mask);
	tick_do_broadcast(mask);
}

static void tick_handle_periodic_broadcast(struct clock_event_device *dev)
{
	tick_do_periodic_broadcast();
	if (dev->mode == CLOCK_EVT_MODE_PERIODIC)
		return;
	// A one-shot device standing in for a periodic one: a tick that was
	// too late to program is delivered, then the next one tried.
	for (ktime_t next = dev->next_event;;) {
		next = ktime_add(next, tick_period);
		if (!clockevents_program_event(dev, next, ktime_get()))
			return;
		tick_do_periodic_broadcast();
	}
}

KAPI void tick_set_periodic_handler(struct clock_event_device *dev, int broadcast)
{
	dev->event_handler = broadcast ? tick_handle_periodic_broadcast : tick_handle_periodic;
}

// On the CPU concerned, for its own device.
static void tick_do_broadcast_on_off(void *why)
{
	unsigned long reason = *(unsigned long *)why;
	int cpu = smp_processor_id();
	SpinIrqSaveGuard guard(&tick_broadcast_lock);

	struct clock_event_device *dev = per_cpu(tick_cpu_device, cpu).evtdev;
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	if (!dev || !(dev->features & CLOCK_EVT_FEAT_C3STOP) || (dev->features & CLOCK_EVT_FEAT_DUMMY))
		return;

	switch (reason) {
	case CLOCK_EVT_NOTIFY_BROADCAST_ON:
	case CLOCK_EVT_NOTIFY_BROADCAST_FORCE:
		if (!cpu_isset(cpu, tick_broadcast_mask)) {
			cpu_set(cpu, tick_broadcast_mask);
			if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				clockevents_set_mode(dev, CLOCK_EVT_MODE_SHUTDOWN);
		}
		// Forced: the device is never to be used again.
		if (reason == CLOCK_EVT_NOTIFY_BROADCAST_FORCE)
			dev->features |= CLOCK_EVT_FEAT_DUMMY;
		break;
	case CLOCK_EVT_NOTIFY_BROADCAST_OFF:
		if (cpu_isset(cpu, tick_broadcast_mask)) {
			cpu_clear(cpu, tick_broadcast_mask);
			if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				tick_setup_periodic(dev, 0);
		}
		break;
	}

	if (cpus_empty(tick_broadcast_mask)) {
		if (bc)
			clockevents_set_mode(bc, CLOCK_EVT_MODE_SHUTDOWN);
	} else if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC) {
		tick_broadcast_start_periodic(bc);
	} else {
		tick_broadcast_setup_oneshot(bc);
	}
}

KAPI void tick_broadcast_on_off(unsigned long reason, int *oncpu)
{
	if (!cpu_isset(*oncpu, cpu_online_map)) {
		printk(KERN_ERR "tick-braodcast: ignoring broadcast for offline CPU #%d\n", *oncpu);
		return;
	}
	(void)smp_call_function_single(*oncpu, tick_do_broadcast_on_off, &reason, 1, 1);
}

// A dead CPU depends on nothing any more.
KAPI void tick_shutdown_broadcast(unsigned int *cpup)
{
	SpinIrqSaveGuard guard(&tick_broadcast_lock);
	cpu_clear(*cpup, tick_broadcast_mask);
	if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC && cpus_empty(tick_broadcast_mask) &&
	    tick_broadcast_device.evtdev)
		clockevents_set_mode(tick_broadcast_device.evtdev, CLOCK_EVT_MODE_SHUTDOWN);
}

KAPI void tick_suspend_broadcast(void)
{
	SpinIrqSaveGuard guard(&tick_broadcast_lock);
	if (struct clock_event_device *bc = tick_broadcast_device.evtdev)
		clockevents_set_mode(bc, CLOCK_EVT_MODE_SHUTDOWN);
}

KAPI int tick_resume_broadcast(void)
{
	SpinIrqSaveGuard guard(&tick_broadcast_lock);
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	if (!bc)
		return 0;
	clockevents_set_mode(bc, CLOCK_EVT_MODE_RESUME);
	if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC) {
		if (!cpus_empty(tick_broadcast_mask))
			tick_broadcast_start_periodic(bc);
		return cpu_isset(smp_processor_id(), tick_broadcast_mask);
	}
	clockevents_set_mode(bc, CLOCK_EVT_MODE_ONESHOT);
	return 0;
}

// ---- One-shot broadcast ----

// Programs the broadcast device; with force, never gives up: a time already
// past becomes the device's minimum distance from now.
static int tick_broadcast_set_event(ktime_t expires, int force)
{
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	ktime_t now = ktime_get();
	for (;;) {
		int res = clockevents_program_event(bc, expires, now);
		if (!res || !force)
			return res;
		now = ktime_get();
		expires = ktime_add_ns(now, bc->min_delta_ns);
	}
}

// Wakes every sleeping CPU whose event is due, and re-arms for the earliest
// of the others.
static void tick_handle_oneshot_broadcast(struct clock_event_device *dev)
{
	SpinGuard guard(&tick_broadcast_lock);
	for (;;) {
		dev->next_event = KTIME_MAX;
		ktime_t next = KTIME_MAX, now = ktime_get();
		cpumask_t mask = CPU_MASK_NONE;
		int cpu;
		for_each_cpu_mask(cpu, tick_broadcast_oneshot_mask) {
			struct tick_device *td = &per_cpu(tick_cpu_device, cpu);
			if (td->evtdev->next_event <= now)
				cpu_set(cpu, mask);
			else if (td->evtdev->next_event < next)
				next = td->evtdev->next_event;
		}
		// The woken CPUs leave the mask themselves (exit).
		tick_do_broadcast(mask);
		if (next == KTIME_MAX || !tick_broadcast_set_event(next, 0))
			return;
	}
}

KAPI void tick_broadcast_oneshot_control(unsigned long reason)
{
	if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
		return;
	int cpu = smp_processor_id();
	struct clock_event_device *dev = per_cpu(tick_cpu_device, cpu).evtdev;
	if (!(dev->features & CLOCK_EVT_FEAT_C3STOP))
		return;

	SpinIrqSaveGuard guard(&tick_broadcast_lock);
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	if (reason == CLOCK_EVT_NOTIFY_BROADCAST_ENTER) {
		if (!cpu_isset(cpu, tick_broadcast_oneshot_mask)) {
			cpu_set(cpu, tick_broadcast_oneshot_mask);
			clockevents_set_mode(dev, CLOCK_EVT_MODE_SHUTDOWN);
			if (dev->next_event < bc->next_event)
				(void)tick_broadcast_set_event(dev->next_event, 1);
		}
	} else {
		if (cpu_isset(cpu, tick_broadcast_oneshot_mask)) {
			cpu_clear(cpu, tick_broadcast_oneshot_mask);
			clockevents_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
			if (dev->next_event != KTIME_MAX)
				(void)tick_program_event(dev->next_event, 1);
		}
	}
}

KAPI void tick_broadcast_clear_oneshot(int cpu) { cpu_clear(cpu, tick_broadcast_oneshot_mask); }

KAPI void tick_broadcast_setup_oneshot(struct clock_event_device *bc)
{
	if (!bc)
		return;
	bc->event_handler = tick_handle_oneshot_broadcast;
	clockevents_set_mode(bc, CLOCK_EVT_MODE_ONESHOT);
	bc->next_event = KTIME_MAX;
}

KAPI void tick_broadcast_switch_to_oneshot(void)
{
	SpinIrqSaveGuard guard(&tick_broadcast_lock);
	tick_broadcast_device.mode = TICKDEV_MODE_ONESHOT;
	tick_broadcast_setup_oneshot(tick_broadcast_device.evtdev);
}

KAPI void tick_shutdown_broadcast_oneshot(unsigned int *cpup)
{
	SpinIrqSaveGuard guard(&tick_broadcast_lock);
	cpu_clear(*cpup, tick_broadcast_oneshot_mask);
}
