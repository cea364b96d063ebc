// Integer helpers without 64-bit hardware division: do_div and __div64_32
// against the compiler's division, div64_64 (exact and approximate), the
// kernel's own helpers behind 64-bit `/` and `%`, integer square roots,
// reciprocal division, bit counts and the 32-bit add to a 64-bit counter.
#include <gtest/gtest.h>
#include <cmath>
#include <random>

#include "hosted.h"
#include <asm/div64.h>
#include <kavix/hweight.h>
#include <kavix/int_sqrt.h>
#include <kavix/reciprocal_div.h>
#include <kavix/task_io_accounting.h>

namespace {

TEST(Div64, DoDivAndDiv64_32MatchTheCompiler)
{
	std::mt19937_64 rng(11);
	const u64 fixed[] = {0, 1, 0xffffffffULL, 0x100000000ULL, 0xffffffffffffffffULL, 12345678901234ULL};
	const u32 divisors[] = {1, 2, 3, 10, 0x10000, 0xfffffffe, 0xffffffff};
	auto check = [](u64 n, u32 d) {
		u64 a = n, b = n;
		u32 ra = do_div(a, d);
		u32 rb = __div64_32(&b, d);
		ASSERT_EQ(a, n / d) << n << "/" << d;
		ASSERT_EQ(ra, n % d) << n << "%" << d;
		ASSERT_EQ(b, n / d) << n << "/" << d;
		ASSERT_EQ(rb, n % d) << n << "%" << d;
	};
	for (u64 n : fixed)
		for (u32 d : divisors)
			check(n, d);
	for (int k = 0; k < 20000; k++) {
		u64 n = rng() >> (rng() % 64);
		u32 d = (u32)(rng() >> (32 + rng() % 32));
		if (d)
			check(n, d);
	}
}

TEST(Div64, Div64_64ExactForNarrowDivisorsAndCloseOtherwise)
{
	std::mt19937_64 rng(5);
	for (int k = 0; k < 20000; k++) {
		u64 n = rng() >> (rng() % 64);
		u64 d = rng() >> (rng() % 64);
		if (!d)
			continue;
		u64 q = div64_64(n, d);
		if (d >> 32 == 0) {
			ASSERT_EQ(q, n / d) << n << "/" << d;
		} else {
			// The divisor lost its low bits: at most one off a quotient
			// below 2^32.
			u64 exact = n / d;
			ASSERT_LE(q > exact ? q - exact : exact - q, 1u) << n << "/" << d;
		}
	}
}

// The divisor widths that take different paths: 32 bits or less (two
// divisions by a word), and 33 to 64 bits (an estimate from the top words that
// may be one too large), each at the edges of the estimate's normalisation.
TEST(Div64, CompilerHelpersMatchTheToolchainsDivision)
{
	std::mt19937_64 rng(23);
	const u64 fixed[] = {0,
			     1,
			     2,
			     0xffffffffULL,
			     0x100000000ULL,
			     0x100000001ULL,
			     0x7fffffffffffffffULL,
			     0x8000000000000000ULL,
			     0xfffffffeffffffffULL,
			     0xffffffff00000000ULL,
			     0xffffffffffffffffULL,
			     12345678901234ULL};
	auto check = [](u64 n, u64 d) {
		ASSERT_EQ(kt___udivdi3(n, d), n / d) << n << "/" << d;
		ASSERT_EQ(kt___umoddi3(n, d), n % d) << n << "%" << d;
		u64 rem = 0;
		ASSERT_EQ(kt___udivmoddi4(n, d, &rem), n / d) << n << "/" << d;
		ASSERT_EQ(rem, n % d) << n << "%" << d;
		s64 sn = (s64)n, sd = (s64)d;
		if (sn == INT64_MIN && sd == -1)
			return; // overflows
		ASSERT_EQ(kt___divdi3(sn, sd), sn / sd) << sn << "/" << sd;
		ASSERT_EQ(kt___moddi3(sn, sd), sn % sd) << sn << "%" << sd;
		s64 srem = 0;
		ASSERT_EQ(kt___divmoddi4(sn, sd, &srem), sn / sd) << sn << "/" << sd;
		ASSERT_EQ(srem, sn % sd) << sn << "%" << sd;
	};
	for (u64 n : fixed)
		for (u64 d : fixed)
			if (d)
				check(n, d);
	for (int i = 0; i < 200000; i++) {
		u64 n = rng() >> (rng() % 64), d = rng() >> (rng() % 64);
		if (d)
			check(n, d);
	}
}

TEST(IntSqrt, FloorOfTheRoot)
{
	struct Case {
		unsigned long x, root;
	} cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {15, 3}, {16, 4}, {17, 4},
		     {65535, 255}, {65536, 256}, {0xfffe0001, 0xffff}, {0xffffffff, 0xffff}};
	for (const Case &c : cases)
		EXPECT_EQ(int_sqrt(c.x), c.root) << c.x;

