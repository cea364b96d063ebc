// Textual IP addresses: the lenient IPv4 reader of boot options and the
// strict IPv4 and IPv6 parsers (net/core/utils.cpp).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <asm/byteorder.h>

// Dotted decimal to an address in network byte order, without any check.
KAPI __be32 in_aton(const char *str);
// 1 with the address in dst, or 0 (dst untouched); *end (when given) is
// where reading stopped. srclen -1: up to the NUL; delim -1: whatever
// cannot continue the address ends it.
KAPI int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
KAPI int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
