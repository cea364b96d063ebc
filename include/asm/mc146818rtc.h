// The CMOS clock chip: byte access to its registers through ports 0x70 and
// 0x71, serialised by cmos_lock, which an NMI on the owning CPU recognises.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>
#include <kavix/time.h>

#define RTC_PORT(x) (0x70 + (x))

// 0 = free, else (owning CPU + 1) << 8 | the register index being used.
KAPI volatile unsigned long cmos_lock;
// Around whole wall-clock read or write sequences.
KAPI spinlock_t rtc_lock;

KAPI unsigned char rtc_cmos_read(unsigned char addr);
KAPI void rtc_cmos_write(unsigned char val, unsigned char addr);
KAPI int set_rtc_mmss(unsigned long nowtime);
KAPI unsigned long read_persistent_clock(void);
KAPI int update_persistent_clock(struct timespec now);

#define CMOS_READ(addr) rtc_cmos_read(addr)
#define CMOS_WRITE(val, addr) rtc_cmos_write(val, addr)

// Set by platforms whose CMOS clock must not be written back from NTP.
KAPI int no_sync_cmos_clock;

// Registers and bits of the clock chip used outside the clock code.
#define RTC_FREQ_SELECT 10
#define RTC_CONTROL 11
#define RTC_INTR_FLAGS 12
#define RTC_PIE 0x40 // periodic interrupt enable
#define RTC_PF 0x40  // periodic interrupt flag
