// ISA DMA as drivers see it.
#pragma once

#include <kavix/compiler.h>

// 1 when an ISA DMA bridge with hang bugs is present (2 for the Cyrix
// MediaGX's virtual DMA), for drivers that use ISA DMA.
KAPI int isa_dma_bridge_buggy;
