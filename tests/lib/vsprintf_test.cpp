// The printf engine: conversions, flags, widths and qualifiers as a table;
// truncation and return values per size; number parsing and sscanf.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "hosted.h"

#include <kavix/sprintf.h>
#include <kavix/string.h>
#include "stubs.h"

// Services the engine reaches, faked here.
static std::vector<std::string> g_log;
// Size of the latest allocation request, recorded even when the request is then refused.
static size_t g_kmalloc_size;
// Makes __kmalloc return null while set. It keeps its value between tests, so a test that sets it
// has to clear it again.
static bool g_kmalloc_fail;
// Each successful allocation returns this same array, so a new result overwrites the previous one
// and nothing needs to be freed.
static char g_kmalloc_arena[256];

// Collects the engine's own warnings in g_log. The line is itself formatted by vsnprintf, so a
// warning raised inside the engine calls it again, this time with an ordinary size of 256.
extern "C" int printk(const char *fmt, ...)
{
	char line[256];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	g_log.emplace_back(line);
	return n;
}


extern "C" void *__kmalloc(size_t size, gfp_t)
{
	g_kmalloc_size = size;
	if (g_kmalloc_fail || size > sizeof(g_kmalloc_arena))
		return nullptr;
	return g_kmalloc_arena;
}

namespace {

// The text is built from a C string and so ends at the first NUL, while ret holds what the engine
// returned. Keeping both lets a test compare the stored text with the reported length.
struct Formatted {
	std::string text;
	int ret;
};

// The format attribute makes the compiler check arguments against the format. The table below uses
// unusual directives on purpose, which is why those warnings are switched off around it.
__attribute__((format(printf, 1, 2))) Formatted F(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	int ret = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	// Converting buf to std::string copies the text before the local buffer goes out of scope.
	return {buf, ret};
}

// got is already formatted when the entry is built, so all directives run before the first
// expectation is checked.
struct FormatCase {
	const char *what;
	Formatted got;
	const char *want;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-overflow"

std::vector<FormatCase> format_cases()
{
	// Some rows differ from the C standard on purpose: a precision does not cancel the 0 flag,
	// zero with precision 0 still prints "0", %#o of 0 gives "00", and %zd is unsigned. Short
	// qualifiers cut the argument first: 0x18000 becomes 0x8000, or -32768, and 0x12345 becomes
	// 0x2345, or 9029. An unknown conversion is echoed and takes no argument, so the next
	// directive still gets the right one.
	return {
		// Signed and unsigned decimal, sign flags.
		{"%d", F("%d", 42), "42"},
		{"%d negative", F("%d", -42), "-42"},
		{"%i INT_MIN", F("%i", INT_MIN), "-2147483648"},
		{"%u max", F("%u", 4294967295u), "4294967295"},
		{"%u of -1", F("%u", -1), "4294967295"},
		{"%+d", F("%+d", 5), "+5"},
		{"% d", F("% d", 5), " 5"},
		{"plus wins over space", F("%+ d", 5), "+5"},
		{"%+d negative", F("%+d", -5), "-5"},
		{"%+u prints no sign", F("%+u", 5), "5"},
		{"%#d has no prefix", F("%#d", 5), "5"},
		// Width, justification and zero padding.
		{"%5d", F("%5d|", 42), "   42|"},
		{"%-5d", F("%-5d|", 42), "42   |"},
		{"%05d negative", F("%05d", -42), "-0042"},
		{"%-05d left wins", F("%-05d|", 42), "42   |"},
		{"%+05d", F("%+05d", 42), "+0042"},
		{"%2d of 100", F("%2d", 100), "100"},
		// Precision.
		{"%.3d", F("%.3d", 7), "007"},
		{"%8.3d", F("%8.3d|", -7), "    -007|"},
		{"%08.3d zero pads the width too", F("%08.3d", -7), "-0000007"},
		{"%.0d of 0", F("%.0d", 0), "0"},
		{"%.d of 0", F("%.d", 0), "0"},
		// Bases and prefixes.
		{"%o", F("%o", 8), "10"},
		{"%#o", F("%#o", 8), "010"},
		{"%#o of 0", F("%#o", 0), "00"},
		{"%#x of 0", F("%#x", 0), "0x0"},
		{"%x", F("%x", 0xdeadbeefu), "deadbeef"},
		{"%X", F("%X", 0xdeadbeefu), "DEADBEEF"},
		{"%#X", F("%#X", 255), "0XFF"},
		{"%#10x", F("%#10x|", 255), "      0xff|"},
		{"%#010x", F("%#010x", 255), "0x000000ff"},
		{"%#-8x", F("%#-8x|", 255), "0xff    |"},
		{"%#.4o", F("%#.4o", 8), "00010"},
		// Length qualifiers.
		{"%hd cuts to 16 bits", F("%hd", 0x18000), "-32768"},
		{"%hu", F("%hu", 0x12345), "9029"},
		{"%hx of -1", F("%hx", -1), "ffff"},
		{"%ld", F("%ld", -1L), "-1"},
		{"%lu", F("%lu", 4294967295ul), "4294967295"},
		{"%lld min", F("%lld", LLONG_MIN), "-9223372036854775808"},
		{"%lld max", F("%lld", LLONG_MAX), "9223372036854775807"},
		{"%llu max", F("%llu", ULLONG_MAX), "18446744073709551615"},
		{"%llu 2^32", F("%llu", 4294967296ull), "4294967296"},
		{"%llu groups of five", F("%llu", 1234567890123456789ull), "1234567890123456789"},
		{"%llu zero group", F("%llu", 10000000000ull), "10000000000"},
		{"%llu 100000", F("%llu", 100000ull), "100000"},
		{"%llu 99999", F("%llu", 99999ull), "99999"},
		{"%llx", F("%llx", 0x0123456789abcdefull), "123456789abcdef"},
		{"%llo", F("%llo", ULLONG_MAX), "1777777777777777777777"},
		{"%Ld", F("%Ld", -5ll), "-5"},
		{"%lld then int", F("%lld %d", 1ll << 40, 7), "1099511627776 7"},
		{"%zd is unsigned", F("%zd", (size_t)0xffffffffu), "4294967295"},
		{"%Zu", F("%Zu", (size_t)5), "5"},
		{"%td", F("%td", (ptrdiff_t)-1), "-1"},
		{"%tx sign-extends", F("%tx", (ptrdiff_t)-1), "ffffffffffffffff"},
		{"%tu sign-extends", F("%tu", (ptrdiff_t)-1), "18446744073709551615"},
		// Characters.
		{"%c", F("%c", 'a'), "a"},
		{"%3c", F("%3c|", 'a'), "  a|"},
		{"%-3c", F("%-3c|", 'a'), "a  |"},
		{"%c low byte", F("%c", 0x141), "A"},
		{"%.5c ignores precision", F("%.5c|", 'a'), "a|"},
		// Strings.
		{"%s", F("%s", "abc"), "abc"},
		{"%.3s", F("%.3s", "abcdef"), "abc"},
		{"%.s", F("[%.s]", "abc"), "[]"},
		{"%5s", F("%5s|", "ab"), "   ab|"},
		{"%-5s", F("%-5s|", "ab"), "ab   |"},
		{"%05s never zero pads", F("%05s|", "ab"), "   ab|"},
		{"%s of null", F("%s", (char *)nullptr), "<NULL>"},
		{"%s below 4096", F("%s", (char *)4095), "<NULL>"},
		{"%.2s of null", F("%.2s", (char *)nullptr), "<N"},
		{"%.*s", F("%.*s", 2, "abc"), "ab"},
		{"%.*s negative is 0", F("[%.*s]", -3, "abc"), "[]"},
		// Star width.
		{"%*d", F("%*d|", 5, 42), "   42|"},
		{"%*d negative left-justifies", F("%*d|", -5, 42), "42   |"},
		{"%-*d", F("%-*d|", 5, 42), "42   |"},
		{"%.*d", F("%.*d", 3, 7), "007"},
		{"%*.*d", F("%*.*d|", 6, 3, 7), "   007|"},
		// Pointers.
		{"%p", F("%p", (void *)0x1234), "00001234"},
		{"%p null", F("%p", (void *)nullptr), "00000000"},
		{"%10p", F("%10p|", (void *)0x1234), "      1234|"},
		{"%-10p", F("%-10p|", (void *)0x1234), "1234      |"},
		{"%#p", F("%#p", (void *)0x1234), "0x001234"},
		{"%p high", F("%p", (void *)0xc0ffee00u), "c0ffee00"},
		// Percent, unknown conversions and cut-off directives.
		{"%%", F("100%%"), "100%"},
		{"%5% ignores width", F("[%5%]"), "[%]"},
		{"%-05% ignores flags", F("[%-05%]"), "[%]"},
		{"%q", F("%q"), "%q"},
		{"%5q", F("%5q"), "%q"},
		{"%q consumes no argument", F("%q %d", 7), "%q 7"},
		{"%hh is h then an unknown h", F("%hhd|%d", 7), "%hd|7"},
		{"trailing %", F("abc%"), "abc%"},
		{"trailing %-5", F("abc%-5"), "abc%"},
		{"trailing %l", F("abc%l"), "abc%"},
		// Mixed.
		{"mixed", F("%s=%d;%x;%c", "key", -1, 255u, 'z'), "key=-1;ff;z"},
		{"empty", F("%s", ""), ""},
	};
}

#pragma GCC diagnostic pop

TEST(Vsnprintf, FormatTable)
{
	for (const FormatCase &c : format_cases()) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(c.got.text, c.want);
		// No entry fills the 256-byte buffer, so the return value must equal the length of the
		// stored text.
		EXPECT_EQ(c.got.ret, (int)std::string(c.want).size());
	}
}

// The decimal path avoids division; check every five-digit group value and a
// spread of 64-bit values against the C++ library's conversion.
TEST(Vsnprintf, DecimalDigitsMatchReference)
{
	char buf[32];
	// Values up to 99999 cover each value of the lowest five-digit group. Those from 100000 on add
	// a sixth digit, so the lower group must keep its leading zeros: 100007 must not lose the
	// zeros before the 7.
	for (unsigned v = 0; v < 200000; v++) {
		snprintf(buf, sizeof(buf), "%u", v);
		ASSERT_EQ(std::string(buf), std::to_string(v));
	}
	// The xorshift steps below need a nonzero start, since zero would reproduce itself forever.
	// The constant also makes the sequence the same on each run.
	unsigned long long x = 0x9e3779b97f4a7c15ull;
	for (int i = 0; i < 20000; i++) {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		// The growing shift spreads the values over all lengths, from the full 64 bits at shift 0
		// down to a single bit at shift 63.
		unsigned long long v = x >> (i % 64);
		snprintf(buf, sizeof(buf), "%llu", v);
		ASSERT_EQ(std::string(buf), std::to_string(v));
		// Small shifts can leave the top bit set, so the cast yields negative numbers as well and
		// tests the sign handling.
		snprintf(buf, sizeof(buf), "%lld", (long long)v);
		ASSERT_EQ(std::string(buf), std::to_string((long long)v));
	}
}

TEST(Vsnprintf, PercentNStoresCountIncludingCutOutput)
{
	char buf[4];
	int before = -1, after = -1;

	// Six characters are produced but only three fit beside the NUL. The second %n must store 6,
	// the position in the full output, not the 3 characters kept.
	int ret = snprintf(buf, sizeof(buf), "ab%ncdef%n", &before, &after);
	EXPECT_EQ(before, 2);
	EXPECT_EQ(after, 6);
	EXPECT_EQ(ret, 6);
	EXPECT_STREQ(buf, "abc");
}

// Fills a guarded buffer and formats "hello world" (11 characters) into it.
struct SizedRun {
	char mem[32];
	int ret;
};

// snprintf and scnprintf have the same signature, so one helper runs both on identical input and
// their results can be compared directly.
SizedRun run_sized(size_t size, int (*fn)(char *, size_t, const char *, ...))
{
	SizedRun r;
	// '#' does not occur in the formatted text, so any byte that is still '#' was not written.
	memset(r.mem, '#', sizeof(r.mem));
	r.ret = fn(r.mem, size, "%s %s", "hello", "world");
	return r;
}

TEST(Vsnprintf, TruncationStoresNulInLastByteAndReturnsFullLength)
{
	struct {
		size_t size;
		const char *stored; // nullptr: nothing at all stored
	} cases[] = {
		{0, nullptr}, {1, ""}, {2, "h"}, {5, "hell"}, {11, "hello worl"}, {12, "hello world"}, {20, "hello world"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		// Size 11 is the edge case: the text has 11 characters, so the NUL takes the place of the
		// final 'd'. Size 12 is the first that holds everything.
		SizedRun r = run_sized(c.size, snprintf);
		EXPECT_EQ(r.ret, 11);
		size_t used = 0;
		if (c.stored) {
			EXPECT_STREQ(r.mem, c.stored);
			// The NUL counts as a written byte. For size 0 used stays 0, so the loop below demands
			// an untouched buffer.
			used = strlen(c.stored) + 1;
		}
		for (size_t i = used; i < sizeof(r.mem); i++)
			ASSERT_EQ(r.mem[i], '#') << "byte " << i << " written";
	}
}

TEST(Vsnprintf, ScnprintfReturnsWhatWasStored)
{
	struct {
		size_t size;
		int snprintf_ret;
		int scnprintf_ret;
	} cases[] = {
		{0, 11, 0}, {1, 11, 0}, {5, 11, 4}, {11, 11, 10}, {12, 11, 11}, {20, 11, 11},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		EXPECT_EQ(run_sized(c.size, snprintf).ret, c.snprintf_ret);
		SizedRun r = run_sized(c.size, scnprintf);
		// The return is the number of characters stored without the NUL: size 5 gives 4, size 12
		// gives 11, and size 0 gives 0 rather than -1.
		EXPECT_EQ(r.ret, c.scnprintf_ret);
		// With size 0 no NUL is written, so strlen would run past the '#' filler.
		if (c.size)
			EXPECT_EQ(strlen(r.mem), (size_t)c.scnprintf_ret);
	}
}

TEST(Vsnprintf, MeasuresWithNullBufferAndSizeZero)
{
	// The null pointer must never be written through; the call only counts the 5 + 1 + 3
	// characters of "12345-abc".
	EXPECT_EQ(snprintf(nullptr, 0, "%d-%s", 12345, "abc"), 9);
}

TEST(Vsnprintf, ScnprintfAppendsWithoutOverrunning)
{
	char buf[10];
	int len = 0;

	memset(buf, '#', sizeof(buf));
	// Two rounds store 8 characters, leaving 2 bytes for "1" and its NUL, and the later rounds add
	// 0. len therefore stops at 9 and the remaining size never drops below 1. Adding snprintf's
	// return instead would take len to 12, and sizeof(buf) - len would wrap to a huge size.
	for (int i = 0; i < 5; i++)
		len += scnprintf(buf + len, sizeof(buf) - len, "%d,", 100 + i);
	EXPECT_EQ(len, 9);
	EXPECT_STREQ(buf, "100,101,1");
}

TEST(Vsnprintf, NegativeSizeWarnsOnceAndWritesNothing)
{
	char buf[8];
	memset(buf, '#', sizeof(buf));
	g_log.clear();
	// The counter is shared with other code through the stubs, so it is reset here together with
	// the log.
	stubs::dump_stack_calls = 0;

	// Read as an int these sizes are negative, as when a caller subtracts too much from the space
	// left. The call must return 0 and not even store a NUL.
	EXPECT_EQ(snprintf(buf, (size_t)-1, "abc"), 0);
	EXPECT_EQ(snprintf(buf, (size_t)INT_MIN, "abc"), 0);
	EXPECT_EQ(scnprintf(buf, (size_t)-5, "abc"), 0);

	for (char ch : buf)
		EXPECT_EQ(ch, '#');
	// Three bad calls through two different functions share a single warning and a single stack
	// dump.
	ASSERT_EQ(g_log.size(), 1u);
	// rfind with position 0 can match only at the start, so this tests for a prefix.
	EXPECT_EQ(g_log[0].rfind("WARNING: at ", 0), 0u) << g_log[0];
	EXPECT_NE(g_log[0].find("vsnprintf()\n"), std::string::npos) << g_log[0];
	EXPECT_EQ(stubs::dump_stack_calls, 1);
}

// A buffer whose end would wrap past the top of the address space is clamped
// to the last address rather than refused: kernel buffers live in the top
// quarter, where buf + 0x7fffffff (sprintf's bound) always wraps.
TEST(Vsnprintf, EndPastTopOfAddressSpaceIsClamped)
{
	// Adding 0x7fffffff to this address gives 0x16fffffff, which does not fit in 32 bits, so the
	// computed end of the buffer wraps below its start.
	const uintptr_t high = 0xf0000000u;
	void *page = mmap((void *)high, 4096, PROT_READ | PROT_WRITE,
			  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
	// Comparing with the requested address covers both a failed mmap and a mapping placed
	// elsewhere, which would not make the end wrap.
	if (page != (void *)high)
		GTEST_SKIP() << "no mapping possible at 0xf0000000 here";

	char *buf = (char *)page + 100;
	memset(buf, '#', 16);
	EXPECT_EQ(sprintf(buf, "%s-%d", "ab", 7), 4);
	// Six bytes are compared so that the NUL and the first untouched byte after it are checked
	// too.
	EXPECT_EQ(std::string(buf, 6), std::string("ab-7\0#", 6));

	memset(buf, '#', 16);
	// 0x7fffffff is the largest size that is still positive as a 32-bit int, so it passes the
	// negative-size check and reaches the clamping.
	EXPECT_EQ(snprintf(buf, 0x7fffffff, "%05d", 42), 5);
	EXPECT_EQ(std::string(buf, 7), std::string("00042\0#", 7));

	memset(buf, '#', 16);
	EXPECT_EQ(scnprintf(buf, 0x7fffffff, "xyz"), 3);
	EXPECT_STREQ(buf, "xyz");
	munmap(page, 4096);
}

TEST(Vsnprintf, SprintfIsUnbounded)
{
	char buf[64];
	EXPECT_EQ(sprintf(buf, "%s:%05d", "id", 42), 8);
	EXPECT_STREQ(buf, "id:00042");
}

TEST(Kasprintf, AllocatesExactlyTheNeededSize)
{
	// Set explicitly so that this test does not depend on what another one left in the flag.
	g_kmalloc_fail = false;
	char *p = kasprintf(0, "%s-%d", "eth", 12);
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(p, "eth-12");
	// "eth-12" has six characters, and the NUL makes seven.
	EXPECT_EQ(g_kmalloc_size, 7u);
}

TEST(Kasprintf, ReturnsNullWhenAllocationFails)
{
	g_kmalloc_fail = true;
	EXPECT_EQ(kasprintf(0, "%d", 1), nullptr);
	// Cleared again so that later tests can allocate.
	g_kmalloc_fail = false;
}

// Shared by the 32-bit and 64-bit parsers. value is wide enough for both, and the 32-bit test
// casts it down.
struct ParseCase {
	const char *text;
	unsigned base;
	unsigned long long value;
	size_t end; // offset of the first unconsumed character
};

TEST(SimpleStrtoul, PrefixesBasesAndEndPointer)
{
	// Base 0 is chosen from the prefix: "017" is octal, 8 + 7 = 15, and "09" stops after the 0
	// because 9 is no octal digit. "0x" without a hex digit parses as the single digit 0 in base
	// 0, but base 16 skips the prefix and ends at 2. Overflow wraps silently: 4294967296 gives 0
	// with all ten digits consumed.
	const ParseCase cases[] = {
		{"0x1f", 0, 31, 4},
		{"0X1F", 0, 31, 4},
		{"017", 0, 15, 3},
		{"09", 0, 0, 1},
		{"0", 0, 0, 1},
		{"0x", 0, 0, 1},
		{"0xg", 0, 0, 1},
		{"19z", 0, 19, 2},
		{"0x1f", 16, 31, 4},
		{"1f", 16, 31, 2},
		{"ABCdef", 16, 0xabcdef, 6},
		{"0x", 16, 0, 2},
		{"0xg", 16, 0, 2},
		{"ff", 10, 0, 0},
		{"12abc", 10, 12, 2},
		{"777", 8, 511, 3},
		{"78", 8, 7, 1},
		{"101102", 2, 22, 5},
		{"  12", 10, 0, 0},
		{"+12", 10, 0, 0},
		{"", 10, 0, 0},
		{"4294967295", 10, 4294967295u, 10},
		{"4294967296", 10, 0, 10},
	};
	for (const ParseCase &c : cases) {
		SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
		char *end = nullptr;
		EXPECT_EQ(simple_strtoul(c.text, &end, c.base), (unsigned long)c.value);
		// The end pointer is checked even where the value is 0, because it alone tells a parsed
		// "0" (end 1) from no number at all (end 0).
		EXPECT_EQ(end, c.text + c.end);
	}
	// The end pointer is optional and must not be written when null.
	EXPECT_EQ(simple_strtoul("123", nullptr, 10), 123u);
}

TEST(SimpleStrtoull, SixtyFourBitValues)
{
	// 18446744073709551616 is 2^64, so it wraps to 0 although all 20 digits are consumed.
	const ParseCase cases[] = {
		{"18446744073709551615", 10, ULLONG_MAX, 20},
		{"18446744073709551616", 10, 0, 20},
		{"0xffffffffffffffff", 0, ULLONG_MAX, 18},
		{"0x123456789abcdef0", 16, 0x123456789abcdef0ull, 18},
		{"1777777777777777777777", 8, ULLONG_MAX, 22},
		{"0", 0, 0, 1},
	};
	for (const ParseCase &c : cases) {
		SCOPED_TRACE(c.text);
		char *end = nullptr;
		EXPECT_EQ(simple_strtoull(c.text, &end, c.base), c.value);
		EXPECT_EQ(end, c.text + c.end);
	}
}

TEST(SimpleStrtol, LeadingMinusOnly)
{
	// One minus is consumed before the digits are parsed, so "-" and "--1" give 0 with the end at
	// 1, unlike input with no number, which leaves the end at 0. A plus sign is not accepted at
	// all. LONG_MIN for -2147483648 relies on a 32-bit long.
	struct {
		const char *text;
		unsigned base;
		long value;
		size_t end;
	} cases[] = {
		{"-12abc", 10, -12, 3}, {"+12", 10, 0, 0},    {"-0x10", 0, -16, 5},
		{"--1", 10, 0, 1},      {"-", 10, 0, 1},      {"-2147483648", 10, LONG_MIN, 11},
		{"42", 10, 42, 2},      {"-777", 8, -511, 4},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		char *end = nullptr;
		EXPECT_EQ(simple_strtol(c.text, &end, c.base), c.value);
		EXPECT_EQ(end, c.text + c.end);
	}
	char *end;
	// The magnitude 2^63 exceeds LLONG_MAX, so the digits must be collected as unsigned before the
	// sign is applied.
	EXPECT_EQ(simple_strtoll("-9223372036854775808", &end, 10), LLONG_MIN);
	EXPECT_EQ(simple_strtoll("-0x7fffffffffffffff", &end, 16), -LLONG_MAX);
	// end was last set by the hexadecimal call, so this confirms that its whole input was
	// consumed.
	EXPECT_EQ(*end, '\0');
}

TEST(Sscanf, IntegersSkipWhitespaceAndStopAtTheFirstFailure)
{
	int a = -1, b = -1;
	EXPECT_EQ(sscanf("12 34", "%d%d", &a, &b), 2);
	EXPECT_EQ(a, 12);
	EXPECT_EQ(b, 34);

	a = -1;
	// A failed conversion is not counted and leaves its target alone, which the -1 set beforehand
	// makes visible.
	EXPECT_EQ(sscanf("ab", "%d", &a), 0);
	EXPECT_EQ(a, -1);
	// The minus must be followed directly by a digit, so the space makes the conversion fail.
	EXPECT_EQ(sscanf("- 5", "%d", &a), 0);
	// %u rejects a minus sign instead of wrapping the value as strtoul does in the C library.
	EXPECT_EQ(sscanf("-5", "%u", (unsigned *)&a), 0);
	EXPECT_EQ(sscanf("-5", "%d", &a), 1);
	EXPECT_EQ(a, -5);

	a = b = -1;
	EXPECT_EQ(sscanf("7 x", "%d %d", &a, &b), 1);
	EXPECT_EQ(a, 7);
	EXPECT_EQ(b, -1);

	// Field widths limit only %c and %s.
	EXPECT_EQ(sscanf("12345", "%2d", &a), 1);
	// All five digits are stored although the directive says 2.
	EXPECT_EQ(a, 12345);
}

TEST(Sscanf, BasesAndPrefixes)
{
	// Rows with count 0 expect -1, the value v starts with, so they also prove that nothing was
	// stored. "778" read as octal stops at the 8 and gives 7 * 8 + 7 = 63, and %i takes its base
	// from the prefix, so "010" is 8.
	struct {
		const char *input;
		const char *fmt;
		int count;
		int value;
	} cases[] = {
		{"ff", "%x", 1, 255},       {"0xff", "%x", 1, 255},     {"FF", "%X", 1, 255},
		{"778", "%o", 1, 63},       {"9", "%o", 0, -1},         {"010", "%i", 1, 8},
		{"0x1f", "%i", 1, 31},      {"-0x10", "%i", 1, -16},    {"42", "%i", 1, 42},
		{"key=0x1f", "key=%i", 1, 31}, {"a=1", "b=%d", 0, -1}, {"g", "%x", 0, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.input) + " / " + c.fmt);
		int v = -1;
		EXPECT_EQ(sscanf(c.input, c.fmt, &v), c.count);
		EXPECT_EQ(v, c.value);
	}
}

TEST(Sscanf, QualifiersStoreOnlyTheirWidth)
{
	// All members start at byte 0, so after a store through one of them the following bytes show
	// whether too much was written.
	union {
		unsigned char bytes[8];
		signed char sc;
		unsigned char uc;
		short s;
		unsigned short us;
		long long ll;
		unsigned long long ull;
		size_t z;
	} v;

	auto reset = [&] { memset(v.bytes, 0x5a, sizeof(v.bytes)); };
	// True when the bytes from the given offset onward still hold the 0x5a pattern, meaning that
	// the store was no wider than that offset.
	auto untouched_from = [&](size_t from) {
		for (size_t i = from; i < sizeof(v.bytes); i++)
			if (v.bytes[i] != 0x5a)
				return false;
		return true;
	};

	reset();
	EXPECT_EQ(sscanf("-1", "%hhd", &v.sc), 1);
	EXPECT_EQ(v.sc, -1);
	EXPECT_TRUE(untouched_from(1));

	reset();
	EXPECT_EQ(sscanf("300", "%hhu", &v.uc), 1);
	// Values too large for the target are cut, not refused: 300 is 0x12c, so 0x2c, or 44, is
	// stored.
	EXPECT_EQ(v.uc, 300 & 0xff);
	EXPECT_TRUE(untouched_from(1));

	reset();
	EXPECT_EQ(sscanf("70000", "%hd", &v.s), 1);
	// 70000 - 65536 leaves 4464 in the 16-bit target.
	EXPECT_EQ(v.s, (short)70000);
	EXPECT_TRUE(untouched_from(2));

	reset();
	EXPECT_EQ(sscanf("65535", "%hu", &v.us), 1);
	EXPECT_EQ(v.us, 65535);
	EXPECT_TRUE(untouched_from(2));

	reset();
	EXPECT_EQ(sscanf("4294967295", "%zu", &v.z), 1);
	EXPECT_EQ(v.z, 4294967295u);
	// Expects size_t to be four bytes wide, as on the 32-bit target these tests run on.
	EXPECT_TRUE(untouched_from(4));

	reset();
	// The value needs more than 32 bits, so parsing it through a long would lose the upper part.
	EXPECT_EQ(sscanf("-9000000000", "%lld", &v.ll), 1);
	EXPECT_EQ(v.ll, -9000000000ll);

	reset();
	EXPECT_EQ(sscanf("123456789abcdef", "%llx", &v.ull), 1);
	EXPECT_EQ(v.ull, 0x123456789abcdefull);

	long l = 0;
	EXPECT_EQ(sscanf("-2147483648", "%ld", &l), 1);
	EXPECT_EQ(l, LONG_MIN);
}

TEST(Sscanf, StringsAndCharacters)
{
	char s[8];
	memset(s, 'X', sizeof(s));
	// The width counts characters only. The NUL is stored after them, so a target for %2s needs
	// three bytes.
	EXPECT_EQ(sscanf("abc", "%2s", s), 1);
	EXPECT_STREQ(s, "ab");

	char w1[16], w2[16];
	// %s skips leading white space and ends at the next, so the mix of blanks and tab between the
	// words does not matter.
	EXPECT_EQ(sscanf("  hello \t world  ", "%s %s", w1, w2), 2);
	EXPECT_STREQ(w1, "hello");
	EXPECT_STREQ(w2, "world");

	// %c copies without adding a NUL.
	memset(s, 'X', sizeof(s));
	EXPECT_EQ(sscanf("xyz", "%2c", s), 1);
	EXPECT_EQ(std::string(s, 4), "xyXX");

	// ... and stops early at the end of the input.
	memset(s, 'X', sizeof(s));
	EXPECT_EQ(sscanf("q", "%5c", s), 1);
	EXPECT_EQ(std::string(s, 3), "qXX");

	int n = -1;
	// The star parses the word but stores nothing, takes no pointer and is not counted, so the
	// result is 1 and &n belongs to %d.
	EXPECT_EQ(sscanf("skip 42", "%*s %d", &n), 1);
	EXPECT_EQ(n, 42);
}

TEST(Sscanf, PercentNAndLiterals)
{
	char w[16];
	int n = -1, v = -1;

	// %n stores the number of characters consumed so far but does not add to the return value, so
	// only the %s counts.
	EXPECT_EQ(sscanf("abc def", "%s%n", w, &n), 1);
	EXPECT_EQ(n, 3);

	// A trailing %n is honoured even when the input ran out first.
	n = -1;
	EXPECT_EQ(sscanf("12", "%d%n", &v, &n), 1);
	EXPECT_EQ(v, 12);
	EXPECT_EQ(n, 2);

	int a = -1, b = -1;
	EXPECT_EQ(sscanf("1,2", "%d,%d", &a, &b), 2);
	EXPECT_EQ(b, 2);
	EXPECT_EQ(sscanf("50%", "%d%%", &v), 1);
	// The literal '%' does not match '#', so scanning stops before the second %d even though the
	// first was stored.
	EXPECT_EQ(sscanf("50#", "%d%%%d", &v, &a), 1);
	// An unknown conversion ends the scan.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
	EXPECT_EQ(sscanf("5 6", "%d %q %d", &v, &a), 1);
#pragma GCC diagnostic pop
	// Empty input returns 0 here, not the EOF that the standard C function reports.
	EXPECT_EQ(sscanf("", "%d", &v), 0);
}

} // namespace
