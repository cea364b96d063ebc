// Scatter lists: runs of memory named by page, offset and length, as the
// cryptographic layer walks them. Bit 0 of page_link marks a link to a
// further list, bit 1 the last entry.
#pragma once

#include <kavix/types.h>
#include <kavix/mm.h>

struct page;

struct scatterlist {
	unsigned long page_link;
	unsigned int offset;
	u32 dma_address;
	unsigned int length;
};

static inline struct page *sg_page(const struct scatterlist *sg)
{
	return (struct page *)(sg->page_link & ~3UL);
}
static inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len, unsigned int offset)
{
	sg->page_link = (sg->page_link & 3UL) | (unsigned long)page;
	sg->offset = offset;
	sg->length = len;
}
static inline bool sg_is_last(const struct scatterlist *sg) { return sg->page_link & 2UL; }
static inline void sg_mark_end(struct scatterlist *sg)
{
	sg->page_link |= 2UL;
	sg->page_link &= ~1UL;
}

// The entry after sg: the next in its array, or the first of the array a
// chain link points at; null after the last.
static inline bool sg_is_chain(const struct scatterlist *sg) { return sg->page_link & 1UL; }
static inline struct scatterlist *sg_chain_ptr(const struct scatterlist *sg)
{
	return (struct scatterlist *)(sg->page_link & ~3UL);
}
static inline struct scatterlist *sg_next(struct scatterlist *sg)
{
	if (sg_is_last(sg))
		return nullptr;
	sg++;
	if (sg_is_chain(sg))
		sg = sg_chain_ptr(sg);
	return sg;
}

// An array of nents entries, the last one marked.
static inline void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
	for (unsigned int i = 0; i < nents; i++)
		sgl[i] = scatterlist{};
	sg_mark_end(&sgl[nents - 1]);
}

// prv's last entry (at index prv_nents - 1) becomes a link to sgl.
static inline void sg_chain(struct scatterlist *prv, unsigned int prv_nents, struct scatterlist *sgl)
{
	prv[prv_nents - 1].offset = 0;
	prv[prv_nents - 1].length = 0;
	prv[prv_nents - 1].page_link = ((unsigned long)sgl | 1UL) & ~2UL;
}

// An entry naming a buffer of the kernel's direct mapping.
static inline void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_set_page(sg, virt_to_page(buf), buflen, (unsigned int)((unsigned long)buf & ~PAGE_MASK));
}
static inline void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_init_table(sg, 1);
	sg_set_buf(sg, buf, buflen);
}
