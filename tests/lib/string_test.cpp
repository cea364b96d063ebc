// String and memory routines: copies and fills against a byte-wise reference
// at every alignment, comparisons and searches as tables, and the in-place
// splitters (strsep, strstrip).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hosted.h"

#include <kavix/string.h>

namespace {

// A pattern that makes misplaced bytes visible.
void fill_pattern(unsigned char *p, size_t n, unsigned seed)
{
	// Because 7 is odd, the values repeat only after 256 bytes, so all bytes of the small buffers
	// used here differ. Seed 1 gives 1, 8, 15 and so on.
	for (size_t i = 0; i < n; i++)
		p[i] = (unsigned char)(seed + i * 7);
}

TEST(Memcpy, EveryLengthAndAlignmentLeavesNeighboursAlone)
{
	// The largest case writes up to dst + 8 + 3 + 40 = 51 and reads up to src + 3 + 40 = 43, which
	// leaves guard bytes on both sides of the destination.
	unsigned char src[64], dst[80], want[80];
	fill_pattern(src, sizeof(src), 1);
	for (size_t so = 0; so < 4; so++)
		for (size_t doff = 0; doff < 4; doff++)
			for (size_t n = 0; n <= 40; n++) {
				// dst and want start out identical, so any difference after the copy comes from
				// memcpy. The filler 0xee does not occur in the 64 source bytes, so a byte that
				// was not copied cannot pass for a copied one.
				for (size_t i = 0; i < sizeof(dst); i++)
					dst[i] = want[i] = 0xee;
				for (size_t i = 0; i < n; i++)
					want[8 + doff + i] = src[so + i];
				void *r = memcpy(dst + 8 + doff, src + so, n);
				ASSERT_EQ(r, dst + 8 + doff);
				// The whole buffer is compared rather than just the n copied bytes, which catches
				// a word-sized store that spills over either edge.
				ASSERT_TRUE(std::equal(dst, dst + sizeof(dst), want))
					<< "src+" << so << " dst+" << doff << " n=" << n;
			}
}

TEST(Memset, StoresTheLowByteOnlyWithinTheRange)
{
	unsigned char buf[64];
	for (size_t off = 0; off < 4; off++)
		for (size_t n = 0; n <= 40; n++) {
			std::fill(buf, buf + sizeof(buf), 0xee);
			// 0x1ab does not fit in a byte. Only 0xab may be stored, even where the fill value is
			// widened to write whole words.
			void *r = memset(buf + 8 + off, 0x1ab, n);
			ASSERT_EQ(r, buf + 8 + off);
			for (size_t i = 0; i < sizeof(buf); i++) {
				// The range is half-open, so for n = 0 no index is inside and the entire buffer
				// must keep 0xee.
				bool inside = i >= 8 + off && i < 8 + off + n;
				ASSERT_EQ(buf[i], inside ? 0xab : 0xee) << "off " << off << " n " << n << " i " << i;
			}
		}
}

// Overlap in both directions and at distances below, at and above a word.
TEST(Memmove, OverlappingRegionsCopyCorrectly)
{
	for (int dist : {-9, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 9})
		for (size_t n = 0; n <= 33; n++) {
			unsigned char buf[80], want[80];
			fill_pattern(buf, sizeof(buf), 3);
			std::copy(buf, buf + sizeof(buf), want);
			// dist runs from -9 to 9, so dst lies between 11 and 29. The sum never goes negative
			// before the cast, and the longest copy ends at 29 + 33 = 62, within the 80 bytes.
			size_t src = 20, dst = (size_t)(20 + dist);
			// The source bytes go through a separate vector, so the expected result does not
			// depend on copy direction. With dist 1, a plain forward copy would smear the first
			// byte over the rest.
			std::vector<unsigned char> tmp(buf + src, buf + src + n);
			std::copy(tmp.begin(), tmp.end(), want + dst);
			void *r = memmove(buf + dst, buf + src, n);
			ASSERT_EQ(r, buf + dst);
			ASSERT_TRUE(std::equal(buf, buf + sizeof(buf), want)) << "dist " << dist << " n " << n;
		}
}

// This asks for more than the C standard, which promises only the sign: the result must be the
// exact difference of the first unequal bytes. For 0x80 against 0x01 that is 128 - 1 = 0x7f, while
// signed chars would give -129.
TEST(Memcmp, UnsignedDifferenceOfFirstMismatch)
{
	struct {
		const char *a, *b;
		size_t n;
		int want;
	} cases[] = {
		{"abc", "abd", 3, 'c' - 'd'}, {"abc", "abd", 2, 0}, {"abc", "xyz", 0, 0},
		{"\x80", "\x01", 1, 0x7f},    {"\x01", "\xff", 1, 1 - 0xff}, {"a\0b", "a\0c", 3, 'b' - 'c'},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.n);
		// The length alone ends the comparison. "a\0b" and "a\0c" differ after an embedded NUL and
		// must still be told apart, and n = 0 gives 0 even for "abc" and "xyz".
		EXPECT_EQ(memcmp(c.a, c.b, c.n), c.want);
	}
}

