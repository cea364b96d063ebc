// PIT channel 0 as the boot tick's clock-event device (periodic at HZ, or
// one-shot) and, on uniprocessor machines, as a clock source interpolating
// between ticks from the counter's current count.
#include <asm/i8253.h>
#include <kavix/clockchips.h>
#include <kavix/clocksource.h>
#include <kavix/cpumask.h>
#include <kavix/smp.h>
#include <kavix/time.h>
#include <kavix/init.h>
#include <asm/io.h>
#include <asm/paravirt.h>

DEFINE_SPINLOCK(i8253_lock);

// Port writes and reads followed by the I/O delay the old chips need
// between accesses.
static inline void outb_pit(u8 v, u16 port)
{
	outb(v, port);
	io_delay();
}
static inline u8 inb_pit(u16 port)
{
	u8 v = inb(port);
	io_delay();
	return v;
}

// Under i8253_lock: mode 2 (rate generator), one tick per LATCH counts.
static void pit_program_periodic(void)
{
	outb_pit(0x34, PIT_MODE); // channel 0, low then high byte, mode 2, binary
	outb_pit(LATCH & 0xff, PIT_CH0);
	outb(LATCH >> 8, PIT_CH0);
}

static void init_pit_timer(enum clock_event_mode mode, struct clock_event_device *evt)
{
	SpinIrqSaveGuard guard(&i8253_lock);
	switch (mode) {
	case CLOCK_EVT_MODE_PERIODIC:
		pit_program_periodic();
		break;
	case CLOCK_EVT_MODE_SHUTDOWN:
	case CLOCK_EVT_MODE_UNUSED:
		// Mode 0 with a zero count: one last edge, then silence.
		if (evt->mode == CLOCK_EVT_MODE_PERIODIC || evt->mode == CLOCK_EVT_MODE_ONESHOT) {
			outb_pit(0x30, PIT_MODE);
			outb_pit(0, PIT_CH0);
			outb_pit(0, PIT_CH0);
		}
		break;
	case CLOCK_EVT_MODE_ONESHOT:
		outb_pit(0x38, PIT_MODE); // mode 4: software-triggered strobe
		break;
	case CLOCK_EVT_MODE_RESUME:
		break;
	}
}

// In one-shot mode writing the count (high byte last) arms the event.
static int pit_next_event(unsigned long delta, struct clock_event_device *evt)
{
	SpinIrqSaveGuard guard(&i8253_lock);
	outb_pit(delta & 0xff, PIT_CH0);
	outb(delta >> 8, PIT_CH0);
	return 0;
}

struct clock_event_device pit_clockevent = {
	.name = "pit",
	.features = CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT,
	.shift = 32,
	.rating = 0,
	.irq = 0,
	.set_next_event = pit_next_event,
	.set_mode = init_pit_timer,
};

KAPI void __init setup_pit_timer(void)
{
	pit_clockevent.mult = div_sc(CLOCK_TICK_RATE, NSEC_PER_SEC, pit_clockevent.shift);
	pit_clockevent.max_delta_ns = clockevent_delta2ns(0x7FFF, &pit_clockevent);
	pit_clockevent.min_delta_ns = clockevent_delta2ns(0xF, &pit_clockevent);
	pit_clockevent.cpumask = cpumask_of_cpu(smp_processor_id());
	clockevents_register_device(&pit_clockevent);
	global_clock_event = &pit_clockevent;
}

KAPI int pit_latched_count(void)
{
	outb_pit(0x00, PIT_MODE); // latch channel 0
	int count = inb_pit(PIT_CH0);
	return count | inb_pit(PIT_CH0) << 8;
}

// ---- Clock source ----------------------------------------------------------------

// Counts since boot: jiffies times LATCH plus how far the counter has run
// down in this tick. The counter is only 16 bits and reloads each tick, so
// a reading is checked against the previous one.
static cycle_t pit_read(void)
{
	static int old_count;
	static u32 old_jifs;

	SpinIrqSaveGuard guard(&i8253_lock);
	// jiffies first: a tick between the two reads makes the count look
	// young, which the check below catches, rather than a jump forward.
	u32 jifs = (u32)jiffies;
	int count = pit_latched_count();

	// Above LATCH the counter lost its programming (a BIOS call, a
	// suspend): program it again and take the end of the tick.
	if (count > LATCH) {
		pit_program_periodic();
		count = LATCH - 1;
	}
	// The counter reloaded but the tick interrupt has not run yet: keep
	// the older, smaller reading so time does not go back.
	if (count > old_count && jifs == old_jifs)
		count = old_count;
	old_count = count;
	old_jifs = jifs;

	return (cycle_t)(u32)(jifs * LATCH) + (cycle_t)((LATCH - 1) - count);
}

static struct clocksource clocksource_pit = {
	.name = "pit",
	.rating = 110,
	.read = pit_read,
	.mask = CLOCKSOURCE_MASK(32),
	.mult = 0,
	.shift = 20,
};

// With more than one CPU the tick that interpolation relies on may be
// handled elsewhere while we read: the counter is then useless.
KAPI int __init init_pit_clocksource(void)
{
	if (num_possible_cpus() > 1)
		return 0;
	clocksource_pit.mult = clocksource_hz2mult(CLOCK_TICK_RATE, clocksource_pit.shift);
	return clocksource_register(&clocksource_pit);
}
arch_initcall(init_pit_clocksource);
