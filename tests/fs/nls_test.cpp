// Character tables: UTF-8 sequences decoded and encoded within their room,
// the built-in tables against an outside account of code page 437, and the
// registry's lookups, module requests and references.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>
#include "cp437_oracle.h"
#include "host_format.h"
#include "fake_printk.h"
#include "hosted.h"
#include <kavix/nls.h>
#include <kavix/module.h>
#include <kavix/errno.h>
#include <kavix/string.h>

namespace {
// A lookup that finds no table ends in request_module below, which logs the asked name in requests
// and may register loaded_table; a successful lookup of a table owned by a module takes a
// reference that is counted in refs. The registered fixture adds the built-in tables once per
// process and empties the request and message logs before each of its tests, while refs and the
// registry itself carry over. The Utf8 tests need none of that state and call the conversion
// functions directly on small fixed arrays.
std::vector<std::string> requests;
struct module going_module, live_module;
int refs;
// The registry hands out this very object, not a copy, so it has static storage and stays valid
// however long it is linked.
nls_table loaded_table = {};
// Both converters refuse everything: the tests look this table up but never convert through it.
int no_char2uni(const unsigned char *, int, wchar16_t *) { return -EINVAL; }
int no_uni2char(wchar16_t, unsigned char *, int) { return -EINVAL; }
} // namespace

extern "C" {
// A loader that has one module, "nls_koi8-x", registering a table of the
// same name under the alias "koi8".
int request_module(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	// The name is logged before the answer is chosen, so refused requests can be checked as well.
	requests.push_back(host_vformat(fmt, ap));
	va_end(ap);
	// Nonzero stands for a loader that failed, after which load_nls returns nullptr.
	if (requests.back() != "nls_koi8-x")
		return 256;
	// Registration happens before the return, so load_nls can find the table by looking again once
	// the loader is done.
	loaded_table.charset = "koi8-x";
	loaded_table.alias = "koi8";
	loaded_table.char2uni = no_char2uni;
	loaded_table.uni2char = no_uni2char;
	loaded_table.owner = &live_module;
	EXPECT_EQ(register_nls(&loaded_table), 0);
	return 0;
}
// A null module succeeds without being counted, while going_module is refused, which is how a
// table can be linked and yet not be available.
bool try_module_get(struct module *mod)
{
	if (mod == &going_module)
		return false;
	if (mod)
		refs++;
	return true;
}
void module_put(struct module *mod) { refs--; }
}

