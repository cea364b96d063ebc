// The periodic tick: each CPU takes the best clock-event device that can
// interrupt it as its tick device, and the tick owner (tick_do_timer_cpu)
// advances jiffies and the wall clock every tick_period.
#include <kavix/tick.h>
#include <kavix/clockchips.h>
#include <kavix/notifier.h>
#include <kavix/spinlock.h>
#include <kavix/start_kernel.h>
#include <kavix/timer.h>
#include <kavix/time.h>
#include <kavix/smp.h>
#include <kavix/init.h>
#include <kavix/irq.h>
#include <kavix/profile.h>
#include <asm/percpu.h>
#include <asm/ptrace.h>
#include <asm/bug.h>

constexpr s64 TICK_PERIOD_NS = 1000000; // HZ 1000: the hardware's period, not TICK_NSEC

DEFINE_PER_CPU(struct tick_device, tick_cpu_device);
ktime_t tick_next_period;
ktime_t tick_period;
int tick_do_timer_cpu = -1;
// Guards the tick devices; taken with interrupts saved inside clockevents_lock.
static DEFINE_SPINLOCK(tick_device_lock);

KAPI struct tick_device *tick_get_device(int cpu) { return &per_cpu(tick_cpu_device, cpu); }

KAPI int tick_is_oneshot_available(void)
{
	struct clock_event_device *dev = __get_cpu_var(tick_cpu_device).evtdev;
	return dev && (dev->features & CLOCK_EVT_FEAT_ONESHOT);
}

static void tick_periodic(int cpu)
{
	if (tick_do_timer_cpu == cpu) {
		write_seqlock(&xtime_lock);
		tick_next_period = ktime_add(tick_next_period, tick_period);
		do_timer(1);
		write_sequnlock(&xtime_lock);
	}

	// Outside an interrupt (a tick run by hand) there is no frame: kernel.
	struct pt_regs *regs = get_irq_regs();
	update_process_times(regs ? user_mode(regs) : 0);
	profile_tick(CPU_PROFILING);
}

KAPI void tick_handle_periodic(struct clock_event_device *dev)
{
	int cpu = smp_processor_id();
	tick_periodic(cpu);

	if (dev->mode != CLOCK_EVT_MODE_ONESHOT)
		return;
	// A one-shot device emulating the period: each tick programs the next.
	// A tick we were too late to program is still counted, then we move on.
	ktime_t next = ktime_add(dev->next_event, tick_period);
	for (;;) {
		if (!clockevents_program_event(dev, next, ktime_get()))
			return;
		tick_periodic(cpu);
		next = ktime_add(next, tick_period);
	}
}

KAPI void tick_setup_periodic(struct clock_event_device *dev, int broadcast)
{
	tick_set_periodic_handler(dev, broadcast);

	if (dev->features & CLOCK_EVT_FEAT_DUMMY)
		return;
	if (dev->features & CLOCK_EVT_FEAT_PERIODIC) {
		clockevents_set_mode(dev, CLOCK_EVT_MODE_PERIODIC);
		return;
	}

	ktime_t next;
	unsigned long seq;
	do {
		seq = read_seqbegin(&xtime_lock);
		next = tick_next_period;
	} while (read_seqretry(&xtime_lock, seq));

	clockevents_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
	for (;;) {
		if (!clockevents_program_event(dev, next, ktime_get()))
			return;
		next = ktime_add(next, tick_period);
	}
}

static void tick_setup_device(struct tick_device *td, struct clock_event_device *newdev, int cpu,
			      cpumask_t cpumask)
{
	void (*handler)(struct clock_event_device *) = nullptr;
	ktime_t next_event = 0;

	if (!td->evtdev) {
		// The first CPU with a tick device owns jiffies from now on.
		if (tick_do_timer_cpu == -1) {
			tick_do_timer_cpu = cpu;
			tick_next_period = ktime_get();
			tick_period = ktime_set(0, TICK_PERIOD_NS);
		}
		td->mode = TICKDEV_MODE_PERIODIC;
	} else {
		handler = td->evtdev->event_handler;
		next_event = td->evtdev->next_event;
	}

	td->evtdev = newdev;
	if (!cpus_equal(newdev->cpumask, cpumask))
		(void)irq_set_affinity(newdev->irq, cpumask);

	if (tick_device_uses_broadcast(newdev, cpu))
		return;

	if (td->mode == TICKDEV_MODE_PERIODIC)
		tick_setup_periodic(newdev, 0);
	else
		tick_setup_oneshot(newdev, handler, next_event);
}

