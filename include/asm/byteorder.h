// Network byte order on a little-endian processor: the wire's big-endian
// 16- and 32-bit values and the swaps between them and host order.
#pragma once

#include <kavix/types.h>

typedef u16 __be16;
typedef u32 __be32;
typedef u16 __sum16;

static constexpr inline u16 swab16(u16 x) { return __builtin_bswap16(x); }
static constexpr inline u32 swab32(u32 x) { return __builtin_bswap32(x); }

static constexpr inline __be16 htons(u16 x) { return swab16(x); }
static constexpr inline u16 ntohs(__be16 x) { return swab16(x); }
static constexpr inline __be32 htonl(u32 x) { return swab32(x); }
static constexpr inline u32 ntohl(__be32 x) { return swab32(x); }
