// Scatter lists: runs of memory named by page, offset and length, as the
// cryptographic layer walks them. Bit 0 of page_link marks a link to a
// further list, bit 1 the last entry.
#pragma once

#include <kavix/types.h>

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
