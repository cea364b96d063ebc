// The Intel-style MTRRs: variable ranges as base/mask MSR pairs, 88 fixed
// ranges below 1 MB, a default type. The boot processor's registers are
// saved once and loaded into every other processor; a change runs with
// caches off on each processor (set_atomicity_lock keeps that window one at
// a time). Every write goes through a fault-tolerant MSR write.
#include "mtrr.h"
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/paravirt.h>
#include <kavix/bitops.h>
#include <kavix/init.h>
#include <kavix/moduleparam.h>
#include <kavix/printk.h>
#include <kavix/slab.h>
#include <kavix/smp.h>
#include <kavix/spinlock.h>
#include <kavix/string.h>

// Reads, compares and rewrites the range registers, keeping mtrr_state as the reference copy.
// get_mtrr_state fills that copy, generic_set_mtrr changes it together with the hardware, and
// generic_set_all brings the calling CPU into line with it. Both setters work between prepare_set
// and post_set with interrupts off. Differences found by generic_set_all collect in
// smp_changes_mask, which mtrr_state_warn reports. Bases and sizes passed through the hooks are in
// pages.
#define MODULE_PARAM_PREFIX "mtrr."

struct mtrr_state mtrr_state;
// CPUs OR their MTRR_CHANGE_MASK bits in here; zero means no CPU needed correcting.
u32 smp_changes_mask;
int mtrr_show;
module_param_named(show, mtrr_show, bool, 0);

