// The clock-event registry: the devices drivers register, the ones their
// users gave back, the chain that offers each device to the tick layer, and
// the conversion of nanosecond deltas into device ticks for programming.
#include <kavix/clockchips.h>
#include <kavix/notifier.h>
#include <kavix/spinlock.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/bug.h>
#include <asm/irqflags.h>
#include <asm/div64.h>

static LIST_HEAD(clockevent_devices);
static LIST_HEAD(clockevents_released);
static RAW_NOTIFIER_HEAD(clockevents_chain);
// Guards both lists and the chain; its chain handlers take tick_device_lock
// inside it.
static DEFINE_SPINLOCK(clockevents_lock);

struct clock_event_device *global_clock_event;

KAPI unsigned long clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt)
{
	u64 clc = (u64)latch << evt->shift;
	do_div(clc, (u32)evt->mult);
	// Below a microsecond the programming itself takes longer than the event.
	if (clc < 1000)
		clc = 1000;
	if (clc > 0x7fffffffUL)
		clc = 0x7fffffffUL;
	return (unsigned long)clc;
}

KAPI void clockevents_set_mode(struct clock_event_device *dev, enum clock_event_mode mode)
{
	if (dev->mode != mode) {
		dev->set_mode(mode, dev);
		dev->mode = mode;
	}
}

KAPI int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, ktime_t now)
{
	static bool warned;
	if (unlikely(expires < 0)) {
		if (!warned) {
			warned = true;
			printk("WARNING: at %s:%d %s()\n", "kernel/time/clockevents", 82, "clockevents_program_event");
			dump_stack();
		}
		return -ETIME;
	}

	s64 delta = expires - now;
	if (delta <= 0)
		return -ETIME;

	dev->next_event = expires;
	if (dev->mode == CLOCK_EVT_MODE_SHUTDOWN)
		return 0;

	if (delta > (s64)dev->max_delta_ns)
		delta = (s64)dev->max_delta_ns;
	if (delta < (s64)dev->min_delta_ns)
		delta = (s64)dev->min_delta_ns;

	// max_delta_ns fits 31 bits and mult 32: the product fits 64.
	unsigned long clc = (unsigned long)(((u64)delta * dev->mult) >> dev->shift);
	return dev->set_next_event(clc, dev);
}

KAPI int clockevents_register_notifier(struct notifier_block *nb)
{
	SpinGuard guard(&clockevents_lock);
	return raw_notifier_chain_register(&clockevents_chain, nb);
}

static void clockevents_do_notify(unsigned long reason, void *dev)
{
	raw_notifier_call_chain(&clockevents_chain, reason, dev);
}

// A new device may make a released one interesting again (a CPU's better
// device taken away): offer every released device once more.
static void clockevents_notify_released(void)
{
	while (!list_empty(&clockevents_released)) {
		struct clock_event_device *dev =
			list_entry(clockevents_released.next, struct clock_event_device, list);
		list_del(&dev->list);
		list_add(&dev->list, &clockevent_devices);
		clockevents_do_notify(CLOCK_EVT_NOTIFY_ADD, dev);
	}
}

KAPI void clockevents_register_device(struct clock_event_device *dev)
{
	BUG_ON(dev->mode != CLOCK_EVT_MODE_UNUSED);
	SpinGuard guard(&clockevents_lock);
	list_add(&dev->list, &clockevent_devices);
	clockevents_do_notify(CLOCK_EVT_NOTIFY_ADD, dev);
	clockevents_notify_released();
}

KAPI void clockevents_handle_noop(struct clock_event_device *dev) {}

KAPI void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *dev)
{
	IrqSaveGuard irqs;
	// The old device waits on the released list for the next registration,
	// which may find it a new user.
	if (old) {
		old->event_handler = clockevents_handle_noop;
		clockevents_set_mode(old, CLOCK_EVT_MODE_UNUSED);
		list_del(&old->list);
		list_add(&old->list, &clockevents_released);
	}
	if (dev) {
		BUG_ON(dev->mode != CLOCK_EVT_MODE_UNUSED);
		clockevents_set_mode(dev, CLOCK_EVT_MODE_SHUTDOWN);
	}
}

KAPI void clockevents_notify(unsigned long reason, void *arg)
{
	SpinGuard guard(&clockevents_lock);
	clockevents_do_notify(reason, arg);
	// A dead CPU's devices are nobody's to take any more.
	if (reason == CLOCK_EVT_NOTIFY_CPU_DEAD) {
		struct clock_event_device *dev, *tmp;
		list_for_each_entry_safe(dev, tmp, &clockevents_released, list)
			list_del(&dev->list);
	}
}
