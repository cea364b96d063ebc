// CRC-32 in both bit orders, without initial or final inversion (callers
// add them), and the byte bit-reversal table behind bitrev32.
#pragma once
#include <kavix/types.h>
#include <kavix/compiler.h>

KAPI const u32 crc32table_le[256]; // reflected polynomial 0xedb88320
KAPI const u32 crc32table_be[256]; // polynomial 0x04c11db7, bytes reversed for this processor
KAPI u32 crc32_le(u32 crc, const unsigned char *p, size_t len);
KAPI u32 crc32_be(u32 crc, const unsigned char *p, size_t len);
#define crc32(seed, data, length) crc32_le((seed), (const unsigned char *)(data), (length))

KAPI const u8 byte_rev_table[256];
KAPI u32 bitrev32(u32 x);
static inline u8 bitrev8(u8 b) { return byte_rev_table[b]; }
