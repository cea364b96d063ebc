// Wall-clock records (timespec, timeval, timezone), the conversions between
// them, jiffies and user clock ticks, and the wall and monotonic clocks that
// time keeping maintains under xtime_lock.
#pragma once

#include <kavix/syscalls.h>

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/seqlock.h>

typedef long time_t;
typedef long suseconds_t;
typedef long clock_t;

struct timespec {
	time_t tv_sec;
	long tv_nsec;
};

struct timeval {
	time_t tv_sec;
	suseconds_t tv_usec;
};

struct timezone {
	int tz_minuteswest; // minutes west of Greenwich
	int tz_dsttime;     // type of daylight-saving correction
};

static_assert(sizeof(timespec) == 8 && sizeof(timeval) == 8 && sizeof(timezone) == 8,
	      "user-visible time records");

#define MSEC_PER_SEC 1000L
#define USEC_PER_MSEC 1000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define FSEC_PER_SEC 1000000000000000L

// One tick is the programmed timer's real period, not a round millisecond:
// every conversion between jiffies and wall-clock units uses this length.
#define TICK_NSEC 999848UL
#define TICK_USEC 1000UL // the tick as the user's microseconds (HZ 1000)
// User clock ticks (times, /proc) run at 100 a second.
#define USER_TICK_NSEC 10000000UL

// Offsets larger than this are "forever" in relative jiffies (about 12.4 days).
#define MAX_JIFFY_OFFSET 0x3FFFFFFEUL
// Seconds beyond this saturate in timespec and timeval to jiffies conversions.
#define MAX_SEC_IN_JIFFIES 1073578L

KAPI struct timezone sys_tz;
KAPI struct timespec xtime;
KAPI struct timespec wall_to_monotonic;
KAPI seqlock_t xtime_lock;
// The wall clock as of the last tick, under xtime_lock: what
// current_kernel_time reads.
KAPI struct timespec xtime_cache;

static inline int timespec_equal(const struct timespec *a, const struct timespec *b)
{
	return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

// <0, 0 or >0 as lhs is earlier than, equal to or later than rhs.
static inline int timespec_compare(const struct timespec *lhs, const struct timespec *rhs)
{
	if (lhs->tv_sec < rhs->tv_sec)
		return -1;
	if (lhs->tv_sec > rhs->tv_sec)
		return 1;
	return lhs->tv_nsec - rhs->tv_nsec;
}

// Non-negative seconds and nanoseconds below one second.
static inline bool timespec_valid(const struct timespec *ts)
{
	return ts->tv_sec >= 0 && (unsigned long)ts->tv_nsec < (unsigned long)NSEC_PER_SEC;
}

static inline s64 timespec_to_ns(const struct timespec *ts)
{
	return (s64)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

static inline s64 timeval_to_ns(const struct timeval *tv)
{
	return (s64)tv->tv_sec * NSEC_PER_SEC + tv->tv_usec * NSEC_PER_USEC;
}

// Adds ns to a normalised timespec without a 64-bit division: the loop runs
// at most a few times for the sub-second amounts it is used with.
static inline void timespec_add_ns(struct timespec *a, u64 ns)
{
	ns += a->tv_nsec;
	while (ns >= (u64)NSEC_PER_SEC) {
		ns -= NSEC_PER_SEC;
		a->tv_sec++;
	}
	a->tv_nsec = (long)ns;
}

KAPI unsigned long mktime(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
			  unsigned int min, unsigned int sec);
KAPI void set_normalized_timespec(struct timespec *ts, time_t sec, long nsec);
KAPI struct timespec ns_to_timespec(s64 nsec);
KAPI struct timeval ns_to_timeval(s64 nsec);
KAPI struct timespec timespec_trunc(struct timespec t, unsigned gran);

static inline struct timespec timespec_sub(struct timespec lhs, struct timespec rhs)
{
	struct timespec ts;
	set_normalized_timespec(&ts, lhs.tv_sec - rhs.tv_sec, lhs.tv_nsec - rhs.tv_nsec);
	return ts;
}

// Jiffies and the wall-clock units.
KAPI unsigned int jiffies_to_msecs(unsigned long j);
KAPI unsigned int jiffies_to_usecs(unsigned long j);
KAPI unsigned long msecs_to_jiffies(unsigned int m);
KAPI unsigned long usecs_to_jiffies(unsigned int u);
KAPI unsigned long timespec_to_jiffies(const struct timespec *value);
KAPI void jiffies_to_timespec(unsigned long jiffies, struct timespec *value);
KAPI unsigned long timeval_to_jiffies(const struct timeval *value);
KAPI void jiffies_to_timeval(unsigned long jiffies, struct timeval *value);
KAPI clock_t jiffies_to_clock_t(long x);
KAPI unsigned long clock_t_to_jiffies(unsigned long x);
KAPI u64 jiffies_64_to_clock_t(u64 x);
KAPI u64 nsec_to_clock_t(u64 x);

// The wall clock (time keeping).
KAPI void getnstimeofday(struct timespec *ts);
KAPI void do_gettimeofday(struct timeval *tv);
KAPI [[nodiscard]] int do_settimeofday(struct timespec *ts);
KAPI unsigned long get_seconds(void);
KAPI struct timespec current_kernel_time(void);
KAPI void getboottime(struct timespec *ts);
KAPI void monotonic_to_bootbased(struct timespec *ts);
KAPI void ktime_get_ts(struct timespec *ts);
KAPI int timekeeping_is_continuous(void);
KAPI void update_wall_time(void);
// Registers the system device that suspends and resumes time keeping.
KAPI int timekeeping_init_device(void);

// The time system calls.
KAPI int do_sys_settimeofday(struct timespec *tv, struct timezone *tz);
struct timex;
struct super_block;
KAPI struct timespec current_fs_time(struct super_block *sb);