	std::mt19937 rng(2);
	for (int k = 0; k < 20000; k++) {
		unsigned long x = rng() >> (rng() % 32);
		unsigned long r = int_sqrt(x);
		ASSERT_LE((u64)r * r, x) << x;
		ASSERT_GT((u64)(r + 1) * (r + 1), x) << x;
	}
}

TEST(Reciprocal, ValuesAndDivision)
{
	EXPECT_EQ(reciprocal_value(3), 0x55555556u);
	EXPECT_EQ(reciprocal_value(2), 0x80000000u);
	EXPECT_EQ(reciprocal_value(0xffffffff), 2u);

	// Exact for the dividends callers use (object offsets, indices) with
	// the divisors they use (object sizes).
	std::mt19937 rng(9);
	for (u32 k : {1u, 2u, 3u, 7u, 12u, 24u, 100u, 192u, 4096u, 65521u}) {
		u32 r = reciprocal_value(k);
		for (int n = 0; n < 5000; n++) {
			u32 a = rng() % (1u << 20);
			ASSERT_EQ(reciprocal_divide(a, r), a / k) << a << "/" << k;
		}
		ASSERT_EQ(reciprocal_divide(0, r), 0u);
	}
	// Division by one has no 32-bit reciprocal but must still divide.
	EXPECT_EQ(reciprocal_divide(0xffffffffu, reciprocal_value(1)), 0xffffffffu);
}

TEST(Hweight, CountsSetBits)
{
	EXPECT_EQ(hweight8(0), 0u);
	EXPECT_EQ(hweight8(0xff), 8u);
	EXPECT_EQ(hweight8(0x1ff), 8u); // only the low byte counts
	EXPECT_EQ(hweight16(0xffff), 16u);
	EXPECT_EQ(hweight16(0x18001), 2u); // only the low 16 bits count
	EXPECT_EQ(hweight32(0xffffffff), 32u);
	EXPECT_EQ(hweight64(~0ULL), 64ul);

	std::mt19937_64 rng(4);
	for (int k = 0; k < 5000; k++) {
		u64 w = rng();
		ASSERT_EQ(hweight64(w), (unsigned long)__builtin_popcountll(w));
		ASSERT_EQ(hweight32((u32)w), (unsigned)__builtin_popcount((u32)w));
		ASSERT_EQ(hweight16((u32)w), (unsigned)__builtin_popcount((u32)w & 0xffff));
		ASSERT_EQ(hweight8((u32)w), (unsigned)__builtin_popcount((u32)w & 0xff));
	}
}

TEST(CounterAdd, CarriesIntoTheHighWordAndLeavesNeighbours)
{
	struct {
		u64 start;
		u32 add;
		u64 want;
	} const cases[] = {
		{0, 0, 0},
		{5, 7, 12},
		{0xffffffffULL, 1, 0x100000000ULL},
		{0x1fffffffeULL, 3, 0x200000001ULL},
		{0x7fffffff80000000ULL, 0x80000000u, 0x8000000000000000ULL},
		{0xffffffffffffffffULL, 1, 0},
	};
	for (const auto &c : cases) {
		u64 words[3] = {~0ULL, c.start, ~0ULL};
		counter_add(&words[1], c.add);
		EXPECT_EQ(words[1], c.want) << std::hex << c.start << " + " << c.add;
		EXPECT_EQ(words[0], ~0ULL);
		EXPECT_EQ(words[2], ~0ULL);
	}
	// A value the compiler cannot see as a constant takes the register form.
	volatile u32 v = 0xfffffffeu;
	u64 x = 0x2ffffffffULL;
	counter_add(&x, v);
	EXPECT_EQ(x, 0x3fffffffdULL);
}

} // namespace
