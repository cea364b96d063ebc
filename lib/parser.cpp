// Matching option words against pattern tables ("uid=%u", "mode=%o", ...).
// Conversions only capture; converting a captured number is the caller's step.
#include <kavix/parser.h>
#include <kavix/ctype.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>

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
