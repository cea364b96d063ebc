// Managed coherent DMA memory: a buffer whose record on the device frees it
// when the driver detaches, its probe fails or the device goes. Memory that
// is not coherent is coherent memory here, so both kinds share one allocator.
#include <kavix/dma-mapping.h>
#include <kavix/device.h>
#include <kavix/printk.h>
#include <asm/bug.h>
#include <kavix/errno.h>

namespace {

struct dma_devres {
	size_t size;
	void *vaddr;
	dma_addr_t dma_handle;
};

void dmam_coherent_release(struct device *dev, void *res)
{
	auto *this_ = (struct dma_devres *)res;
	dma_free_coherent(dev, this_->size, this_->vaddr, this_->dma_handle);
}

void dmam_noncoherent_release(struct device *dev, void *res)
{
	auto *this_ = (struct dma_devres *)res;
	dma_free_coherent(dev, this_->size, this_->vaddr, this_->dma_handle);
}

// The address decides; a size or bus address that differs from the
// allocation's is the caller's bug, reported but still matched so that the
// record does not outlive its buffer.
int dmam_match(struct device *, void *res, void *match_data)
{
	auto *this_ = (struct dma_devres *)res, *match = (struct dma_devres *)match_data;
	if (this_->vaddr != match->vaddr)
		return 0;
	WARN_ON(this_->size != match->size || this_->dma_handle != match->dma_handle);
	return 1;
}

void *dmam_alloc(dr_release_t release, const char *name, struct device *dev, size_t size, dma_addr_t *dma_handle,
		 gfp_t gfp)
{
	auto *dr = (struct dma_devres *)__devres_alloc(release, sizeof(struct dma_devres), gfp, name);
	if (!dr)
		return nullptr;
	void *vaddr = dma_alloc_coherent(dev, size, dma_handle, gfp);
	if (!vaddr) {
		devres_free(dr);
		return nullptr;
	}
	dr->vaddr = vaddr;
	dr->dma_handle = *dma_handle;
	dr->size = size;
	devres_add(dev, dr);
	return vaddr;
}

void dmam_free(dr_release_t release, struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	struct dma_devres match_data = {size, vaddr, dma_handle};
	dma_free_coherent(dev, size, vaddr, dma_handle);
	WARN_ON(devres_destroy(dev, release, dmam_match, &match_data));
}

void dmam_coherent_decl_release(struct device *dev, void *) { dma_release_declared_memory(dev); }

} // namespace

KAPI void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	return dmam_alloc(dmam_coherent_release, "dmam_coherent_release", dev, size, dma_handle, gfp);
}

KAPI void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	dmam_free(dmam_coherent_release, dev, size, vaddr, dma_handle);
}

KAPI void *dmam_alloc_noncoherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	return dmam_alloc(dmam_noncoherent_release, "dmam_noncoherent_release", dev, size, dma_handle, gfp);
}

KAPI void dmam_free_noncoherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	dmam_free(dmam_noncoherent_release, dev, size, vaddr, dma_handle);
}

// The record holds nothing: the declaration hangs off the device itself.
KAPI int dmam_declare_coherent_memory(struct device *dev, dma_addr_t bus_addr, dma_addr_t device_addr, size_t size,
				      int flags)
{
	void *res = __devres_alloc(dmam_coherent_decl_release, 0, GFP_KERNEL, "dmam_coherent_decl_release");
	if (!res)
		return -ENOMEM;
	int rc = dma_declare_coherent_memory(dev, bus_addr, device_addr, size, flags);
	if (rc)
		devres_add(dev, res);
	else
		devres_free(res);
	return rc;
}

KAPI void dmam_release_declared_memory(struct device *dev)
{
	dma_release_declared_memory(dev);
	WARN_ON(devres_destroy(dev, dmam_coherent_decl_release, nullptr, nullptr));
}
