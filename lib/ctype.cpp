// The ISO 8859-1 classification table behind <kavix/ctype.h>. It is computed
// at compile time from the class ranges below, which are the single statement
// of which byte belongs to which class.
#include <kavix/ctype.h>
#include <kavix/types.h>

namespace {

struct ClassRange {
	u8 first;
	u8 last;
	u8 mask;
};

// In ascending order; together they cover every byte exactly once.
consteval unsigned char ctype_of(unsigned c)
{
	constexpr ClassRange ranges[] = {
		{0x00, 0x08, _C},      {0x09, 0x0d, _C | _S}, {0x0e, 0x1f, _C},      {0x20, 0x20, _S | _SP},
		{0x21, 0x2f, _P},      {0x30, 0x39, _D},      {0x3a, 0x40, _P},      {0x41, 0x46, _U | _X},
		{0x47, 0x5a, _U},      {0x5b, 0x60, _P},      {0x61, 0x66, _L | _X}, {0x67, 0x7a, _L},
		{0x7b, 0x7e, _P},      {0x7f, 0x7f, _C},      {0x80, 0x9f, 0},       {0xa0, 0xa0, _S | _SP},
		{0xa1, 0xbf, _P},      {0xc0, 0xd6, _U},      {0xd7, 0xd7, _P},      {0xd8, 0xde, _U},
		{0xdf, 0xf6, _L},      {0xf7, 0xf7, _P},      {0xf8, 0xff, _L},
	};
	for (const ClassRange &r : ranges)
		if (c >= r.first && c <= r.last)
			return r.mask;
	return 0xff; // unreachable while the ranges cover every byte
}

consteval bool ranges_cover_every_byte()
{
	for (unsigned c = 0; c < 256; c++)
		if (ctype_of(c) == 0xff)
			return false;
	return true;
}
static_assert(ranges_cover_every_byte());

} // namespace

extern "C" {
const unsigned char _ctype[256] = {
#define R(i) ctype_of(i), ctype_of(i + 1), ctype_of(i + 2), ctype_of(i + 3)
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
	R16(0x00), R16(0x10), R16(0x20), R16(0x30), R16(0x40), R16(0x50), R16(0x60), R16(0x70),
	R16(0x80), R16(0x90), R16(0xa0), R16(0xb0), R16(0xc0), R16(0xd0), R16(0xe0), R16(0xf0),
#undef R16
#undef R
};
}
