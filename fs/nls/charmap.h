// Table-driven character sets: a byte's character from charset2uni, a
// character's byte from the page of its high byte, either 0 when there is
// none. The reverse pages and case tables are worked out at compile time
// from the forward table, so the two directions cannot disagree.
#pragma once
#include <kavix/nls.h>
#include <kavix/errno.h>

namespace nls {

struct byte_table {
	unsigned char b[256];
};

// A byte's character, 0 for none.
struct forward_map {
	wchar16_t to_uni[256];
};

// Bytes below `below` stand for the character of the same number.
constexpr forward_map identity_map(unsigned below)
{
	forward_map t{};
	for (unsigned b = 0; b < below; b++)
		t.to_uni[b] = (wchar16_t)b;
	return t;
}

// The pages for the listed high bytes, from the forward table.
template <unsigned N>
struct reverse_pages {
	unsigned char page[N][256];
	unsigned char high[N];
};

template <unsigned N>
constexpr reverse_pages<N> make_reverse(const forward_map &map, const unsigned char (&highs)[N])
{
	reverse_pages<N> r{};
	for (unsigned i = 0; i < N; i++)
		r.high[i] = highs[i];
	for (unsigned b = 1; b < 256; b++) {
		wchar16_t u = map.to_uni[b];
		for (unsigned i = 0; u && i < N; i++)
			if (highs[i] == (u >> 8))
				r.page[i][u & 0xff] = (unsigned char)b;
	}
	return r;
}

// Every mapped byte's character lies on one of the pages.
template <unsigned N>
constexpr bool pages_cover(const forward_map &map, const unsigned char (&highs)[N])
{
	for (unsigned b = 1; b < 256; b++) {
		bool found = !map.to_uni[b];
		for (unsigned i = 0; i < N; i++)
			found = found || highs[i] == (map.to_uni[b] >> 8);
		if (!found)
			return false;
	}
	return true;
}

struct page_index {
	const unsigned char *page[256];
};

template <unsigned N>
constexpr page_index make_index(const reverse_pages<N> &r)
{
	page_index x{};
	for (unsigned i = 0; i < N; i++)
		x.page[r.high[i]] = r.page[i];
	return x;
}

// Case tables: every byte maps to itself but for the letters of the pairs
// (upper, lower) and for bytes from `none` up, which map to 0.
struct case_pair {
	unsigned char upper, lower;
};

constexpr byte_table make_case(const case_pair *pairs, unsigned n, bool to_lower, unsigned none = 256)
{
	byte_table t{};
	for (unsigned b = 0; b < 256; b++)
		t.b[b] = b >= none ? 0 : (unsigned char)b;
	for (unsigned c = 'A'; c <= 'Z'; c++)
		t.b[to_lower ? c : c + 32] = (unsigned char)(to_lower ? c + 32 : c);
	for (unsigned i = 0; i < n; i++)
		t.b[to_lower ? pairs[i].upper : pairs[i].lower] = to_lower ? pairs[i].lower : pairs[i].upper;
	return t;
}

template <const forward_map &map>
int table_char2uni(const unsigned char *rawstring, int boundlen, wchar16_t *uni)
{
	if (boundlen < 1)
		return -EINVAL;
	*uni = map.to_uni[*rawstring];
	return *uni ? 1 : -EINVAL;
}

template <const page_index &index>
int table_uni2char(wchar16_t uni, unsigned char *out, int boundlen)
{
	if (boundlen < 1)
		return -ENAMETOOLONG;
	const unsigned char *page = index.page[uni >> 8];
	if (!page || !page[uni & 0xff])
		return -EINVAL;
	*out = page[uni & 0xff];
	return 1;
}

} // namespace nls
