// ktime_t: signed 64-bit nanoseconds, the unit of high-resolution timers and
// clock events, with its conversions to and from the wall-clock records.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/time.h>

typedef s64 ktime_t;

#define KTIME_MAX ((s64)0x7fffffffffffffffLL)
// What an overflowing sum saturates at: the largest time a timespec can hold.
#define KTIME_SEC_MAX 2147483647L
#define KTIME_SAFE_MAX ((s64)KTIME_SEC_MAX * NSEC_PER_SEC)

static inline ktime_t ktime_set(long secs, unsigned long nsecs)
{
	if (unlikely(secs >= KTIME_SEC_MAX))
		return KTIME_MAX;
	return (s64)secs * NSEC_PER_SEC + (s64)nsecs;
}

static inline ktime_t ktime_add(ktime_t a, ktime_t b) { return a + b; }
static inline ktime_t ktime_sub(ktime_t a, ktime_t b) { return a - b; }
static inline ktime_t ktime_add_ns(ktime_t k, u64 ns) { return k + (s64)ns; }
static inline ktime_t ktime_sub_ns(ktime_t k, u64 ns) { return k - (s64)ns; }
static inline ktime_t timespec_to_ktime(struct timespec ts) { return ktime_set(ts.tv_sec, ts.tv_nsec); }
static inline ktime_t timeval_to_ktime(struct timeval tv)
{
	return ktime_set(tv.tv_sec, tv.tv_usec * NSEC_PER_USEC);
}
static inline struct timespec ktime_to_timespec(ktime_t kt) { return ns_to_timespec(kt); }
static inline struct timeval ktime_to_timeval(ktime_t kt) { return ns_to_timeval(kt); }
static inline s64 ktime_to_ns(ktime_t kt) { return kt; }
static inline ktime_t ns_to_ktime(u64 ns) { return (s64)ns; }

// a + b, saturated at KTIME_SAFE_MAX when the sum overflows or an operand is
// negative enough to pull it below either.
KAPI ktime_t ktime_add_safe(const ktime_t lhs, const ktime_t rhs);
// kt / div for a non-negative kt; a divisor wider than 32 bits is shifted
// down together with the dividend.
KAPI u64 ktime_divns(const ktime_t kt, s64 div);

KAPI ktime_t ktime_get(void);
KAPI ktime_t ktime_get_real(void);
