// Whole-bitmap operations, remapping, aligned region allocation and the hex
// mask and range list text forms shown and accepted in /proc and /sys.
#include <kavix/bitmap.h>
#include <kavix/ctype.h>
#include <kavix/errno.h>
#include <kavix/sprintf.h>
#include <asm/uaccess.h>

// Treats arrays of unsigned long as maps of a given number of bits: it queries, combines, shifts
// and remaps them, hands out aligned power-of-two regions and converts maps to and from text. No
// state is kept between calls; the caller passes the array and its length in bits. Queries such as
// empty, equal and weight mask the last partial word, while and, or, xor and andnot work on whole
// words and may leave bits set above the length. The region calls meet in __reg_op, and hex
// parsing builds its result by shifting the map left.
KAPI int __bitmap_empty(const unsigned long *bitmap, int bits)
{
	int k, lim = bits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		if (bitmap[k])
			return 0;
	// After the loop k indexes the partial word. With 40 bits lim is 1 and only the low 8 bits of
	// bitmap[1] count; with 64 bits there is no partial word, and bitmap[2] would lie past the
	// map.
	if (bits % BITS_PER_LONG)
		if (bitmap[k] & BITMAP_LAST_WORD_MASK(bits))
			return 0;
	return 1;
}

KAPI int __bitmap_full(const unsigned long *bitmap, int bits)
{
	int k, lim = bits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		if (~bitmap[k])
			return 0;
	if (bits % BITS_PER_LONG)
		if (~bitmap[k] & BITMAP_LAST_WORD_MASK(bits))
			return 0;
	return 1;
}

KAPI int __bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2, int bits)
{
	int k, lim = bits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		if (bitmap1[k] != bitmap2[k])
			return 0;
	// XOR leaves a 1 where the maps differ, and the mask drops differences above the length.
	if (bits % BITS_PER_LONG)
		if ((bitmap1[k] ^ bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits))
			return 0;
	return 1;
}

// The partial word is masked after inverting, since its unused bits would otherwise come out as
// ones.
KAPI void __bitmap_complement(unsigned long *dst, const unsigned long *src, int bits)
{
	int k, lim = bits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		dst[k] = ~src[k];
	if (bits % BITS_PER_LONG)
		dst[k] = ~src[k] & BITMAP_LAST_WORD_MASK(bits);
}

// Both shifts walk in the direction that lets dst alias src. A shift of the
// whole map or more leaves it empty.
KAPI void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, int shift, int bits)
{
	int k, lim = BITS_TO_LONGS(bits);
	int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	unsigned long mask = BITMAP_LAST_WORD_MASK(bits);

	// Capping off at lim makes the copy loop do nothing and the zeroing loop start at 0 rather
	// than at a negative index.
	if (off > lim)
		off = lim;
	for (k = 0; off + k < lim; ++k) {
		unsigned long upper = 0, lower;

		// The word above supplies the high bits. Its bits beyond the length are masked first, or
		// they would slide down into the valid part of the result.
		if (rem && off + k + 1 < lim) {
			upper = src[off + k + 1];
			if (off + k + 1 == lim - 1)
				upper &= mask;
		}
		lower = src[off + k];
		if (off + k == lim - 1)
			lower &= mask;
		// A shift of 36 gives off 1 and rem 4, so dst[0] is src[2] << 28 | src[1] >> 4. With rem 0
		// the left shift would be by the full word width, which is undefined, hence the separate
		// case.
		dst[k] = rem ? upper << (BITS_PER_LONG - rem) | lower >> rem : lower;
	}
	for (k = lim - off; k < lim; k++)
		dst[k] = 0;
}

KAPI void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, int shift, int bits)
{
	int k, lim = BITS_TO_LONGS(bits);
	int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	unsigned long mask = BITMAP_LAST_WORD_MASK(bits);

	if (off > lim)
		off = lim;
	// Going down, a step writes dst[k + off] while later steps read only words below k, so nothing
	// still needed is lost when dst is src.
	for (k = lim - off - 1; k >= 0; --k) {
		unsigned long upper, lower = 0;

		if (rem && k > 0)
			lower = src[k - 1];
		upper = src[k];
		dst[k + off] = rem ? lower >> (BITS_PER_LONG - rem) | upper << rem : upper;
		if (k + off == lim - 1)
			dst[k + off] &= mask;
	}
	for (k = 0; k < off; k++)
		dst[k] = 0;
}

