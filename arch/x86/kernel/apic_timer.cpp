// The local APIC timer as each CPU's clock-event device: calibrated once at
// boot against the global clock-event device (cross-checked with the ACPI
// power-management timer or with jiffies), registered by every CPU with the
// shared calibration, and its interrupt on vector 0xef.
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/nmi.h>
#include <asm/io.h>
#include <asm/tsc.h>
#include <asm/msr.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/div64.h>
#include <kavix/clockchips.h>
#include <kavix/hardirq.h>
#include <kavix/acpi.h>
#include <kavix/jiffies.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/irq.h>
#include <kavix/printk.h>
#include <kavix/smp.h>

constexpr unsigned int APIC_DIVISOR = 16;
constexpr int LAPIC_CAL_LOOPS = 100; // ticks: 100 ms at HZ 1000
constexpr unsigned long long TICK_NSEC_CAL = 999848ULL;
constexpr u32 PMTMR_TICKS_PER_SEC = 3579545;
constexpr long PM_100MS = PMTMR_TICKS_PER_SEC / 10; // 357954
constexpr long PM_TOLERANCE = PM_100MS / 100;       // 1 %: 3579

int local_apic_timer_disabled;
int local_apic_timer_c2_ok;
int local_apic_timer_verify_ok;
unsigned int calibration_result;

static int lapic_next_event(unsigned long delta, struct clock_event_device *evt);
static void lapic_timer_setup(enum clock_event_mode mode, struct clock_event_device *evt);
static void lapic_timer_broadcast(cpumask_t mask);

// The template each CPU copies. The dummy bit goes once calibration worked:
// until then the device only holds the broadcast's place.
static struct clock_event_device lapic_clockevent = {
	.name = "lapic",
	.features = CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP | CLOCK_EVT_FEAT_DUMMY,
	.shift = 32,
	.rating = 100,
	.irq = -1,
	.set_next_event = lapic_next_event,
	.set_mode = lapic_timer_setup,
	.broadcast = lapic_timer_broadcast,
};
static DEFINE_PER_CPU(struct clock_event_device, lapic_events);

KAPI struct clock_event_device *lapic_clockevent_device(int cpu) { return &per_cpu(lapic_events, cpu); }

static int __init parse_disable_lapic_timer(char *arg)
{
	local_apic_timer_disabled = 1;
	return 0;
}
early_param("nolapic_timer", parse_disable_lapic_timer);
static int __init parse_noapictimer(char *arg) { return parse_disable_lapic_timer(arg); }
early_param("noapictimer", parse_noapictimer);

static int __init parse_lapic_timer_c2_ok(char *arg)
{
	local_apic_timer_c2_ok = 1;
	return 0;
}
early_param("lapic_timer_c2_ok", parse_lapic_timer_c2_ok);

// ---- Programming ----

KAPI void __setup_APIC_LVTT(unsigned int clocks, int oneshot, int irqen)
{
	unsigned int lvtt_value = LOCAL_TIMER_VECTOR;
	if (!oneshot)
		lvtt_value |= APIC_LVT_TIMER_PERIODIC;
	if (!APIC_INTEGRATED(GET_APIC_VERSION(apic_read(APIC_LVR))))
		lvtt_value |= APIC_LVT_TIMER_BASE_DIV;
	if (!irqen)
		lvtt_value |= APIC_LVT_MASKED;
	apic_write_atomic(APIC_LVTT, lvtt_value);

	unsigned int tmp = apic_read(APIC_TDCR);
	apic_write_atomic(APIC_TDCR, (tmp & ~0xfu) | APIC_TDR_DIV_16);
	if (!oneshot)
		apic_write_atomic(APIC_TMICT, clocks / APIC_DIVISOR);
}

// The one-shot reprogramming of every tick is a plain store: the exchange of
// apic_write_atomic is there for the write erratum of the first local APICs,
// which no 686-class processor has, and a locked access to device memory is
// slow on the bus and in emulators alike.
static int lapic_next_event(unsigned long delta, struct clock_event_device *evt)
{
	apic_write(APIC_TMICT, delta);
	return 0;
}

static void lapic_timer_setup(enum clock_event_mode mode, struct clock_event_device *evt)
{
	// Before calibration there is nothing sensible to program.
	if (!local_apic_timer_verify_ok)
		return;
	IrqSaveGuard irqs;
	switch (mode) {
	case CLOCK_EVT_MODE_PERIODIC:
	case CLOCK_EVT_MODE_ONESHOT:
		__setup_APIC_LVTT(calibration_result, mode != CLOCK_EVT_MODE_PERIODIC, 1);
		break;
	case CLOCK_EVT_MODE_UNUSED:
	case CLOCK_EVT_MODE_SHUTDOWN:
		apic_write_atomic(APIC_LVTT, apic_read(APIC_LVTT) | APIC_LVT_MASKED | LOCAL_TIMER_VECTOR);
		break;
	case CLOCK_EVT_MODE_RESUME:
		break;
	}
}

