// The chipset's High Precision Event Timer: its registers, and its use as
// clock source and (in legacy replacement mode, on line 0) as the global
// clock-event device in place of the PIT.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

#define HPET_MMAP_SIZE 1024
#define HPET_ID 0x000
#define HPET_PERIOD 0x004
#define HPET_CFG 0x010
#define HPET_STATUS 0x020
#define HPET_COUNTER 0x0f0
#define HPET_T0_CFG 0x100
#define HPET_T0_CMP 0x108
#define HPET_Tn_CFG(n) (0x100 + 0x20 * (n))

#define HPET_ID_NUMBER 0x00001f00
#define HPET_ID_NUMBER_SHIFT 8
#define HPET_ID_LEGSUP 0x00008000
#define HPET_CFG_ENABLE 0x001
#define HPET_CFG_LEGACY 0x002
#define HPET_TN_ENABLE 0x004
#define HPET_TN_PERIODIC 0x008
#define HPET_TN_SETVAL 0x040
#define HPET_TN_32BIT 0x100
#define HPET_TN_ROUTE 0x3e00
#define HPET_TN_ROUTE_SHIFT 9

#define HPET_MIN_PERIOD 100000UL    // fs: 10 GHz
#define HPET_MAX_PERIOD 100000000UL // fs: 10 MHz

KAPI unsigned long hpet_address;
KAPI unsigned long force_hpet_address;
KAPI int boot_hpet_disable;
KAPI int hpet_force_user;

KAPI int hpet_enable(void);
KAPI void hpet_disable(void);
KAPI int is_hpet_enabled(void);
KAPI unsigned long hpet_readl(unsigned long a);
// Called by the tick interrupt: 1 for the repeat of a periodic match.
KAPI int hpet_periodic_echo(void);
