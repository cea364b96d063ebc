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

// A window of the device's own memory its coherent buffers come from.
#define DMA_MEMORY_MAP 0x01		    // the processor can map the window
#define DMA_MEMORY_IO 0x02		    // reachable only as I/O memory
#define DMA_MEMORY_INCLUDES_CHILDREN 0x04 // accepted, not acted upon
#define DMA_MEMORY_EXCLUSIVE 0x08	    // a full window fails instead of falling back

// 1 (mapped) or 2 (I/O) on success, 0 on failure.
KAPI int dma_declare_coherent_memory(struct device *dev, dma_addr_t bus_addr, dma_addr_t device_addr, size_t size,
				     int flags);
KAPI void dma_release_declared_memory(struct device *dev);
KAPI void *dma_mark_declared_memory_occupied(struct device *dev, dma_addr_t device_addr, size_t size);

// Managed forms: the buffer is freed with the device's other managed
// resources unless freed earlier through these.
KAPI void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
KAPI void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
KAPI void *dmam_alloc_noncoherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
KAPI void dmam_free_noncoherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
KAPI int dmam_declare_coherent_memory(struct device *dev, dma_addr_t bus_addr, dma_addr_t device_addr, size_t size,
				      int flags);
KAPI void dmam_release_declared_memory(struct device *dev);
