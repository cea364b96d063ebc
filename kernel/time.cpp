// The classic time system calls and the conversions between jiffies,
// wall-clock units and user clock ticks. One jiffy lasts TICK_NSEC (the
// programmed timer's real period), so 1000 jiffies fall just short of a second.
#include <kavix/time.h>
#include <kavix/hrtimer.h>
#include <kavix/timex.h>
#include <kavix/jiffies.h>
#include <kavix/errno.h>
#include <kavix/security.h>
#include <asm/uaccess.h>
#include <asm/irqflags.h>
#include <asm/div64.h>

struct timezone sys_tz;


KAPI long sys_time(time_t *tloc)
{
	time_t i = (time_t)get_seconds();
	if (tloc && put_user(i, tloc))
		return -EFAULT;
	return i;
}

KAPI long sys_stime(time_t *tptr)
{
	struct timespec tv;
	if (get_user(tv.tv_sec, tptr))
		return -EFAULT;
	tv.tv_nsec = 0;
	int err = cap_settime(&tv, nullptr);
	if (err)
		return err;
	return do_settimeofday(&tv);
}

KAPI long sys_gettimeofday(struct timeval *tv, struct timezone *tz)
{
	if (likely(tv != nullptr)) {
		struct timeval ktv;
		do_gettimeofday(&ktv);
		if (copy_to_user(tv, &ktv, sizeof(ktv)))
			return -EFAULT;
	}
	if (unlikely(tz != nullptr)) {
		if (copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
			return -EFAULT;
	}
	return 0;
}

// The hardware clock of a machine that also runs another system is often
// kept in local time: the first time zone given at boot (without a time)
// moves the clock by it, leaving monotonic time where it was.
static void warp_clock(void)
{
	{
		SeqWriteIrqSaveGuard guard(&xtime_lock);
		wall_to_monotonic.tv_sec -= sys_tz.tz_minuteswest * 60;
		xtime.tv_sec += sys_tz.tz_minuteswest * 60;
	}
	clock_was_set();
}

static int firsttime = 1;

KAPI int do_sys_settimeofday(struct timespec *tv, struct timezone *tz)
{
	if (tv && !timespec_valid(tv))
		return -EINVAL;
	int err = cap_settime(tv, tz);
	if (err)
		return err;

	if (tz) {
		sys_tz = *tz;
		if (firsttime) {
			firsttime = 0;
			if (!tv)
				warp_clock();
		}
	}
	if (tv)
		return do_settimeofday(tv);
	return 0;
}

KAPI long sys_settimeofday(struct timeval *tv, struct timezone *tz)
{
	struct timeval user_tv;
	struct timespec new_ts;
	struct timezone new_tz;

	if (tv) {
		if (copy_from_user(&user_tv, tv, sizeof(*tv)))
			return -EFAULT;
		new_ts.tv_sec = user_tv.tv_sec;
		new_ts.tv_nsec = user_tv.tv_usec * NSEC_PER_USEC;
	}
	if (tz) {
		if (copy_from_user(&new_tz, tz, sizeof(*tz)))
			return -EFAULT;
	}
	return do_sys_settimeofday(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

KAPI long sys_adjtimex(struct timex *txc_p)
{
	struct timex txc;
	if (copy_from_user(&txc, txc_p, sizeof(struct timex)))
		return -EFAULT;
	int ret = do_adjtimex(&txc);
	return copy_to_user(txc_p, &txc, sizeof(struct timex)) ? -EFAULT : ret;
}

KAPI struct timespec timespec_trunc(struct timespec t, unsigned gran)
{
	// A jiffy or finer: the clock's own resolution is coarser already.
	if (gran <= 1000000U) {
		// nothing
	} else if (gran == (unsigned)NSEC_PER_SEC) {
		t.tv_nsec = 0;
	} else {
		t.tv_nsec -= t.tv_nsec % gran;
	}
	return t;
}

// ---- Jiffies and wall-clock units ----------------------------------------------

static_assert(HZ == 1000, "milliseconds are jiffies");

KAPI unsigned int jiffies_to_msecs(unsigned long j) { return j; }

KAPI unsigned int jiffies_to_usecs(unsigned long j) { return j * 1000U; }

KAPI unsigned long msecs_to_jiffies(unsigned int m)
{
	// A negative int is a caller's "forever".
	if ((int)m < 0)
		return MAX_JIFFY_OFFSET;
	return m;
}

KAPI unsigned long usecs_to_jiffies(unsigned int u)
{
	// jiffies_to_usecs(MAX_JIFFY_OFFSET), as it wraps in 32 bits.
	if (u > 4294965296U)
		return MAX_JIFFY_OFFSET;
	return (u + 999) / 1000;
}

// Fixed-point factors: jiffies = (sec * SEC_CONVERSION + sub-second part)
// >> SEC_JIFFIE_SC, each factor rounded up so results round up.
constexpr int SEC_JIFFIE_SC = 22;
constexpr int NSEC_JIFFIE_SC = 29;
constexpr int USEC_JIFFIE_SC = 41;
constexpr u64 SEC_CONVERSION = 0xFA09BAC0ULL;  // ceil(10^9 << 22 / TICK_NSEC)
constexpr u64 NSEC_CONVERSION = 0x863CF63CULL; // ceil(1 << 51 / TICK_NSEC)
constexpr u64 USEC_CONVERSION = 0x83178876ULL; // ceil(1000 << 41 / TICK_NSEC)
constexpr u64 USEC_ROUND = (1ULL << USEC_JIFFIE_SC) - 1;

static_assert(SEC_CONVERSION == ((1000000000ULL << SEC_JIFFIE_SC) + TICK_NSEC - 1) / TICK_NSEC);
static_assert(NSEC_CONVERSION == ((1ULL << (SEC_JIFFIE_SC + NSEC_JIFFIE_SC)) + TICK_NSEC - 1) / TICK_NSEC);
static_assert(USEC_CONVERSION == ((1000ULL << USEC_JIFFIE_SC) + TICK_NSEC - 1) / TICK_NSEC);

KAPI unsigned long timespec_to_jiffies(const struct timespec *value)
{
	u64 sec = (u64)value->tv_sec;
	u64 nsec = (u64)(value->tv_nsec + (long)TICK_NSEC - 1);
	if (value->tv_sec >= MAX_SEC_IN_JIFFIES) {
		sec = MAX_SEC_IN_JIFFIES;
		nsec = 0;
	}
	return (unsigned long)((sec * SEC_CONVERSION + ((nsec * NSEC_CONVERSION) >> NSEC_JIFFIE_SC)) >> SEC_JIFFIE_SC);
}

KAPI void jiffies_to_timespec(unsigned long j, struct timespec *value)
{
	u64 nsec = (u64)j * TICK_NSEC;
	u32 rem = do_div(nsec, NSEC_PER_SEC);
	value->tv_sec = (time_t)nsec;
	value->tv_nsec = (long)rem;
}

KAPI unsigned long timeval_to_jiffies(const struct timeval *value)
{
	u64 sec = (u64)value->tv_sec;
	u64 usec = (u64)value->tv_usec;
	if (value->tv_sec >= MAX_SEC_IN_JIFFIES) {
		sec = MAX_SEC_IN_JIFFIES;
		usec = 0;
	}
	return (unsigned long)((sec * SEC_CONVERSION +
				((usec * USEC_CONVERSION + USEC_ROUND) >> (USEC_JIFFIE_SC - SEC_JIFFIE_SC))) >>
			       SEC_JIFFIE_SC);
}

KAPI void jiffies_to_timeval(unsigned long j, struct timeval *value)
{
	u64 nsec = (u64)j * TICK_NSEC;
	u32 rem = do_div(nsec, NSEC_PER_SEC);
	value->tv_sec = (time_t)nsec;
	value->tv_usec = (suseconds_t)(rem / NSEC_PER_USEC);
}

KAPI clock_t jiffies_to_clock_t(long x)
{
	u64 tmp = (u64)x * TICK_NSEC;
	do_div(tmp, USER_TICK_NSEC);
	return (clock_t)tmp;
}

KAPI unsigned long clock_t_to_jiffies(unsigned long x)
{
	if (x >= ~0UL / (HZ / USER_HZ))
		return ~0UL;
	return x * (HZ / USER_HZ);
}

KAPI u64 jiffies_64_to_clock_t(u64 x)
{
	x *= TICK_NSEC;
	do_div(x, USER_TICK_NSEC);
	return x;
}

KAPI u64 nsec_to_clock_t(u64 x)
{
	do_div(x, USER_TICK_NSEC);
	return x;
}

// ---- Calendar and normalisation --------------------------------------------------

// Gauss' algorithm with March as the first month, so the leap day falls at
// the end of the (shifted) year. No leap seconds; 32-bit arithmetic.
KAPI unsigned long mktime(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
			  unsigned int min, unsigned int sec)
{
	if (0 >= (int)(mon -= 2)) {
		mon += 12;
		year -= 1;
	}
	return ((((unsigned long)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) + year * 365 - 719499) *
			 24 + hour) * 60 + min) * 60 + sec;
}

KAPI void set_normalized_timespec(struct timespec *ts, time_t sec, long nsec)
{
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		++sec;
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		--sec;
	}
	ts->tv_sec = sec;
	ts->tv_nsec = nsec;
}

KAPI struct timespec ns_to_timespec(s64 nsec)
{
	struct timespec ts;
	if (!nsec) {
		ts.tv_sec = 0;
		ts.tv_nsec = 0;
		return ts;
	}
	// Divide the magnitude: the fraction stays non-negative below zero.
	bool neg = nsec < 0;
	u64 mag = neg ? -(u64)nsec : (u64)nsec;
	u32 rem = do_div(mag, NSEC_PER_SEC);
	if (neg) {
		ts.tv_sec = -(time_t)mag;
		ts.tv_nsec = -(long)rem;
		if (rem) {
			ts.tv_sec--;
			ts.tv_nsec += NSEC_PER_SEC;
		}
	} else {
		ts.tv_sec = (time_t)mag;
		ts.tv_nsec = (long)rem;
	}
	return ts;
}

KAPI struct timeval ns_to_timeval(s64 nsec)
{
	struct timespec ts = ns_to_timespec(nsec);
	struct timeval tv;
	tv.tv_sec = ts.tv_sec;
	tv.tv_usec = (suseconds_t)ts.tv_nsec / 1000;
	return tv;
}

KAPI u64 get_jiffies_64(void)
{
	unsigned long seq;
	u64 ret;
	do {
		seq = read_seqbegin(&xtime_lock);
		ret = jiffies_64;
	} while (read_seqretry(&xtime_lock, seq));
	return ret;
}
