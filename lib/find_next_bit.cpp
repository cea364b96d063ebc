// Forward searches for set and clear bits in a bitmap, a word at a time.
#include <kavix/bitops.h>

// Both searches return the lowest matching bit number at or above offset, or size when there is
// none. A partial first word has the bits below offset masked out, whole words follow, and a last
// word is cut at size. With offset at or past size no memory is read.
KAPI unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	const unsigned long *p = addr + BITOP_WORD(offset);
	unsigned long result = offset & ~(BITS_PER_LONG - 1UL);
	unsigned long tmp;

	if (offset >= size)
		return size;
	// From here size counts from the start of the current word, so result + size stays the
	// caller's size.
	size -= result;
	offset %= BITS_PER_LONG;
	if (offset) {
		tmp = *(p++) & (~0UL << offset);
		if (size < BITS_PER_LONG)
			goto found_first;
		if (tmp)
			goto found_middle;
		size -= BITS_PER_LONG;
		result += BITS_PER_LONG;
	}
	while (size & ~(BITS_PER_LONG - 1UL)) {
		if ((tmp = *(p++)))
			goto found_middle;
		result += BITS_PER_LONG;
		size -= BITS_PER_LONG;
	}
	if (!size)
		return result;
	tmp = *p;

found_first:
	// Bits of the last word beyond size are not part of the map.
	tmp &= ~0UL >> (BITS_PER_LONG - size);
	if (!tmp)
		return result + size;
found_middle:
	return result + __ffs(tmp);
}

KAPI unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	const unsigned long *p = addr + BITOP_WORD(offset);
	unsigned long result = offset & ~(BITS_PER_LONG - 1UL);
	unsigned long tmp;

	if (offset >= size)
		return size;
	size -= result;
	offset %= BITS_PER_LONG;
	if (offset) {
		tmp = *(p++) | (~0UL >> (BITS_PER_LONG - offset));
		if (size < BITS_PER_LONG)
			goto found_first;
		if (~tmp)
			goto found_middle;
		size -= BITS_PER_LONG;
		result += BITS_PER_LONG;
	}
	while (size & ~(BITS_PER_LONG - 1UL)) {
		if (~(tmp = *(p++)))
			goto found_middle;
		result += BITS_PER_LONG;
		size -= BITS_PER_LONG;
	}
	if (!size)
		return result;
	tmp = *p;

found_first:
	// Bits from size upwards are set so that none is reported as clear; size is between 1 and
	// BITS_PER_LONG - 1 here.
	tmp |= ~0UL << size;
	if (tmp == ~0UL)
		return result + size;
found_middle:
	return result + ffz(tmp);
}
