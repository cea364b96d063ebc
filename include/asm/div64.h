// 64-bit division on a 32-bit processor without the compiler's helper calls:
// do_div divides a 64-bit lvalue in place by a 32-bit divisor.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

// n = n / base, evaluates to n % base. The high word is divided first so the
// second divl's quotient always fits in 32 bits (no divide-error trap).
#define do_div(n, base)                                                                    \
	({                                                                                 \
		static_assert(sizeof(n) == 8, "do_div needs a 64-bit dividend");           \
		u32 __base = (base);                                                       \
		u32 __low = (u32)(n), __high = (u32)((u64)(n) >> 32), __upper = 0, __mod;   \
		if (__high) {                                                              \
			__upper = __high % __base;                                         \
			__high = __high / __base;                                          \
		}                                                                          \
		__asm__("divl %2"                                                          \
			: "=a"(__low), "=d"(__mod)                                         \
			: "rm"(__base), "0"(__low), "1"(__upper));                         \
		(n) = ((u64)__high << 32) | __low;                                         \
		__mod;                                                                     \
	})

// Replaces *n by the quotient and returns the remainder.
KAPI u32 __div64_32(u64 *n, u32 base);
// 64-by-64 division; approximate when the divisor needs more than 32 bits.
KAPI u64 div64_64(u64 dividend, u64 divisor);

// The helpers the compiler calls for 64-bit `/` and `%` (lib/divdi3.cpp).
KAPI u64 __udivdi3(u64 n, u64 d);
KAPI u64 __umoddi3(u64 n, u64 d);
KAPI u64 __udivmoddi4(u64 n, u64 d, u64 *rem);
KAPI s64 __divdi3(s64 n, s64 d);
KAPI s64 __moddi3(s64 n, s64 d);
KAPI s64 __divmoddi4(s64 n, s64 d, s64 *rem);
