// The character-table registry, the UTF-8 conversions and the built-in
// default table (Latin-1: every byte is the character of the same number).
// The registry is a list under nls_lock, walked only under it; a found
// table stays alive through the reference on its module.
#include <kavix/nls.h>
#include <kavix/module.h>
#include <kavix/printk.h>
#include <kavix/spinlock.h>
#include <kavix/string.h>
#include "charmap.h"

namespace {

// One row per sequence length, 1 to 6 bytes.
struct utf8_row {
	int cmask, cval, shift;
	long lmask, lval;
};

// A lead byte selects the row where (byte & cmask) == cval. lval and lmask are the smallest and
// largest values that length may carry, and lmask also strips the lead byte's marker bits. The
// zero cmask ends the loops.
constexpr utf8_row utf8_table[] = {
	{0x80, 0x00, 0 * 6, 0x7F, 0},
	{0xE0, 0xC0, 1 * 6, 0x7FF, 0x80},
	{0xF0, 0xE0, 2 * 6, 0xFFFF, 0x800},
	{0xF8, 0xF0, 3 * 6, 0x1FFFFF, 0x10000},
	{0xFC, 0xF8, 4 * 6, 0x3FFFFFF, 0x200000},
	{0xFE, 0xFC, 5 * 6, 0x7FFFFFFF, 0x4000000},
	{0, 0, 0, 0, 0},
};

constexpr nls::forward_map default_map = nls::identity_map(256);
constexpr unsigned char default_highs[] = {0x00};
constexpr auto default_pages = nls::make_reverse(default_map, default_highs);
constexpr nls::page_index default_index = nls::make_index(default_pages);
constexpr nls::byte_table default_lower = nls::make_case(nullptr, 0, true);
constexpr nls::byte_table default_upper = nls::make_case(nullptr, 0, false);
static_assert(nls::pages_cover(default_map, default_highs));

struct nls_table default_table = {
	.charset = "default",
	.alias = nullptr,
	.uni2char = nls::table_uni2char<default_index>,
	.char2uni = nls::table_char2uni<default_map>,
	.charset2lower = default_lower.b,
	.charset2upper = default_upper.b,
	.owner = nullptr,
	.next = nullptr,
};

DEFINE_SPINLOCK(nls_lock);
struct nls_table *tables = &default_table; // newest first

struct nls_table *find_nls(const char *charset)
{
	SpinGuard guard(&nls_lock);
	for (struct nls_table *nls = tables; nls; nls = nls->next) {
		if (strcmp(nls->charset, charset) && !(nls->alias && !strcmp(nls->alias, charset)))
			continue;
		// A table whose module is on its way out is as good as gone.
		return try_module_get(nls->owner) ? nls : nullptr;
	}
	return nullptr;
}

} // namespace

// Each turn either matches the lead byte to a row or shifts in six more bits. For E2 82 AC, l goes
// 0xE2, 0x3882, 0xE20AC; the third row's mask leaves 0x20AC, and 3 is returned. The first byte is
// read whatever n is.
KAPI int utf8_mbtowc(wchar16_t *p, const u8 *s, int n)
{
	long c0 = *s, l = c0;
	int nc = 0;
	for (const utf8_row *t = utf8_table; t->cmask; t++) {
		nc++;
		if ((c0 & t->cmask) == t->cval) {
			l &= t->lmask;
			if (l < t->lval) // an overlong form
				return -1;
			*p = (wchar16_t)l;
			return nc;
		}
		if (n <= nc)
			return -1;
		s++;
		// The XOR turns 10xxxxxx into its bare six bits, so a bit left in 0xC0 gives away any
		// other byte.
		long c = (*s ^ 0x80) & 0xFF;
		if (c & 0xC0) // not a continuation byte
			return -1;
		l = (l << 6) | c;
	}
	return -1;
}

// n counts input bytes, so pwcs needs room for up to n characters; no terminator is written. A
// malformed sequence costs one byte, and decoding resumes at the next.
KAPI int utf8_mbstowcs(wchar16_t *pwcs, const u8 *s, int n)
{
	wchar16_t *op = pwcs;
	const u8 *ip = s;
	while (*ip && n > 0) {
		if (*ip & 0x80) {
			int size = utf8_mbtowc(op, ip, n);
			if (size == -1) {
				ip++;
				n--;
			} else {
				op++;
				ip += size;
				n -= size;
			}
		} else {
			*op++ = *ip++;
			n--;
		}
	}
	return (int)(op - pwcs);
}

KAPI int utf8_wctomb(u8 *s, wchar16_t wc, int maxlen)
{
	if (!s)
		return 0;
	long l = wc;
	int nc = 0;
	// maxlen falls with each row, so the search ends at the longest form that fits: 0x20AC needs
	// three bytes, and with maxlen 2 the result is -1 with nothing written.
	for (const utf8_row *t = utf8_table; t->cmask && maxlen; t++, maxlen--) {
		nc++;
		if (l <= t->lmask) {
			int c = t->shift;
			*s = (u8)(t->cval | (l >> c));
			while (c > 0) {
				c -= 6;
				s++;
				*s = (u8)(0x80 | ((l >> c) & 0x3F));
			}
			return nc;
		}
	}
	return -1;
}

KAPI int utf8_wcstombs(u8 *s, const wchar16_t *pwcs, int maxlen)
{
	u8 *op = s;
	for (const wchar16_t *ip = pwcs; *ip && maxlen > 0; ip++) {
		if (*ip > 0x7f) {
			int size = utf8_wctomb(op, *ip, maxlen);
			if (size == -1) {
				maxlen--;
			} else {
				op += size;
				maxlen -= size;
			}
		} else {
			*op++ = (u8)*ip;
			maxlen--;
		}
	}
	return (int)(op - s);
}

KAPI int register_nls(struct nls_table *nls)
{
	// A table at the list's tail has a null next as well, so the walk below is needed to catch it.
	if (nls->next)
		return -EBUSY;
	SpinGuard guard(&nls_lock);
	for (struct nls_table *t = tables; t; t = t->next)
		if (t == nls)
			return -EBUSY;
	nls->next = tables;
	tables = nls;
	return 0;
}

KAPI int unregister_nls(struct nls_table *nls)
{
	SpinGuard guard(&nls_lock);
	for (struct nls_table **pp = &tables; *pp; pp = &(*pp)->next) {
		if (*pp == nls) {
			*pp = nls->next;
			nls->next = nullptr; // so that it can be registered again
			return 0;
		}
	}
	return -EINVAL;
}

KAPI struct nls_table *load_nls(const char *charset)
{
	struct nls_table *nls = find_nls(charset);
	if (nls)
		return nls;
	if (request_module("nls_%s", charset) != 0) {
		printk("Unable to load NLS charset %s\n", charset);
		return nullptr;
	}
	// The module's init is expected to register the table; this second lookup takes the reference,
	// and still returns null if no table of that name appeared.
	return find_nls(charset);
}

KAPI void unload_nls(struct nls_table *nls)
{
	if (nls->owner)
		module_put(nls->owner);
}

KAPI struct nls_table *load_nls_default(void)
{
	// The result is never null: the fallback has no owner, so passing it to unload_nls drops
	// nothing.
	struct nls_table *nls = load_nls("utf8");
	return nls ? nls : &default_table;
}
