// Bit operations, bitmaps and CPU masks: every whole-map operation against a
// plain bool-vector model on ragged lengths (with junk beyond the last bit),
// region allocation, remapping and the hex-mask and range-list text forms.
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hosted.h"
#include "fake_cpu.h"
#include <kavix/bitmap.h>
#include <kavix/cpumask.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <asm/uaccess.h>

// User-memory reads for the parser: an address at or past fault_at faults.
static const char *fault_at;
// Returns the number of bytes not copied, so 0 means success. A read that would touch fault_at or
// anything after it copies nothing and reports all n bytes as left. A null fault_at turns faults
// off.
extern "C" unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	const char *src = static_cast<const char *>(from);
	if (fault_at && src + n > fault_at)
		return n;
	for (unsigned long i = 0; i < n; i++)
		static_cast<char *>(to)[i] = src[i];
	return 0;
}


namespace {

using model = std::vector<bool>;
// Four 32-bit words hold 128 bits, the largest entry in lengths. The index arithmetic in the
// helpers (i / 32, i % 32) relies on unsigned long being 32 bits wide.
constexpr int MAXW = 4;

struct map {
	unsigned long w[MAXW + 1]; // one spare word that must never be touched
};

// Fills a map from the model and puts junk into the bits beyond n.
map make(const model &m, std::mt19937 &rng)
{
	map r;
	// Junk goes in first, over every word including the spare one. The loop below then sets or
	// clears just the n model bits, so with n = 33 bits 1 to 31 of word 1 stay random. An empty
	// model gives a map of pure junk, which the tests use as a destination.
	for (auto &x : r.w)
		x = rng();
	int n = m.size();
	for (int i = 0; i < n; i++) {
		if (m[i])
			r.w[i / 32] |= 1UL << (i % 32);
		else
			r.w[i / 32] &= ~(1UL << (i % 32));
	}
	return r;
}

// density is the chance in percent that a bit is set. rng() % 100 gives 0 to 99, so 0 always
// yields an empty model and 100 always a full one.
model random_model(int n, std::mt19937 &rng, int density = 50)
{
	model m(n);
	for (int i = 0; i < n; i++)
		m[i] = int(rng() % 100) < density;
	return m;
}

model read(const map &r, int n)
{
	model m(n);
	for (int i = 0; i < n; i++)
		m[i] = (r.w[i / 32] >> (i % 32)) & 1;
	return m;
}

bool tail_clear(const map &r, int n)
{
	// A length that is a multiple of 32 has no partial word to check. Otherwise the bits of the
	// last word outside the mask must be zero: for n = 33 that is word 1 with all but bit 0
	// inspected.
	return n % 32 == 0 || !(r.w[(n - 1) / 32] & ~BITMAP_LAST_WORD_MASK(n));
}

// Values on both sides of the 32 and 64 bit boundaries, one length below a word, and 128, which
// fills all MAXW words so that the next word is the spare one.
const int lengths[] = {1, 5, 31, 32, 33, 63, 64, 65, 100, 127, 128};

TEST(Bitops, AtomicAndPlainSingleBitChanges)
{
	unsigned long w[3] = {0, 0, 0};
	set_bit(0, w);
	// Bit numbers run on across words: 37 is bit 5 of word 1, and 95 is bit 31 of word 2.
	set_bit(37, w);
	__set_bit(95, w);
	EXPECT_EQ(w[0], 1UL);
	EXPECT_EQ(w[1], 1UL << 5);
	EXPECT_EQ(w[2], 1UL << 31);
	// The test_and_ forms return the bit's value from before the change. Bit 37 is already set and
	// gives 1, while bit 38 is clear and gives 0 but is set afterwards, as the next line shows.
	EXPECT_EQ(test_and_set_bit(37, w), 1);
	EXPECT_EQ(test_and_set_bit(38, w), 0);
	EXPECT_EQ(test_and_clear_bit(38, w), 1);
	EXPECT_EQ(test_and_clear_bit(38, w), 0);
	EXPECT_EQ(__test_and_set_bit(64, w), 0);
	EXPECT_EQ(__test_and_clear_bit(64, w), 1);
	EXPECT_EQ(test_and_change_bit(1, w), 0);
	EXPECT_EQ(test_and_change_bit(1, w), 1);
	// Bit 95 was set and is flipped off, bit 94 was clear and is flipped on, which leaves word 2
	// with bit 30 alone.
	change_bit(95, w);
	__change_bit(94, w);
	clear_bit(0, w);
	__clear_bit(37, w);
	EXPECT_EQ(w[0], 0UL);
	EXPECT_EQ(w[1], 0UL);
	EXPECT_EQ(w[2], 1UL << 30);
	EXPECT_TRUE(test_bit(94, w));
	EXPECT_FALSE(test_bit(95, w));
}

TEST(Bitops, BitScans)
{
	// ffs and fls count from one and use 0 for "no bit set". In 0x00f0f000 the lowest set bit is
	// 12 and the highest 23, hence 13 and 24.
	struct {
		unsigned long x;
		int ffs_, fls_;
	} cases[] = {{0, 0, 0}, {1, 1, 1}, {0x80000000UL, 32, 32}, {0x00f0f000UL, 13, 24}, {0xffffffffUL, 1, 32}};
	for (auto &c : cases) {
		EXPECT_EQ(ffs((int)c.x), c.ffs_) << c.x;
		EXPECT_EQ(fls((int)c.x), c.fls_) << c.x;
		// The double-underscore scans count from zero and have no value to return for "none", so
		// zero is left out.
		if (c.x) {
			EXPECT_EQ(__ffs(c.x), (unsigned long)c.ffs_ - 1);
			EXPECT_EQ(__fls(c.x), (unsigned long)c.fls_ - 1);
		}
	}
	EXPECT_EQ(ffz(0x0000ffffUL), 16UL);
	EXPECT_EQ(fls64(0), 0);
	EXPECT_EQ(fls64(1ULL << 40), 41);
	EXPECT_EQ(fls64(0x80000000ULL), 32);
}

TEST(Bitmap, SearchesMatchModel)
{
	std::mt19937 rng(1);
	for (int n : lengths)
		for (int density : {0, 3, 50, 97, 100})
			for (int round = 0; round < 4; round++) {
				model m = random_model(n, rng, density);
				map r = make(m, rng);
				// Starting offsets go up to n + 1, because a search that begins at or beyond the
				// end must also answer n, the same result as finding nothing.
				for (int off = 0; off <= n + 1; off++) {
					int want = n, want_zero = n;
					for (int i = off; i < n; i++)
						if (m[i]) {
							want = i;
							break;
						}
					for (int i = off; i < n; i++)
						if (!m[i]) {
							want_zero = i;
							break;
						}
					ASSERT_EQ(find_next_bit(r.w, n, off), (unsigned long)want) << n << " " << off;
					ASSERT_EQ(find_next_zero_bit(r.w, n, off), (unsigned long)want_zero) << n << " " << off;
				}
				EXPECT_EQ(find_first_bit(r.w, n), find_next_bit(r.w, n, 0));
			}
}

TEST(Bitmap, PredicatesIgnoreBitsBeyondTheEnd)
{
	std::mt19937 rng(2);
	for (int n : lengths)
		for (int round = 0; round < 30; round++) {
			int density = (int[]){0, 10, 50, 90, 100}[round % 5];
			model a = random_model(n, rng, density), b = random_model(n, rng, density);
			// Two independent random maps of any length are seldom equal, so every third round
			// copies a into b to reach the true side of equality and subset. The two maps still
			// get different junk in their tails, and a comparison that read past n would fail
			// here.
			if (round % 3 == 0)
				b = a;
			map ra = make(a, rng), rb = make(b, rng);
			// The starting values are the answers for zero bits: empty, full and subset hold until
			// a bit disproves them, and an intersection needs one common bit to prove it.
			bool empty = true, full = true, inter = false, subset = true;
			int weight = 0;
			for (int i = 0; i < n; i++) {
				empty &= !a[i];
				full &= a[i];
				inter |= a[i] && b[i];
				subset &= !a[i] || b[i];
				weight += a[i];
			}
			EXPECT_EQ(bitmap_empty(ra.w, n), empty);
			EXPECT_EQ(bitmap_full(ra.w, n), full);
			EXPECT_EQ(bitmap_equal(ra.w, rb.w, n), a == b);
			EXPECT_EQ(bitmap_intersects(ra.w, rb.w, n), inter);
			EXPECT_EQ(bitmap_subset(ra.w, rb.w, n), subset);
			EXPECT_EQ(bitmap_weight(ra.w, n), weight);
		}
}

TEST(Bitmap, WordOperationsAndComplement)
{
	std::mt19937 rng(3);
	for (int n : lengths) {
		model a = random_model(n, rng), b = random_model(n, rng);
		// The destination starts as junk throughout, so a result bit that an operation fails to
		// write does not pass by happening to be zero.
		map ra = make(a, rng), rb = make(b, rng), d = make(model(), rng);
		unsigned long spare = d.w[MAXW];
		model want(n);

		bitmap_and(d.w, ra.w, rb.w, n);
		for (int i = 0; i < n; i++)
			want[i] = a[i] && b[i];
		EXPECT_EQ(read(d, n), want);
		bitmap_or(d.w, ra.w, rb.w, n);
		for (int i = 0; i < n; i++)
			want[i] = a[i] || b[i];
		EXPECT_EQ(read(d, n), want);
		bitmap_xor(d.w, ra.w, rb.w, n);
		for (int i = 0; i < n; i++)
			want[i] = a[i] != b[i];
		EXPECT_EQ(read(d, n), want);
		bitmap_andnot(d.w, ra.w, rb.w, n);
		for (int i = 0; i < n; i++)
			want[i] = a[i] && !b[i];
		EXPECT_EQ(read(d, n), want);

		bitmap_complement(d.w, ra.w, n);
		for (int i = 0; i < n; i++)
			want[i] = !a[i];
		EXPECT_EQ(read(d, n), want);
		// Complementing the source also inverts its junk, so the tail is clear only if the
		// operation masks the last word. The four operations above are compared over the first n
		// bits alone.
		EXPECT_TRUE(tail_clear(d, n)) << n;
		// One comparison covers all five operations so far, since d is not rebuilt between them.
		// It matters most at n = 128, where the spare word directly follows the map.
		EXPECT_EQ(d.w[MAXW], spare);

		bitmap_fill(d.w, n);
		EXPECT_TRUE(bitmap_full(d.w, n));
		EXPECT_TRUE(tail_clear(d, n));
		bitmap_zero(d.w, n);
		EXPECT_TRUE(bitmap_empty(d.w, n));
	}
}

TEST(Bitmap, ShiftsMatchModelInPlaceAndBeyondLength)
{
	std::mt19937 rng(4);
	// The shifts cover none, part of a word, whole words, a word plus or minus one, and n or more,
	// where every bit falls out and the result must be all zero.
	for (int n : lengths)
		for (int shift : {0, 1, 7, 31, 32, 33, 64, 95, n - 1, n, n + 40}) {
			if (shift < 0)
				continue;
			// In place, source and destination are the same words, so the shift must not overwrite
			// a word it has yet to read.
			for (bool in_place : {false, true}) {
				model a = random_model(n, rng);
				map src = make(a, rng), dst = make(model(), rng);
				unsigned long spare = in_place ? src.w[MAXW] : dst.w[MAXW];
				map *out = in_place ? &src : &dst;

				bitmap_shift_right(out->w, src.w, shift, n);
				model want(n);
				// Bit i comes from bit i + shift, and positions with no source stay false. With n
				// = 33 and shift = 32 just bit 0 is filled, from bit 32.
				for (int i = 0; i + shift < n; i++)
					want[i] = a[i + shift];
				ASSERT_EQ(read(*out, n), want) << "right " << n << " by " << shift;
				ASSERT_TRUE(tail_clear(*out, n));
				ASSERT_EQ(out->w[MAXW], spare);

				// An in-place right shift has destroyed the source, so it is built again from a.
				// That draws new junk for the spare word too, which is why spare is read again.
				src = make(a, rng);
				spare = in_place ? src.w[MAXW] : dst.w[MAXW];
				bitmap_shift_left(out->w, src.w, shift, n);
				want.assign(n, false);
				for (int i = shift; i < n; i++)
					want[i] = a[i - shift];
				ASSERT_EQ(read(*out, n), want) << "left " << n << " by " << shift;
				ASSERT_TRUE(tail_clear(*out, n));
				ASSERT_EQ(out->w[MAXW], spare) << "left shift wrote past the map";
			}
		}
}

TEST(Bitmap, OrdinalsAndRemap)
{
	unsigned long m[2] = {(1UL << 3) | (1UL << 9), 1UL << 2}; // bits 3, 9, 34
	// An ordinal is the count of set bits below a position, so bits 3, 9 and 34 have ordinals 0, 1
	// and 2. A clear bit, or a position not below the length, gives -1.
	EXPECT_EQ(bitmap_pos_to_ord(m, 3, 64), 0);
	EXPECT_EQ(bitmap_pos_to_ord(m, 34, 64), 2);
	EXPECT_EQ(bitmap_pos_to_ord(m, 4, 64), -1);
	EXPECT_EQ(bitmap_pos_to_ord(m, 34, 34), -1);
	EXPECT_EQ(bitmap_ord_to_pos(m, 1, 64), 9);
	EXPECT_EQ(bitmap_ord_to_pos(m, 2, 64), 34);
	// An ordinal with no matching bit gives 0, which by itself cannot be told from a map whose bit
	// 0 is set.
	EXPECT_EQ(bitmap_ord_to_pos(m, 3, 64), 0);
	EXPECT_EQ(bitmap_ord_to_pos(m, -1, 64), 0);

	// old = {4, 5}, new = {0}: 4 and 5 both land on 0, the rest stay.
	unsigned long src = (1UL << 4) | (1UL << 5) | (1UL << 7), old = 0x30, nw = 0x1, dst = ~0UL;
	// dst starts as all ones, so the expected value also shows that the old contents of the
	// destination are dropped.
	bitmap_remap(&dst, &src, &old, &nw, 32);
	EXPECT_EQ(dst, (1UL << 0) | (1UL << 7));
	EXPECT_EQ(bitmap_bitremap(5, &old, &nw, 32), 0);
	EXPECT_EQ(bitmap_bitremap(6, &old, &nw, 32), 6);

	// Wrap-around: the k-th bit of old goes to the (k mod w)-th of new.
	old = 0xf0; // 4..7
	nw = 0x0a;  // 1, 3
	src = 0xf0;
	// Bits 4, 5, 6 and 7 have ordinals 0 to 3 and new has two bits, so they go to 1, 3, 1 and 3,
	// giving 0x0a.
	bitmap_remap(&dst, &src, &old, &nw, 32);
	EXPECT_EQ(dst, 0x0aUL);
	EXPECT_EQ(bitmap_bitremap(6, &old, &nw, 32), 1);

	// With an empty new map there is nothing to take the ordinal modulo of, so the bit keeps its
	// position.
	unsigned long empty = 0;
	EXPECT_EQ(bitmap_bitremap(6, &old, &empty, 32), 6);

	// Remapping in place is refused and leaves the map alone.
	src = 0x30;
	bitmap_remap(&src, &src, &old, &nw, 32);
	EXPECT_EQ(src, 0x30UL);
}

TEST(Bitmap, AlignedRegions)
{
	unsigned long m[2] = {1UL << 1, 0};
	// The last argument is an order: 2 asks for 4 bits at a multiple of 4. Bits 0 to 3 are blocked
	// by bit 1, so 4 to 7 are taken and the word goes from 0x02 to 0xf2.
	EXPECT_EQ(bitmap_find_free_region(m, 16, 2), 4);
	EXPECT_EQ(m[0], 0xf2UL);
	EXPECT_EQ(bitmap_allocate_region(m, 4, 2), -EBUSY);
	EXPECT_EQ(bitmap_allocate_region(m, 8, 3), 0);
	EXPECT_EQ(m[0], 0xfff2UL);
	// Bits 0, 2 and 3 are still free, but no aligned group of four is, so the search fails.
	EXPECT_EQ(bitmap_find_free_region(m, 16, 2), -ENOMEM);
	bitmap_release_region(m, 4, 2);
	EXPECT_EQ(m[0], 0xff02UL);

	// Regions of whole words and more.
	EXPECT_EQ(bitmap_find_free_region(m, 64, 5), 32);
	EXPECT_EQ(m[1], ~0UL);
	m[0] = m[1] = 0;
	EXPECT_EQ(bitmap_allocate_region(m, 0, 6), 0);
	// The AND is all ones only if both words are full. The OR after the release is zero only if
	// both are empty.
	EXPECT_EQ(m[0] & m[1], ~0UL);
	bitmap_release_region(m, 0, 6);
	EXPECT_EQ(m[0] | m[1], 0UL);

	// A length that is not a multiple of the region size never hands out a
	// region that runs past the end.
	unsigned long small = 0x0f;
	// Bits 0 to 3 are in use, and the next candidate, 4 to 7, would pass the 6-bit end.
	EXPECT_EQ(bitmap_find_free_region(&small, 6, 2), -ENOMEM);
	EXPECT_EQ(small, 0x0fUL);
}

// The returned length must match the stored string without its NUL, even when size cuts the text
// short. size may be at most 128, the size of buf.
std::string hex(const unsigned long *w, int n, unsigned size = 128)
{
	char buf[128];
	int len = bitmap_scnprintf(buf, size, w, n);
	EXPECT_EQ((size_t)len, strlen(buf));
	return buf;
}

std::string list(const unsigned long *w, int n, unsigned size = 128)
{
	char buf[128];
	int len = bitmap_scnlistprintf(buf, size, w, n);
	EXPECT_EQ((size_t)len, strlen(buf));
	return buf;
}

TEST(BitmapText, HexMaskOutput)
{
	unsigned long w[3] = {3, 0, 0};
	EXPECT_EQ(hex(w, 32), "00000003");
	w[0] = 0;
	w[1] = 1UL << 3;
	// The highest group comes first and is as wide as its bits need: 40 bits leave 8 for the top
	// group, so two digits, then a full group of eight.
	EXPECT_EQ(hex(w, 40), "08,00000000");
	w[1] = 0;
	EXPECT_EQ(hex(w, 32), "00000000");
	w[0] = 0xabc;
	EXPECT_EQ(hex(w, 12), "abc");
	w[2] = 0x1;
	EXPECT_EQ(hex(w, 65), "1,00000000,00000abc");
	// A size of 6 leaves room for five characters and the NUL.
	EXPECT_EQ(hex(w, 65, 6), "1,000") << "cut at the buffer size, count what was stored";
	char buf[4] = "xyz";
	// A length of zero still stores the terminator, which is why the old "xyz" is gone.
	EXPECT_EQ(bitmap_scnprintf(buf, sizeof(buf), w, 0), 0);
	EXPECT_STREQ(buf, "");
}

TEST(BitmapText, HexMaskInput)
{
	struct {
		const char *text;
		int bits;
		int err;
		unsigned long w0, w1;
	} cases[] = {
		{"3", 32, 0, 3, 0},
		{"ffffffff", 32, 0, 0xffffffff, 0},
		{"1,00000002", 64, 0, 2, 1},
		{"0,00000001", 32, 0, 1, 0},
		{"  1f \n", 32, 0, 0x1f, 0},
		{"1-3\n", 32, -EINVAL, 0, 0},
		{"1 2", 32, -EINVAL, 0, 0},
		{"ffffffff,ffffffff", 32, -EOVERFLOW, 0, 0},
		{"123456789", 64, -EOVERFLOW, 0, 0},
		{"1ff", 8, -EOVERFLOW, 0, 0},
		{"ff", 8, 0, 0xff, 0},
		{"", 32, -EINVAL, 0, 0},
		{"1,", 32, 0, 1, 0}, // nothing left after the comma: done
		{",1", 32, -EINVAL, 0, 0},
		{"xyz", 32, -EINVAL, 0, 0},
		{"DEADbeef", 32, 0, 0xdeadbeef, 0},
	};
	for (auto &c : cases) {
		// Starting from all ones shows that a successful parse replaces the map and does not
		// merely add bits to it.
		unsigned long w[2] = {~0UL, ~0UL};
		int err = bitmap_parse(c.text, strlen(c.text), w, c.bits);
		EXPECT_EQ(err, c.err) << '"' << c.text << '"';
		if (!c.err) {
			EXPECT_EQ(w[0], c.w0) << c.text;
			// At 32 bits or fewer the map is one word, and the second word is not part of the
			// result.
			if (c.bits > 32)
				EXPECT_EQ(w[1], c.w1) << c.text;
		}
	}

	// The length bounds the text; a NUL ends it early.
	unsigned long w = 0;
	EXPECT_EQ(bitmap_parse("12345", 2, &w, 32), 0);
	EXPECT_EQ(w, 0x12UL);
	EXPECT_EQ(bitmap_parse("7\0" "99", 4, &w, 32), 0);
	EXPECT_EQ(w, 7UL);
}

TEST(BitmapText, HexMaskInputFromUserMemory)
{
	static const char text[] = "ab,00000001";
	unsigned long w[2];
	// The third argument selects user memory, so the text is read through the copy_from_user
	// above. The leftmost group lands in the highest word.
	EXPECT_EQ(__bitmap_parse(text, sizeof(text) - 1, 1, w, 64), 0);
	EXPECT_EQ(w[1], 0xabUL);
	EXPECT_EQ(w[0], 1UL);
	fault_at = text + 4;
	EXPECT_EQ(__bitmap_parse(text, sizeof(text) - 1, 1, w, 64), -EFAULT);
	// fault_at is shared by the whole file and must be cleared, or later user reads would fault
	// too.
	fault_at = nullptr;

	// The whole range must lie below the task's address limit.
	fakecpu::thread.addr_limit.seg = (unsigned long)text + 5;
	EXPECT_EQ(bitmap_parse_user(text, sizeof(text) - 1, w, 64), -EFAULT);
	// The parsed range ends before the NUL, so a limit just past the NUL admits all of it.
	fakecpu::thread.addr_limit.seg = (unsigned long)text + sizeof(text);
	EXPECT_EQ(bitmap_parse_user(text, sizeof(text) - 1, w, 64), 0);
	EXPECT_EQ(w[1], 0xabUL);
}

TEST(BitmapText, RangeListOutputAndInput)
{
	unsigned long w[2] = {(1UL << 0) | (0x7UL << 3) | (1UL << 8), 0};
	EXPECT_EQ(list(w, 64), "0,3-5,8");
	// Cut to three characters and a NUL, the range 3-5 shows up as a plain 3, which is itself
	// valid list text.
	EXPECT_EQ(list(w, 64, 4), "0,3");
	char c = 'x';
	// With a size of zero there is no room even for the NUL, so the byte must stay as it was.
	EXPECT_EQ(bitmap_scnlistprintf(&c, 0, w, 64), 0);
	EXPECT_EQ(c, 'x');
	w[0] = 0;
	EXPECT_EQ(list(w, 64), "");
	w[0] = 1UL << 31;
	w[1] = 3;
	// A run that crosses from word 0 into word 1 is printed as a single range.
	EXPECT_EQ(list(w, 64), "31-33");
	EXPECT_EQ(list(w, 33), "31-32") << "bits past the length are not listed";

	struct {
		const char *text;
		int bits;
		int err;
		unsigned long w0, w1;
	} cases[] = {
		{"1-3\n", 32, 0, 0xe, 0},
		{"0,3-5,8", 32, 0, 0x139, 0},
		{"30-33", 64, 0, 0xc0000000, 3},
		{"5-3", 32, -EINVAL, 0, 0},
		{"32", 32, -ERANGE, 0, 0},
		{"31", 32, 0, 0x80000000, 0},
		{"", 32, -EINVAL, 0, 0},
		{"1-", 32, -EINVAL, 0, 0},
		{"a", 32, -EINVAL, 0, 0},
		{"1,,2", 32, -EINVAL, 0, 0},
		{"4,", 32, 0, 0x10, 0},
	};
	for (auto &t : cases) {
		unsigned long m[2] = {~0UL, ~0UL};
		// Unlike the hex parser this call takes no length. Bit numbers must be below bits, so 31
		// fits a 32-bit map and 32 gives -ERANGE.
		EXPECT_EQ(bitmap_parselist(t.text, m, t.bits), t.err) << '"' << t.text << '"';
		if (!t.err) {
			EXPECT_EQ(m[0], t.w0) << t.text;
			if (t.bits > 32)
				EXPECT_EQ(m[1], t.w1) << t.text;
		}
	}
}

TEST(BitmapText, RoundTrips)
{
	std::mt19937 rng(5);
	for (int n : lengths)
		for (int round = 0; round < 20; round++) {
			model m = random_model(n, rng, (int[]){5, 50, 95}[round % 3]);
			map r = make(m, rng);
			char buf[512];
			unsigned long back[MAXW + 1];

			// The map carries junk past n, so the text can parse back only if the printer leaves
			// that junk out. Otherwise the hex parser would report an overflow.
			bitmap_scnprintf(buf, sizeof(buf), r.w, n);
			ASSERT_EQ(bitmap_parse(buf, strlen(buf), back, n), 0) << buf;
			ASSERT_TRUE(bitmap_equal(back, r.w, n)) << buf;

			bitmap_scnlistprintf(buf, sizeof(buf), r.w, n);
			if (!buf[0])
				continue; // an empty list is not valid input
			ASSERT_EQ(bitmap_parselist(buf, back, n), 0) << buf;
			ASSERT_TRUE(bitmap_equal(back, r.w, n)) << buf;
		}
}

TEST(CpuMask, WalkAndOnlineQueries)
{
	cpumask_t m = CPU_MASK_NONE;
	// NR_CPUS is the "no such CPU" answer of the searches, and next_cpu looks strictly after the
	// CPU it is given.
	EXPECT_EQ(first_cpu(m), NR_CPUS);
	cpu_set(3, m);
	cpu_set(17, m);
	cpu_set(31, m);
	EXPECT_TRUE(cpu_isset(17, m));
	EXPECT_EQ(first_cpu(m), 3);
	EXPECT_EQ(next_cpu(3, m), 17);
	EXPECT_EQ(next_cpu(31, m), NR_CPUS);
	EXPECT_EQ(cpus_weight(m), 3);

	std::vector<int> seen;
	int cpu;
	for_each_cpu_mask(cpu, m) seen.push_back(cpu);
	EXPECT_EQ(seen, (std::vector<int>{3, 17, 31}));

	// cpu_online_map is shared state, so it is emptied before use here and again at the end of the
	// test.
	cpus_clear(cpu_online_map);
	EXPECT_EQ(any_online_cpu(m), NR_CPUS);
	cpu_set(17, cpu_online_map);
	cpu_set(0, cpu_online_map);
	EXPECT_TRUE(cpu_online(17));
	EXPECT_FALSE(cpu_online(3));
	// CPU 0 is online but not in m, and CPU 3 is in m but not online, which leaves 17.
	EXPECT_EQ(any_online_cpu(m), 17);
	EXPECT_EQ(num_online_cpus(), 2);

	cpumask_t all = CPU_MASK_ALL, none = CPU_MASK_NONE, c5 = cpumask_of_cpu(5);
	EXPECT_TRUE(cpus_full(all));
	EXPECT_TRUE(cpus_empty(none));
	EXPECT_TRUE(cpus_subset(c5, all));
	EXPECT_FALSE(cpus_intersects(c5, m));
	EXPECT_EQ(cpu_test_and_set(5, m), 0);
	EXPECT_EQ(cpu_test_and_set(5, m), 1);
	// CPU 5 has to go again, since the text checks below expect just 3, 17 and 31.
	cpu_clear(5, m);

	char buf[64];
	cpumask_scnprintf(buf, sizeof(buf), m);
	EXPECT_STREQ(buf, "80020008");
	cpulist_scnprintf(buf, sizeof(buf), m);
	EXPECT_STREQ(buf, "3,17,31");
	cpumask_t parsed;
	EXPECT_EQ(cpulist_parse("0-2,31", parsed), 0);
	EXPECT_EQ(cpus_addr(parsed)[0], 0x80000007UL);
	cpus_clear(cpu_online_map);
}

} // namespace