// Offered a device: take it as this CPU's tick device when it is better
// than what we have, else offer it to the broadcast layer.
static int tick_check_new_device(struct clock_event_device *newdev)
{
	int cpu = smp_processor_id();
	int ret = NOTIFY_OK;
	SpinIrqSaveGuard guard(&tick_device_lock);

	if (cpu_isset(cpu, newdev->cpumask)) {
		struct tick_device *td = &per_cpu(tick_cpu_device, cpu);
		struct clock_event_device *curdev = td->evtdev;
		cpumask_t mine = cpumask_of_cpu(cpu);
		bool usable = true;

		// A global device serves us only if its line can be pinned here,
		// and never in place of a device of our own.
		if (!cpus_equal(newdev->cpumask, mine)) {
			if (!irq_can_set_affinity(newdev->irq))
				usable = false;
			else if (curdev && cpus_equal(curdev->cpumask, mine))
				usable = false;
		}
		if (usable && curdev) {
			if ((curdev->features & CLOCK_EVT_FEAT_ONESHOT) && !(newdev->features & CLOCK_EVT_FEAT_ONESHOT))
				usable = false;
			else if (curdev->rating >= newdev->rating)
				usable = false;
		}

		if (usable) {
			if (tick_is_broadcast_device(curdev)) {
				clockevents_set_mode(curdev, CLOCK_EVT_MODE_SHUTDOWN);
				curdev = nullptr;
			}
			clockevents_exchange_device(curdev, newdev);
			tick_setup_device(td, newdev, cpu, mine);
			if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
				tick_oneshot_notify();
			return NOTIFY_STOP;
		}
	}

	if (tick_check_broadcast_device(newdev))
		ret = NOTIFY_STOP;
	return ret;
}

// A dead CPU's device goes back without touching its hardware; the jiffies
// job moves to the first CPU still online.
static void tick_shutdown(unsigned int *cpup)
{
	struct tick_device *td = &per_cpu(tick_cpu_device, *cpup);
	SpinIrqSaveGuard guard(&tick_device_lock);
	td->mode = TICKDEV_MODE_PERIODIC;
	if (struct clock_event_device *dev = td->evtdev) {
		dev->mode = CLOCK_EVT_MODE_UNUSED;
		clockevents_exchange_device(dev, nullptr);
		td->evtdev = nullptr;
	}
	if (tick_do_timer_cpu == (int)*cpup) {
		int cpu = first_cpu(cpu_online_map);
		tick_do_timer_cpu = cpu < NR_CPUS ? cpu : -1;
	}
}

static void tick_suspend(void)
{
	struct tick_device *td = &__get_cpu_var(tick_cpu_device);
	SpinIrqSaveGuard guard(&tick_device_lock);
	if (td->evtdev)
		clockevents_set_mode(td->evtdev, CLOCK_EVT_MODE_SHUTDOWN);
}

static void tick_resume(void)
{
	struct tick_device *td = &__get_cpu_var(tick_cpu_device);
	int broadcast = tick_resume_broadcast();
	SpinIrqSaveGuard guard(&tick_device_lock);
	if (!td->evtdev)
		return;
	clockevents_set_mode(td->evtdev, CLOCK_EVT_MODE_RESUME);
	if (broadcast)
		return;
	if (td->mode == TICKDEV_MODE_PERIODIC)
		tick_setup_periodic(td->evtdev, 0);
	else
		tick_resume_oneshot();
}

static int tick_notify(struct notifier_block *nb, unsigned long reason, void *dev)
{
	switch (reason) {
	case CLOCK_EVT_NOTIFY_ADD:
		return tick_check_new_device((struct clock_event_device *)dev);
	case CLOCK_EVT_NOTIFY_BROADCAST_ON:
	case CLOCK_EVT_NOTIFY_BROADCAST_OFF:
	case CLOCK_EVT_NOTIFY_BROADCAST_FORCE:
		tick_broadcast_on_off(reason, (int *)dev);
		break;
	case CLOCK_EVT_NOTIFY_BROADCAST_ENTER:
	case CLOCK_EVT_NOTIFY_BROADCAST_EXIT:
		tick_broadcast_oneshot_control(reason);
		break;
	case CLOCK_EVT_NOTIFY_CPU_DEAD:
		tick_shutdown_broadcast_oneshot((unsigned int *)dev);
		tick_shutdown_broadcast((unsigned int *)dev);
		tick_shutdown((unsigned int *)dev);
		break;
	case CLOCK_EVT_NOTIFY_SUSPEND:
		tick_suspend();
		tick_suspend_broadcast();
		break;
	case CLOCK_EVT_NOTIFY_RESUME:
		tick_resume();
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block tick_notifier = {tick_notify, nullptr, 0};

KAPI void __init tick_init(void) { (void)clockevents_register_notifier(&tick_notifier); }
