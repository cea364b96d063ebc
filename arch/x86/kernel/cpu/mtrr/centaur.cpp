// Centaur WinChip memory configuration registers: eight write-combining
// ranges (write-back when the low five bits are all ones). The registers
// cannot be read back, so a software copy is kept.
#include "mtrr.h"
#include <asm/msr.h>
#include <asm/processor.h>
#include <kavix/errno.h>
#include <kavix/printk.h>

namespace {

// Drives the range registers through a software copy that each set updates alongside the MSR and
// each get reads instead of the hardware. Both words hold byte addresses, while the callers' base
// and size are in pages. The generic free-region search works here too, because it asks for sizes
// through the get hook.
struct {
	unsigned long high;
	unsigned long low;
} centaur_mcr[8];

void centaur_get_mcr(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type)
{
	*base = centaur_mcr[reg].high >> PAGE_SHIFT;
	*size = -(centaur_mcr[reg].low & 0xfffff000) >> PAGE_SHIFT;
	*type = MTRR_TYPE_WRCOMB;
	if ((centaur_mcr[reg].low & 31) == 31)
		*type = MTRR_TYPE_WRBACK;
}

void centaur_set_mcr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
	unsigned long low, high;
	// Size zero clears both words, and get then returns size 0, which marks the register as free.
	if (size == 0) {
		high = low = 0;
	} else {
		high = base << PAGE_SHIFT;
		// The negated size becomes an address mask: 0x100 pages (1 MB) gives 0xfff0001f in the low
		// 32 bits, and get negates the masked value back to 0x100.
		low = -size << PAGE_SHIFT | 0x1f;
	}
	centaur_mcr[reg].high = high;
	centaur_mcr[reg].low = low;
	wrmsr(MSR_IDT_MCR0 + reg, low, high);
}

int centaur_validate_add_page(unsigned long base, unsigned long size, unsigned int type)
{
	if (type != MTRR_TYPE_WRCOMB) {
		printk(KERN_WARNING "mtrr: only write-combining%s supported\n", " is");
		return -EINVAL;
	}
	return 0;
}

void centaur_set_all(void) {}

} // namespace

struct mtrr_ops centaur_mtrr_ops = {
	.vendor = X86_VENDOR_CENTAUR,
	.use_intel_if = 0,
	.set = centaur_set_mcr,
	.set_all = centaur_set_all,
	.get = centaur_get_mcr,
	.get_free_region = generic_get_free_region,
	.validate_add_page = centaur_validate_add_page,
	.have_wrcomb = positive_have_wrcomb,
};

KAPI int __init centaur_init_mtrr(void)
{
	set_mtrr_ops(&centaur_mtrr_ops);
	return 0;
}
