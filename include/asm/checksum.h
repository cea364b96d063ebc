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

// Ones'-complement addition with end-around carry, and its inverse.
static inline __wsum csum_add(__wsum csum, __wsum addend)
{
	u32 res = csum + addend;
	return res + (res < addend);
}
static inline __wsum csum_sub(__wsum csum, __wsum addend) { return csum_add(csum, ~addend); }

// The sum of a block that starts at an odd position of the whole: its bytes
// sit in the other halves of the words, so it is rotated by eight bits.
static inline __wsum csum_block_add(__wsum csum, __wsum csum2, int offset)
{
	if (offset & 1)
		csum2 = csum2 << 8 | csum2 >> 24;
	return csum_add(csum, csum2);
}
static inline __wsum csum_block_sub(__wsum csum, __wsum csum2, int offset)
{
	if (offset & 1)
		csum2 = csum2 << 8 | csum2 >> 24;
	return csum_sub(csum, csum2);
}