static void lapic_timer_broadcast(cpumask_t mask) { genapic->send_IPI_mask(mask, LOCAL_TIMER_VECTOR); }

KAPI void setup_APIC_timer(void)
{
	struct clock_event_device *levt = &__get_cpu_var(lapic_events);
	*levt = lapic_clockevent;
	levt->cpumask = cpumask_of_cpu(smp_processor_id());
	clockevents_register_device(levt);
}

// ---- Calibration ----

static volatile int lapic_cal_loops = -1;
static long lapic_cal_t1, lapic_cal_t2;
static unsigned long long lapic_cal_tsc1, lapic_cal_tsc2;
static long lapic_cal_pm1, lapic_cal_pm2;
static unsigned long lapic_cal_j1, lapic_cal_j2;

// Runs on every tick of the device it is installed on.
static void __init lapic_cal_handler(struct clock_event_device *dev)
{
	long tapic = apic_read(APIC_TMCCT);
	long pm = pmtmr_ioport ? (long)(inl((u16)pmtmr_ioport) & 0xffffff) : 0;
	unsigned long long tsc = cpu_has_tsc ? read_tsc() : 0;

	int loop = lapic_cal_loops;
	lapic_cal_loops = loop + 1;
	switch (loop) {
	case 0:
		lapic_cal_t1 = tapic;
		lapic_cal_tsc1 = tsc;
		lapic_cal_pm1 = pm;
		lapic_cal_j1 = jiffies;
		break;
	case LAPIC_CAL_LOOPS:
		lapic_cal_t2 = tapic;
		lapic_cal_tsc2 = tsc;
		if (pm < lapic_cal_pm1)
			pm += 0x1000000; // the 24-bit counter wrapped
		lapic_cal_pm2 = pm;
		lapic_cal_j2 = jiffies;
		break;
	default:
		break;
	}
}

// Halted between the ticks rather than spinning: the samples are taken
// in the tick's handler, so the result is the same, and the processor is
// free meanwhile (a hypervisor's to give away; under QEMU's instruction
// counting the guest clock jumps to the next tick instead of being spun
// through, 5 s of the host's time in each such boot).
static void __init wait_for_calibration(void)
{
	local_irq_disable();
	while (lapic_cal_loops <= LAPIC_CAL_LOOPS) {
		safe_halt();
		local_irq_disable();
	}
	local_irq_enable();
}

