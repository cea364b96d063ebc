// EFI runtime services. Scaffolding: the start-up entry points below are empty
// until EFI is built; the start-up sequence calls them in order already.
#include <kavix/efi.h>

KAPI void efi_enter_virtual_mode(void) {}
int efi_enabled;

// Filled in when the EFI runtime services are built: until then no machine
// boots through EFI (efi_enabled stays 0), so the wall clock never asks these
// and the CMOS clock serves.
KAPI unsigned long efi_get_time(void) { return 0; }
KAPI int efi_set_rtc_mmss(unsigned long nowtime) { return 0; }
