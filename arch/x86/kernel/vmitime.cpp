// Time from a VMI ROM: the hypervisor's cycle counters are the clock
// source and the scheduler clock, and its alarms the per-CPU tick. Alarms
// first arrive as IRQ 0; once the local APICs are up they are wired to
// each CPU's APIC timer, whose vector is IRQ 0's, so IRQ 0 becomes a
// per-CPU interrupt of the "VMI-LOCAL" chip.
#include <asm/vmi.h>
#include <asm/apic.h>
#include <asm/bug.h>
#include <asm/div64.h>
#include <asm/i8253.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/mc146818rtc.h>
#include <asm/paravirt.h>
#include <asm/tsc.h>
#include <kavix/clockchips.h>
#include <kavix/clocksource.h>
#include <kavix/init.h>
#include <kavix/interrupt.h>
#include <kavix/irq.h>
#include <kavix/percpu.h>
#include <kavix/printk.h>
#include <kavix/smp.h>
#include <kavix/string.h>
#include <kavix/time.h>

namespace {

struct {
	u64 (*get_cycle_frequency)(void);
	u64 (*get_cycle_counter)(int counter) __pvregs;
	u64 (*get_wallclock)(void);
	int (*wallclock_updated)(void);
	void (*set_alarm)(u32 flags, u64 expiry, u64 period) __pvregs;
	void (*cancel_alarm)(u32 flags) __pvregs;
} vmi_timer_ops;

constexpr int VMI_CYCLES_REAL = 0, VMI_CYCLES_AVAILABLE = 1;
constexpr u32 VMI_ALARM_IS_PERIODIC = 0x100;
constexpr u32 VMI_ALARM_WIRED_IRQ0 = 0, VMI_ALARM_WIRED_LVTT = 0x10000;
constexpr unsigned int VMI_TIMER_VECTOR = FIRST_DEVICE_VECTOR; // IRQ 0's

u32 vmi_wiring = VMI_ALARM_WIRED_IRQ0;

u64 cycles_now(void) { return vmi_timer_ops.get_cycle_counter(VMI_CYCLES_REAL); }

u64 cycles_per_tick(void)
{
	u64 f = vmi_timer_ops.get_cycle_frequency();
	do_div(f, HZ);
	return f;
}

unsigned long vmi_get_wallclock(void)
{
	u64 ns = vmi_timer_ops.get_wallclock();
	do_div(ns, NSEC_PER_SEC);
	return (unsigned long)ns;
}

static int vmi_set_wallclock(unsigned long) __pvregs;
int vmi_set_wallclock(unsigned long) { return 0; }

unsigned long long vmi_sched_clock(void)
{
	return tsc_cycles_2_ns(vmi_timer_ops.get_cycle_counter(VMI_CYCLES_AVAILABLE), cyc2ns_scale);
}

unsigned long vmi_cpu_khz(void)
{
	u64 khz = vmi_timer_ops.get_cycle_frequency();
	do_div(khz, 1000);
	return (unsigned long)khz;
}

// ---- The per-CPU clock-event device ----

// The clock-event core calls this with dev->mode still the old mode: that
// is the alarm to cancel.
void vmi_timer_set_mode(enum clock_event_mode mode, struct clock_event_device *evt)
{
	BUG_ON(!irqs_disabled());
	switch (mode) {
	case CLOCK_EVT_MODE_ONESHOT:
	case CLOCK_EVT_MODE_RESUME:
		break;
	case CLOCK_EVT_MODE_PERIODIC:
		vmi_timer_ops.set_alarm(VMI_ALARM_IS_PERIODIC | vmi_wiring, cycles_now(), cycles_per_tick());
		break;
	case CLOCK_EVT_MODE_UNUSED:
	case CLOCK_EVT_MODE_SHUTDOWN:
		if (evt->mode == CLOCK_EVT_MODE_ONESHOT)
			vmi_timer_ops.cancel_alarm(vmi_wiring);
		else if (evt->mode == CLOCK_EVT_MODE_PERIODIC)
			vmi_timer_ops.cancel_alarm(VMI_ALARM_IS_PERIODIC | vmi_wiring);
		break;
	}
}

int vmi_timer_next_event(unsigned long delta, struct clock_event_device *evt)
{
	BUG_ON(evt->mode != CLOCK_EVT_MODE_ONESHOT);
	vmi_timer_ops.set_alarm(vmi_wiring, cycles_now() + delta, 0);
	return 0;
}

const struct clock_event_device vmi_clockevent = {
	.name = "vmi-timer",
	.features = CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT,
	.shift = 22,
	.rating = 1000,
	.irq = 0,
	.set_next_event = vmi_timer_next_event,
	.set_mode = vmi_timer_set_mode,
};

DEFINE_PER_CPU(struct clock_event_device, local_events);

void vmi_time_init_clockevent(void)
{
	u64 cycles_per_msec = vmi_timer_ops.get_cycle_frequency();
	do_div(cycles_per_msec, 1000);
	int cpu = smp_processor_id();
	struct clock_event_device *evt = &per_cpu(local_events, cpu);
	memcpy(evt, &vmi_clockevent, sizeof(*evt));
	evt->mult = div_sc((unsigned long)cycles_per_msec, NSEC_PER_MSEC, evt->shift);
	evt->max_delta_ns = clockevent_delta2ns(~0UL, evt);
	evt->min_delta_ns = clockevent_delta2ns(1, evt);
	evt->cpumask = cpumask_of_cpu(cpu);
	printk(KERN_WARNING "vmi: registering clock event %s. mult=%lu shift=%u\n", evt->name, evt->mult, evt->shift);
	clockevents_register_device(evt);
}

irqreturn_t vmi_timer_interrupt(int irq, void *dev_id)
{
	struct clock_event_device *evt = &per_cpu(local_events, smp_processor_id());
	evt->event_handler(evt);
	return IRQ_HANDLED;
}

struct irqaction vmi_clock_action = {
	.handler = vmi_timer_interrupt,
	.flags = IRQF_DISABLED | IRQF_NOBALANCING,
	.mask = CPU_MASK_NONE,
	.name = "vmi-timer",
};

void vmi_time_init(void)
{
	// Mode 5 without a gate: the PIT's periodic interrupt stops.
	outb(0x3a, PIT_MODE);
	vmi_time_init_clockevent();
	(void)setup_irq(0, &vmi_clock_action);
}

// ---- IRQ 0 as each CPU's APIC timer ----

unsigned int startup_lvtt(unsigned int irq)
{
	unsigned long v = apic_read(APIC_LVTT);
	apic_write(APIC_LVTT, VMI_TIMER_VECTOR);
	return (v & APIC_SEND_PENDING) != 0;
}
void mask_lvtt(unsigned int irq) { apic_write(APIC_LVTT, apic_read(APIC_LVTT) | APIC_LVT_MASKED); }
void unmask_lvtt(unsigned int irq) { apic_write(APIC_LVTT, apic_read(APIC_LVTT) & ~APIC_LVT_MASKED); }
void ack_lvtt(unsigned int irq) { apic_write(APIC_EOI, 0); }

struct irq_chip vmi_chip = {
	.name = "VMI-LOCAL",
	.startup = startup_lvtt,
	.ack = ack_lvtt,
	.mask = mask_lvtt,
	.unmask = unmask_lvtt,
};

void vmi_time_bsp_init(void)
{
	clockevents_notify(CLOCK_EVT_NOTIFY_SUSPEND, nullptr);
	local_irq_disable();
	set_irq_chip_and_handler_name(0, &vmi_chip, handle_percpu_irq, "lvtt");
	vmi_wiring = VMI_ALARM_WIRED_LVTT;
	apic_write(APIC_LVTT, VMI_TIMER_VECTOR);
	local_irq_enable();
	clockevents_notify(CLOCK_EVT_NOTIFY_RESUME, nullptr);
}

// The LVT first: written after the device is registered, it would turn
// the periodic alarm just set into a one-shot one, and the CPU's tick
// would stop after one interrupt.
void vmi_time_ap_init(void)
{
	apic_write(APIC_LVTT, VMI_TIMER_VECTOR);
	vmi_time_init_clockevent();
}

// ---- The clock source ----

cycle_t read_real_cycles(void) { return cycles_now(); }

struct clocksource clocksource_vmi = {
	.name = "vmi-timer",
	.rating = 450,
	.read = read_real_cycles,
	.mask = CLOCKSOURCE_MASK(64),
	.shift = 22,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

bool vmi_timer_on;

int __init init_vmi_clocksource(void)
{
	if (!vmi_timer_on)
		return 0;
	u64 khz = vmi_timer_ops.get_cycle_frequency();
	do_div(khz, 1000);
	clocksource_vmi.mult = clocksource_khz2mult((u32)khz, clocksource_vmi.shift);
	printk(KERN_WARNING "vmi: registering clock source khz=%lld\n", (long long)khz);
	return clocksource_register(&clocksource_vmi);
}
device_initcall(init_vmi_clocksource);

} // namespace

KAPI void __init vmi_time_setup(bool disabled)
{
	struct vmi_relocation_info rel = vmi_lookup(VMI_CALL_GetCycleFrequency);
	if (rel.type != VMI_RELOCATION_CALL_REL || disabled)
		return;
	vmi_timer_ops.get_cycle_frequency = (u64(*)(void))rel.eip;
	(void)vmi_rom_routine(vmi_timer_ops.get_cycle_counter, VMI_CALL_GetCycleCounter);
	(void)vmi_rom_routine(vmi_timer_ops.get_wallclock, VMI_CALL_GetWallclockTime);
	(void)vmi_rom_routine(vmi_timer_ops.wallclock_updated, VMI_CALL_WallclockUpdated);
	(void)vmi_rom_routine(vmi_timer_ops.set_alarm, VMI_CALL_SetAlarm);
	(void)vmi_rom_routine(vmi_timer_ops.cancel_alarm, VMI_CALL_CancelAlarm);
	pv_time_ops.time_init = vmi_time_init;
	pv_time_ops.get_wallclock = vmi_get_wallclock;
	pv_time_ops.set_wallclock = vmi_set_wallclock;
	pv_apic_ops.setup_boot_clock = vmi_time_bsp_init;
	pv_apic_ops.setup_secondary_clock = vmi_time_ap_init;
	pv_time_ops.sched_clock = vmi_sched_clock;
	sched_clock_changed();
	pv_time_ops.get_cpu_khz = vmi_cpu_khz;
	// The hypervisor keeps the real-time clock.
	no_sync_cmos_clock = 1;
	vmi_timer_on = true;
}
