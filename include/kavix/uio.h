// I/O vectors as the vector calls pass them: base and length pairs.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct iovec {
	void *iov_base;
	size_t iov_len;
};
static_assert(sizeof(struct iovec) == 8);

// The bytes of a vector.
static inline size_t iov_length(const struct iovec *iov, unsigned long nr_segs)
{
	size_t ret = 0;
	for (unsigned long seg = 0; seg < nr_segs; seg++)
		ret += iov[seg].iov_len;
	return ret;
}

// Cuts a vector to its first `to` bytes; the segments left.
KAPI unsigned long iov_shorten(struct iovec *iov, unsigned long nr_segs, size_t to);

// Vectors this long are handled on the stack; longer ones are refused.
#define UIO_FASTIOV 8
#define UIO_MAXIOV 1024

// The same for kernel memory (the kernel's own socket calls).
struct kvec {
	void *iov_base;
	size_t iov_len;
};
