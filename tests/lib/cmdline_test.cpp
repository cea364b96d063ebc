// Boot-option number parsing (get_option, get_options, memparse), pattern
// matching of option words (match_token and its converters) and argument
// vectors (argv_split), as tables of texts and results.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "hosted.h"
#include <kavix/argv_split.h>
#include <kavix/cmdline.h>
#include <kavix/errno.h>
#include <kavix/gfp.h>
#include <kavix/parser.h>

namespace {
// Raised by each successful kmalloc and lowered by each kfree of a non-null pointer, so zero at
// the end of a test means nothing leaked.
int live_allocations;
// A countdown of allocations that still succeed. It stops at 0, and from then on every request
// fails until a test sets it back to -1.
int allocations_until_failure = -1; // -1: never fail
} // namespace

extern "C" void *kmalloc(size_t size, gfp_t)
{
	if (allocations_until_failure == 0)
		return nullptr;
	if (allocations_until_failure > 0)
		allocations_until_failure--;
	live_allocations++;
	return std::malloc(size);
}

extern "C" void *kzalloc(size_t size, gfp_t gfp)
{
	// Going through kmalloc keeps the failure countdown and the live count in one place for both
	// allocators.
	void *p = kmalloc(size, gfp);
	if (p)
		std::fill((char *)p, (char *)p + size, 0);
	return p;
}

extern "C" void kfree(const void *p)
{
	if (p)
		live_allocations--;
	std::free(const_cast<void *>(p));
}

