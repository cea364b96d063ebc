// What the page cache's read half (filemap.cpp) and write half
// (filemap_write.cpp) share inline: the check of a caller's vector, which
// generic_segment_checks exports for everyone else.
#pragma once

#include <kavix/uio.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

static __always_inline int segment_checks(const struct iovec *iov, unsigned long *nr_segs, size_t *count,
					   int access_flags)
{
	size_t cnt = 0;
	for (unsigned long seg = 0; seg < *nr_segs; seg++) {
		const struct iovec *iv = &iov[seg];
		// A negative length, or a sum that turned negative.
		cnt += iv->iov_len;
		if ((ssize_t)(cnt | iv->iov_len) < 0)
			return -EINVAL;
		if (access_ok(access_flags, iv->iov_base, iv->iov_len))
			continue;
		if (seg == 0)
			return -EFAULT;
		*nr_segs = seg;
		cnt -= iv->iov_len; // the vector ends before the first bad segment
		break;
	}
	*count = cnt;
	return 0;
}
