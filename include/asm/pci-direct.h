// Configuration-space reads through the type-1 ports, for code that runs
// before the PCI layer (processor quirks at identification).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

KAPI u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset);
