// Coherent DMA memory: buffers that the processor and a device see alike
// without cache maintenance. Ordinary low memory is coherent here, so a
// buffer is a run of zeroed pages and its device address the physical one.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/gfp.h>

typedef u32 dma_addr_t;

struct device;

KAPI void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
KAPI void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);

// Managed forms: the buffer is freed with the device's other managed
// resources unless freed earlier through these.
KAPI void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
KAPI void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
KAPI void *dmam_alloc_noncoherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
KAPI void dmam_free_noncoherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
