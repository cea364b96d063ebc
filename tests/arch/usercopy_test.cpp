// User-memory copies as plain memory routines: every size and alignment path
// (the string-move copy, the unrolled copy for differently aligned buffers
// and its cache-bypassing form), the address-limit checks of the checked
// copies, strings and single values, and the FPU exception codes. Faults and
// their fix-ups need the booted kernel (tests/selftest/traps.cpp).
#include <gtest/gtest.h>
#include <vector>

#include "hosted.h"
#include "fake_cpu.h"
#include <asm/uaccess.h>
#include <asm/processor.h>
#include <asm/traps.h>

namespace {
thread_info &caller_ti = fakecpu::thread;

// hosted.h renames the C library's memory routines: plain loops here.
int mem_diff(const void *a, const void *b, size_t n)
{
	auto *x = static_cast<const unsigned char *>(a);
	auto *y = static_cast<const unsigned char *>(b);
	for (size_t i = 0; i < n; i++)
		if (x[i] != y[i])
			return 1;
	return 0;
}

void mem_fill(void *a, int c, size_t n)
{
	auto *x = static_cast<unsigned char *>(a);
	for (size_t i = 0; i < n; i++)
		x[i] = (unsigned char)c;
}
}

extern "C" {
struct cpuinfo_x86 boot_cpu_data;
}

