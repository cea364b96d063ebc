// CRC-32 over bytes in both bit orders with one 256-entry table each, built
// at compile time. The big-endian table is stored byte-swapped so that both
// orders run the same right-shifting step on this little-endian processor.
#include <kavix/crc32.h>

namespace {

// Computes CRC-32 by table lookup in either bit order and reverses the bits of a 32-bit word.
// make_tables fills the tables at compile time, they are copied into the named arrays, and crc_run
// does the work for both orders with the table it is given. The CRC is neither preset nor inverted
// here, so a result can be passed back in to continue over more data.
constexpr u32 bswap32(u32 x) { return x >> 24 | (x >> 8 & 0xff00) | (x << 8 & 0xff0000) | x << 24; }

struct Tables {
	u32 le[256], be[256];
	u8 rev[256];
};

constexpr Tables make_tables()
{
	Tables t{};
	for (u32 i = 0; i < 256; i++) {
		u32 c = i;
		for (int k = 0; k < 8; k++)
			c = c & 1 ? (c >> 1) ^ 0xedb88320u : c >> 1;
		t.le[i] = c;
		// The byte enters at the top because this order shifts left; the finished entry is then
		// swapped.
		c = i << 24;
		for (int k = 0; k < 8; k++)
			c = c & 0x80000000u ? (c << 1) ^ 0x04c11db7u : c << 1;
		t.be[i] = bswap32(c);
		u8 r = 0;
		for (int k = 0; k < 8; k++)
			r |= ((i >> k) & 1) << (7 - k);
		t.rev[i] = r;
	}
	return t;
}

constexpr Tables tables = make_tables();
static_assert(tables.le[1] == 0x77073096 && tables.rev[1] == 0x80);

u32 crc_run(u32 crc, const unsigned char *p, size_t len, const u32 *tab)
{
	while (len && ((unsigned long)p & 3)) {
		crc = (crc >> 8) ^ tab[(crc ^ *p++) & 0xff];
		len--;
	}
	// XORing a whole word in first works because each shift brings its next byte down to the index
	// position.
	for (; len >= 4; len -= 4, p += 4) {
		crc ^= *(const u32 *)p;
		crc = (crc >> 8) ^ tab[crc & 0xff];
		crc = (crc >> 8) ^ tab[crc & 0xff];
		crc = (crc >> 8) ^ tab[crc & 0xff];
		crc = (crc >> 8) ^ tab[crc & 0xff];
	}
	while (len--)
		crc = (crc >> 8) ^ tab[(crc ^ *p++) & 0xff];
	return crc;
}

} // namespace

constinit const u32 crc32table_le[256] = {
#define E(i) tables.le[i]
#define R16(b) E(b), E(b + 1), E(b + 2), E(b + 3), E(b + 4), E(b + 5), E(b + 6), E(b + 7), E(b + 8), E(b + 9), \
	E(b + 10), E(b + 11), E(b + 12), E(b + 13), E(b + 14), E(b + 15)
#define R256 R16(0), R16(16), R16(32), R16(48), R16(64), R16(80), R16(96), R16(112), R16(128), R16(144), \
	R16(160), R16(176), R16(192), R16(208), R16(224), R16(240)
	R256};
#undef E
// R256 expands E where it is used, so redefining E selects another table.
#define E(i) tables.be[i]
constinit const u32 crc32table_be[256] = {R256};
#undef E
#define E(i) tables.rev[i]
constinit const u8 byte_rev_table[256] = {R256};
#undef E
#undef R16
#undef R256

KAPI u32 crc32_le(u32 crc, const unsigned char *p, size_t len) { return crc_run(crc, p, len, crc32table_le); }

// The running value is swapped to match the table and swapped back at the end.
KAPI u32 crc32_be(u32 crc, const unsigned char *p, size_t len)
{
	return bswap32(crc_run(bswap32(crc), p, len, crc32table_be));
}

// Reverses each byte and the byte order: 1 becomes 0x80000000.
KAPI u32 bitrev32(u32 x)
{
	return (u32)byte_rev_table[x & 0xff] << 24 | (u32)byte_rev_table[(x >> 8) & 0xff] << 16 |
	       (u32)byte_rev_table[(x >> 16) & 0xff] << 8 | byte_rev_table[x >> 24];
}
