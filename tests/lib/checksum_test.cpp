// Checksums, hashes and the Tausworthe generator against the published
// check values and the properties callers rely on.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "hosted.h"
#include <kavix/crc32.h>
#include <kavix/cryptohash.h>
#include <kavix/random32.h>
#include <asm/checksum.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <kavix/cpumask.h>

namespace {

const unsigned char check[] = "123456789";

TEST(Crc32, StandardCheckValues)
{
	EXPECT_EQ(crc32_le(~0u, check, 9) ^ ~0u, 0xcbf43926u);
	EXPECT_EQ(crc32_be(~0u, check, 9) ^ ~0u, 0xfc891918u);
	// Misaligned starts and tails take the byte steps: same result.
	unsigned char buf[64] = {};
	for (int off = 0; off < 4; off++) {
		memcpy(buf + off, check, 9);
		EXPECT_EQ(crc32_le(~0u, buf + off, 9) ^ ~0u, 0xcbf43926u) << off;
		EXPECT_EQ(crc32_be(~0u, buf + off, 9) ^ ~0u, 0xfc891918u) << off;
	}
	// Updating in pieces equals one pass.
	EXPECT_EQ(crc32_le(crc32_le(~0u, check, 4), check + 4, 5), crc32_le(~0u, check, 9));
}

TEST(Bitrev, ReversesBits)
{
	EXPECT_EQ(bitrev32(1), 0x80000000u);
	EXPECT_EQ(bitrev32(0x12345678), 0x1e6a2c48u);
	EXPECT_EQ(bitrev8(0x01), 0x80);
}

u16 ref_fold(const unsigned char *p, int len)
{
	unsigned long long s = 0;
	for (int i = 0; i + 1 < len; i += 2)
		s += p[i] | p[i + 1] << 8;
	if (len & 1)
		s += p[len - 1];
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (u16)~s;
}

TEST(CsumPartial, FoldMatchesAReferenceAtEveryAlignmentAndLength)
{
	alignas(8) unsigned char buf[600];
	for (int i = 0; i < 600; i++)
		buf[i] = (unsigned char)(i * 37 + 11);
	for (int off = 0; off < 4; off++)
		for (int len : {0, 1, 2, 3, 4, 5, 7, 20, 24, 60, 127, 128, 129, 131, 300, 513}) {
			EXPECT_EQ(csum_fold(csum_partial(buf + off, len, 0)), ref_fold(buf + off, len))
				<< "offset " << off << " length " << len;
		}
	// All ones: every word carries, across the block loop's steps and
	// the chains of what it leaves over too.
	alignas(8) unsigned char ones[600];
	memset(ones, 0xff, sizeof(ones));
	ones[599] = 0xfe;
	for (int off = 0; off < 4; off++)
		for (int len : {20, 28, 32, 64, 96, 595})
			EXPECT_EQ(csum_fold(csum_partial(ones + off, len, 0xffffffff)), ref_fold(ones + off, len))
				<< "ones, offset " << off << " length " << len;
	// An odd start folds like the same bytes at an even start.
	alignas(4) unsigned char even[32], odd[33];
	memcpy(even, buf, 31);
	memcpy(odd + 1, buf, 31);
	EXPECT_EQ(csum_fold(csum_partial(even, 31, 0)), csum_fold(csum_partial(odd + 1, 31, 0)));
	// The partial sum carries over.
	EXPECT_EQ(csum_fold(csum_partial(buf + 64, 64, csum_partial(buf, 64, 0))), ref_fold(buf, 128));
}

int fault_at = -1; // index of the first source byte whose copy faults

// Both destinations: user memory (a fault reported for it) and kernel
// memory (no destination fault to report, copied straight in).
TEST(CsumPartialCopy, CopiesAndSumsOrReportsTheFault)
{
	for (bool kernel_dst : {false, true}) {
		SCOPED_TRACE(kernel_dst ? "kernel destination" : "user destination");
		std::vector<unsigned char> src(1000), dst(1000, 0xee);
		for (size_t i = 0; i < src.size(); i++)
			src[i] = (unsigned char)(i ^ 0x5a);
		int serr = 0, derr = 0;
		int *dst_err = kernel_dst ? nullptr : &derr;
		fault_at = -1;
		__wsum s = csum_partial_copy_generic(src.data(), dst.data(), 1000, 0, &serr, dst_err);
		EXPECT_EQ(serr, 0);
		EXPECT_EQ(derr, 0);
		EXPECT_EQ(dst, src);
		EXPECT_EQ(csum_fold(s), ref_fold(src.data(), 1000));
		// An odd start and length still sum as the same bytes would.
		s = csum_partial_copy_generic(src.data() + 1, dst.data(), 333, 0, &serr, dst_err);
		EXPECT_EQ(csum_fold(s), ref_fold(src.data() + 1, 333));

		fault_at = 700;
		std::fill(dst.begin(), dst.end(), 0xee);
		csum_partial_copy_generic(src.data(), dst.data(), 1000, 0, &serr, dst_err);
		EXPECT_EQ(serr, -EFAULT);
		EXPECT_EQ(dst, std::vector<unsigned char>(1000, 0)) << "a source fault zero-fills the whole destination";
		fault_at = -1;
	}
}

// FIPS 180-1 appendix A: "abc" padded into one block.
TEST(Sha1, OneBlockDigest)
{
	char block[64] = {'a', 'b', 'c', (char)0x80};
	block[63] = 24; // message length in bits
	u32 state[SHA_DIGEST_WORDS], ws[SHA_WORKSPACE_WORDS];
	sha_init(state);
	sha_transform(state, block, ws);
	const u32 want[] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d};
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(state[i], want[i]) << i;
}