TEST(Memchr, MemscanGivesTheEndInsteadOfNull)
{
	unsigned char buf[] = {1, 2, 0xff, 4, 2};
	EXPECT_EQ(memchr(buf, 2, 5), buf + 1);
	// The searched value is cut to its low byte, so 0x1ff finds the 0xff at index 2.
	EXPECT_EQ(memchr(buf, 0x1ff, 5), buf + 2);
	EXPECT_EQ(memchr(buf, 9, 5), nullptr);
	// The value 4 sits at index 3, just outside the three bytes searched.
	EXPECT_EQ(memchr(buf, 4, 3), nullptr);
	EXPECT_EQ(memchr(buf, 1, 0), nullptr);

	EXPECT_EQ(memscan(buf, 2, 5), buf + 1);
	EXPECT_EQ(memscan(buf, 0xff, 5), buf + 2);
	// A miss returns the address one past the searched area, so callers compare with buf + size
	// instead of testing for null.
	EXPECT_EQ(memscan(buf, 9, 5), buf + 5);
	EXPECT_EQ(memscan(buf, 4, 3), buf + 3);
	EXPECT_EQ(memscan(buf, 1, 0), buf);
}

TEST(Strcpy, CopiesIncludingNul)
{
	char buf[8];
	std::fill(buf, buf + 8, '#');
	EXPECT_EQ(strcpy(buf, "abc"), buf);
	// Building the string with an explicit length looks past the NUL and shows that the byte after
	// it was not written.
	EXPECT_EQ(std::string(buf, 5), std::string("abc\0#", 5));
}

TEST(Strncpy, PadsWithNulsButDoesNotTerminateALongSource)
{
	char buf[10];
	std::fill(buf, buf + 10, '#');
	EXPECT_EQ(strncpy(buf, "abc", 8), buf);
	// Three characters and five NULs fill the limit of 8, and the last two bytes stay untouched.
	EXPECT_EQ(std::string(buf, 10), std::string("abc\0\0\0\0\0##", 10));

	std::fill(buf, buf + 10, '#');
	// The source has exactly eight characters, so the limit is used up before its NUL. A caller
	// that needs a terminated string has to add it.
	strncpy(buf, "abcdefgh", 8);
	EXPECT_EQ(std::string(buf, 10), "abcdefgh##");

	std::fill(buf, buf + 10, '#');
	strncpy(buf, "abc", 0);
	EXPECT_EQ(buf[0], '#');
}

