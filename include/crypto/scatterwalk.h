// Walking a scatter list a chunk at a time: each chunk lies in one page and
// one entry, mapped atomically while it is used.
#pragma once

#include <kavix/scatterlist.h>
#include <kavix/compiler.h>

struct scatter_walk {
	struct scatterlist *sg;
	unsigned int offset; // page offset plus the bytes already passed in the entry
};

// The mapping slot of a chunk: a software interrupt keeps its own.
KAPI void *crypto_kmap(struct page *page, int out);
KAPI void crypto_kunmap(void *vaddr, int out);
KAPI void crypto_yield(u32 flags);

KAPI void scatterwalk_start(struct scatter_walk *walk, struct scatterlist *sg);
KAPI void *scatterwalk_map(struct scatter_walk *walk, int out);
KAPI void scatterwalk_done(struct scatter_walk *walk, int out, int more);
KAPI void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out);
KAPI void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start, unsigned int nbytes,
				   int out);
