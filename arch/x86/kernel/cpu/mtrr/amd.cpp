// AMD K6 range registers: two write-combining or uncachable ranges, one in
// each half of MSR 0xc0000085; sizes from 128 KB, powers of two, aligned.
#include "mtrr.h"
#include <asm/msr.h>
#include <asm/processor.h>
#include <kavix/errno.h>

namespace {

void amd_get_mtrr(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type)
{
	u32 low, high;
	rdmsr(MSR_K6_UWCCR, low, high);
	if (reg == 1)
		low = high;
	*base = (low & 0xFFFE0000) >> PAGE_SHIFT;
	*type = 0;
	if (low & 1)
		*type = MTRR_TYPE_UNCACHABLE;
	if (low & 2)
		*type = MTRR_TYPE_WRCOMB;
	if (!(low & 3)) {
		*size = 0;
		return;
	}
	// The mask's low bits count 128 KB units: its complement plus one unit,
	// in pages.
	*size = ((~low & 0x0001FFFC) + 4) << 3;
}

void amd_set_mtrr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
	u32 regs[2];
	rdmsr(MSR_K6_UWCCR, regs[0], regs[1]);
	if (size == 0)
		regs[reg] = 0;
	else
		regs[reg] = ((-size >> 3) & 0x0001FFFC) | (base << PAGE_SHIFT) | (type + 1);
	// The cache must not hold lines of a range whose type changes.
	wbinvd();
	wrmsr(MSR_K6_UWCCR, regs[0], regs[1]);
}

int amd_validate_add_page(unsigned long base, unsigned long size, unsigned int type)
{
	if (type > MTRR_TYPE_WRCOMB || size < (1 << (17 - PAGE_SHIFT)) || (size & ~(size - 1)) - size ||
	    (base & (size - 1)))
		return -EINVAL;
	return 0;
}

void amd_set_all(void) {}

} // namespace

struct mtrr_ops amd_mtrr_ops = {
	.vendor = X86_VENDOR_AMD,
	.use_intel_if = 0,
	.set = amd_set_mtrr,
	.set_all = amd_set_all,
	.get = amd_get_mtrr,
	.get_free_region = generic_get_free_region,
	.validate_add_page = amd_validate_add_page,
	.have_wrcomb = positive_have_wrcomb,
};

KAPI int __init amd_init_mtrr(void)
{
	set_mtrr_ops(&amd_mtrr_ops);
	return 0;
}
