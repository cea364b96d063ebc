// The Internet checksum: 16-bit words in memory order summed into an
// unfolded 32-bit ones'-complement accumulator. A buffer at an odd address
// is summed as if byte-rotated and rotated back at the end, so its fold
// equals that of the same bytes at an even address.
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <kavix/errno.h>
#include <kavix/string.h>

namespace {

u32 add32(u32 a, u32 b)
{
	u32 s = a + b;
	return s + (s < a);
}

u32 rol8(u32 x) { return x << 8 | x >> 24; }

// Adds 32-byte blocks into acc with one carry chain: the loop's counter
// and pointer steps (dec, lea) leave the carry alone.
u32 sum_blocks(const u8 *p, unsigned blocks, u32 acc)
{
	if (!blocks)
		return acc;
	__asm__("clc\n"
		"1:\n\t"
		"adcl 0(%[p]), %[a]\n\t"
		"adcl 4(%[p]), %[a]\n\t"
		"adcl 8(%[p]), %[a]\n\t"
		"adcl 12(%[p]), %[a]\n\t"
		"adcl 16(%[p]), %[a]\n\t"
		"adcl 20(%[p]), %[a]\n\t"
		"adcl 24(%[p]), %[a]\n\t"
		"adcl 28(%[p]), %[a]\n\t"
		"leal 32(%[p]), %[p]\n\t"
		"decl %[n]\n\t"
		"jnz 1b\n\t"
		"adcl $0, %[a]"
		: [a] "+r"(acc), [p] "+r"(p), [n] "+r"(blocks)
		:
		: "cc", "memory");
	return acc;
}

// Adds the 4 or 2 words at p into acc with one carry chain: what a
// 32-byte block leaves over, without a loop.
template <unsigned Words> u32 sum_words(const u8 *p, u32 acc)
{
	static_assert(Words == 4 || Words == 2);
	if constexpr (Words == 4)
		__asm__("addl 0(%[p]), %[a]\n\t"
			"adcl 4(%[p]), %[a]\n\t"
			"adcl 8(%[p]), %[a]\n\t"
			"adcl 12(%[p]), %[a]\n\t"
			"adcl $0, %[a]"
			: [a] "+r"(acc)
			: [p] "r"(p)
			: "cc", "memory");
	else
		__asm__("addl 0(%[p]), %[a]\n\t"
			"adcl 4(%[p]), %[a]\n\t"
			"adcl $0, %[a]"
			: [a] "+r"(acc)
			: [p] "r"(p)
			: "cc", "memory");
	return acc;
}

} // namespace

KAPI __wsum csum_partial(const void *buff, int len, __wsum sum)
{
	const u8 *p = (const u8 *)buff;
	if (len <= 0)
		return sum;
	bool odd = (unsigned long)p & 1;
	u32 acc = 0;
	if (odd) {
		// The first byte takes the high half of its word's place.
		acc = (u32)*p << 8;
		p++;
		len--;
	}
	if (len >= 2 && ((unsigned long)p & 2)) {
		acc = add32(acc, *(const u16 *)p);
		p += 2;
		len -= 2;
	}
	acc = sum_blocks(p, (unsigned)len / 32, acc);
	p += len & ~31;
	len &= 31;
	if (len & 16) {
		acc = sum_words<4>(p, acc);
		p += 16;
	}
	if (len & 8) {
		acc = sum_words<2>(p, acc);
		p += 8;
	}
	if (len & 4) {
		acc = add32(acc, *(const u32 *)p);
		p += 4;
	}
	if (len & 2) {
		acc = add32(acc, *(const u16 *)p);
		p += 2;
	}
	if (len & 1)
		acc = add32(acc, *p);
	if (odd)
		acc = rol8(acc);
	return add32(sum, acc);
}

KAPI __wsum csum_partial_copy_generic(const void *src, void *dst, int len, __wsum sum, int *src_err, int *dst_err)
{
	const u8 *s = (const u8 *)src;
	u8 *d = (u8 *)dst;
	if (!dst_err) {
		// Into kernel memory: copied once, summed where it landed.
		if (len > 0 && __copy_from_user_ll_nozero(d, s, (unsigned long)len)) {
			if (src_err)
				*src_err = -EFAULT;
			memset(d, 0, len);
			return sum;
		}
		return add32(sum, csum_partial(d, len, 0));
	}
	u8 chunk[256];
	int done = 0;
	while (done < len) {
		int n = len - done < (int)sizeof(chunk) ? len - done : (int)sizeof(chunk);
		if (__copy_from_user_ll_nozero(chunk, s + done, n)) {
			if (src_err)
				*src_err = -EFAULT;
			memset(d, 0, len);
			return sum;
		}
		if (__copy_to_user_ll(d + done, chunk, n)) {
			if (dst_err)
				*dst_err = -EFAULT;
			return sum;
		}
		// Chunks are even-sized, so each starts on the same word parity.
		sum = add32(sum, csum_partial(chunk, n, 0));
		done += n;
	}
	return sum;
}
