// Personality bits of the system-call interface that the memory manager
// reads; plain constants, so user programs may include this header as well.
#pragma once

#define ADDR_COMPAT_LAYOUT 0x0200000 // the bottom-up mmap layout
#define READ_IMPLIES_EXEC 0x0400000  // readable mappings are executable
