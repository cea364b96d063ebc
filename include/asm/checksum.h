// The Internet checksum (RFC 1071) as an unfolded 32-bit ones'-complement
// sum, plain and while copying; folding to 16 bits is the caller's.
#pragma once
#include <kavix/types.h>
#include <kavix/compiler.h>

typedef u32 __wsum;

KAPI __wsum csum_partial(const void *buff, int len, __wsum sum);
// Copies and sums; a fault on the source stores -EFAULT in *src_err and
// zero-fills the whole destination, one on the destination stores it in
// *dst_err; either way the sum so far is returned.
KAPI __wsum csum_partial_copy_generic(const void *src, void *dst, int len, __wsum sum, int *src_err, int *dst_err);

static inline u16 csum_fold(__wsum sum)
{
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return (u16)~sum;
}