KAPI void __bitmap_and(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, int bits)
{
	for (int k = 0; k < BITS_TO_LONGS(bits); k++)
		dst[k] = bitmap1[k] & bitmap2[k];
}

KAPI void __bitmap_or(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, int bits)
{
	for (int k = 0; k < BITS_TO_LONGS(bits); k++)
		dst[k] = bitmap1[k] | bitmap2[k];
}

KAPI void __bitmap_xor(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, int bits)
{
	for (int k = 0; k < BITS_TO_LONGS(bits); k++)
		dst[k] = bitmap1[k] ^ bitmap2[k];
}

KAPI void __bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, int bits)
{
	for (int k = 0; k < BITS_TO_LONGS(bits); k++)
		dst[k] = bitmap1[k] & ~bitmap2[k];
}

KAPI int __bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2, int bits)
{
	int k, lim = bits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		if (bitmap1[k] & bitmap2[k])
			return 1;
	if (bits % BITS_PER_LONG)
		if ((bitmap1[k] & bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits))
			return 1;
	return 0;
}

// A bit of bitmap1 that bitmap2 lacks survives the and-not and ends the search; an empty bitmap1
// is a subset of any map.
KAPI int __bitmap_subset(const unsigned long *bitmap1, const unsigned long *bitmap2, int bits)
{
	int k, lim = bits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		if (bitmap1[k] & ~bitmap2[k])
			return 0;
	if (bits % BITS_PER_LONG)
		if ((bitmap1[k] & ~bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits))
			return 0;
	return 1;
}

KAPI int __bitmap_weight(const unsigned long *bitmap, int bits)
{
	int k, w = 0, lim = bits / BITS_PER_LONG;
	for (k = 0; k < lim; k++)
		w += hweight_long(bitmap[k]);
	if (bits % BITS_PER_LONG)
		w += hweight_long(bitmap[k] & BITMAP_LAST_WORD_MASK(bits));
	return w;
}

// Counts the set bits below pos: with bits 4, 5 and 7 set, pos 7 gives 2. A clear or out-of-range
// pos gives -1.
KAPI int bitmap_pos_to_ord(const unsigned long *buf, int pos, int bits)
{
	if (pos < 0 || pos >= bits || !test_bit(pos, buf))
		return -1;

	int ord = 0;
	for (int i = find_first_bit(buf, bits); i < pos; i = find_next_bit(buf, bits, i + 1))
		ord++;
	return ord;
}

// Inverse of bitmap_pos_to_ord: with bits 4, 5 and 7 set, ord 2 gives 7. If there is no such bit
// the result is 0, which looks the same as a hit on bit 0, so the callers here keep ord below the
// weight.
KAPI int bitmap_ord_to_pos(const unsigned long *buf, int ord, int bits)
{
	int pos = 0;

	if (ord >= 0 && ord < bits) {
		int i;
		for (i = find_first_bit(buf, bits); i < bits && ord > 0; i = find_next_bit(buf, bits, i + 1))
			ord--;
		if (i < bits && ord == 0)
			pos = i;
	}
	return pos;
}

KAPI void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
		       const unsigned long *n, int bits)
{
	// Building dst bit by bit would read bits of src already overwritten.
	if (dst == src)
		return;
	bitmap_zero(dst, bits);

	int w = bitmap_weight(n, bits);
	for (int oldbit = find_first_bit(src, bits); oldbit < bits; oldbit = find_next_bit(src, bits, oldbit + 1)) {
		int k = bitmap_pos_to_ord(old, oldbit, bits);
		// Bits outside old map to themselves. The others wrap when n has fewer bits: with old
		// {1,3,5} and n {8,9}, bit 5 has ordinal 2, and 2 % 2 picks 8, the same target as bit 1.
		// Testing w also avoids a division by zero.
		if (k < 0 || w == 0)
			__set_bit(oldbit, dst);
		else
			__set_bit(bitmap_ord_to_pos(n, k % w, bits), dst);
	}
}

KAPI int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *n, int bits)
{
	int w = bitmap_weight(n, bits);
	int k = bitmap_pos_to_ord(old, oldbit, bits);
	if (k < 0 || w == 0)
		return oldbit;
	return bitmap_ord_to_pos(n, k % w, bits);
}

// Only isfree yields an answer from __reg_op, 1 for free and 0 for busy; the other two change the
// map and return 0.
enum class reg_op { isfree, alloc, release };