namespace {

struct registered : ::testing::Test {
	void SetUp() override
	{
		// The static initializer runs on the first SetUp of the process only, because registering
		// a table that is still linked fails with -EBUSY.
		static bool once = (init_nls_cp437(), init_nls_ascii(), true);
		(void)once;
		requests.clear();
		printk_log().clear();
	}
};

// Each lead byte fixes the length and gives the top bits: 0xc3 0xa9 is 3 << 6 | 0x29 = 0xe9. The
// overlong 0xe0 0x80 0xaf would give 0x2f, which fits in one byte, so it is refused. The four-byte
// row encodes 0x1f600 and keeps its low 16 bits, 0xf600.
TEST(Utf8, DecodesOneSequence)
{
	struct {
		std::vector<u8> in;
		int n, len;
		wchar16_t uni;
	} cases[] = {
		{{0x41}, 1, 1, 0x41},
		{{0xc3, 0xa9}, 2, 2, 0xe9},
		{{0xe2, 0x82, 0xac}, 3, 3, 0x20ac},
		{{0xe2, 0x82, 0xac}, 2, -1, 0},       // cut short by n
		{{0xc0, 0x80}, 2, -1, 0},             // overlong NUL
		{{0xe0, 0x80, 0xaf}, 3, -1, 0},       // overlong '/'
		{{0x80, 0x80}, 2, -1, 0},             // lone continuation
		{{0xc3, 0x41}, 2, -1, 0},             // lead without continuation
		{{0xf0, 0x9f, 0x98, 0x80}, 4, 4, 0xf600}, // kept to 16 bits
		{{0xff, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, 7, -1, 0},
	};
	for (auto &c : cases) {
		wchar16_t uni = 0;
		EXPECT_EQ(utf8_mbtowc(&uni, c.in.data(), c.n), c.len) << std::hex << int(c.in[0]) << " n " << c.n;
		// The character is compared for decoded rows only; the 0 in failing rows is a filler.
		if (c.len > 0)
			EXPECT_EQ(uni, c.uni) << std::hex << int(c.in[0]);
	}
}

// The room is the number of bytes that may be written. 0xe9 splits into 0xc0 | 3 and 0x80 | 0x29,
// so it needs two bytes and fails with a room of one.
TEST(Utf8, EncodesWithinItsRoom)
{
	struct {
		wchar16_t uni;
		int room, len;
		std::vector<u8> out;
	} cases[] = {
		{0x41, 1, 1, {0x41}},
		{0xe9, 2, 2, {0xc3, 0xa9}},
		{0xe9, 1, -1, {}},
		{0x20ac, 3, 3, {0xe2, 0x82, 0xac}},
		{0x20ac, 2, -1, {}},
		{0xffff, 6, 3, {0xef, 0xbf, 0xbf}},
	};
	for (auto &c : cases) {
		u8 out[8] = {};
		EXPECT_EQ(utf8_wctomb(out, c.uni, c.room), c.len) << std::hex << c.uni << " room " << c.room;
		if (c.len > 0)
			EXPECT_EQ(std::vector<u8>(out, out + c.len), c.out) << std::hex << c.uni;
		// The buffer starts zeroed, so any nonzero byte past the count is a stray write; after a
		// failure the check covers all eight bytes, since nothing may be written then.
		for (int i = c.len > 0 ? c.len : 0; i < 8; i++)
			EXPECT_EQ(out[i], 0) << "wrote past its count: " << std::hex << c.uni;
	}
	EXPECT_EQ(utf8_wctomb(nullptr, 0x41, 1), 0);
}

TEST(Utf8, StringsSkipWhatDoesNotDecodeOrFit)
{
	// "a" é, a lone continuation, an overlong form, "z", then bytes past n.
	const u8 in[] = {'a', 0xc3, 0xa9, 0x80, 0xc0, 0x80, 'z', 'q', 0};
	wchar16_t out[16] = {};
	// The count of 7 takes in 'z' but not 'q'. The lone 0x80 and the pair 0xc0 0x80 yield nothing,
	// which leaves three characters.
	EXPECT_EQ(utf8_mbstowcs(out, in, 7), 3);
	EXPECT_EQ(out[0], 'a');
	EXPECT_EQ(out[1], 0xe9);
	EXPECT_EQ(out[2], 'z');
	EXPECT_EQ(out[3], 0);

	// Room for "a", not for the euro sign (3), then one for "b": the
	// sign is dropped and its failed try costs one byte of room.
	const wchar16_t s[] = {'a', 0x20ac, 'b', 'c', 0};
	u8 buf[8];
	// The fill value shows which bytes the call touched: buf[2] must keep 0xee, so no terminator
	// is added either.
	memset(buf, 0xee, sizeof(buf));
	EXPECT_EQ(utf8_wcstombs(buf, s, 3), 2);
	EXPECT_EQ(buf[0], 'a');
	EXPECT_EQ(buf[1], 'b');
	EXPECT_EQ(buf[2], 0xee) << "past the room";
	EXPECT_EQ(utf8_wcstombs(buf, s, 8), 6);
	EXPECT_EQ(std::vector<u8>(buf, buf + 6), (std::vector<u8>{'a', 0xe2, 0x82, 0xac, 'b', 'c'}));
}

TEST_F(registered, Cp437MeetsTheHostsAccountBothWays)
{
	nls_table *t = load_nls("cp437");
	ASSERT_NE(t, nullptr);
	EXPECT_TRUE(requests.empty()) << "a built-in table needs no loader";
	// Byte 0 is left out because char2uni refuses it, as checked below. Each other byte must come
	// back unchanged from the round trip, so no two bytes may share a character.
	for (unsigned b = 1; b < 256; b++) {
		unsigned char byte = (unsigned char)b, back = 0;
		wchar16_t uni = 0;
		ASSERT_EQ(t->char2uni(&byte, 1, &uni), 1) << b;
		EXPECT_EQ(uni, b < 0x80 ? b : cp437_oracle[b - 0x80]) << std::hex << b;
		ASSERT_EQ(t->uni2char(uni, &back, 1), 1) << std::hex << uni;
		EXPECT_EQ(back, b) << std::hex << uni;
	}
	unsigned char out = 0;
	EXPECT_EQ(t->uni2char(0xe9, &out, 1), 1);
	EXPECT_EQ(out, 0x82);
	EXPECT_EQ(t->uni2char(0xe9, &out, 0), -ENAMETOOLONG);
	EXPECT_EQ(t->uni2char(0x00e3, &out, 1), -EINVAL) << "ã is not on the page";
	EXPECT_EQ(t->uni2char(0x0400, &out, 1), -EINVAL) << "no page for Cyrillic";
	EXPECT_EQ(t->uni2char(0, &out, 1), -EINVAL);
	unsigned char nul = 0;
	wchar16_t uni;
	EXPECT_EQ(t->char2uni(&nul, 1, &uni), -EINVAL);

	// Case: ASCII and the accented pairs the host knows, nothing else.
	unsigned char lower[256], upper[256];
	// The expected tables start as the identity, then take the ASCII letters and the oracle's
	// pairs, upper case first in each pair. A byte with no partner must therefore map to itself.
	for (unsigned b = 0; b < 256; b++)
		lower[b] = upper[b] = (unsigned char)b;
	for (unsigned c = 'A'; c <= 'Z'; c++)
		lower[c] = (unsigned char)(c + 32), upper[c + 32] = (unsigned char)c;
	for (auto &p : cp437_case_oracle)
		lower[p[0]] = p[1], upper[p[1]] = p[0];
	for (unsigned b = 0; b < 256; b++) {
		EXPECT_EQ(t->charset2lower[b], lower[b]) << std::hex << b;
		EXPECT_EQ(t->charset2upper[b], upper[b]) << std::hex << b;
	}
	unload_nls(t);
}

TEST_F(registered, AsciiAndTheDefault)
{
	nls_table *a = load_nls("ascii");
	ASSERT_NE(a, nullptr);
	unsigned char out = 0, byte = 0xe9;
	wchar16_t uni = 0;
	EXPECT_EQ(a->uni2char(0xe9, &out, 1), -EINVAL);
	EXPECT_EQ(a->char2uni(&byte, 1, &uni), -EINVAL);
	EXPECT_EQ(a->uni2char('x', &out, 1), 1);
	EXPECT_EQ(out, 'x');
	// This table holds 0 for bytes outside ASCII, whereas the default table below maps such a byte
	// to itself.
	EXPECT_EQ(a->charset2upper[0xe9], 0);
	EXPECT_EQ(a->charset2lower[0xc9], 0);
	EXPECT_EQ(a->charset2upper['q'], 'Q');

	// No UTF-8 table anywhere: the default, which is Latin-1.
	nls_table *d = load_nls_default();
	ASSERT_NE(d, nullptr);
	EXPECT_STREQ(d->charset, "default");
	// SetUp emptied the log and "ascii" was already registered, so the one entry comes from
	// load_nls_default trying UTF-8 before it falls back.
	EXPECT_EQ(requests, std::vector<std::string>{"nls_utf8"});
	EXPECT_EQ(d->char2uni(&byte, 1, &uni), 1);
	EXPECT_EQ(uni, 0xe9);
	EXPECT_EQ(d->uni2char(0xe9, &out, 1), 1);
	EXPECT_EQ(out, 0xe9);
	EXPECT_EQ(d->uni2char(0x100, &out, 1), -EINVAL);
	EXPECT_EQ(d->charset2lower[0xc9], 0xc9) << "only A-Z change case";
	EXPECT_EQ(d->charset2lower['M'], 'm');
}

TEST_F(registered, UnknownNamesGoToTheLoaderOnce)
{
	EXPECT_EQ(load_nls("iso8859-99"), nullptr);
	EXPECT_EQ(printk_log(), "Unable to load NLS charset iso8859-99\n");
	EXPECT_EQ(requests, std::vector<std::string>{"nls_iso8859-99"});

	// Only the change in refs is compared, since SetUp does not reset it.
	int before = refs;
	nls_table *k = load_nls("koi8-x");
	ASSERT_EQ(k, &loaded_table);
	EXPECT_EQ(refs, before + 1) << "the module is held while the table is used";
	EXPECT_EQ(load_nls("koi8"), &loaded_table) << "found by its alias, no second request";
	EXPECT_EQ(requests.size(), 2u);
	// Two successful lookups, by name and by alias, took two references, so two unloads are needed
	// to get back to the starting count.
	unload_nls(k);
	unload_nls(k);
	EXPECT_EQ(refs, before);

	// A module on its way out counts as absent, and is asked for again.
	loaded_table.owner = &going_module;
	// The table is still linked here, but try_module_get refuses its owner. The lookup then asks
	// for "nls_koi8", which the loader does not have.
	requests.clear();
	EXPECT_EQ(load_nls("koi8"), nullptr);
	EXPECT_EQ(requests, std::vector<std::string>{"nls_koi8"});
	loaded_table.owner = &live_module;

	EXPECT_EQ(register_nls(&loaded_table), -EBUSY);
	EXPECT_EQ(unregister_nls(&loaded_table), 0);
	EXPECT_EQ(unregister_nls(&loaded_table), -EINVAL);
	EXPECT_EQ(register_nls(&loaded_table), 0) << "a table unlinked may come back";
	// The test ends with the table unlinked, so a repeated run starts with the loader again.
	EXPECT_EQ(unregister_nls(&loaded_table), 0);
}

} // namespace
