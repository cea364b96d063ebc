// The time-stamp counter: its frequency measured against PIT channel 2, the
// "tsc" clock source, the scheduler clock, the trust we place in it (lost for
// good on the first sign of trouble) and its rescaling on frequency changes.
#include <asm/tsc.h>
#include <asm/i8253.h>
#include <asm/io.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/div64.h>
#include <kavix/clocksource.h>
#include <kavix/notifier.h>
#include <kavix/cpufreq.h>
#include <kavix/cpumask.h>
#include <kavix/jiffies.h>
#include <kavix/delay.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/sched.h>


unsigned int cpu_khz;
unsigned int tsc_khz;
unsigned long cyc2ns_scale;
int tsc_enabled;
int tsc_unstable;
int tsc_disable;
bool sched_clock_is_tsc;
static unsigned int current_tsc_khz;

constexpr int CALIBRATE_TIME_MSEC = 30;
constexpr unsigned CALIBRATE_LATCH = CLOCK_TICK_RATE * CALIBRATE_TIME_MSEC / 1000; // 35795
static_assert(CALIBRATE_LATCH == 35795);

// ---- Frequency measurement ------------------------------------------------------------

// Cycles in 30 ms of PIT channel 2, three rounds, the shortest kept: an
// interrupt or a hypervisor stealing time only makes a round longer.
KAPI unsigned long native_calculate_cpu_khz(void)
{
	u64 delta64 = ~0ULL;
	IrqSaveGuard irqs;

	for (int i = 0; i < 3; i++) {
		// Gate channel 2 on, speaker off; mode 0 raises the output bit
		// when the count runs out.
		outb((inb(PIT_GATE) & ~0x02) | 0x01, PIT_GATE);
		outb(0xb0, PIT_MODE); // channel 2, low then high byte, mode 0, binary
		outb(CALIBRATE_LATCH & 0xff, PIT_CH2);
		io_delay();
		outb(CALIBRATE_LATCH >> 8, PIT_CH2);
		io_delay();

		u64 start = read_tsc();
		unsigned long count = 0;
		u8 gate;
		do {
			gate = inb(PIT_GATE);
			io_delay();
			count++;
		} while (!(gate & 0x20));
		u64 end = read_tsc();

		// A loop that ended at once, or a counter that hardly moved, is
		// no measurement.
		if (count <= 1 || end - start <= 30)
			continue;
		if (end - start < delta64)
			delta64 = end - start;
	}

	// No good round, or a processor beyond 4 GHz-times-30-ms.
	if (delta64 > (1ULL << 32))
		return 0;
	delta64 += CALIBRATE_TIME_MSEC / 2; // round
	do_div(delta64, CALIBRATE_TIME_MSEC);
	return (unsigned long)delta64;
}

// ---- Trust ------------------------------------------------------------------------------

static cycle_t tsc_clocksource_read(void) { return read_tsc(); }

static struct clocksource clocksource_tsc = {
	.name = "tsc",
	.rating = 300,
	.read = tsc_clocksource_read,
	.mask = CLOCKSOURCE_MASK(64),
	.mult = 0, // set from the measured frequency at registration
	.shift = 22,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY,
};

KAPI void mark_tsc_unstable(const char *reason)
{
	if (tsc_unstable)
		return;
	tsc_unstable = 1;
	tsc_enabled = 0;
	sched_clock_changed();
	printk("Marking TSC unstable due to: %s.\n", reason);
	// Registered (it has its multiplier): re-sort it through the registry.
	if (clocksource_tsc.mult)
		clocksource_change_rating(&clocksource_tsc, 0);
	else
		clocksource_tsc.rating = 0;
}

KAPI int check_tsc_unstable(void) { return tsc_unstable; }

// Counters of several sockets are assumed to drift apart, except Intel's.
KAPI int unsynchronized_tsc(void)
{
	if (!cpu_has_tsc || tsc_unstable)
		return 1;
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL && num_possible_cpus() > 1) {
		tsc_unstable = 1;
		sched_clock_changed();
	}
	return tsc_unstable;
}

// The processor's clock is not re-measured once secondary CPUs may run.
KAPI int recalibrate_cpu_khz(void) { return -ENODEV; }

// ---- Set-up -------------------------------------------------------------------------------

