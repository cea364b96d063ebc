// Bit operations on arrays of 32-bit words: atomic (lock-prefixed) and
// non-atomic single-bit changes, tests, searches and bit scans. Bit nr lives in
// bit nr % 32 of word nr / 32.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/hweight.h>
#include <asm/atomic.h>

#define BITS_PER_LONG 32
#define BITS_PER_BYTE 8
#define BIT(nr) (1UL << (nr))
#define BITOP_WORD(nr) ((nr) / BITS_PER_LONG)
#define BITS_TO_LONGS(nr) (((nr) + BITS_PER_LONG - 1) / BITS_PER_LONG)
#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]

// bts/btr/btc with a register bit offset address the whole bit string, not
// just the word at addr: hence the memory clobber on every form.
#define __BITOP_ADDR(addr) (*(volatile long *)(addr))

static __always_inline void set_bit(int nr, volatile unsigned long *addr)
{
	__asm__ __volatile__(LOCK_PREFIX "btsl %1,%0" : "+m"(__BITOP_ADDR(addr)) : "Ir"(nr) : "memory");
}

static __always_inline void __set_bit(int nr, volatile unsigned long *addr)
{
	__asm__ __volatile__("btsl %1,%0" : "+m"(__BITOP_ADDR(addr)) : "Ir"(nr) : "memory");
}

static __always_inline void clear_bit(int nr, volatile unsigned long *addr)
{
	__asm__ __volatile__(LOCK_PREFIX "btrl %1,%0" : "+m"(__BITOP_ADDR(addr)) : "Ir"(nr) : "memory");
}

static __always_inline void __clear_bit(int nr, volatile unsigned long *addr)
{
	__asm__ __volatile__("btrl %1,%0" : "+m"(__BITOP_ADDR(addr)) : "Ir"(nr) : "memory");
}

static __always_inline void change_bit(int nr, volatile unsigned long *addr)
{
	__asm__ __volatile__(LOCK_PREFIX "btcl %1,%0" : "+m"(__BITOP_ADDR(addr)) : "Ir"(nr) : "memory");
}

static __always_inline void __change_bit(int nr, volatile unsigned long *addr)
{
	__asm__ __volatile__("btcl %1,%0" : "+m"(__BITOP_ADDR(addr)) : "Ir"(nr) : "memory");
}

// The test-and-change forms return the bit's old value (0 or 1), from the
// carry flag: a caller's branch tests the flag itself.
static __always_inline int test_and_set_bit(int nr, volatile unsigned long *addr)
{
	bool oldbit;
	__asm__ __volatile__(LOCK_PREFIX "btsl %2,%1" : "=@ccc"(oldbit), "+m"(__BITOP_ADDR(addr)) : "Ir"(nr) : "memory");
	return oldbit;
}

static __always_inline int __test_and_set_bit(int nr, volatile unsigned long *addr)
{
	bool oldbit;
	__asm__ __volatile__("btsl %2,%1" : "=@ccc"(oldbit), "+m"(__BITOP_ADDR(addr)) : "Ir"(nr) : "memory");
	return oldbit;
}

static __always_inline int test_and_clear_bit(int nr, volatile unsigned long *addr)
{
	bool oldbit;
	__asm__ __volatile__(LOCK_PREFIX "btrl %2,%1" : "=@ccc"(oldbit), "+m"(__BITOP_ADDR(addr)) : "Ir"(nr) : "memory");
	return oldbit;
}

static __always_inline int __test_and_clear_bit(int nr, volatile unsigned long *addr)
{
	bool oldbit;
	__asm__ __volatile__("btrl %2,%1" : "=@ccc"(oldbit), "+m"(__BITOP_ADDR(addr)) : "Ir"(nr) : "memory");
	return oldbit;
}

static __always_inline int test_and_change_bit(int nr, volatile unsigned long *addr)
{
	bool oldbit;
	__asm__ __volatile__(LOCK_PREFIX "btcl %2,%1" : "=@ccc"(oldbit), "+m"(__BITOP_ADDR(addr)) : "Ir"(nr) : "memory");
	return oldbit;
}

// Bit numbers are never negative: divided unsigned, the word and the shift
// are a shift and a mask, not a signed division's rounding fix-ups.
static __always_inline int test_bit(int nr, const volatile unsigned long *addr)
{
	const unsigned int bit = (unsigned int)nr;
	return (addr[bit / BITS_PER_LONG] >> (bit % BITS_PER_LONG)) & 1;
}

// Index of the lowest set bit; undefined for 0.
static __always_inline unsigned long __ffs(unsigned long word)
{
	__asm__("bsfl %1,%0" : "=r"(word) : "rm"(word));
	return word;
}

// Index of the lowest clear bit; undefined for ~0.
static __always_inline unsigned long ffz(unsigned long word)
{
	return __ffs(~word);
}

// Index of the highest set bit; undefined for 0.
static __always_inline unsigned long __fls(unsigned long word)
{
	__asm__("bsrl %1,%0" : "=r"(word) : "rm"(word));
	return word;
}

// One-based positions, 0 when no bit is set (the C library's convention).
static __always_inline int ffs(int x)
{
	return x ? (int)__ffs((unsigned long)x) + 1 : 0;
}

static __always_inline int fls(int x)
{
	return x ? (int)__fls((unsigned long)x) + 1 : 0;
}

// ceil(log2(n)): the bits needed to number n things.
static inline int get_count_order(unsigned int n)
{
	int order = 0;
	while ((1u << order) < n)
		order++;
	return order;
}

static __always_inline int fls64(u64 x)
{
	u32 h = x >> 32;
	return h ? fls(h) + 32 : fls((u32)x);
}

static inline unsigned long hweight_long(unsigned long w) { return hweight32(w); }

// The searches return a value >= size when nothing is found.
KAPI unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
KAPI unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset);

static inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
	return find_next_bit(addr, size, 0);
}

static inline unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	return find_next_zero_bit(addr, size, 0);
}

#define for_each_bit(bit, addr, size) \
	for ((bit) = find_first_bit((addr), (size)); (bit) < (size); (bit) = find_next_bit((addr), (size), (bit) + 1))
