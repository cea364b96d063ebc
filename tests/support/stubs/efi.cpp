// Booted through a BIOS, never through EFI.
#include "hosted.h"
#include <kavix/efi.h>

int efi_enabled;