KAPI void __init tsc_init(void)
{
	if (!cpu_has_tsc || tsc_disable) {
		tsc_disable = 1;
		return;
	}

	cpu_khz = tsc_khz = (unsigned int)PVOP_CALL(unsigned long, pv_time_ops.get_cpu_khz);
	if (!cpu_khz) {
		tsc_disable = 1;
		return;
	}

	printk("Detected %lu.%03lu MHz processor.\n", (unsigned long)cpu_khz / 1000, (unsigned long)cpu_khz % 1000);
	cyc2ns_scale = tsc_cyc2ns_scale(cpu_khz);
	use_tsc_delay();

	unsynchronized_tsc();
	current_tsc_khz = tsc_khz;
	clocksource_tsc.mult = clocksource_khz2mult(current_tsc_khz, clocksource_tsc.shift);

	// Already distrusted: still registered, but never chosen.
	if (check_tsc_unstable()) {
		clocksource_tsc.rating = 0;
		clocksource_tsc.flags &= ~CLOCK_SOURCE_IS_CONTINUOUS;
	} else {
		tsc_enabled = 1;
		sched_clock_changed();
	}
	(void)clocksource_register(&clocksource_tsc);
}

// Nanoseconds since boot: the counter once measured (even when it is
// distrusted for time keeping: scheduling tolerates small errors), the tick
// count before that.
KAPI unsigned long long native_sched_clock(void)
{
	if (unlikely(!tsc_enabled && !tsc_unstable))
		return (unsigned long long)(jiffies_64 - INITIAL_JIFFIES) * (1000000000 / HZ);
	return tsc_cycles_2_ns(read_tsc(), cyc2ns_scale);
}

KAPI void sched_clock_changed(void)
{
	sched_clock_is_tsc = pv_time_ops.sched_clock == native_sched_clock && (tsc_enabled | tsc_unstable);
}

KAPI unsigned long long sched_clock(void) { return PVOP_CALL64(pv_time_ops.sched_clock); }

static int __init notsc_setup(char *str)
{
	printk(KERN_WARNING "notsc: this kernel always uses the TSC, cannot disable it.\n");
	return 1;
}
__setup("notsc", notsc_setup);

// ---- Frequency changes ---------------------------------------------------------------------

struct cpufreq_freqs {
	unsigned int cpu;
	unsigned int old; // kHz
	unsigned int new_;
	u8 flags;
};

#define CPUFREQ_PRECHANGE 0
#define CPUFREQ_POSTCHANGE 1
#define CPUFREQ_RESUMECHANGE 8
#define CPUFREQ_CONST_LOOPS 0x02

// The first notification fixes the references every later value scales.
static unsigned int ref_freq;
static unsigned long loops_per_jiffy_ref;
static unsigned int cpu_khz_ref;

static unsigned long scale(unsigned long ref, unsigned int num, unsigned int den)
{
	u64 v = (u64)ref * num;
	do_div(v, den);
	return (unsigned long)v;
}

KAPI int time_cpufreq_notifier(struct notifier_block *nb, unsigned long val, void *data)
{
	struct cpufreq_freqs *freq = (struct cpufreq_freqs *)data;
	if (!ref_freq) {
		if (!freq->old) {
			ref_freq = freq->new_;
			return 0;
		}
		ref_freq = freq->old;
		loops_per_jiffy_ref = per_cpu(cpu_info, freq->cpu).loops_per_jiffy;
		cpu_khz_ref = cpu_khz;
	}

	// Speed up before the change and slow down after it, so delays are
	// never too short in between.
	bool act = (val == CPUFREQ_PRECHANGE && freq->old < freq->new_) ||
		   (val == CPUFREQ_POSTCHANGE && freq->old > freq->new_) || val == CPUFREQ_RESUMECHANGE;
	if (!act)
		return 0;

	bool const_loops = freq->flags & CPUFREQ_CONST_LOOPS;
	if (!const_loops)
		per_cpu(cpu_info, freq->cpu).loops_per_jiffy = scale(loops_per_jiffy_ref, freq->new_, ref_freq);

	if (cpu_khz) {
		if (num_online_cpus() == 1)
			cpu_khz = (unsigned int)scale(cpu_khz_ref, freq->new_, ref_freq);
		if (!const_loops) {
			tsc_khz = cpu_khz;
			cyc2ns_scale = tsc_cyc2ns_scale(cpu_khz);
			mark_tsc_unstable("cpufreq changes");
		}
	}
	return 0;
}

static struct notifier_block time_cpufreq_notifier_block = {time_cpufreq_notifier, nullptr, 0};

KAPI int __init cpufreq_tsc(void)
{
	return cpufreq_register_notifier(&time_cpufreq_notifier_block, CPUFREQ_TRANSITION_NOTIFIER);
}
core_initcall(cpufreq_tsc);
