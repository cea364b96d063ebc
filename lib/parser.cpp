// Matching option words against pattern tables ("uid=%u", "mode=%o", ...).
// Conversions only capture; converting a captured number is the caller's step.
#include <kavix/parser.h>
#include <kavix/ctype.h>
#include <kavix/errno.h>
#include <kavix/slab.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>

// Finds the first table row whose pattern fits an option word and records where each conversion's
// text lies, leaving the word unchanged. match_one compares the literal text up to each percent
// sign, captures a piece and goes on behind it; the final strcmp demands that both end together.
// So "uid=%u" accepts "uid=10" with args[0] spanning "10", but refuses "uid=10x". The other
// helpers copy or convert a captured piece.
static bool match_one(char *s, const char *p, substring_t args[])
{
	int argc = 0;

	if (!p)
		return true;

	for (;;) {
		const char *meta = strchr(p, '%');
		if (!meta)
			return strcmp(p, s) == 0;

		size_t lit = meta - p;
		if (strncmp(p, s, lit))
			return false;
		s += lit;
		p = meta + 1;

		long width = -1;
		if (isdigit(*p)) {
			char *after;
			width = simple_strtoul(p, &after, 10);
			p = after;
		} else if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}

		if (argc >= MAX_OPT_ARGS)
			return false;

		args[argc].from = s;
		switch (*p++) {
		case 's': {
			size_t rest = strlen(s);
			if (rest == 0)
				return false;
			// "%3s" on "abcdef" captures "abc"; a width beyond the text is cut to what is there.
			if (width < 0 || (size_t)width > rest)
				width = rest;
			args[argc].to = s + width;
			break;
		}
		case 'd':
			simple_strtol(s, &args[argc].to, 0);
			goto num;
		case 'u':
			simple_strtoul(s, &args[argc].to, 0);
			goto num;
		case 'o':
			simple_strtoul(s, &args[argc].to, 8);
			goto num;
		case 'x':
			simple_strtoul(s, &args[argc].to, 16);
		num:
			if (args[argc].to == args[argc].from)
				return false;
			break;
		default:
			return false;
		}
		s = args[argc].to;
		argc++;
	}
}

KAPI int match_token(char *text, const struct match_token table[], substring_t args[])
{
	const struct match_token *row = table;

	// The table must end with a null pattern, which matches anything and stops this walk. args may
	// hold leftovers from rows that failed midway.
	while (!match_one(text, row->pattern, args))
		row++;
	return row->token;
}

KAPI char *match_strcpy(char *dest, const substring_t *piece)
{
	size_t len = piece->to - piece->from;

	memcpy(dest, piece->from, len);
	dest[len] = '\0';
	return dest;
}

// The piece is not terminated in the text (the option string goes on), so
// the conversion works on a terminated copy.
static int match_number(substring_t *piece, int *result, unsigned int base)
{
	char *buf = match_strdup(piece);
	if (!buf)
		return -ENOMEM;

	char *end;
	int ret = 0;
	*result = simple_strtol(buf, &end, base);
	if (end == buf)
		ret = -EINVAL;
	kfree(buf);
	return ret;
}

KAPI int match_int(substring_t *piece, int *result)
{
	// Base 0 lets the prefix decide: "0x10" gives 16, "010" gives 8.
	return match_number(piece, result, 0);
}

KAPI int match_octal(substring_t *piece, int *result)
{
	return match_number(piece, result, 8);
}

KAPI int match_hex(substring_t *piece, int *result)
{
	return match_number(piece, result, 16);
}

// The caller owns the copy and releases it with kfree; null means the allocation failed.
KAPI char *match_strdup(const substring_t *piece)
{
	char *p = (char *)kmalloc(piece->to - piece->from + 1, GFP_KERNEL);
	if (p)
		match_strcpy(p, piece);
	return p;
}
