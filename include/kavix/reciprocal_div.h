// Division by a run-time constant as a multiplication: compute R once with
// reciprocal_value(k), then A / k is reciprocal_divide(A, R).
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

// k must not be 0. For k = 1 the reciprocal (2^32) does not fit in 32 bits:
// it is returned as 0, which reciprocal_divide takes as "divide by one".
KAPI u32 reciprocal_value(u32 k);

static inline u32 reciprocal_divide(u32 a, u32 r)
{
	if (unlikely(r == 0))
		return a;
	return (u32)(((u64)a * r) >> 32);
}
