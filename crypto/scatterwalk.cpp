// The scatter-list walker: chunks that end at a page end or an entry's
// end, each mapped atomically in the slot of the caller's context.
#include <crypto/scatterwalk.h>
#include <kavix/highmem.h>
#include <kavix/hardirq.h>
#include <kavix/sched.h>
#include <kavix/string.h>
#include <kavix/crypto.h>
#include <asm/bug.h>

// Copies between a linear buffer and a scatter list by moving a scatter_walk, an entry plus a byte
// offset, along the list. scatterwalk_start sets the position, and the copy loop maps, copies and
// unmaps one chunk at a time before scatterwalk_pagedone steps to the next entry. The mapping slot
// depends on context and direction, so crypto_kunmap needs the same out value, 0 or 1, as
// crypto_kmap.
KAPI void *crypto_kmap(struct page *page, int out)
{
	return kmap_atomic(page, (in_softirq() ? KM_SOFTIRQ0 : KM_USER0) + out);
}

KAPI void crypto_kunmap(void *vaddr, int out)
{
	kunmap_atomic(vaddr, (in_softirq() ? KM_SOFTIRQ0 : KM_USER0) + out);
}

KAPI void crypto_yield(u32 flags)
{
	if (flags & CRYPTO_TFM_REQ_MAY_SLEEP)
		cond_resched();
}

KAPI void scatterwalk_start(struct scatter_walk *walk, struct scatterlist *sg)
{
	walk->sg = sg;
	BUG_ON(!sg->length);
	// Counted from the start of the entry's first page, not from the entry's data, so it can grow
	// past PAGE_SIZE.
	walk->offset = sg->offset;
}

namespace {

// An entry may span several pages: with 4096-byte pages, offset 5000 is byte 904 of the second
// page.
struct page *scatterwalk_page(struct scatter_walk *walk) { return sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT); }

unsigned int scatterwalk_pagelen(struct scatter_walk *walk)
{
	// An entry at offset 3000 with length 2000 gives a chunk of 1096 bytes up to the page end,
	// then one of 904.
	unsigned int len = walk->sg->offset + walk->sg->length - walk->offset;
	unsigned int len_this_page = (unsigned int)(PAGE_SIZE - (walk->offset & ~PAGE_MASK));
	return len_this_page > len ? len : len_this_page;
}

void scatterwalk_pagedone(struct scatter_walk *walk, int, int more)
{
	if (more) {
		unsigned int len = walk->sg->offset + walk->sg->length;
		// Crossing a page inside an entry needs no step here, because the page is derived from the
		// offset.
		if (walk->offset >= len) {
			struct scatterlist *next = sg_next(walk->sg);
			if (next)
				scatterwalk_start(walk, next);
		}
	}
}

} // namespace

KAPI void *scatterwalk_map(struct scatter_walk *walk, int out)
{
	return (char *)crypto_kmap(scatterwalk_page(walk), out) + (walk->offset & ~PAGE_MASK);
}

KAPI void scatterwalk_done(struct scatter_walk *walk, int out, int more)
{
	if (!(walk->offset & (PAGE_SIZE - 1)) || !more)
		scatterwalk_pagedone(walk, out, more);
}

KAPI void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out)
{
	auto *p = (u8 *)buf;
	for (;;) {
		unsigned int len_this_page = scatterwalk_pagelen(walk);
		if (len_this_page > nbytes)
			len_this_page = (unsigned int)nbytes;
		u8 *vaddr = (u8 *)scatterwalk_map(walk, out);
		if (out)
			memcpy(vaddr, p, len_this_page);
		else
			memcpy(p, vaddr, len_this_page);
		crypto_kunmap(vaddr, out);
		walk->offset += len_this_page;
		if (nbytes == len_this_page)
			break;
		p += len_this_page;
		nbytes -= len_this_page;
		scatterwalk_pagedone(walk, out, 1);
	}
}

KAPI void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start, unsigned int nbytes, int out)
{
	if (!nbytes)
		return;
	for (;;) {
		unsigned int len = sg->length;
		// A start equal to the length belongs to the next entry. With lengths 100 and 50, start
		// 120 becomes byte 20 of the second.
		if (start < len)
			break;
		start -= len;
		sg = sg_next(sg);
	}
	struct scatter_walk walk;
	scatterwalk_start(&walk, sg);
	walk.offset += start;
	scatterwalk_copychunks(buf, &walk, nbytes, out);
	scatterwalk_done(&walk, out, 0);
}