KAPI void __init setup_boot_APIC_clock(void)
{
	struct clock_event_device *levt = &__get_cpu_var(lapic_events);

	if (local_apic_timer_disabled) {
		// On SMP the dummy still takes its place so that the broadcast
		// device delivers this CPU's tick.
		if (num_possible_cpus() > 1)
			setup_APIC_timer();
		return;
	}

	apic_printk(APIC_VERBOSE, "Using local APIC timer interrupts.\ncalibrating APIC timer ...\n");

	local_irq_disable();
	void (*real_handler)(struct clock_event_device *) = global_clock_event->event_handler;
	global_clock_event->event_handler = lapic_cal_handler;
	lapic_cal_loops = 0;
	__setup_APIC_LVTT(1000000000, 0, 0);
	local_irq_enable();
	wait_for_calibration();
	local_irq_disable();
	global_clock_event->event_handler = real_handler;

	long delta = lapic_cal_t1 - lapic_cal_t2; // the counter counts down
	apic_printk(APIC_VERBOSE, "... lapic delta = %ld\n", delta);
	long deltapm = lapic_cal_pm2 - lapic_cal_pm1;
	apic_printk(APIC_VERBOSE, "... PM timer delta = %ld\n", deltapm);

	bool pm_referenced = false;
	if (deltapm) {
		if (deltapm > PM_100MS - PM_TOLERANCE && deltapm < PM_100MS + PM_TOLERANCE) {
			apic_printk(APIC_VERBOSE, "... PM timer result ok\n");
		} else {
			// The PIT's 100 ms were not 100 ms: the PM timer wins.
			u64 mult = ((1000000000ULL << 22) + PMTMR_TICKS_PER_SEC / 2) / PMTMR_TICKS_PER_SEC;
			u64 res = ((u64)deltapm * mult) >> 22;
			do_div(res, 1000000);
			printk(KERN_WARNING "APIC calibration not consistent with PM Timer: %ldms instead of 100ms\n",
			       (long)res);
			u64 scaled = (u64)delta * PM_100MS;
			do_div(scaled, (u32)deltapm);
			printk(KERN_INFO "APIC delta adjusted to PM-Timer: %lu (%ld)\n", (unsigned long)scaled, delta);
			delta = (long)scaled;
		}
		pm_referenced = true;
	}

	lapic_clockevent.mult = div_sc(delta, TICK_NSEC_CAL * LAPIC_CAL_LOOPS, lapic_clockevent.shift);
	lapic_clockevent.max_delta_ns = clockevent_delta2ns(0x7FFFFF, &lapic_clockevent);
	lapic_clockevent.min_delta_ns = clockevent_delta2ns(0xF, &lapic_clockevent);
	calibration_result = (unsigned int)(delta * APIC_DIVISOR / LAPIC_CAL_LOOPS);

	apic_printk(APIC_VERBOSE, "..... delta %ld\n", delta);
	apic_printk(APIC_VERBOSE, "..... mult: %ld\n", (long)lapic_clockevent.mult);
	apic_printk(APIC_VERBOSE, "..... calibration result: %u\n", calibration_result);
	if (cpu_has_tsc) {
		u64 cycles = (lapic_cal_tsc2 - lapic_cal_tsc1) * (1000000 / HZ);
		do_div(cycles, LAPIC_CAL_LOOPS);
		unsigned long khz = (unsigned long)cycles;
		apic_printk(APIC_VERBOSE, "..... CPU clock speed is %lu.%04lu MHz.\n", khz / 1000000,
			    khz % 1000000 / 100);
	}
	apic_printk(APIC_VERBOSE, "..... host bus clock speed is %u.%04u MHz.\n", calibration_result / (1000000 / HZ),
		    calibration_result % (1000000 / HZ));

	local_apic_timer_verify_ok = 1;

	if (!pm_referenced) {
		apic_printk(APIC_VERBOSE, "... verify APIC timer\n");
		// Let the APIC timer tick by itself and count jiffies meanwhile.
		levt->event_handler = lapic_cal_handler;
		lapic_timer_setup(CLOCK_EVT_MODE_PERIODIC, levt);
		lapic_cal_loops = -1;
		local_irq_enable();
		wait_for_calibration();
		local_irq_disable();
		lapic_timer_setup(CLOCK_EVT_MODE_SHUTDOWN, levt);
		local_irq_enable();

		unsigned long jif = lapic_cal_j2 - lapic_cal_j1;
		apic_printk(APIC_VERBOSE, "... jiffies delta = %lu\n", jif);
		if (jif >= (unsigned long)LAPIC_CAL_LOOPS - 2 && jif <= (unsigned long)LAPIC_CAL_LOOPS + 2)
			apic_printk(APIC_VERBOSE, "... jiffies result ok\n");
		else
			local_apic_timer_verify_ok = 0;
	} else {
		local_irq_enable();
	}

	if (!local_apic_timer_verify_ok) {
		printk(KERN_WARNING "APIC timer disabled due to verification failure.\n");
		if (num_possible_cpus() == 1)
			return;
	} else if (nmi_watchdog == NMI_IO_APIC) {
		// The PIT must keep ticking for the watchdog's NMIs.
		printk(KERN_WARNING "APIC timer registered as dummy, due to nmi_watchdog=1!\n");
	} else {
		lapic_clockevent.features &= ~CLOCK_EVT_FEAT_DUMMY;
	}

	setup_APIC_timer();
}

KAPI void setup_secondary_APIC_clock(void) { setup_APIC_timer(); }

// ---- The interrupt ----

KAPI void local_apic_timer_interrupt(void)
{
	int cpu = smp_processor_id();
	struct clock_event_device *evt = &per_cpu(lapic_events, cpu);

	if (!evt->event_handler) {
		printk(KERN_WARNING "Spurious LAPIC timer interrupt on cpu %d\n", cpu);
		lapic_timer_setup(CLOCK_EVT_MODE_SHUTDOWN, evt);
		return;
	}
	irq_stat[cpu].apic_timer_irqs++;
	evt->event_handler(evt);
}

KAPI void smp_apic_timer_interrupt(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	ack_APIC_irq();
	irq_enter();
	local_apic_timer_interrupt();
	irq_exit();
	set_irq_regs(old_regs);
}

KAPI int setup_profiling_timer(unsigned int multiplier) { return -EINVAL; }