namespace {

DEFINE_SPINLOCK(set_atomicity_lock);
// Saved by prepare_set for post_set, under set_atomicity_lock.
unsigned long saved_cr4;
// The default-type register as prepare_set found it. set_mtrr_state may edit the low word, and
// post_set writes whatever it then holds.
u32 deftype_lo, deftype_hi;

// A refused write is logged and the sequence goes on, so post_set still runs and restores the
// caches and the lock.
void mtrr_wrmsr(unsigned msr, unsigned a, unsigned b)
{
	if (wrmsr_safe(msr, a, b) < 0)
		printk(KERN_ERR "MTRR: CPU %u: Writing MSR %x to %x:%x failed\n", smp_processor_id(), msr, a, b);
}

// Rewriting CR3 drops only non-global translations, which is why prepare_set clears PGE first.
void flush_tlb_here(void) { paravirt_write_cr3(paravirt_read_cr3()); }

void get_fixed_ranges(mtrr_type *frs)
{
	// Eleven MSRs of eight one-byte types fill 88 bytes, seen here as 22 words: 0-1 for the 64K
	// register, 2-5 for the 16K pair, 6-21 for the 4K eight. set_fixed_ranges relies on the same
	// layout.
	auto *p = (unsigned int *)frs;
	rdmsr(MTRRfix64K_00000_MSR, p[0], p[1]);
	for (int i = 0; i < 2; i++)
		rdmsr(MTRRfix16K_80000_MSR + i, p[2 + i * 2], p[3 + i * 2]);
	for (int i = 0; i < 8; i++)
		rdmsr(MTRRfix4K_C0000_MSR + i, p[6 + i * 2], p[7 + i * 2]);
}

void get_mtrr_var_range(unsigned int index, struct mtrr_var_range *vr)
{
	rdmsr(MTRRphysBase_MSR(index), vr->base_lo, vr->base_hi);
	rdmsr(MTRRphysMask_MSR(index), vr->mask_lo, vr->mask_hi);
}

const char *const fixed_range_enable[] = {"dis", "en"};

void __init print_fixed(unsigned base, unsigned step, const mtrr_type *types)
{
	for (unsigned i = 0; i < 8; ++i, ++types, base += step)
		printk(KERN_INFO "MTRR %05X-%05X %s\n", base, base + step - 1, mtrr_attrib_to_str(*types));
}

void __init print_mtrr_state(void)
{
	printk(KERN_INFO "MTRR default type: %s\n", mtrr_attrib_to_str(mtrr_state.def_type));
	if (mtrr_state.have_fixed) {
		// Bit 0 of enabled covers the fixed ranges and bit 1 the MTRRs as a whole, so they are
		// tested separately.
		printk(KERN_INFO "MTRR fixed ranges %sabled:\n", fixed_range_enable[mtrr_state.enabled & 1]);
		print_fixed(0x00000, 0x10000, mtrr_state.fixed_ranges + 0);
		for (unsigned i = 0; i < 2; ++i)
			print_fixed(0x80000 + i * 0x20000, 0x04000, mtrr_state.fixed_ranges + (i + 1) * 8);
		for (unsigned i = 0; i < 8; ++i)
			print_fixed(0xC0000 + i * 0x08000, 0x01000, mtrr_state.fixed_ranges + (i + 3) * 8);
	}
	printk(KERN_INFO "MTRR variable ranges %sabled:\n", fixed_range_enable[!!(mtrr_state.enabled & 2)]);
	// Hexadecimal digits of the high parts: the physical address bits above
	// 32 that the registers hold.
	u32 low = (u32)size_or_mask;
	// The lowest set bit of size_or_mask is the first page-number bit not implemented. Twenty of
	// those bits lie below 4 GB, and subtracting 17 instead of 20 rounds the division up:
	// 0xff000000 gives (24 - 17) / 4 = 1 digit.
	int high_width = ((low ? ffs(low) - 1 : 32) - 17) / 4;
	for (unsigned i = 0; i < num_var_ranges; ++i) {
		const struct mtrr_var_range *vr = &mtrr_state.var_ranges[i];
		if (vr->mask_lo & (1 << 11))
			printk(KERN_INFO "MTRR %u base %0*X%05X000 mask %0*X%05X000 %s\n", i, high_width, vr->base_hi,
			       vr->base_lo >> PAGE_SHIFT, high_width, vr->mask_hi, vr->mask_lo >> PAGE_SHIFT,
			       mtrr_attrib_to_str(vr->base_lo & 0xff));
		else
			printk(KERN_INFO "MTRR %u disabled\n", i);
	}
}

// Caches off and the registers' effect suspended while they change.
void prepare_set(void) __acquires(set_atomicity_lock)
{
	// Callers must already have interrupts off, as this lock does not disable them. The caches are
	// disabled before the flush so that no line is filled again afterwards, and the MTRRs go off
	// last, once caches and translations are empty.
	spin_lock(&set_atomicity_lock);
	write_cr0(read_cr0() | 0x40000000); // CD
	wbinvd();
	if (cpu_has_pge) {
		saved_cr4 = read_cr4();
		write_cr4(saved_cr4 & ~X86_CR4_PGE);
	}
	flush_tlb_here();
	rdmsr(MTRRdefType_MSR, deftype_lo, deftype_hi);
	// MTRRs off, default uncachable.
	mtrr_wrmsr(MTRRdefType_MSR, deftype_lo & ~0xcff, deftype_hi);
}

void post_set(void) __releases(set_atomicity_lock)
{
	// Undoes prepare_set in reverse: the MTRRs come back before the caches do, so nothing is
	// cached under the suspended types. The lock goes last because saved_cr4 and the deftype words
	// belong to its holder.
	flush_tlb_here();
	mtrr_wrmsr(MTRRdefType_MSR, deftype_lo, deftype_hi);
	write_cr0(read_cr0() & ~0x40000000ul);
	if (cpu_has_pge)
		write_cr4(saved_cr4);
	spin_unlock(&set_atomicity_lock);
}

bool set_fixed_range(int msr, const unsigned int *msrwords)
{
	u32 lo, hi;
	rdmsr(msr, lo, hi);
	// Registers that already match are not written and do not count as a change.
	if (lo == msrwords[0] && hi == msrwords[1])
		return false;
	// The K8 ignores the read/write-to-DRAM bits until they are unlocked.
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 == 15 &&
	    ((msrwords[0] | msrwords[1]) & K8_MTRR_RDMEM_WRMEM_MASK)) {
		u32 slo, shi;
		rdmsr(MSR_K8_SYSCFG, slo, shi);
		mtrr_wrmsr(MSR_K8_SYSCFG, slo | K8_MTRRFIXRANGE_DRAM_ENABLE | K8_MTRRFIXRANGE_DRAM_MODIFY, shi);
	}
	mtrr_wrmsr(msr, msrwords[0], msrwords[1]);
	return true;
}

