// EFI runtime services. Scaffolding: the start-up entry points below are empty
// until EFI is built; the start-up sequence calls them in order already.
#include <kavix/efi.h>

KAPI void efi_enter_virtual_mode(void) {}
int efi_enabled;