TEST(Strlcpy, CutsAndAlwaysTerminatesWhenSizeIsNotZero)
{
	struct {
		size_t size;
		const char *stored; // nullptr: nothing stored
	} cases[] = {{0, nullptr}, {1, ""}, {4, "hel"}, {5, "hell"}, {6, "hello"}, {10, "hello"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		char buf[12];
		std::fill(buf, buf + 12, '#');
		// The return value is the source length whatever the size, so a result of at least size
		// tells the caller that the copy was cut.
		EXPECT_EQ(strlcpy(buf, "hello", c.size), 5u);
		// Counts the stored characters plus their NUL: size 4 stores "hel" and uses 4 bytes.
		// Everything after that must still be '#', so unlike strncpy there is no padding, even for
		// size 10.
		size_t used = c.stored ? std::string(c.stored).size() + 1 : 0;
		if (c.stored)
			EXPECT_STREQ(buf, c.stored);
		for (size_t i = used; i < sizeof(buf); i++)
			ASSERT_EQ(buf[i], '#') << i;
	}
}

TEST(Strcat, AppendsAndStrncatAlwaysTerminates)
{
	char buf[16] = "ab";
	EXPECT_EQ(strcat(buf, "cd"), buf);
	EXPECT_STREQ(buf, "abcd");

	struct {
		size_t n;
		const char *want;
	} cases[] = {{0, "ab"}, {1, "abx"}, {3, "abxyz"}, {10, "abxyz"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.n);
		char b[16];
		std::fill(b, b + 16, '#');
		// The count of 3 includes the NUL, which strncat needs in order to find the end of the
		// existing text.
		std::copy_n("ab", 3, b);
		// The limit counts appended characters, not the buffer size, and the NUL comes on top: n =
		// 1 turns "ab" into "abx" and writes two bytes.
		EXPECT_EQ(strncat(b, "xyz", c.n), b);
		EXPECT_STREQ(b, c.want);
		EXPECT_EQ(b[std::string(c.want).size() + 1], '#');
	}
}

TEST(Strlcat, FitsTheResultInSizeAndReturnsTheFullLength)
{
	struct {
		const char *dst;
		const char *src;
		size_t size;
		size_t ret;
		const char *want;
	} cases[] = {
		{"ab", "cd", 16, 4, "abcd"}, {"ab", "cd", 5, 4, "abcd"}, {"ab", "cd", 4, 4, "abc"},
		{"ab", "cd", 3, 4, "ab"},    {"", "xyz", 2, 3, "x"},     {"ab", "", 3, 2, "ab"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.dst) + "+" + c.src + " size " + std::to_string(c.size));
		char buf[20];
		std::fill(buf, buf + 20, '#');
		std::copy_n(c.dst, std::string(c.dst).size() + 1, buf);
		// Here size is the whole buffer, including existing text and NUL. With "ab", "cd" and size
		// 4, one character fits and "abc" is stored, but the return is still 2 + 2 = 4, which
		// reveals the cut.
		EXPECT_EQ(strlcat(buf, c.src, c.size), c.ret);
		EXPECT_STREQ(buf, c.want);
		for (size_t i = std::string(c.want).size() + 1; i < sizeof(buf); i++)
			ASSERT_EQ(buf[i], '#') << i;
	}
}

TEST(StrlcatDeathTest, DestinationAlreadyFillingTheBufferIsFatal)
{
	// qemu-user cannot re-execute the binary the way the threadsafe style needs.
	GTEST_FLAG_SET(death_test_style, "fast");
	char buf[8] = "abcd";
	// The existing text is 4 characters long, so a size of 4 leaves no room even for its NUL, and
	// 3 is shorter than the text itself.
	EXPECT_DEATH(strlcat(buf, "x", 4), "");
	EXPECT_DEATH(strlcat(buf, "x", 3), "");
}

int sign(int v) { return (v > 0) - (v < 0); }

// Shared by the comparison tests. The tests of functions without a limit leave n at 0 and ignore
// it. want is the exact return value, not just its sign.
struct CompareCase {
	const char *a, *b;
	size_t n;
	int want;
};

TEST(Strcmp, ReturnsOnlyTheSignOfUnsignedBytes)
{
	const CompareCase cases[] = {
		{"a", "b", 0, -1}, {"b", "a", 0, 1},  {"abc", "abc", 0, 0}, {"ab", "abc", 0, -1},
		{"", "", 0, 0},    {"\xe4", "a", 0, 1}, {"z", "\x80", 0, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
		// The result must be exactly -1, 0 or 1. "\xe4" sorts after "a" because 228 > 97; read as
		// signed char it would be -28 and sort before.
		EXPECT_EQ(strcmp(c.a, c.b), c.want);
	}
}

TEST(Strncmp, LimitsTheCountAndStopsAfterACommonNul)
{
	const CompareCase cases[] = {
		{"abc", "abd", 2, 0},     {"abc", "abd", 3, -1},   {"a", "b", 0, 0},        {"abd", "abc", 5, 1},
		{"ab\0x", "ab\0y", 4, 0}, {"\xff", "\x01", 1, 1},  {"ab", "abc", 3, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.a) + " vs " + c.b + " n " + std::to_string(c.n));
		// "ab\0x" and "ab\0y" are equal despite a limit of 4, because the scan ends at the NUL
		// they share.
		EXPECT_EQ(strncmp(c.a, c.b, c.n), c.want);
	}
}

