// The compiler's 64-bit division helpers. The kernel passes arguments in
// registers, and so does the compiler when it calls these for a 64-bit `/`
// or `%`, so they are built here with the kernel rather than taken from the
// toolchain's library, which expects them on the stack. Nothing here may use
// 64-bit division itself.
#include <asm/div64.h>

namespace {

// (high:low) / d in one instruction; high < d, so the quotient fits.
inline u32 divl(u32 high, u32 low, u32 d, u32 *rem)
{
	u32 q, r;
	__asm__("divl %4" : "=a"(q), "=d"(r) : "0"(low), "1"(high), "rm"(d));
	*rem = r;
	return q;
}

u64 udivmod(u64 n, u64 d, u64 *rem)
{
	u32 dh = (u32)(d >> 32), dl = (u32)d;
	u32 nh = (u32)(n >> 32), nl = (u32)n;
	u32 r;

	if (!dh) {
		// A zero divisor traps here, as the instruction would.
		u32 qh = nh / dl;
		u32 ql = divl(nh - qh * dl, nl, dl, &r);
		*rem = r;
		return ((u64)qh << 32) | ql;
	}
	// A divisor of 33 bits or more leaves a quotient of 32 bits at most.
	// With the divisor's top bit moved to bit 63, half the dividend over the
	// divisor's top word gives an estimate that is never too small and at
	// most one too large once taken back down by one; one comparison fixes it.
	int s = __builtin_clz(dh);
	u32 v1 = (u32)((d << s) >> 32);
	u64 n1 = n >> 1;
	u32 q1 = divl((u32)(n1 >> 32), (u32)n1, v1, &r);
	u32 q0 = (u32)(((u64)q1 << s) >> 31);
	if (q0)
		q0--;
	u64 left = n - (u64)q0 * d;
	if (left >= d) {
		q0++;
		left -= d;
	}
	*rem = left;
	return q0;
}

inline u64 magnitude(s64 v) { return v < 0 ? -(u64)v : (u64)v; }

} // namespace

KAPI u64 __udivdi3(u64 n, u64 d)
{
	u64 rem;
	return udivmod(n, d, &rem);
}

KAPI u64 __umoddi3(u64 n, u64 d)
{
	u64 rem;
	udivmod(n, d, &rem);
	return rem;
}

KAPI u64 __udivmoddi4(u64 n, u64 d, u64 *rem)
{
	u64 r;
	u64 q = udivmod(n, d, &r);
	if (rem)
		*rem = r;
	return q;
}

// The quotient rounds toward zero; the remainder takes the dividend's sign.
KAPI s64 __divdi3(s64 n, s64 d)
{
	u64 rem;
	u64 q = udivmod(magnitude(n), magnitude(d), &rem);
	return (n < 0) != (d < 0) ? -(s64)q : (s64)q;
}

KAPI s64 __moddi3(s64 n, s64 d)
{
	u64 rem;
	udivmod(magnitude(n), magnitude(d), &rem);
	return n < 0 ? -(s64)rem : (s64)rem;
}

KAPI s64 __divmoddi4(s64 n, s64 d, s64 *rem)
{
	u64 r;
	u64 q = udivmod(magnitude(n), magnitude(d), &r);
	if (rem)
		*rem = n < 0 ? -(s64)r : (s64)r;
	return (n < 0) != (d < 0) ? -(s64)q : (s64)q;
}
