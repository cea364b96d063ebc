// ISA DMA as drivers see it.
#pragma once

#include <kavix/compiler.h>
#include <kavix/spinlock.h>

// Channels 0-3 on the first controller, 4-7 on the second (4 is the link).
#define MAX_DMA_CHANNELS 8

// Held while a driver programs a controller's registers.
KAPI spinlock_t dma_spin_lock;
// 0, -EINVAL for a channel above 7, or -EBUSY when it is taken.
KAPI int request_dma(unsigned int dmanr, const char *device_id);
KAPI void free_dma(unsigned int dmanr);

// 1 when an ISA DMA bridge with hang bugs is present (2 for the Cyrix
// MediaGX's virtual DMA), for drivers that use ISA DMA.
KAPI int isa_dma_bridge_buggy;
