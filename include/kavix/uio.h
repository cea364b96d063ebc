// I/O vectors as the vector calls pass them: base and length pairs.
#pragma once

#include <kavix/types.h>

struct iovec {
	void *iov_base;
	size_t iov_len;
};
static_assert(sizeof(struct iovec) == 8);

// Vectors this long are handled on the stack; longer ones are refused.
#define UIO_FASTIOV 8
#define UIO_MAXIOV 1024

// The same for kernel memory (the kernel's own socket calls).
struct kvec {
	void *iov_base;
	size_t iov_len;
};
