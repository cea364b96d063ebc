// Integer square root for the callers that size tables from memory amounts;
// no floating point in the kernel.
#include <kavix/int_sqrt.h>

// Bit-pair method: one result bit per step, from the highest even power of 4.
KAPI unsigned long int_sqrt(unsigned long x)
{
	unsigned long op = x, res = 0;
	unsigned long one = 1UL << (sizeof(unsigned long) * 8 - 2);

	while (one > op)
		one >>= 2;

	while (one != 0) {
		if (op >= res + one) {
			op = op - (res + one);
			res = res + 2 * one;
		}
		res /= 2;
		one /= 4;
	}
	return res;
}