TEST(Strnicmp, FoldsCaseOnlyOnMismatchAndReturnsTheDifference)
{
	const CompareCase cases[] = {
		{"ABC", "abd", 2, 0},   {"ABC", "abd", 3, 'c' - 'd'}, {"abc", "xyz", 0, 0},     {"abc", "ab", 3, 'c'},
		{"Hello", "hELLO", 5, 0}, {"\xc4x", "\xe4y", 2, 'x' - 'y'}, {"ab", "ab", 10, 0}, {"a", "[", 1, 'a' - '['},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.a) + " vs " + c.b + " n " + std::to_string(c.n));
		// The difference is taken between lower-case values. 'a' against '[' gives 97 - 91 = 6,
		// whereas folding to upper case would give a negative result. A string that ends early
		// contributes 0, so "abc" against "ab" gives 'c'.
		EXPECT_EQ(strnicmp(c.a, c.b, c.n), c.want);
	}
}

TEST(Strcasecmp, FoldsLatin1Capitals)
{
	const CompareCase cases[] = {
		{"HELLO", "hello", 0, 0}, {"\xc4", "\xe4", 0, 0}, {"a", "B", 0, 'a' - 'b'},
		{"abc", "ab", 0, 'c'},    {"", "", 0, 0},         {"\xde", "\xfe", 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
		// In Latin-1 the capitals tested here lie 0x20 below their small letters: 0xc4 pairs with
		// 0xe4 and 0xde with 0xfe.
		EXPECT_EQ(strcasecmp(c.a, c.b), c.want);
	}
}

// A count of zero compares nothing: it must not act as "no limit".
TEST(Strncasecmp, CountLimitsAndZeroComparesNothing)
{
	const CompareCase cases[] = {
		{"a", "b", 0, 0},        {"xyz", "abc", 0, 0},       {"ab", "aC", 1, 0},
		{"ab", "aC", 2, 'b' - 'c'}, {"ABC", "abc", 3, 0},    {"abc", "ABD", 3, 'c' - 'd'},
		{"ab", "ab", 100, 0},    {"\xc4z", "\xe4z", 2, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.a) + " vs " + c.b + " n " + std::to_string(c.n));
		EXPECT_EQ(sign(strncasecmp(c.a, c.b, c.n)), sign(c.want));
		EXPECT_EQ(strncasecmp(c.a, c.b, c.n), c.want);
	}
}

TEST(Strchr, FindsFirstLastAndTheTerminatingNul)
{
	const char *s = "abcabc";
	EXPECT_EQ(strchr(s, 'b'), s + 1);
	EXPECT_EQ(strchr(s, 'z'), nullptr);
	// The terminator counts as part of the string, so searching for it gives the end, not null.
	EXPECT_EQ(strchr(s, '\0'), s + 6);
	EXPECT_EQ(strchr(s, 'a' + 0x100), s); // only the low byte counts

	EXPECT_EQ(strrchr(s, 'b'), s + 4);
	EXPECT_EQ(strrchr(s, 'a'), s + 3);
	EXPECT_EQ(strrchr(s, 'z'), nullptr);
	EXPECT_EQ(strrchr(s, '\0'), s + 6);
	EXPECT_EQ(strrchr("", 'a'), nullptr);

	EXPECT_EQ(strnchr(s, 6, 'c'), s + 2);
	EXPECT_EQ(strnchr(s, 2, 'c'), nullptr);
	EXPECT_EQ(strnchr(s, 100, 'z'), nullptr);
	// Unlike strchr, strnchr does not find the terminating NUL and returns null for it.
	EXPECT_EQ(strnchr(s, 100, '\0'), nullptr);
	EXPECT_EQ(strnchr(s, 0, 'a'), nullptr);
}

TEST(Strlen, CountsUpToTheNulOrTheLimit)
{
	EXPECT_EQ(strlen(""), 0u);
	EXPECT_EQ(strlen("abc"), 3u);
	EXPECT_EQ(strnlen("abc", 2), 2u);
	EXPECT_EQ(strnlen("abc", 3), 3u);
	EXPECT_EQ(strnlen("abc", 10), 3u);
	EXPECT_EQ(strnlen("abc", 0), 0u);
	// The limit keeps the scan inside an unterminated buffer.
	const char raw[4] = {'w', 'x', 'y', 'z'};
	EXPECT_EQ(strnlen(raw, sizeof(raw)), 4u);
}