bool set_fixed_ranges(const mtrr_type *frs)
{
	auto *saved = (const unsigned int *)frs;
	bool changed = false;
	changed |= set_fixed_range(MTRRfix64K_00000_MSR, saved);
	for (int i = 0; i < 2; i++)
		changed |= set_fixed_range(MTRRfix16K_80000_MSR + i, saved + 2 + i * 2);
	for (int i = 0; i < 8; i++)
		changed |= set_fixed_range(MTRRfix4K_C0000_MSR + i, saved + 6 + i * 2);
	return changed;
}

// The bits of a range the processor implements are compared; the rest may
// read back differently.
bool set_mtrr_var_ranges(unsigned int index, const struct mtrr_var_range *vr)
{
	u32 lo, hi;
	// size_and_mask counts in pages, so shifting by 20 (with 4 KB pages) leaves the address bits
	// held in the high word.
	u32 high_mask = (u32)(size_and_mask >> (32 - PAGE_SHIFT));
	bool changed = false;
	rdmsr(MTRRphysBase_MSR(index), lo, hi);
	if ((vr->base_lo & 0xfffff0ffu) != (lo & 0xfffff0ffu) || (vr->base_hi & high_mask) != (hi & high_mask)) {
		mtrr_wrmsr(MTRRphysBase_MSR(index), vr->base_lo, vr->base_hi);
		changed = true;
	}
	rdmsr(MTRRphysMask_MSR(index), lo, hi);
	// This comparison keeps bit 11, the valid bit, so a range that is merely switched on or off
	// also counts as different.
	if ((vr->mask_lo & 0xfffff800u) != (lo & 0xfffff800u) || (vr->mask_hi & high_mask) != (hi & high_mask)) {
		mtrr_wrmsr(MTRRphysMask_MSR(index), vr->mask_lo, vr->mask_hi);
		changed = true;
	}
	return changed;
}

// Between prepare_set and post_set: the saved state loaded where it
// differs; the default type goes in through post_set.
u32 set_mtrr_state(void)
{
	u32 change_mask = 0;
	for (unsigned int i = 0; i < num_var_ranges; i++)
		if (set_mtrr_var_ranges(i, &mtrr_state.var_ranges[i]))
			change_mask |= MTRR_CHANGE_MASK_VARIABLE;
	if (mtrr_state.have_fixed && set_fixed_ranges(mtrr_state.fixed_ranges))
		change_mask |= MTRR_CHANGE_MASK_FIXED;
	// Bits 0-7 hold the type and bits 10-11 the enables: type 6 with enabled 3 is 0xc06. Only
	// deftype_lo changes here, as writing the MSR now would switch the ranges on before post_set.
	if ((deftype_lo & 0xff) != mtrr_state.def_type || ((deftype_lo & 0xc00) >> 10) != mtrr_state.enabled) {
		deftype_lo = (deftype_lo & ~0xcffu) | mtrr_state.def_type | (mtrr_state.enabled << 10);
		change_mask |= MTRR_CHANGE_MASK_DEFTYPE;
	}
	return change_mask;
}