// Applies op to the 2^order bits at pos (pos a multiple of 2^order): one
// partial-word mask, or whole words for regions of 32 bits and more.
static int __reg_op(unsigned long *bitmap, int pos, int order, reg_op op)
{
	int nbits_reg = 1 << order;
	int index = pos / BITS_PER_LONG;
	int offset = pos - index * BITS_PER_LONG;
	int nlongs_reg = BITS_TO_LONGS(nbits_reg);
	int nbitsinlong = nbits_reg < BITS_PER_LONG ? nbits_reg : BITS_PER_LONG;

	// Built in two steps so that 32 bits do not shift by the word width.
	unsigned long mask = 1UL << (nbitsinlong - 1);
	mask += mask - 1;
	// For order 2 at pos 36, index is 1, offset is 4 and the mask 0xf becomes 0xf0. Regions of a
	// word or more start on a word boundary, so offset is 0 and the full mask fits each word.
	mask <<= offset;

	switch (op) {
	case reg_op::isfree:
		for (int i = 0; i < nlongs_reg; i++)
			if (bitmap[index + i] & mask)
				return 0;
		return 1;
	case reg_op::alloc:
		for (int i = 0; i < nlongs_reg; i++)
			bitmap[index + i] |= mask;
		break;
	case reg_op::release:
		for (int i = 0; i < nlongs_reg; i++)
			bitmap[index + i] &= ~mask;
		break;
	}
	return 0;
}

// First fit: returns the start of the lowest free region after marking it. With 10 bits and order
// 2 only positions 0 and 4 are tried, as 8 + 4 exceeds 10.
KAPI int bitmap_find_free_region(unsigned long *bitmap, int bits, int order)
{
	// Only whole regions inside the map count, even if bits is not a
	// multiple of the region size.
	for (int pos = 0; pos + (1 << order) <= bits; pos += 1 << order) {
		if (__reg_op(bitmap, pos, order, reg_op::isfree)) {
			__reg_op(bitmap, pos, order, reg_op::alloc);
			return pos;
		}
	}
	return -ENOMEM;
}

// The size is not recorded anywhere, so order must match the one used to allocate; a larger one
// would clear neighbouring regions.
KAPI void bitmap_release_region(unsigned long *bitmap, int pos, int order)
{
	__reg_op(bitmap, pos, order, reg_op::release);
}

// The test and the marking are separate steps, so the caller has to keep other users of the map
// out in between.
KAPI int bitmap_allocate_region(unsigned long *bitmap, int pos, int order)
{
	if (!__reg_op(bitmap, pos, order, reg_op::isfree))
		return -EBUSY;
	__reg_op(bitmap, pos, order, reg_op::alloc);
	return 0;
}

// Text forms work in 32-bit chunks, most significant first.
#define CHUNKSZ 32

// Expects a hex digit, which __bitmap_parse checks beforehand; 'c' gives 'C' - 'A' + 10 = 12.
static int unhex(int c)
{
	return isdigit(c) ? c - '0' : toupper(c) - 'A' + 10;
}

KAPI int bitmap_scnprintf(char *buf, unsigned int buflen, const unsigned long *maskp, int nmaskbits)
{
	int len = 0;
	const char *sep = "";
	// The top chunk is printed only as wide as its bits need: 40 bits leave 8, so bit 32 alone
	// prints as "01,00000000".
	int chunksz = nmaskbits % CHUNKSZ;

	if (buflen)
		buf[0] = '\0';
	if (chunksz == 0)
		chunksz = CHUNKSZ;

	for (int i = (nmaskbits + CHUNKSZ - 1) / CHUNKSZ * CHUNKSZ - CHUNKSZ; i >= 0; i -= CHUNKSZ) {
		// The shift is done in 64 bits because a full chunk shifts by 32.
		u32 chunkmask = (u32)((1ULL << chunksz) - 1);
		unsigned long val = maskp[i / BITS_PER_LONG] & chunkmask;
		len += scnprintf(buf + len, buflen - len, "%s%0*lx", sep, (chunksz + 3) / 4, val);
		chunksz = CHUNKSZ;
		sep = ",";
	}
	return len;
}