TEST(Strstr, FindsTheFirstOccurrence)
{
	struct {
		const char *s, *t;
		ptrdiff_t at; // -1: not found
	} cases[] = {
		{"hello", "", 0},  {"hello", "ll", 2}, {"hello", "lo", 3}, {"hello", "hello", 0},
		{"hello", "helloo", -1}, {"hello", "x", -1}, {"", "a", -1}, {"aaab", "aab", 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.s) + " / " + c.t);
		char *r = strstr(c.s, c.t);
		// In "aaab" the search for "aab" matches two characters at index 0 and then fails. It must
		// resume at index 1, not after the characters already matched.
		if (c.at < 0)
			EXPECT_EQ(r, nullptr);
		else
			EXPECT_EQ(r, c.s + c.at);
	}
}

TEST(Strspn, SpanAndBreakSets)
{
	struct {
		const char *s, *set;
		size_t spn, cspn;
		ptrdiff_t brk; // -1: null
	} cases[] = {
		{"abcde", "ab", 2, 0, 0}, {"abcde", "dc", 0, 2, 2}, {"abc", "", 0, 3, -1},
		{"", "abc", 0, 0, -1},    {"aaa", "a", 3, 0, 0},    {"xyz", "abc", 0, 3, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.s) + " / " + c.set);
		EXPECT_EQ(strspn(c.s, c.set), c.spn);
		EXPECT_EQ(strcspn(c.s, c.set), c.cspn);
		char *r = strpbrk(c.s, c.set);
		// strpbrk points to where strcspn stops, except that reaching the end of the string gives
		// null: for "abc" with an empty set, strcspn returns 3 and strpbrk returns null.
		if (c.brk < 0)
			EXPECT_EQ(r, nullptr);
		else
			EXPECT_EQ(r, c.s + c.brk);
	}
}

TEST(Strsep, ReturnsEmptyFieldsThenNull)
{
	char buf[] = "a,,b";
	char *cur = buf;
	std::vector<std::string> fields;
	// Each call overwrites a delimiter with NUL and moves cur past it; the last field sets cur to
	// null. The loop ends on a null pointer, not on an empty field, so the empty field between the
	// two commas is kept.
	while (char *f = strsep(&cur, ","))
		fields.emplace_back(f);
	EXPECT_EQ(fields, (std::vector<std::string>{"a", "", "b"}));
	EXPECT_EQ(cur, nullptr);
	EXPECT_EQ(strsep(&cur, ","), nullptr);

	char buf2[] = "k=v;w";
	// Any character of the set ends a field, so '=' and ';' can be mixed. After two fields cur
	// points at the 'w' at index 4.
	cur = buf2;
	EXPECT_STREQ(strsep(&cur, "=;"), "k");
	EXPECT_STREQ(strsep(&cur, "=;"), "v");
	EXPECT_EQ(cur, buf2 + 4);
	EXPECT_STREQ(strsep(&cur, "=;"), "w");
	EXPECT_EQ(cur, nullptr);
}

TEST(Strstrip, TrimsInPlace)
{
	char a[] = "  ab  ";
	char *r = strstrip(a);
	// Leading white space is skipped by returning a later pointer, so the text does not move.
	// Trailing space is cut by one NUL at index 4, and the space at index 5 stays in the buffer.
	EXPECT_EQ(r, a + 2);
	EXPECT_EQ(std::string(a, 6), std::string("  ab\0 ", 6));

	char empty[] = "";
	EXPECT_EQ(strstrip(empty), empty);

	char spaces[] = " \t\n ";
	r = strstrip(spaces);
	EXPECT_STREQ(r, "");
	// When nothing but white space is present, the trailing cut reaches back to the very first
	// byte.
	EXPECT_EQ(spaces[0], '\0');

	char inner[] = "\ta b\v";
	EXPECT_STREQ(strstrip(inner), "a b");

	// The Latin-1 no-break space counts as white space.
	char nbsp[] = "\xa0x\xa0";
	EXPECT_STREQ(strstrip(nbsp), "x");

	char plain[] = "xy";
	EXPECT_EQ(strstrip(plain), plain);
	EXPECT_STREQ(plain, "xy");
}

} // namespace
