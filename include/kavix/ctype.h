// ISO 8859-1 character classes: the shared `_ctype` table and the is*/to*
// tests built on it. Every parser in the kernel classifies through here so
// that Latin-1 text is treated the same everywhere.
#pragma once

#include <kavix/compiler.h>

#define _U 0x01  // upper case
#define _L 0x02  // lower case
#define _D 0x04  // decimal digit
#define _C 0x08  // control
#define _P 0x10  // punctuation
#define _S 0x20  // white space
#define _X 0x40  // hexadecimal digit
#define _SP 0x80 // hard space (0x20 and 0xA0)

KAPI const unsigned char _ctype[256];

// Index by the unsigned byte so a negative plain char cannot read before the table.
static inline unsigned char __ismask(int c) { return _ctype[(unsigned char)c]; }

static inline int isalnum(int c) { return (__ismask(c) & (_U | _L | _D)) != 0; }
static inline int isalpha(int c) { return (__ismask(c) & (_U | _L)) != 0; }
static inline int iscntrl(int c) { return (__ismask(c) & _C) != 0; }
static inline int isdigit(int c) { return (__ismask(c) & _D) != 0; }
static inline int isgraph(int c) { return (__ismask(c) & (_P | _U | _L | _D)) != 0; }
static inline int islower(int c) { return (__ismask(c) & _L) != 0; }
static inline int isprint(int c) { return (__ismask(c) & (_P | _U | _L | _D | _SP)) != 0; }
static inline int ispunct(int c) { return (__ismask(c) & _P) != 0; }
static inline int isspace(int c) { return (__ismask(c) & _S) != 0; }
static inline int isupper(int c) { return (__ismask(c) & _U) != 0; }
static inline int isxdigit(int c) { return (__ismask(c) & (_D | _X)) != 0; }

static inline int isascii(int c) { return (unsigned char)c <= 0x7f; }
static inline int toascii(int c) { return (unsigned char)c & 0x7f; }

// Case folding covers the Latin-1 letters too: both cases sit 32 apart.
static inline int tolower(int c)
{
	unsigned char ch = (unsigned char)c;
	return isupper(ch) ? ch + 32 : ch;
}

// Sharp s (0xDF) and y-diaeresis (0xFF) have no Latin-1 capital; 32 below
// them lie an inverted question mark and sharp s, so they stay as they are.
static inline int toupper(int c)
{
	unsigned char ch = (unsigned char)c;
	return islower(ch) && ch != 0xdf && ch != 0xff ? ch - 32 : ch;
}
