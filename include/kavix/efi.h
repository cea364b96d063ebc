// EFI: whether the machine booted through it, and its runtime clock services
// (asked only when it did; otherwise the CMOS clock serves).
#pragma once

#include <kavix/compiler.h>

KAPI int efi_enabled;
KAPI void efi_enter_virtual_mode(void);
KAPI unsigned long efi_get_time(void);
KAPI int efi_set_rtc_mmss(unsigned long nowtime);
