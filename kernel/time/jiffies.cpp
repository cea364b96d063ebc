// The jiffies clock source: the tick counter itself, the source of last
// resort that time keeping starts on. Its tick is the timer's measured
// period of 999847 ns, one less than the conversions' rounded-up TICK_NSEC.
#include <kavix/clocksource.h>
#include <kavix/jiffies.h>
#include <kavix/init.h>

constexpr u32 NSEC_PER_JIFFY = 999847;
constexpr u32 JIFFIES_SHIFT = 8;

static cycle_t jiffies_read(void) { return (cycle_t)jiffies; }

struct clocksource clocksource_jiffies = {
	.name = "jiffies",
	.list = {nullptr, nullptr},
	.rating = 1, // the lowest valid rating: anything else wins
	.read = jiffies_read,
	.mask = 0xffffffff,
	.mult = NSEC_PER_JIFFY << JIFFIES_SHIFT,
	.shift = JIFFIES_SHIFT,
	.flags = 0,
};
static_assert((NSEC_PER_JIFFY << JIFFIES_SHIFT) == 255960832);

KAPI int __init init_jiffies_clocksource(void) { return clocksource_register(&clocksource_jiffies); }
core_initcall(init_jiffies_clocksource);