// Each comma-separated chunk moves the map up 32 bits and fills the low word. An empty chunk, and
// so empty input, gives -EINVAL. An error return can leave the map zeroed or partly filled.
KAPI int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp, int nmaskbits)
{
	int c = 0, old_c, totaldigits = 0, ndigits, nchunks = 0, nbits = 0;
	u32 chunk;

	bitmap_zero(maskp, nmaskbits);

	do {
		chunk = 0;
		ndigits = 0;
		while (buflen) {
			old_c = c;
			if (is_user) {
				char ch;
				if (get_user(ch, buf))
					return -EFAULT;
				c = (unsigned char)ch;
			} else {
				c = (unsigned char)*buf;
			}
			buf++;
			buflen--;
			if (isspace(c))
				continue;

			// White space between digits, not just around them.
			if (totaldigits && c && isspace(old_c))
				return -EINVAL;

			if (c == '\0' || c == ',')
				break;
			if (!isxdigit(c))
				return -EINVAL;

			// One more digit must still fit into the 32-bit chunk.
			if (chunk & ~((1UL << (CHUNKSZ - 4)) - 1))
				return -EOVERFLOW;

			chunk = (chunk << 4) | unhex(c);
			ndigits++;
			totaldigits++;
		}
		if (ndigits == 0)
			return -EINVAL;
		// Leading zero chunks are not counted towards the length; continue still goes through the
		// loop condition, so parsing ends or moves on as usual.
		if (nchunks == 0 && chunk == 0)
			continue;

		__bitmap_shift_left(maskp, maskp, CHUNKSZ, nmaskbits);
		*maskp |= chunk;
		nchunks++;
		// The first counted chunk adds only its significant bits: "1,00000000" needs 1 + 32 = 33
		// bits and is refused for a 32-bit map.
		nbits += nchunks == 1 ? fls(chunk) : CHUNKSZ;
		if (nbits > nmaskbits)
			return -EOVERFLOW;
	} while (buflen && c == ',');

	return 0;
}

// The whole range is checked once here; the parser then fetches each character with get_user,
// which can still fail.
KAPI int bitmap_parse_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits)
{
	if (!access_ok(VERIFY_READ, ubuf, ulen))
		return -EFAULT;
	return __bitmap_parse(ubuf, ulen, 1, maskp, nmaskbits);
}

// A nonzero len means an earlier range was written, so a comma goes first.
static int bscnl_emit(char *buf, int buflen, int rbot, int rtop, int len)
{
	if (len > 0)
		len += scnprintf(buf + len, buflen - len, ",");
	if (rbot == rtop)
		len += scnprintf(buf + len, buflen - len, "%d", rbot);
	else
		len += scnprintf(buf + len, buflen - len, "%d-%d", rbot, rtop);
	return len;
}

KAPI int bitmap_scnlistprintf(char *buf, unsigned int buflen, const unsigned long *maskp, int nmaskbits)
{
	int len = 0;
	int cur, rbot, rtop;

	if (buflen == 0)
		return 0;
	buf[0] = '\0';

	rbot = cur = find_first_bit(maskp, nmaskbits);
	while (cur < nmaskbits) {
		rtop = cur;
		cur = find_next_bit(maskp, nmaskbits, cur + 1);
		// A run ends at a gap or at the end of the map. With bits 0-3 and 7 set, cur jumps from 3
		// to 7, "0-3" is emitted and rbot moves to 7, giving "0-3,7".
		if (cur >= nmaskbits || cur > rtop + 1) {
			len = bscnl_emit(buf, buflen, rbot, rtop, len);
			rbot = cur;
		}
	}
	return len;
}

// Reads what bitmap_scnlistprintf writes, up to a NUL or newline. Ranges are applied as they are
// read, so an error leaves the earlier ones set.
KAPI int bitmap_parselist(const char *bp, unsigned long *maskp, int nmaskbits)
{
	unsigned long a, b;

	bitmap_zero(maskp, nmaskbits);
	do {
		if (!isdigit(*bp))
			return -EINVAL;
		b = a = simple_strtoul(bp, const_cast<char **>(&bp), 10);
		if (*bp == '-') {
			bp++;
			if (!isdigit(*bp))
				return -EINVAL;
			b = simple_strtoul(bp, const_cast<char **>(&bp), 10);
		}
		if (a > b)
			return -EINVAL;
		// b is the larger end, so this one test keeps the loop below inside the map.
		if (b >= (unsigned long)nmaskbits)
			return -ERANGE;
		for (; a <= b; a++)
			__set_bit(a, maskp);
		if (*bp == ',')
			bp++;
	} while (*bp != '\0' && *bp != '\n');
	return 0;
}
