// The IO-APIC set-up's timer check run again against the timer that works
// by now: it must find the ticks whatever the delay loop's calibration
// says, for a calibration taken while an emulator held the processor back
// is far short. Meant for boots without a TSC, where the check's wait has
// to come from the HPET or the PIT.
#include <kavix/selftest.h>
#include <kavix/delay.h>
#include <kavix/init.h>
#include <kavix/jiffies.h>
#include <kavix/printk.h>
#include <asm/cpufeature.h>
#include <asm/io_apic.h>

KSELFTEST(timer_check)
{
	if (no_timer_check) {
		KT_SKIP("no_timer_check: the check is not made");
		return;
	}
	unsigned long saved = loops_per_jiffy;
	// Rounds a tick: the true number, a 64th of it, and one. With a TSC
	// the check waits by it, and the delays of other processors would
	// only be cut short meanwhile: the true number alone.
	static const unsigned long shares[] = {1, 64, 0};
	for (unsigned long share : shares) {
		if (share != 1 && cpu_has_tsc)
			break;
		unsigned long lpj = share ? saved / share : 1;
		loops_per_jiffy = lpj ? lpj : 1;
		int works = timer_irq_works();
		loops_per_jiffy = saved;
		if (!works)
			printk(KERN_ERR "timer_check: no ticks found with lpj=%lu\n", lpj);
		KT_EXPECT_EQ(works, 1);
	}
}
