// The reciprocal for division by multiplication, rounded up so that the
// product's high word gives the quotient for the dividends callers use.
#include <kavix/reciprocal_div.h>
#include <asm/div64.h>

KAPI u32 reciprocal_value(u32 k)
{
	u64 val = (1ULL << 32) + (k - 1);

	do_div(val, k);
	return (u32)val;
}
