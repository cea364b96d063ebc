// Boot-time PCI for units tested without a bus: no device answers a
// configuration read (all ones), and the ISA DMA flag is plain storage.
#include "hosted.h"
#include <asm/pci-direct.h>
#include <asm/dma.h>

u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset) { return 0xffffffff; }
int isa_dma_bridge_buggy;
