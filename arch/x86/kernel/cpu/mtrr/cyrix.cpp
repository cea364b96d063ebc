// Cyrix address range registers: ARR0-ARR6 from 4 KB, ARR7 from 256 KB, each
// a base and a size code in three configuration registers with a region
// control register; written with caches off and the extended registers
// mapped (MAPEN).
#include "mtrr.h"
#include <asm/processor.h>
#include <asm/irqflags.h>
#include <asm/cpufeature.h>
#include <kavix/errno.h>

namespace {

// Sizes in pages of size code 1: ARR7 counts in 256 KB.
unsigned long arr_unit(unsigned int reg) { return reg < 7 ? 1 : 0x40; }

void cyrix_get_arr(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type)
{
	unsigned char arr = CX86_ARR_BASE + (reg << 1) + reg; // avoid multiplication by 3
	unsigned char rcr, shift;
	unsigned char a0, a1, a2;
	{
		IrqSaveGuard irqs;
		u8 ccr3 = getCx86(CX86_CCR3);
		setCx86(CX86_CCR3, (ccr3 & 0x0f) | 0x10); // MAPEN
		a0 = getCx86(arr);
		a1 = getCx86(arr + 1);
		a2 = getCx86(arr + 2);
		rcr = getCx86(CX86_RCR_BASE + reg);
		setCx86(CX86_CCR3, ccr3);
	}
	shift = a2 & 0x0f;
	*base = ((unsigned long)a0 << 24 | (unsigned long)a1 << 16 | (unsigned long)(a2 & 0xf0) << 8) >> PAGE_SHIFT;
	*size = shift ? arr_unit(reg) << (shift - 1) : 0;

	// The region control values mean other types for ARR7.
	if (reg < 7) {
		switch (rcr) {
		case 1:
			*type = MTRR_TYPE_UNCACHABLE;
			break;
		case 8:
			*type = MTRR_TYPE_WRBACK;
			break;
		case 9:
			*type = MTRR_TYPE_WRCOMB;
			break;
		case 24:
		default:
			*type = MTRR_TYPE_WRTHROUGH;
			break;
		}
	} else {
		switch (rcr) {
		case 0:
			*type = MTRR_TYPE_UNCACHABLE;
			break;
		case 8:
			*type = MTRR_TYPE_WRCOMB;
			break;
		case 9:
			*type = MTRR_TYPE_WRBACK;
			break;
		case 25:
		default:
			*type = MTRR_TYPE_WRTHROUGH;
			break;
		}
	}
}

// Requests above 32 MB fit ARR7 only.
int cyrix_get_free_region(unsigned long base, unsigned long size, int replace_reg)
{
	unsigned long lbase, lsize;
	mtrr_type ltype;
	switch (replace_reg) {
	case 7:
		if (size < 0x40)
			break;
		[[fallthrough]];
	case 6:
	case 5:
	case 4:
	case 3:
	case 2:
	case 1:
	case 0:
		return replace_reg;
	}
	if (size > 0x2000) {
		cyrix_get_arr(7, &lbase, &lsize, &ltype);
		if (lsize == 0)
			return 7;
	} else {
		for (int i = 0; i < 7; i++) {
			cyrix_get_arr(i, &lbase, &lsize, &ltype);
			if (lsize == 0)
				return i;
		}
		cyrix_get_arr(7, &lbase, &lsize, &ltype);
		if (lsize == 0 && size >= 0x40)
			return 7;
	}
	return -ENOSPC;
}

// With caches off: PGE dropped, written back, CD set, MAPEN on.
u8 cyrix_prepare_set(unsigned long *cr4)
{
	if (cpu_has_pge) {
		*cr4 = read_cr4();
		write_cr4(*cr4 & ~X86_CR4_PGE);
	}
	wbinvd();
	write_cr0(read_cr0() | 0x40000000);
	wbinvd();
	u8 ccr3 = getCx86(CX86_CCR3);
	setCx86(CX86_CCR3, (ccr3 & 0x0f) | 0x10);
	return ccr3;
}

void cyrix_post_set(u8 ccr3, unsigned long cr4)
{
	wbinvd();
	setCx86(CX86_CCR3, ccr3);
	write_cr0(read_cr0() & ~0x40000000ul);
	if (cpu_has_pge)
		write_cr4(cr4);
}

void cyrix_set_arr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
	unsigned char arr = CX86_ARR_BASE + (reg << 1) + reg, arr_type, arr_size;
	size >>= reg < 7 ? 0 : 6;
	size &= 0x7fff;
	// The size code: one more than the highest set bit of the size.
	for (arr_size = 0; size; arr_size++, size >>= 1)
		;
	if (reg < 7) {
		switch (type) {
		case MTRR_TYPE_UNCACHABLE:
			arr_type = 1;
			break;
		case MTRR_TYPE_WRCOMB:
			arr_type = 9;
			break;
		case MTRR_TYPE_WRTHROUGH:
			arr_type = 24;
			break;
		default:
			arr_type = 8;
			break;
		}
	} else {
		switch (type) {
		case MTRR_TYPE_UNCACHABLE:
			arr_type = 0;
			break;
		case MTRR_TYPE_WRCOMB:
			arr_type = 8;
			break;
		case MTRR_TYPE_WRTHROUGH:
			arr_type = 25;
			break;
		default:
			arr_type = 9;
			break;
		}
	}
	unsigned long cr4 = 0;
	u8 ccr3 = cyrix_prepare_set(&cr4);
	base <<= PAGE_SHIFT;
	setCx86(arr, ((unsigned char *)&base)[3]);
	setCx86(arr + 1, ((unsigned char *)&base)[2]);
	setCx86(arr + 2, (((unsigned char *)&base)[1]) | arr_size);
	setCx86(CX86_RCR_BASE + reg, arr_type);
	cyrix_post_set(ccr3, cr4);
}

// Only the generic back-end loads a whole saved state.
void cyrix_set_all(void) {}

} // namespace

struct mtrr_ops cyrix_mtrr_ops = {
	.vendor = X86_VENDOR_CYRIX,
	.use_intel_if = 0,
	.set = cyrix_set_arr,
	.set_all = cyrix_set_all,
	.get = cyrix_get_arr,
	.get_free_region = cyrix_get_free_region,
	.validate_add_page = generic_validate_add_page,
	.have_wrcomb = positive_have_wrcomb,
};

KAPI int __init cyrix_init_mtrr(void)
{
	set_mtrr_ops(&cyrix_mtrr_ops);
	return 0;
}