void generic_set_all(void)
{
	u32 mask;
	{
		IrqSaveGuard irqs;
		prepare_set();
		mask = set_mtrr_state();
		post_set();
	}
	// Atomic because other CPUs may be adding their bits, and set_atomicity_lock has already been
	// released.
	__atomic_fetch_or(&smp_changes_mask, mask, __ATOMIC_RELAXED);
}

void generic_set_mtrr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
	// The saved copy changes with the registers; otherwise a later generic_set_all would load the
	// old range again.
	struct mtrr_var_range *vr = &mtrr_state.var_ranges[reg];
	IrqSaveGuard irqs;
	prepare_set();
	if (size == 0) {
		// The valid bit is in the mask: clearing it frees the range.
		mtrr_wrmsr(MTRRphysMask_MSR(reg), 0, 0);
		memset(vr, 0, sizeof(*vr));
	} else {
		vr->base_lo = base << PAGE_SHIFT | type;
		vr->base_hi = (u32)((base & size_and_mask) >> (32 - PAGE_SHIFT));
		// For 0x10000 pages (256 MB) the negated size shifted to bytes gives 0xf0000000 in the low
		// word, and the valid bit makes it 0xf0000800.
		vr->mask_lo = -size << PAGE_SHIFT | 0x800;
		vr->mask_hi = (u32)((-size & size_and_mask) >> (32 - PAGE_SHIFT));
		mtrr_wrmsr(MTRRphysBase_MSR(reg), vr->base_lo, vr->base_hi);
		mtrr_wrmsr(MTRRphysMask_MSR(reg), vr->mask_lo, vr->mask_hi);
	}
	post_set();
}

// Recovers the size by negating the mask in pages: mask_lo 0xf0000800 gives 0xf0000, a
// size_or_mask of 0xfff00000 completes it to 0xffff0000, and its negation is 0x10000 pages.
void generic_get_mtrr(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type)
{
	u32 mask_lo, mask_hi, base_lo, base_hi;
	rdmsr(MTRRphysMask_MSR(reg), mask_lo, mask_hi);
	if ((mask_lo & 0x800) == 0) {
		*base = 0;
		*size = 0;
		*type = 0;
		return;
	}
	rdmsr(MTRRphysBase_MSR(reg), base_lo, base_hi);
	// The mask's missing high bits are ones.
	u32 size_pages = (u32)size_or_mask | mask_hi << (32 - PAGE_SHIFT) | mask_lo >> PAGE_SHIFT;
	*size = -size_pages;
	*base = base_hi << (32 - PAGE_SHIFT) | base_lo >> PAGE_SHIFT;
	*type = base_lo & 0xff;
}

int generic_have_wrcomb(void)
{
	u64 cap;
	rdmsrl(MTRRcap_MSR, cap);
	return (cap & (1 << 10)) != 0;
}

} // namespace

KAPI void mtrr_save_fixed_ranges(void *info)
{
	if (cpu_has_mtrr)
		get_fixed_ranges(mtrr_state.fixed_ranges);
}

KAPI void __init get_mtrr_state(void)
{
	// The array is allocated on the first call only; a later call reads the registers into it
	// again.
	if (!mtrr_state.var_ranges) {
		mtrr_state.var_ranges =
			(struct mtrr_var_range *)kzalloc(num_var_ranges * sizeof(struct mtrr_var_range), GFP_KERNEL);
		if (!mtrr_state.var_ranges)
			return;
	}
	struct mtrr_var_range *vrs = mtrr_state.var_ranges;
	u64 v;
	rdmsrl(MTRRcap_MSR, v);
	mtrr_state.have_fixed = (v >> 8) & 1;
	for (unsigned int i = 0; i < num_var_ranges; i++)
		get_mtrr_var_range(i, &vrs[i]);
	if (mtrr_state.have_fixed)
		get_fixed_ranges(mtrr_state.fixed_ranges);
	rdmsrl(MTRRdefType_MSR, v);
	mtrr_state.def_type = v & 0xff;
	mtrr_state.enabled = (v & 0xc00) >> 10;
	if (mtrr_show)
		print_mtrr_state();
}

