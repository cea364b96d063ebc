// High-resolution timers: the kernel's monotonic and real-time readings in
// ktime form and the ktime arithmetic. The per-CPU timer queues are
// scaffolding until clock events exist: hrtimers_init is still empty.
#include <kavix/start_kernel.h>
#include <kavix/ktime.h>
#include <kavix/time.h>
#include <asm/div64.h>

KAPI void hrtimers_init(void) {}

// Wall time plus the wall-to-monotonic offset, read as one snapshot.
KAPI void ktime_get_ts(struct timespec *ts)
{
	struct timespec tomono;
	unsigned long seq;
	do {
		seq = read_seqbegin(&xtime_lock);
		getnstimeofday(ts);
		tomono = wall_to_monotonic;
	} while (read_seqretry(&xtime_lock, seq));
	set_normalized_timespec(ts, ts->tv_sec + tomono.tv_sec, ts->tv_nsec + tomono.tv_nsec);
}

KAPI ktime_t ktime_get(void)
{
	struct timespec now;
	ktime_get_ts(&now);
	return timespec_to_ktime(now);
}

KAPI ktime_t ktime_get_real(void)
{
	struct timespec now;
	getnstimeofday(&now);
	return timespec_to_ktime(now);
}

KAPI ktime_t ktime_add_safe(const ktime_t lhs, const ktime_t rhs)
{
	// Wrapping arithmetic: the overflow is what we look for.
	ktime_t res = (ktime_t)((u64)lhs + (u64)rhs);
	if (res < 0 || res < lhs || res < rhs)
		res = KTIME_SAFE_MAX;
	return res;
}

KAPI u64 ktime_divns(const ktime_t kt, s64 div)
{
	u64 dclc = (u64)kt;
	int sft = 0;
	// The divisor must fit 32 bits; shift both down until it does.
	while (div >> 32) {
		sft++;
		div >>= 1;
	}
	dclc >>= sft;
	do_div(dclc, (u32)div);
	return dclc;
}

// Only a CPU running its timers from programmed one-shot events would need
// reprogramming after the wall clock moved; until clock events exist every
// CPU runs them from the tick, which reads the clock anew each time.
KAPI void clock_was_set(void) {}
