// Inside the MTRR unit: the back-ends' table of operations, the generic
// back-end's saved state, and the core's globals. Addresses and sizes are
// in 4 KB pages here.
#pragma once

#include <asm/mtrr.h>
#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/mutex.h>

#define MTRRcap_MSR 0x0fe
#define MTRRdefType_MSR 0x2ff
#define MTRRphysBase_MSR(reg) (0x200 + 2 * (reg))
#define MTRRphysMask_MSR(reg) (0x200 + 2 * (reg) + 1)
#define MTRRfix64K_00000_MSR 0x250
#define MTRRfix16K_80000_MSR 0x258
#define MTRRfix4K_C0000_MSR 0x268
#define MSR_K8_SYSCFG 0xc0010010
#define K8_MTRRFIXRANGE_DRAM_ENABLE 0x00040000
#define K8_MTRRFIXRANGE_DRAM_MODIFY 0x00080000
#define K8_MTRR_RDMEM_WRMEM_MASK 0x18181818
#define MSR_K6_UWCCR 0xc0000085
#define MSR_IDT_MCR0 0x110

#define NUM_FIXED_RANGES 88
#define MTRR_CHANGE_MASK_FIXED 0x01
#define MTRR_CHANGE_MASK_VARIABLE 0x02
#define MTRR_CHANGE_MASK_DEFTYPE 0x04

struct mtrr_ops {
	u32 vendor;
	u32 use_intel_if;
	void (*set)(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type);
	void (*set_all)(void);
	void (*get)(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type);
	int (*get_free_region)(unsigned long base, unsigned long size, int replace_reg);
	int (*validate_add_page)(unsigned long base, unsigned long size, unsigned int type);
	int (*have_wrcomb)(void);
};

// A variable range as its two MSRs hold it.
struct mtrr_var_range {
	u32 base_lo, base_hi, mask_lo, mask_hi;
};

struct mtrr_state {
	struct mtrr_var_range *var_ranges;
	mtrr_type fixed_ranges[NUM_FIXED_RANGES];
	unsigned char enabled; // bit 0 fixed ranges on, bit 1 variable ranges on
	unsigned char have_fixed;
	mtrr_type def_type;
};

KAPI struct mtrr_ops *mtrr_ops[];
KAPI struct mtrr_ops *mtrr_if;
KAPI struct mtrr_ops generic_mtrr_ops, amd_mtrr_ops, cyrix_mtrr_ops, centaur_mtrr_ops;
KAPI void set_mtrr_ops(struct mtrr_ops *ops);

KAPI unsigned int num_var_ranges;
KAPI unsigned int *usage_table;
KAPI u64 size_or_mask, size_and_mask;
KAPI struct mutex mtrr_mutex;
KAPI struct mtrr_state mtrr_state;
KAPI u32 smp_changes_mask;
KAPI int mtrr_show;

KAPI const char *mtrr_attrib_to_str(int x);
// The range's register deleted for an open /proc/mtrr file and one of the
// file's counts of it dropped (fcount null: a file without counts).
KAPI int mtrr_file_del_page(unsigned long base, unsigned long size, unsigned int *fcount);
// Every CPU's register reg set at once; reg ~0U loads the saved state.
KAPI void set_mtrr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type);

// The generic back-end's pieces the others share, and its state.
KAPI int generic_get_free_region(unsigned long base, unsigned long size, int replace_reg);
KAPI int generic_validate_add_page(unsigned long base, unsigned long size, unsigned int type);
KAPI void get_mtrr_state(void);
KAPI void mtrr_state_warn(void);
KAPI int positive_have_wrcomb(void);

KAPI int amd_init_mtrr(void);
KAPI int cyrix_init_mtrr(void);
KAPI int centaur_init_mtrr(void);

KAPI int mtrr_if_init(void);
KAPI int mtrr_init_finialize(void);