TEST(HalfMd4, MixesEveryInputWordAndReturnsTheSecondStateWord)
{
	const u32 in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	u32 base[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
	u32 a[4];
	memcpy(a, base, sizeof(a));
	u32 r = half_md4_transform(a, in);
	EXPECT_EQ(r, a[1]);
	for (int k = 0; k < 8; k++) {
		u32 flipped[8], b[4];
		memcpy(flipped, in, sizeof(flipped));
		flipped[k] ^= 1;
		memcpy(b, base, sizeof(b));
		half_md4_transform(b, flipped);
		EXPECT_NE(memcmp(a, b, sizeof(a)), 0) << "input word " << k;
	}
}

TEST(Random32, SeedZeroIsSeedOneAndSeedsDiffer)
{
	rnd_state z, o, t;
	__set_random32(&z, 0);
	__set_random32(&o, 1);
	__set_random32(&t, 2);
	EXPECT_EQ(memcmp(&z, &o, sizeof(z)), 0);
	bool differ = false;
	for (int i = 0; i < 100; i++) {
		u32 a = __random32(&o), b = __random32(&t);
		differ |= a != b;
	}
	EXPECT_TRUE(differ);
	// One step of the generator from a known state.
	rnd_state s = {0x12345678, 0x9abcdef0, 0x0fedcba9};
	u32 s1 = ((s.s1 & 0xfffffffeu) << 12) ^ (((s.s1 << 13) ^ s.s1) >> 19);
	u32 s2 = ((s.s2 & 0xfffffff8u) << 4) ^ (((s.s2 << 2) ^ s.s2) >> 25);
	u32 s3 = ((s.s3 & 0xfffffff0u) << 17) ^ (((s.s3 << 3) ^ s.s3) >> 11);
	EXPECT_EQ(__random32(&s), s1 ^ s2 ^ s3);
}

} // namespace

// The user-copy primitives the copying checksum uses; faults are simulated
// at a chosen source byte.
extern "C" {
unsigned long __copy_from_user_ll_nozero(void *to, const void *from, unsigned long n)
{
	static const unsigned char *base;
	const unsigned char *f = (const unsigned char *)from;
	if (!base || f < base || f > base + 1000)
		base = f;
	if (fault_at >= 0 && f + n > base + fault_at) {
		unsigned long ok = base + fault_at > f ? base + fault_at - f : 0;
		kt_memcpy(to, from, ok);
		return n - ok;
	}
	kt_memcpy(to, from, n);
	return 0;
}
unsigned long __copy_to_user_ll(void *to, const void *from, unsigned long n)
{
	kt_memcpy(to, from, n);
	return 0;
}
void get_random_bytes(void *buf, int n) { kt_memset(buf, 0x42, n); }
unsigned long __per_cpu_offset[32];
cpumask_t cpu_possible_map = {{1}};
}