namespace {

class UserCopy : public ::testing::Test {
protected:
	void SetUp() override
	{
		caller_ti.addr_limit.seg = 0xffffffffUL;
		movsl_mask.mask = 0;
		boot_cpu_data.x86_capability[0] = 0;
	}
	void limit_at(const void *p) { caller_ti.addr_limit.seg = (unsigned long)p; }
};

std::vector<unsigned char> pattern(size_t n)
{
	std::vector<unsigned char> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (unsigned char)(i * 13 + 5);
	return v;
}

// Sizes around the 8-byte prologue, the 64-byte blocks and their prefetch
// distance, with matching and mismatching alignments, through every path.
TEST_F(UserCopy, EveryPathCopiesEverySizeAndAlignment)
{
	const size_t sizes[] = {0, 1, 3, 7, 8, 9, 63, 64, 65, 67, 68, 127, 128, 200, 1000};
	const int offsets[][2] = {{0, 0}, {1, 0}, {0, 3}, {5, 2}, {4, 4}};
	auto src = pattern(1100);
	for (int path = 0; path < 3; path++) {
		movsl_mask.mask = path ? 7 : 0;
		boot_cpu_data.x86_capability[0] = path == 2 ? 1U << 26 : 0; // SSE2: stores bypass the cache
		for (size_t n : sizes)
			for (auto &o : offsets) {
				std::vector<unsigned char> dst(1100, 0xee);
				SCOPED_TRACE(testing::Message() << "path " << path << " n " << n << " src+" << o[0]
								<< " dst+" << o[1]);
				unsigned long left = path == 2 ? __copy_from_user_ll_nocache(&dst[o[1]], &src[o[0]], n)
							       : copy_from_user(&dst[o[1]], &src[o[0]], n);
				EXPECT_EQ(left, 0UL);
				EXPECT_EQ(mem_diff(&dst[o[1]], &src[o[0]], n), 0);
				EXPECT_EQ(dst[o[1] + n], 0xee); // nothing past the end
				if (o[1])
					EXPECT_EQ(dst[o[1] - 1], 0xee);

				std::vector<unsigned char> dst2(1100, 0xee);
				EXPECT_EQ(copy_to_user(&dst2[o[1]], &src[o[0]], n), 0UL);
				EXPECT_EQ(mem_diff(&dst2[o[1]], &src[o[0]], n), 0);
				EXPECT_EQ(dst2[o[1] + n], 0xee);
			}
	}
}

TEST_F(UserCopy, RangeEndingAtTheLimitIsAcceptedOneByteMoreIsNot)
{
	auto src = pattern(64);
	unsigned char dst[32];
	limit_at(&src[32]);
	EXPECT_EQ(copy_from_user(dst, &src[16], 16), 0UL);
	EXPECT_EQ(mem_diff(dst, &src[16], 16), 0);

	// Refused without a byte read: the whole destination is zeroed.
	mem_fill(dst, 0xee, sizeof(dst));
	EXPECT_EQ(copy_from_user(dst, &src[24], 16), 16UL);
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(dst[i], 0) << i;
	EXPECT_EQ(dst[16], 0xee);

	unsigned char out[16] = {};
	EXPECT_EQ(copy_to_user(&src[17], out, 16), 16UL);
	EXPECT_EQ(src[17], pattern(64)[17]);
	EXPECT_EQ(clear_user(&src[17], 16), 16UL);
	EXPECT_EQ(clear_user(&src[16], 16), 0UL);
	EXPECT_EQ(src[16] | src[31], 0);
}

TEST_F(UserCopy, WrappingRangesAreRefusedEvenWithTheKernelLimit)
{
	unsigned char dst[16];
	EXPECT_EQ(copy_from_user(dst, (const void *)0xfffffff8UL, 16), 16UL);
	EXPECT_EQ(copy_to_user((void *)0xfffffff8UL, dst, 16), 16UL);
	unsigned long v;
	EXPECT_EQ(__get_user_n<4>(v, (const void *)0xfffffffeUL), -EFAULT);
	EXPECT_EQ(__get_user_n<4>(v, (const void *)0xfffffffcUL), -EFAULT); // last byte must lie below the limit
	EXPECT_EQ(__put_user_n<8>(1, (void *)0xfffffffcUL), -EFAULT);
}

TEST_F(UserCopy, ClearUserClearsWordsThenBytes)
{
	for (size_t n : {0, 1, 3, 4, 5, 31}) {
		std::vector<unsigned char> buf(40, 0x55);
		EXPECT_EQ(clear_user(&buf[1], n), 0UL);
		for (size_t i = 0; i < 40; i++)
			EXPECT_EQ(buf[i], (i >= 1 && i < 1 + n) ? 0 : 0x55) << "n " << n << " i " << i;
	}
}

TEST_F(UserCopy, StrncpyFromUser)
{
	char buf[16];
	const char abcdef[] = "abcdef";
	mem_fill(buf, 'Q', sizeof(buf));
	EXPECT_EQ(strncpy_from_user(buf, abcdef, 4), 4);
	EXPECT_EQ(mem_diff(buf, "abcdQ", 5), 0); // no NUL stored

	const char ab[] = "ab";
	EXPECT_EQ(strncpy_from_user(buf, ab, 10), 2);
	EXPECT_STREQ(buf, "ab");
	EXPECT_EQ(strncpy_from_user(buf, ab, 0), 0);

	// The limit: a start at it is bad; a string reaching it before its NUL
	// and before count bytes is a fault; count bytes within it are fine.
	limit_at(&abcdef[3]);
	EXPECT_EQ(strncpy_from_user(buf, &abcdef[3], 1), -EFAULT);
	EXPECT_EQ(strncpy_from_user(buf, abcdef, 10), -EFAULT);
	EXPECT_EQ(strncpy_from_user(buf, abcdef, 3), 3);
	limit_at(&abcdef[7]);
	EXPECT_EQ(strncpy_from_user(buf, abcdef, 100), 6); // the NUL is the last byte below the limit
}

TEST_F(UserCopy, StrnlenUser)
{
	const char abc[] = "abc";
	EXPECT_EQ(strnlen_user(abc, 10), 4);
	EXPECT_EQ(strnlen_user(abc, 4), 4);
	EXPECT_EQ(strnlen_user(abc, 3), 4); // no NUL within 3: n + 1
	EXPECT_EQ(strnlen_user(abc, 2), 3);
	EXPECT_EQ(strnlen_user(abc, 0), 1);

	limit_at(&abc[4]);
	EXPECT_EQ(strnlen_user(abc, 10), 4);
	limit_at(&abc[3]);
	EXPECT_EQ(strnlen_user(abc, 10), 0); // the NUL lies at the limit
	EXPECT_EQ(strnlen_user(abc, 2), 3);
	EXPECT_EQ(strnlen_user(&abc[3], 10), 0);
}

TEST_F(UserCopy, SingleValuesAtTheLimit)
{
	alignas(8) unsigned char mem[16];
	for (int i = 0; i < 16; i++)
		mem[i] = (unsigned char)(0x10 + i);
	limit_at(&mem[8]);
	unsigned long v = 7;
	EXPECT_EQ(__get_user_n<4>(v, &mem[4]), 0);
	EXPECT_EQ(v, 0x17161514UL);
	EXPECT_EQ(__get_user_n<4>(v, &mem[5]), -EFAULT);
	EXPECT_EQ(v, 0UL);
	EXPECT_EQ(__get_user_n<2>(v, &mem[6]), 0);
	EXPECT_EQ(v, 0x1716UL);
	EXPECT_EQ(__get_user_n<2>(v, &mem[7]), -EFAULT);
	EXPECT_EQ(__get_user_n<1>(v, &mem[7]), 0);
	EXPECT_EQ(v, 0x17UL); // zero-extended
	EXPECT_EQ(__get_user_n<1>(v, &mem[8]), -EFAULT);

	EXPECT_EQ(__put_user_n<1>(0xaa, &mem[7]), 0);
	EXPECT_EQ(mem[7], 0xaa);
	EXPECT_EQ(__put_user_n<1>(0xbb, &mem[8]), -EFAULT);
	EXPECT_EQ(mem[8], 0x18);
	EXPECT_EQ(__put_user_n<2>(0xccdd, &mem[6]), 0);
	EXPECT_EQ(__put_user_n<2>(0xccdd, &mem[7]), -EFAULT);
	EXPECT_EQ(__put_user_n<4>(0x01020304, &mem[4]), 0);
	EXPECT_EQ(__put_user_n<4>(0x01020304, &mem[5]), -EFAULT);
	EXPECT_EQ(__put_user_n<8>(0x1122334455667788ULL, &mem[0]), 0);
	EXPECT_EQ(mem[0], 0x88);
	EXPECT_EQ(mem[7], 0x11);
	EXPECT_EQ(__put_user_n<8>(1, &mem[1]), -EFAULT);
	EXPECT_EQ(mem[1], 0x77);
}

TEST(FpuExceptionCode, UnmaskedPendingExceptionChoosesTheCode)
{
	struct {
		unsigned short swd, cwd;
		int code;
	} cases[] = {
		{0x0000, 0x037f, 0}, // nothing pending
		{0x0004, 0x037f, 0}, // divide by zero, masked
		{0x0004, 0x037b, 3}, // divide by zero, unmasked
		{0x0001, 0x0000, 7}, {0x0002, 0x0000, 5}, {0x0010, 0x0000, 5},
		{0x0008, 0x0000, 4}, {0x0020, 0x0000, 6},
		{0x0005, 0x0000, 0}, // two at once: no single cause
		{0x003e, 0x0000, 0},
		{0x0085, 0x0001, 3}, // the masked one does not count
		{0x00c4, 0x0000, 3}, // stack fault and summary bits do not count
	};
	for (auto &c : cases)
		EXPECT_EQ(fpu_exception_code(c.swd, c.cwd), c.code) << std::hex << c.swd << " " << c.cwd;
	// MXCSR: flags in bits 0-5, masks in 7-12.
	EXPECT_EQ(simd_exception_code(0x1f80 | 0x04), 0);
	EXPECT_EQ(simd_exception_code((0x1f80 & ~(0x04 << 7)) | 0x04), 3);
	EXPECT_EQ(simd_exception_code(0x0001), 7);
}

} // namespace
