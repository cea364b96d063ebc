// The generic PCI quirks.
#include <asm/dma.h>

// Filled in when the PCI core and its quirk table are built: until then only
// the Cyrix processor set-up sets this flag.
int isa_dma_bridge_buggy;
