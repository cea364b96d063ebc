// Bitmaps of any length in 32-bit words: whole-map set operations, searches,
// shifts, remapping, aligned region allocation and the two text forms (hex
// mask "0000000f,ffffffff" and range list "0-3,8").
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/bitops.h>

// The bits of the last word that belong to an n-bit map.
#define BITMAP_LAST_WORD_MASK(nbits) \
	(((nbits) % BITS_PER_LONG) ? (1UL << ((nbits) % BITS_PER_LONG)) - 1 : ~0UL)

// Sizes are counts of bits while the arrays are whole 32-bit words: a 33-bit map takes two words,
// and BITMAP_LAST_WORD_MASK(33) is 1, the single bit of the second word that belongs to it.
KAPI int __bitmap_empty(const unsigned long *bitmap, int bits);
KAPI int __bitmap_full(const unsigned long *bitmap, int bits);
KAPI int __bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2, int bits);
KAPI void __bitmap_complement(unsigned long *dst, const unsigned long *src, int bits);
// The shift comes before the map's size. Both are plain ints, so the compiler accepts them
// swapped.
KAPI void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, int shift, int bits);
KAPI void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, int shift, int bits);
KAPI void __bitmap_and(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, int bits);
KAPI void __bitmap_or(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, int bits);
KAPI void __bitmap_xor(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, int bits);
KAPI void __bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, int bits);
KAPI int __bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2, int bits);
KAPI int __bitmap_subset(const unsigned long *bitmap1, const unsigned long *bitmap2, int bits);
KAPI int __bitmap_weight(const unsigned long *bitmap, int bits);

KAPI int bitmap_pos_to_ord(const unsigned long *bitmap, int pos, int bits);
KAPI int bitmap_ord_to_pos(const unsigned long *bitmap, int ord, int bits);
KAPI void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
		       const unsigned long *n, int bits);
KAPI int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *n, int bits);

KAPI int bitmap_find_free_region(unsigned long *bitmap, int bits, int order);
KAPI void bitmap_release_region(unsigned long *bitmap, int pos, int order);
KAPI [[nodiscard]] int bitmap_allocate_region(unsigned long *bitmap, int pos, int order);

KAPI int bitmap_scnprintf(char *buf, unsigned int buflen, const unsigned long *maskp, int nmaskbits);
// A kernel and a user buffer have the same pointer type here, so is_user has to tell them apart.
// bitmap_parse below passes 0 for it.
KAPI [[nodiscard]] int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
				      int nmaskbits);
KAPI [[nodiscard]] int bitmap_parse_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits);
KAPI int bitmap_scnlistprintf(char *buf, unsigned int buflen, const unsigned long *maskp, int nmaskbits);
// There is no length argument, unlike the hex parser above, so the text itself has to mark its
// end.
KAPI [[nodiscard]] int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits);

// Clears whole words, so bits past nbits in the last word go to zero too: nbits 40 writes 64 bits.
// The array must hold BITS_TO_LONGS(nbits) words; a size of 0 writes nothing.
static inline void bitmap_zero(unsigned long *dst, int nbits)
{
	for (int k = 0; k < BITS_TO_LONGS(nbits); k++)
		dst[k] = 0;
}

// Sets the first nbits bits and leaves the rest of the last word clear: for 40 bits, word 0
// becomes 0xffffffff and word 1 becomes 0xff.
static inline void bitmap_fill(unsigned long *dst, int nbits)
{
	int nlongs = BITS_TO_LONGS(nbits);
	// Stops one word short because the last word needs the mask. With nlongs 0 the bound is -1 and
	// the loop does not run.
	for (int k = 0; k < nlongs - 1; k++)
		dst[k] = ~0UL;
	// Without this test an empty map would write dst[-1]. When nbits is a multiple of 32 the mask
	// is all ones, not zero, so a 64-bit map gets a full second word.
	if (nlongs)
		dst[nlongs - 1] = BITMAP_LAST_WORD_MASK(nbits);
}

// Copies whole words, so whatever src holds past nbits in its last word comes along. The words go
// in ascending order: dst may be src itself, but a dst that begins inside src would read words
// already overwritten.
static inline void bitmap_copy(unsigned long *dst, const unsigned long *src, int nbits)
{
	for (int k = 0; k < BITS_TO_LONGS(nbits); k++)
		dst[k] = src[k];
}

// The wrappers from here on pass their arguments on unchanged, so any limit on size or overlap in
// the out-of-line function holds for its wrapper as well.
static inline void bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, int nbits)
{
	__bitmap_and(dst, a, b, nbits);
}
static inline void bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, int nbits)
{
	__bitmap_or(dst, a, b, nbits);
}
static inline void bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, int nbits)
{
	__bitmap_xor(dst, a, b, nbits);
}
static inline void bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, int nbits)
{
	__bitmap_andnot(dst, a, b, nbits);
}
static inline void bitmap_complement(unsigned long *dst, const unsigned long *src, int nbits)
{
	__bitmap_complement(dst, src, nbits);
}
static inline int bitmap_equal(const unsigned long *a, const unsigned long *b, int nbits)
{
	return __bitmap_equal(a, b, nbits);
}
static inline int bitmap_intersects(const unsigned long *a, const unsigned long *b, int nbits)
{
	return __bitmap_intersects(a, b, nbits);
}
static inline int bitmap_subset(const unsigned long *a, const unsigned long *b, int nbits)
{
	return __bitmap_subset(a, b, nbits);
}
static inline int bitmap_empty(const unsigned long *src, int nbits) { return __bitmap_empty(src, nbits); }
static inline int bitmap_full(const unsigned long *src, int nbits) { return __bitmap_full(src, nbits); }
static inline int bitmap_weight(const unsigned long *src, int nbits) { return __bitmap_weight(src, nbits); }
static inline void bitmap_shift_right(unsigned long *dst, const unsigned long *src, int n, int nbits)
{
	__bitmap_shift_right(dst, src, n, nbits);
}
static inline void bitmap_shift_left(unsigned long *dst, const unsigned long *src, int n, int nbits)
{
	__bitmap_shift_left(dst, src, n, nbits);
}
// Fixes is_user at 0, so buf must be a kernel address; text in user memory goes through
// bitmap_parse_user.
static inline int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *maskp, int nmaskbits)
{
	return __bitmap_parse(buf, buflen, 0, maskp, nmaskbits);
}
