// Pools of small, equal blocks of coherent DMA memory (descriptors and the
// like), carved from larger coherent allocations. A device's pools are
// listed in its "pools" file.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/gfp.h>
#include <kavix/dma-mapping.h>

struct device;
struct dma_pool;

KAPI struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				      size_t allocation);
KAPI void dma_pool_destroy(struct dma_pool *pool);
KAPI void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle);
KAPI void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma);
KAPI struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				       size_t allocation);
KAPI void dmam_pool_destroy(struct dma_pool *pool);
