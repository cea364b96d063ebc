// The Latin-1 class table: ASCII against the C library's "C" locale as an
// independent oracle, the upper half spot-checked per range, and case folding.
#include <gtest/gtest.h>

#include <cctype>

// The C library's answers, captured before hosted.h renames these names.
namespace libc {
struct Classes {
	bool alnum, alpha, cntrl, digit, graph, lower, print, punct, space, upper, xdigit;
	int lowered, uppered;
};
static Classes classify(int c)
{
	return {!!std::isalnum(c), !!std::isalpha(c), !!std::iscntrl(c), !!std::isdigit(c),
		!!std::isgraph(c), !!std::islower(c), !!std::isprint(c), !!std::ispunct(c),
		!!std::isspace(c), !!std::isupper(c), !!std::isxdigit(c), std::tolower(c), std::toupper(c)};
}
} // namespace libc

#include "hosted.h"

#include <kavix/ctype.h>

namespace {

TEST(Ctype, AsciiMatchesTheCLocale)
{
	for (int c = 0; c < 128; c++) {
		SCOPED_TRACE(c);
		libc::Classes want = libc::classify(c);
		EXPECT_EQ(!!isalnum(c), want.alnum);
		EXPECT_EQ(!!isalpha(c), want.alpha);
		EXPECT_EQ(!!iscntrl(c), want.cntrl);
		EXPECT_EQ(!!isdigit(c), want.digit);
		EXPECT_EQ(!!isgraph(c), want.graph);
		EXPECT_EQ(!!islower(c), want.lower);
		EXPECT_EQ(!!isprint(c), want.print);
		EXPECT_EQ(!!ispunct(c), want.punct);
		EXPECT_EQ(!!isspace(c), want.space);
		EXPECT_EQ(!!isupper(c), want.upper);
		EXPECT_EQ(!!isxdigit(c), want.xdigit);
		EXPECT_EQ(tolower(c), want.lowered);
		EXPECT_EQ(toupper(c), want.uppered);
		EXPECT_TRUE(isascii(c));
	}
}

TEST(Ctype, Latin1UpperHalf)
{
	struct {
		unsigned first, last;
		unsigned char mask;
	} ranges[] = {
		{0x80, 0x9f, 0x00}, {0xa0, 0xa0, _S | _SP}, {0xa1, 0xbf, _P}, {0xc0, 0xd6, _U}, {0xd7, 0xd7, _P},
		{0xd8, 0xde, _U},   {0xdf, 0xf6, _L},        {0xf7, 0xf7, _P}, {0xf8, 0xff, _L},
	};
	for (const auto &r : ranges)
		for (unsigned c : {r.first, (r.first + r.last) / 2, r.last}) {
			SCOPED_TRACE(c);
			EXPECT_EQ(_ctype[c], r.mask);
			EXPECT_FALSE(isascii(c));
			EXPECT_EQ(toascii(c), (int)(c & 0x7f));
		}
	// The hard space prints but is neither graphic nor control.
	EXPECT_TRUE(isprint(0xa0));
	EXPECT_FALSE(isgraph(0xa0));
	EXPECT_TRUE(isspace(0xa0));
	EXPECT_FALSE(isprint(0x85));
}

TEST(Ctype, NegativeCharsIndexAsUnsignedBytes)
{
	EXPECT_TRUE(isspace((char)0xa0));
	EXPECT_TRUE(isupper((char)0xc4));
	EXPECT_EQ(tolower((char)0xc4), 0xe4);
	EXPECT_FALSE(isdigit((char)0xb0));
}

TEST(Ctype, CaseFoldingCoversLatin1Letters)
{
	for (unsigned c = 0xc0; c <= 0xde; c++) {
		if (c == 0xd7)
			continue;
		SCOPED_TRACE(c);
		EXPECT_EQ(tolower(c), (int)c + 32);
		EXPECT_EQ(toupper(c + 32), (int)c);
		EXPECT_EQ(toupper(c), (int)c);
	}
	// Sharp s and y-diaeresis are lower case without a Latin-1 capital.
	EXPECT_EQ(toupper(0xdf), 0xdf);
	EXPECT_EQ(toupper(0xff), 0xff);
	EXPECT_EQ(tolower(0xd7), 0xd7);
	EXPECT_EQ(toupper(0xf7), 0xf7);
}

} // namespace