namespace {

TEST(GetOption, ReturnCodesValuesAndCursor)
{
	// The return code tells what follows the number: 0 for no number, 1 for a number alone, 2 for
	// one with a comma, which is skipped, and 3 for one before a "-", which is left for the caller
	// to handle as a range.
	struct Case {
		const char *text;
		int ret;
		int value;
		size_t cursor_after; // offset of the cursor on return
	} cases[] = {
		{"42", 1, 42, 2},
		{"0x10,", 2, 16, 5},   // past the comma
		{"010,7", 2, 8, 4},    // octal prefix
		{"-5", 1, -5, 2},
		{"3-9", 3, 3, 1},      // stays on the "-"
		{"7 rest", 1, 7, 1},
		{"x12", 0, -1, 0},     // no digits: nothing stored, cursor kept
		{"", 0, -1, 0},
	};
	for (const Case &c : cases) {
		std::string buf = c.text;
		char *cur = buf.data();
		// The preset -1 shows whether a failed parse stored something.
		int value = -1;
		EXPECT_EQ(get_option(&cur, &value), c.ret) << c.text;
		EXPECT_EQ(value, c.value) << c.text;
		EXPECT_EQ(cur - buf.data(), (ptrdiff_t)c.cursor_after) << c.text;
	}

	char *none = nullptr;
	int v = 0;
	EXPECT_EQ(get_option(&none, &v), 0);
}

TEST(GetOptions, ListsAndRangesWithinCapacity)
{
	// Slot 0 of the result holds the count, so a capacity of n leaves room for n - 1 values:
	// "4,5,6,7" with capacity 3 stores 4 and 5 and stops on the 6.
	struct Case {
		const char *text;
		int capacity;
		std::vector<int> values;
		size_t end; // offset of the returned position
	} cases[] = {
		{"1,2-5,7", 10, {1, 2, 3, 4, 5, 7}, 7},
		{"1-3", 3, {1, 2}, 2},            // range cut by capacity, stops on b
		{"1-10", 4, {1, 2, 3}, 2},
		{"4,5,6,7", 3, {4, 5}, 4},        // list cut by capacity
		{"3-3", 5, {3}, 3},               // empty range: b itself
		{"0x10,8", 5, {16, 8}, 6},
		{"9", 1, {}, 0},                  // no room at all
		{"", 5, {}, 0},
		{"1,,2", 5, {1}, 2},              // an empty element ends the list
		{"-2--1", 5, {-2, -1}, 5},        // negative bounds
	};
	for (const Case &c : cases) {
		// The vector is four slots longer than the capacity passed on, and the pattern in them
		// exposes a write past the end.
		std::vector<int> ints(c.capacity + 4, 0x5a5a5a5a); // guard slots
		char *end = get_options(c.text, c.capacity, ints.data());
		// This must stop the test on a mismatch, since the loop below trusts the count when it
		// reads the values.
		ASSERT_EQ(ints[0], (int)c.values.size()) << c.text;
		for (size_t k = 0; k < c.values.size(); k++)
			EXPECT_EQ(ints[k + 1], c.values[k]) << c.text << " #" << k;
		for (size_t k = c.capacity; k < ints.size(); k++)
			EXPECT_EQ(ints[k], 0x5a5a5a5a) << c.text << " wrote past capacity at " << k;
		EXPECT_EQ(end - c.text, (ptrdiff_t)c.end) << c.text;
	}
}

TEST(GetOptions, HugeRangeIsBoundedByCapacity)
{
	int ints[5];
	// The span of this range does not fit in an int, so its length cannot be computed as a plain
	// int difference. Capacity 5 allows four values, from the smallest int up to that plus 3.
	get_options("-2147483648-2147483647", 5, ints);
	EXPECT_EQ(ints[0], 4);
	EXPECT_EQ(ints[1], -2147483647 - 1);
	EXPECT_EQ(ints[4], -2147483647 + 2);
}

TEST(Memparse, SuffixesAndEnd)
{
	struct Case {
		const char *text;
		unsigned long long value;
		size_t end;
	} cases[] = {
		{"64M", 64ULL << 20, 3},
		{"1g", 1ULL << 30, 2},
		{"16G", 16ULL << 30, 3},    // beyond 32 bits
		{"4k", 4096, 2},
		{"12x", 12, 2},
		{"0x100K", 0x100ULL << 10, 6},
		{"512", 512, 3},
		{"K", 0, 1},                // suffix consumed even without digits
	};
	for (const Case &c : cases) {
		char *end = nullptr;
		EXPECT_EQ(memparse(c.text, &end), c.value) << c.text;
		EXPECT_EQ(end - c.text, (ptrdiff_t)c.end) << c.text;
	}
	// The end pointer is optional.
	EXPECT_EQ(memparse("2M", nullptr), 2ULL << 20);
}

enum { Opt_uid, Opt_mode, Opt_name, Opt_pair, Opt_pct, Opt_short, Opt_hex, Opt_ro, Opt_err };

// The number returned comes from the matching entry, not from its place in the table. The entry
// with a null pattern ends the table and matches whatever is left, so each table needs one.
const struct match_token tokens[] = {
	{Opt_uid, "uid=%u"},
	{Opt_mode, "mode=%o"},
	{Opt_pair, "pair=%d:%d"},
	{Opt_pct, "pct=%d%%"},
	{Opt_short, "short=%3s"},
	{Opt_hex, "hex=%x"},
	{Opt_ro, "ro"},
	{Opt_name, "name=%s"},
	{Opt_err, nullptr},
};

TEST(MatchToken, PatternsAndCapturedPieces)
{
	struct Case {
		const char *text;
		int token;
		std::vector<std::string> pieces;
	} cases[] = {
		{"uid=10", Opt_uid, {"10"}},
		{"uid=10x", Opt_err, {}},         // text left over
		{"uid=", Opt_err, {}},            // no digits
		{"mode=755", Opt_mode, {"755"}},
		{"mode=", Opt_err, {}},
		{"mode=8", Opt_err, {}},          // not an octal digit
		{"pair=-3:0x1f", Opt_pair, {"-3", "0x1f"}},
		{"pct=50%", Opt_pct, {"50"}},
		{"pct=50", Opt_err, {}},
		{"short=abcdef", Opt_err, {}},    // width 3 leaves "def" unmatched
		{"short=ab", Opt_short, {"ab"}},  // fewer than the width remain
		{"hex=ff", Opt_hex, {"ff"}},
		{"ro", Opt_ro, {}},
		{"rox", Opt_err, {}},
		{"name=a b,c", Opt_name, {"a b,c"}},
		{"name=", Opt_err, {}},           // %s needs at least one character
		{"", Opt_err, {}},
	};
	for (const Case &c : cases) {
		std::string buf = c.text;
		substring_t args[MAX_OPT_ARGS] = {};
		ASSERT_EQ(match_token(buf.data(), tokens, args), c.token) << c.text;
		for (size_t k = 0; k < c.pieces.size(); k++) {
			// A captured piece is a from/to pair pointing into buf, with no NUL of its own, so it
			// is valid only while buf lives.
			std::string got(args[k].from, args[k].to);
			EXPECT_EQ(got, c.pieces[k]) << c.text << " #" << k;
		}
	}
}

TEST(MatchToken, StringConversionTakesTheRest)
{
	const struct match_token t[] = {{1, "%s,%d"}, {2, nullptr}};
	char text[] = "abc,5";
	substring_t args[MAX_OPT_ARGS];
	// %s takes "abc,5" whole, which leaves nothing for the comma in the pattern, so the match
	// falls through to the closing entry.
	EXPECT_EQ(match_token(text, t, args), 2);
}

TEST(MatchToken, FourthArgumentFails)
{
	const struct match_token t[] = {{1, "%d,%d,%d"}, {2, "%d,%d,%d,%d"}, {3, nullptr}};
	char three[] = "1,2,3";
	char four[] = "1,2,3,4";
	substring_t args[MAX_OPT_ARGS];
	EXPECT_EQ(match_token(three, t, args), 1);
	// The first pattern leaves ",4" unmatched, and the second needs a fourth argument slot, so the
	// closing entry's 3 is returned.
	EXPECT_EQ(match_token(four, t, args), 3);
}

TEST(MatchToken, StrcpyTerminatesThePiece)
{
	char text[] = "name=hello";
	substring_t args[MAX_OPT_ARGS];
	ASSERT_EQ(match_token(text, tokens, args), Opt_name);
	char out[16];
	// The filler makes sure the NUL after "hell" is written by match_strcpy and was not there
	// before.
	std::fill(out, out + sizeof(out), 'Z');
	args[0].to = args[0].from + 4; // a piece inside the text
	EXPECT_EQ(match_strcpy(out, &args[0]), out);
	EXPECT_STREQ(out, "hell");
}

TEST(MatchToken, NumberConvertersAndStrdup)
{
	const struct match_token t[] = {{1, "v=%s"}, {2, nullptr}};
	struct Case {
		const char *text;
		// Each converter takes a captured piece and a place for the result. The same "755" is 7*64
		// + 5*8 + 5 = 493 in octal and 755 through match_int, which also accepts a 0x prefix and
		// stops at the comma in "-12,rest".
		int (*conv)(substring_t *, int *);
		int ret;
		int value;
	} cases[] = {
		{"v=755", match_octal, 0, 493},
		{"v=755", match_int, 0, 755},
		{"v=0x1F", match_int, 0, 31},
		{"v=-12,rest", match_int, 0, -12},
		{"v=ff", match_hex, 0, 255},
		{"v=ff", match_int, -EINVAL, 0},
		{"v=9", match_octal, -EINVAL, 0},
	};
	for (const Case &c : cases) {
		std::string buf = c.text;
		substring_t args[MAX_OPT_ARGS];
		ASSERT_EQ(match_token(buf.data(), t, args), 1) << c.text;
		int value = 1234;
		EXPECT_EQ(c.conv(&args[0], &value), c.ret) << c.text;
		if (!c.ret)
			EXPECT_EQ(value, c.value) << c.text;
		// The converters work on a copy of the piece, so the option text must come back unchanged.
		EXPECT_EQ(buf, c.text) << "the text is left as it was";
	}
	EXPECT_EQ(live_allocations, 0);

	char text[] = "v=abc";
	substring_t args[MAX_OPT_ARGS];
	ASSERT_EQ(match_token(text, t, args), 1);
	// With allocation failing, a converter cannot make its copy and has to report -ENOMEM, while
	// match_strdup returns null.
	allocations_until_failure = 0;
	int value;
	EXPECT_EQ(match_int(&args[0], &value), -ENOMEM);
	EXPECT_EQ(match_strdup(&args[0]), nullptr);
	allocations_until_failure = -1;
	char *copy = match_strdup(&args[0]);
	ASSERT_NE(copy, nullptr);
	EXPECT_STREQ(copy, "abc");
	kfree(copy);
	EXPECT_EQ(live_allocations, 0);
}

TEST(ArgvSplit, WordsAreRunsOfNonSpace)
{
	struct Case {
		const char *text;
		std::vector<std::string> words;
	} cases[] = {
		{"  /sbin/x  a\tb ", {"/sbin/x", "a", "b"}},
		{"one", {"one"}},
		{"a\nb\vc\fd\re", {"a", "b", "c", "d", "e"}},
		{"x\xa0y", {"x", "y"}}, // the Latin-1 hard space separates too
		{"", {}},
		{" \t\n", {}},
	};
	for (const Case &c : cases) {
		int argc = -1;
		char **argv = argv_split(GFP_KERNEL, c.text, &argc);
		// Blank text is not an error: it gives a vector with no words, so null is kept for failed
		// allocations.
		ASSERT_NE(argv, nullptr) << c.text;
		EXPECT_EQ(argc, (int)c.words.size()) << c.text;
		std::vector<std::string> got;
		// The vector ends with a null pointer, which this walk relies on instead of argc.
		for (char **p = argv; *p; p++)
			got.emplace_back(*p);
		EXPECT_EQ(got, c.words) << c.text;
		argv_free(argv);
		EXPECT_EQ(live_allocations, 0) << c.text;
	}
	// The place for the count may be null if the caller does not want it.
	char **argv = argv_split(GFP_KERNEL, "a b", nullptr);
	ASSERT_NE(argv, nullptr);
	argv_free(argv);
}

TEST(ArgvSplit, AnyFailedAllocationFreesEverything)
{
	// The array plus three words: fail each of the four in turn.
	for (int fail_at = 0; fail_at < 4; fail_at++) {
		// With fail_at = 2 the array and the first word succeed and the second word fails, so both
		// earlier blocks have to be freed again.
		allocations_until_failure = fail_at;
		EXPECT_EQ(argv_split(GFP_KERNEL, "init single foo", nullptr), nullptr) << fail_at;
		EXPECT_EQ(live_allocations, 0) << fail_at;
	}
	// Allocation is switched back on, since the countdown would otherwise stay at 0 for whatever
	// runs next.
	allocations_until_failure = -1;
}

} // namespace