KAPI void __init mtrr_state_warn(void)
{
	u32 mask = smp_changes_mask;
	if (!mask)
		return;
	if (mask & MTRR_CHANGE_MASK_FIXED)
		printk(KERN_WARNING "mtrr: your CPUs had inconsistent fixed MTRR settings\n");
	if (mask & MTRR_CHANGE_MASK_VARIABLE)
		printk(KERN_WARNING "mtrr: your CPUs had inconsistent variable MTRR settings\n");
	if (mask & MTRR_CHANGE_MASK_DEFTYPE)
		printk(KERN_WARNING "mtrr: your CPUs had inconsistent MTRRdefType settings\n");
	printk(KERN_INFO "mtrr: probably your BIOS does not setup all CPUs.\n");
	printk(KERN_INFO "mtrr: corrected configuration.\n");
}

KAPI int generic_get_free_region(unsigned long base, unsigned long size, int replace_reg)
{
	// A valid replace_reg is returned without checking whether it is in use; a negative one asks
	// for a search.
	if (replace_reg >= 0 && (unsigned int)replace_reg < num_var_ranges)
		return replace_reg;
	for (unsigned int i = 0; i < num_var_ranges; ++i) {
		unsigned long lbase, lsize;
		mtrr_type ltype;
		// Reading through mtrr_if lets other back-ends share this search; size 0 means free.
		mtrr_if->get(i, &lbase, &lsize, &ltype);
		if (lsize == 0)
			return i;
	}
	return -ENOSPC;
}

KAPI int generic_validate_add_page(unsigned long base, unsigned long size, unsigned int type)
{
	// The Pentium Pro up to stepping 7 (erratum 11): 4 MB alignment, and no
	// writable range over 0x70000000-0x7003ffff.
	if (mtrr_if == &generic_mtrr_ops && boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 6 &&
	    boot_cpu_data.x86_model == 1 && boot_cpu_data.x86_mask <= 7) {
		if (base & ((1 << (22 - PAGE_SHIFT)) - 1)) {
			printk(KERN_WARNING "mtrr: base(0x%lx000) is not 4 MiB aligned\n", base);
			return -EINVAL;
		}
		if (!(base + size < 0x70000 || base > 0x7003F) && (type == MTRR_TYPE_WRCOMB || type == MTRR_TYPE_WRBACK)) {
			printk(KERN_WARNING "mtrr: writable mtrr between 0x70000000 and 0x7003FFFF may hang the CPU.\n");
			return -EINVAL;
		}
	}
	// A power-of-two size and a base aligned to it.
	unsigned long last = base + size - 1;
	unsigned long lbase;
	// Strips low bits while the first page has a 0 and the last a 1; an aligned power of two ends
	// with both equal. Base 0x80000 with size 0x10000 has last 0x8ffff, and both reach 8. Size
	// 0x18000 has last 0x97fff and stops at 0x10 against 0x12, so it is refused.
	for (lbase = base; !(lbase & 1) && (last & 1); lbase >>= 1, last >>= 1)
		;
	if (lbase != last) {
		printk(KERN_WARNING "mtrr: base(0x%lx000) is not aligned on a size(0x%lx000) boundary\n", base, size);
		return -EINVAL;
	}
	return 0;
}

KAPI int positive_have_wrcomb(void) { return 1; }

// generic_validate_add_page compares mtrr_if with this table's address, so the Pentium Pro checks
// apply to this back-end alone.
struct mtrr_ops generic_mtrr_ops = {
	.vendor = 0,
	.use_intel_if = 1,
	.set = generic_set_mtrr,
	.set_all = generic_set_all,
	.get = generic_get_mtrr,
	.get_free_region = generic_get_free_region,
	.validate_add_page = generic_validate_add_page,
	.have_wrcomb = generic_have_wrcomb,
};
