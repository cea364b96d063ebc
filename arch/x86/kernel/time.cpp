// The timer interrupt and the CMOS clock. Scaffolding until the clocks are
// built.
#include <kavix/start_kernel.h>
#include <kavix/sched.h>
#include <kavix/jiffies.h>

void (*late_time_init)(void);

KAPI void time_init(void) {}

// Nanoseconds since boot; until the TSC is calibrated, ticks are all we have.
KAPI unsigned long long sched_clock(void)
{
	return (unsigned long long)(jiffies_64 - INITIAL_JIFFIES) * 1000000ULL;
}
