// 64-bit division in portable C for code that must not use do_div's
// instruction, and the 64-by-64 form built on do_div.
#include <asm/div64.h>

KAPI u32 __div64_32(u64 *n, u32 base)
{
	u64 rem = *n;
	u64 b = base;
	u64 res = 0, d = 1;
	u32 high = rem >> 32;

	// Take the high word's quotient first; the rest is below base · 2^32.
	if (high >= base) {
		high /= base;
		res = (u64)high << 32;
		rem -= (u64)(high * base) << 32;
	}

	while ((s64)b > 0 && b < rem) {
		b = b + b;
		d = d + d;
	}

	do {
		if (rem >= b) {
			rem -= b;
			res += d;
		}
		b >>= 1;
		d >>= 1;
	} while (d);

	*n = res;
	return rem;
}

KAPI u64 div64_64(u64 dividend, u64 divisor)
{
	u32 high = divisor >> 32;
	u32 d;

	if (high) {
		unsigned int shift = 32 - __builtin_clz(high);
		d = divisor >> shift;
		dividend >>= shift;
	} else {
		d = divisor;
	}
	do_div(dividend, d);
	return dividend;
}
