// Clock sources: free-running counters that time keeping reads between
// ticks. Drivers register them with a rating; the best one (or the one the
// administrator named) is handed to time keeping at the end of a tick.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>

typedef u64 cycle_t;

struct clocksource {
	// First cache line (128 bytes): what the driver fills in.
	const char *name;
	struct list_head list; // in clocksource_list, by rating
	int rating;            // higher is better; 0 unusable
	cycle_t (*read)(void);
	cycle_t mask; // valid bits of a reading
	u32 mult;     // ns = (cycles * mult) >> shift
	u32 shift;
	unsigned long flags;
	cycle_t (*vread)(void); // usable from user mode
	void (*resume)(void);

	// Second cache line: time-keeping state of the source in use.
	cycle_t cycles_per_tick __aligned(128); // one accumulation interval
	u64 shifted_ns_per_tick;               // cycles_per_tick * mult
	cycle_t last_cycles;                   // reading at the last accumulation
	s64 shifted_ns;                        // not yet in xtime, << shift
	s64 ntp_error;                         // NTP's minus ours, << 32

	// Watchdog state.
	struct list_head watchdog_link;
	cycle_t watchdog_last;
} __aligned(128);
static_assert(sizeof(clocksource) == 256, "two cache lines");

#define CLOCK_SOURCE_IS_CONTINUOUS 0x01
#define CLOCK_SOURCE_MUST_VERIFY 0x02
#define CLOCK_SOURCE_WATCHDOG 0x10
#define CLOCK_SOURCE_VALID_FOR_HRES 0x20

#define CLOCKSOURCE_MASK(bits) (cycle_t)((bits) < 64 ? ((1ULL << (bits)) - 1) : -1ULL)

// The multiplier that turns khz or hz counts into ns at the given shift.
static inline u32 clocksource_khz2mult(u32 khz, u32 shift_constant)
{
	u64 tmp = ((u64)1000000) << shift_constant;
	tmp += khz / 2; // round
	tmp /= khz;
	return (u32)tmp;
}

static inline u32 clocksource_hz2mult(u32 hz, u32 shift_constant)
{
	u64 tmp = ((u64)1000000000) << shift_constant;
	tmp += hz / 2;
	tmp /= hz;
	return (u32)tmp;
}

static inline cycle_t clocksource_read(struct clocksource *cs) { return cs->read(); }

static inline s64 cyc2ns(struct clocksource *cs, cycle_t cycles)
{
	u64 ret = (u64)cycles;
	ret = (ret * cs->mult) >> cs->shift;
	return (s64)ret;
}

// Sets the accumulation interval of a source that becomes current.
KAPI void clocksource_calculate_interval(struct clocksource *c, unsigned long length_nsec);

KAPI [[nodiscard]] int clocksource_register(struct clocksource *cs);
KAPI void clocksource_change_rating(struct clocksource *cs, int rating);
KAPI struct clocksource *clocksource_get_next(void);
KAPI void clocksource_resume(void);

KAPI struct clocksource clocksource_jiffies;
KAPI int init_jiffies_clocksource(void);
KAPI int clocksource_done_booting(void);

// The text forms of the sysfs attributes current_clocksource and
// available_clocksource.
KAPI ssize_t sysfs_show_current_clocksources(char *buf);
KAPI ssize_t sysfs_override_clocksource(const char *buf, size_t count);
KAPI ssize_t sysfs_show_available_clocksources(char *buf);
KAPI int init_clocksource_sysfs(void);
// "clocksource=" and the older "clock=" that names the same choice.
KAPI int boot_override_clocksource(char *str);
KAPI int boot_override_clock(char *str);
