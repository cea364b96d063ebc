// Delay calibration against a simulated counter and tick: the timer-based
// estimate and its BogoMIPS line, attempts spoilt by long interrupts, the
// wrap of jiffies during a measurement, the "lpj=" preset, and the cycle
// rate handed to the statistics.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>

#include "fake_printk.h"
#include "hosted.h"
#include <kavix/calibrate.h>
#include <kavix/delay.h>
#include <kavix/jiffies.h>
#include <asm/paravirt.h>

namespace {
constexpr unsigned long long kRate = 1596416; // counter cycles per tick
unsigned long long t;                        // the counter
unsigned long jiffies_base;
bool timer_works = true;
unsigned long long interrupt_len; // a read at a tick edge stalls this long
long reads;

void set_counter(unsigned long long v)
{
	t = v;
	jiffies = jiffies_base + (unsigned long)(t / kRate);
}

void start_at(unsigned long jif)
{
	jiffies_base = jif;
	set_counter(kRate / 2);
	reads = 0;
}
} // namespace

extern "C" {
volatile unsigned long jiffies;
unsigned long loops_per_jiffy;
struct pv_cpu_ops pv_cpu_ops;

// Each reading advances the counter: in big strides mid-tick, in steps of
// two cycles near a tick edge, so the readings around each edge are tight.
int read_current_timer(unsigned long *v)
{
	if (!timer_works)
		return -1;
	reads++;
	*v = (unsigned long)t;
	unsigned long long edge = (t / kRate + 1) * kRate;
	if (edge - t > 8)
		set_counter(std::min(t + 100000, edge - 8));
	else if (interrupt_len)
		set_counter(t + interrupt_len);
	else
		set_counter(t + 2);
	return 0;
}
void __delay(unsigned long loops) { ADD_FAILURE() << "the loop method needs a live tick"; }
}

class Calibrate : public ::testing::Test {
protected:
	void SetUp() override
	{
		timer_works = true;
		interrupt_len = 0;
		preset_lpj = 0;
		loops_per_jiffy = 4096;
		cycles_per_jiffy = 1234; // measured already: no waiting for ticks
		cycles_per_clock = 0;
		start_at(INITIAL_JIFFIES);
		printk_log().clear();
	}
};

TEST_F(Calibrate, TimerEstimateIsTheCounterRatePerTick)
{
	calibrate_delay();
	EXPECT_EQ(loops_per_jiffy, kRate);
	EXPECT_EQ(printk_log(), "Calibrating delay using timer specific routine.. 3192.83 BogoMIPS (lpj=1596416)\n");
	EXPECT_EQ(cycles_per_clock, 12340ul);
}

TEST_F(Calibrate, MeasurementAcrossTheWrapOfJiffies)
{
	// The same run far from the wrap and with the 32-bit count wrapping at
	// its first tick edge: the wrap must change nothing, not even how many
	// readings the five attempts take.
	start_at(0x1000);
	EXPECT_EQ(calibrate_delay_direct(), kRate);
	long reads_plain = reads;
	start_at(0xffffffffUL);
	EXPECT_EQ(calibrate_delay_direct(), kRate);
	EXPECT_EQ(reads, reads_plain);
}

TEST_F(Calibrate, LongInterruptsAtTheEdgesSpoilEveryAttempt)
{
	// Two ticks lost at each edge: the two estimates differ by far more
	// than an eighth.
	interrupt_len = 2 * kRate;
	EXPECT_EQ(calibrate_delay_direct(), 0ul);
	EXPECT_EQ(printk_log(), "<4>calibrate_delay_direct() failed to get a good estimate for loops_per_jiffy.\n"
				"Probably due to long platform interrupts. Consider using \"lpj=\" boot option.\n");

	// A short stall (a quarter tick) still gives a usable estimate.
	printk_log().clear();
	interrupt_len = kRate / 4;
	unsigned long est = calibrate_delay_direct();
	EXPECT_GE(est, kRate);
	EXPECT_LT(est, kRate + kRate / 8);
	EXPECT_EQ(printk_log(), "");
}

TEST_F(Calibrate, WithoutADelayTimerNothingIsMeasured)
{
	timer_works = false;
	EXPECT_EQ(calibrate_delay_direct(), 0ul);
	EXPECT_EQ(reads, 0);
}

TEST_F(Calibrate, PresetSkipsTheMeasurement)
{
	struct {
		unsigned long lpj;
		const char *line;
	} cases[] = {
		{2000000, "Calibrating delay loop (skipped)... 4000.00 BogoMIPS preset\n"},
		{1596416, "Calibrating delay loop (skipped)... 3192.83 BogoMIPS preset\n"},
		{4, "Calibrating delay loop (skipped)... 0.00 BogoMIPS preset\n"},
	};
	for (auto &c : cases) {
		printk_log().clear();
		preset_lpj = c.lpj;
		calibrate_delay();
		EXPECT_EQ(loops_per_jiffy, c.lpj);
		EXPECT_EQ(printk_log(), c.line);
	}
	EXPECT_EQ(reads, 0);
}

TEST_F(Calibrate, CycleRateForTheStatistics)
{
	cycles_per_jiffy = 3000000;
	calc_cycles_per_jiffy();
	EXPECT_EQ(cycles_per_jiffy, 3000000ul);
	EXPECT_EQ(cycles_per_clock, 30000000ul) << "ten ticks per user clock tick";
}
