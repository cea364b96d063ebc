// Memory-type range registers: the memory types, the calls drivers use to
// add and remove ranges (byte and page forms), the processor set-up steps,
// and the /proc/mtrr ioctl records and commands.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

typedef u8 mtrr_type;

#define MTRR_TYPE_UNCACHABLE 0
#define MTRR_TYPE_WRCOMB 1
#define MTRR_TYPE_WRTHROUGH 4
#define MTRR_TYPE_WRPROT 5
#define MTRR_TYPE_WRBACK 6
#define MTRR_NUM_TYPES 7

// Byte forms: base and size multiples of 4 KB. The result is the register
// index, or a negative error.
KAPI int mtrr_add(unsigned long base, unsigned long size, unsigned int type, char increment);
KAPI int mtrr_del(int reg, unsigned long base, unsigned long size);
// Page forms; reg -1 to delete means "the register with exactly this range".
KAPI int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, char increment);
KAPI int mtrr_del_page(int reg, unsigned long base, unsigned long size);

KAPI void mtrr_bp_init(void);
KAPI void mtrr_ap_init(void);
// Before a secondary processor starts: the boot processor's fixed ranges
// are read again, so the newcomer copies what is current.
KAPI void mtrr_save_state(void);
KAPI void mtrr_save_fixed_ranges(void *info);

// ---- /proc/mtrr ioctls ----
struct mtrr_sentry {
	unsigned long base;
	unsigned long size;
	unsigned int type;
};
static_assert(sizeof(struct mtrr_sentry) == 12);

struct mtrr_gentry {
	unsigned int regnum;
	unsigned long base;
	unsigned long size;
	unsigned int type;
};
static_assert(sizeof(struct mtrr_gentry) == 16);

#define MTRR_IOCTL_BASE 'M'
#define MTRRIOC_ADD_ENTRY 0x400C4D00
#define MTRRIOC_SET_ENTRY 0x400C4D01
#define MTRRIOC_DEL_ENTRY 0x400C4D02
#define MTRRIOC_GET_ENTRY 0xC0104D03
#define MTRRIOC_KILL_ENTRY 0x400C4D04
#define MTRRIOC_ADD_PAGE_ENTRY 0x400C4D05
#define MTRRIOC_SET_PAGE_ENTRY 0x400C4D06
#define MTRRIOC_DEL_PAGE_ENTRY 0x400C4D07
#define MTRRIOC_GET_PAGE_ENTRY 0xC0104D08
#define MTRRIOC_KILL_PAGE_ENTRY 0x400C4D09
