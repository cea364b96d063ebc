// Boot-option number parsing: single integers, integer lists with ranges and
// sizes with binary suffixes. The cursor conventions are what option handlers
// rely on to walk a comma-separated value.
#include <kavix/cmdline.h>
#include <kavix/sprintf.h>

KAPI int get_option(char **cursor, int *value)
{
	char *cur = *cursor;

	if (!cur || !*cur)
		return 0;
	// A failed read leaves the caller's default in place.
	int v = simple_strtol(cur, cursor, 0);
	if (*cursor == cur)
		return 0;
	*value = v;
	if (**cursor == ',') {
		(*cursor)++;
		return 2;
	}
	if (**cursor == '-')
		return 3;
	return 1;
}

// The cursor sits on the "-" of a-b, and ints[0] already holds a. Stores
// a, a+1 ... b-1 into at most room slots and leaves the cursor on b, which the
// caller then reads as an ordinary value. Returns how many were stored.
static int store_range(char **cursor, int *ints, int room)
{
	int first = ints[0];

	(*cursor)++;
	int last = simple_strtol(*cursor, nullptr, 0);
	// Work in 64 bits: INT_MIN-INT_MAX must not overflow the span.
	long long span = (long long)last - first;
	int stored = span < room ? (int)span : room;
	if (stored < 0)
		stored = 0;
	for (int k = 0; k < stored; k++)
		ints[k] = first + k;
	return stored;
}

KAPI char *get_options(const char *text, int nints, int *ints)
{
	char *cur = const_cast<char *>(text);
	int i = 1;

	while (i < nints) {
		int r = get_option(&cur, ints + i);
		if (r == 0)
			break;
		if (r == 3) {
			// The range ends on b, which the next pass stores itself; b
			// overwrites the slot after the last stored value, or a itself
			// when the range was empty.
			int stored = store_range(&cur, ints + i, nints - i);
			i += stored - 1;
		}
		i++;
		if (r == 1)
			break;
	}
	ints[0] = i - 1;
	return cur;
}

KAPI unsigned long long memparse(const char *text, char **end)
{
	char *after;
	unsigned long long ret = simple_strtoull(text, &after, 0);

	switch (*after) {
	case 'G':
	case 'g':
		ret <<= 10;
		[[fallthrough]];
	case 'M':
	case 'm':
		ret <<= 10;
		[[fallthrough]];
	case 'K':
	case 'k':
		ret <<= 10;
		after++;
		break;
	default:
		break;
	}
	if (end)
		*end = after;
	return ret;
}
