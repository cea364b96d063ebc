// Character tables for file systems whose names are stored in a character
// set other than the one programs use: a registry looked up by name (tables
// outside the image come as modules "nls_<name>"), the UTF-8 conversions, a
// built-in Latin-1 default and the built-in "cp437" and "ascii" tables.
// Unicode characters are 16-bit values throughout.
#pragma once
#include <kavix/compiler.h>
#include <kavix/types.h>

struct module;

typedef u16 wchar16_t;

struct nls_table {
	const char *charset;
	const char *alias; // a second name, or null
	// One character to the table's bytes, in at most boundlen of them:
	// the byte count, -ENAMETOOLONG without room, -EINVAL when unmapped.
	int (*uni2char)(wchar16_t uni, unsigned char *out, int boundlen);
	// The character the first bytes (at most boundlen) stand for: the
	// byte count, or -EINVAL.
	int (*char2uni)(const unsigned char *rawstring, int boundlen, wchar16_t *uni);
	const unsigned char *charset2lower; // 256 entries each
	const unsigned char *charset2upper;
	struct module *owner;
	struct nls_table *next; // registry link, null while not registered
};

KAPI int register_nls(struct nls_table *nls);
KAPI int unregister_nls(struct nls_table *nls);
// The table of that name or alias with a reference on its module, loading
// "nls_<name>" when no table has it; null when there is none.
KAPI struct nls_table *load_nls(const char *charset);
KAPI void unload_nls(struct nls_table *nls);
// The UTF-8 table when there is one, else the built-in default.
KAPI struct nls_table *load_nls_default(void);

// One UTF-8 sequence of at most n bytes: its length, or -1.
KAPI int utf8_mbtowc(wchar16_t *p, const u8 *s, int n);
// A NUL-terminated string of at most n bytes: the characters written.
// A sequence that does not decode is skipped a byte at a time.
KAPI int utf8_mbstowcs(wchar16_t *pwcs, const u8 *s, int n);
// One character in at most maxlen bytes: the byte count, -1 when it does
// not fit, 0 when s is null.
KAPI int utf8_wctomb(u8 *s, wchar16_t wc, int maxlen);
// A 0-terminated string in at most maxlen bytes: the bytes written. A
// character that does not fit is dropped.
KAPI int utf8_wcstombs(u8 *s, const wchar16_t *pwcs, int maxlen);

KAPI int init_nls_cp437(void);
KAPI void exit_nls_cp437(void);
KAPI int init_nls_ascii(void);
KAPI void exit_nls_ascii(void);
