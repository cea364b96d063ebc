// Delay-loop calibration: loops_per_jiffy measured against the tick, from the
// delay timer when it has one or by timing the loop itself, reported as
// BogoMIPS; then the cycle counter's rate per tick for the statistics.
#include <kavix/calibrate.h>
#include <kavix/start_kernel.h>
#include <kavix/delay.h>
#include <kavix/jiffies.h>
#include <kavix/printk.h>
#include <kavix/sprintf.h>
#include <kavix/init.h>
#include <kavix/types.h>
#include <asm/msr.h>
#include <asm/processor.h>

unsigned long preset_lpj;
unsigned long cycles_per_jiffy;
unsigned long cycles_per_clock;

static int __init lpj_setup(char *str)
{
	preset_lpj = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("lpj=", lpj_setup);

constexpr int DELAY_CALIBRATION_TICKS = (HZ < 100) ? 1 : (HZ / 100);
constexpr int MAX_DIRECT_CALIBRATION_RETRIES = 5;
constexpr int LPS_PREC = 8;

// A secondary processor calibrates while the tick's owner waits for it. An
// emulator that runs processors in turn switches at a pause, so a wait that
// never pauses keeps the owner from its tick; one that pauses every round
// makes an emulator that runs them side by side take its global lock every
// round, which delays the tick as much. A pause every 64 readings does both.
static inline void relax_now_and_then(unsigned n)
{
	if ((n & 63) == 63)
		cpu_relax();
}

// Each attempt times ten ticks with readings on both sides of its first and
// last edge; the two estimates differ by the edges' uncertainty, which
// interrupts during the wait widen. Only tight attempts count.
KAPI unsigned long calibrate_delay_direct(void)
{
	unsigned long pre_start, start, post_start;
	unsigned long pre_end, end, post_end;
	unsigned long good_tsc_sum = 0, good_tsc_count = 0;

	if (read_current_timer(&pre_start) < 0)
		return 0;

	for (int i = 0; i < MAX_DIRECT_CALIBRATION_RETRIES; i++) {
		pre_start = 0;
		read_current_timer(&start);
		unsigned long start_jiffies = jiffies;
		for (unsigned n = 0; time_before_eq(jiffies, start_jiffies + 1); n++) {
			pre_start = start;
			read_current_timer(&start);
			relax_now_and_then(n);
		}
		read_current_timer(&post_start);

		pre_end = 0;
		end = post_start;
		for (unsigned n = 0; time_before_eq(jiffies, start_jiffies + 1 + DELAY_CALIBRATION_TICKS); n++) {
			pre_end = end;
			read_current_timer(&end);
			relax_now_and_then(n);
		}
		read_current_timer(&post_end);

		unsigned long tsc_rate_max = (post_end - pre_start) / DELAY_CALIBRATION_TICKS;
		unsigned long tsc_rate_min = (pre_end - post_start) / DELAY_CALIBRATION_TICKS;
		if (pre_start != 0 && pre_end != 0 && (tsc_rate_max - tsc_rate_min) < (tsc_rate_max >> 3)) {
			good_tsc_count++;
			good_tsc_sum += tsc_rate_max;
		}
	}

	if (good_tsc_count)
		return good_tsc_sum / good_tsc_count;

	printk(KERN_WARNING "calibrate_delay_direct() failed to get a good estimate for loops_per_jiffy.\n"
			    "Probably due to long platform interrupts. Consider using \"lpj=\" boot option.\n");
	return 0;
}

static inline unsigned long wait_for_tick_edge(void)
{
	unsigned long ticks = jiffies;
	while (ticks == jiffies)
		cpu_relax();
	return jiffies;
}

// Doubling until one delay outlasts a tick, then eight bits of successive
// approximation below the bit found.
static unsigned long calibrate_delay_loop(void)
{
	unsigned long lpj = 1UL << 12;
	while ((lpj <<= 1) != 0) {
		unsigned long ticks = wait_for_tick_edge();
		__delay(lpj);
		if (jiffies != ticks)
			break;
	}

	lpj >>= 1;
	unsigned long loopbit = lpj;
	int lps_precision = LPS_PREC;
	while (lps_precision-- && (loopbit >>= 1)) {
		lpj |= loopbit;
		unsigned long ticks = wait_for_tick_edge();
		__delay(lpj);
		if (jiffies != ticks)
			lpj &= ~loopbit;
	}
	return lpj;
}

static void calibrate_cycles(void)
{
	wait_for_tick_edge();
	u64 start = read_tsc();
	wait_for_tick_edge();
	u64 delta = read_tsc() - start;
	cycles_per_jiffy = (unsigned long)delta;
	if (delta >> 32) {
		printk("CPU too fast! timings are incorrect\n");
		cycles_per_jiffy = (unsigned long)-1;
	}
}

// Once, on the first processor that calibrates.
KAPI void calc_cycles_per_jiffy(void)
{
	if (!cycles_per_jiffy)
		calibrate_cycles();
	if (cycles_per_jiffy) {
		cycles_per_clock = cycles_per_jiffy * (HZ / USER_HZ);
	} else {
		printk(KERN_WARNING "Cycles are stuck! Some statistics will not be available.");
		cycles_per_jiffy = 1;
		cycles_per_clock = 1;
	}
}

KAPI void calibrate_delay(void)
{
	if (preset_lpj) {
		loops_per_jiffy = preset_lpj;
		printk("Calibrating delay loop (skipped)... %lu.%02lu BogoMIPS preset\n", loops_per_jiffy / (500000 / HZ),
		       (loops_per_jiffy / (5000 / HZ)) % 100);
	} else {
		unsigned long lpj = calibrate_delay_direct();
		if (lpj) {
			printk("Calibrating delay using timer specific routine.. ");
		} else {
			printk(KERN_DEBUG "Calibrating delay loop... ");
			lpj = calibrate_delay_loop();
		}
		loops_per_jiffy = lpj;
		printk("%lu.%02lu BogoMIPS (lpj=%lu)\n", loops_per_jiffy / (500000 / HZ),
		       (loops_per_jiffy / (5000 / HZ)) % 100, loops_per_jiffy);
	}
	calc_cycles_per_jiffy();
}
