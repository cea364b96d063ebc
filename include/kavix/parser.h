// Pattern tables for option strings such as mount options: each pattern is
// literal text with printf-like conversions that capture pieces of the input,
// and the converters that turn a captured piece into a number or a string.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

#define MAX_OPT_ARGS 3

// One row of a pattern table; the table ends with a row whose pattern is null,
// which matches anything and gives the token for "no match".
struct match_token {
	int token;
	const char *pattern;
};

typedef const struct match_token match_table_t[];

// A captured piece [from, to) of the parsed text.
struct substring_t {
	char *from;
	char *to;
};

// Token of the first row whose pattern matches the whole of text; args receive
// up to MAX_OPT_ARGS captured pieces.
// The function shares its name with the row type, as callers expect.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
KAPI int match_token(char *text, const struct match_token table[], substring_t args[]);
#pragma GCC diagnostic pop

// A captured number in base 0 (any prefix), 8 or 16: 0, -EINVAL when the
// piece holds no digit, -ENOMEM when no scratch copy could be made. May sleep.
KAPI int match_int(substring_t *piece, int *result);
KAPI int match_octal(substring_t *piece, int *result);
KAPI int match_hex(substring_t *piece, int *result);

// Copies the piece and terminates it; dest needs piece length + 1 bytes.
KAPI char *match_strcpy(char *dest, const substring_t *piece);
// The piece in a new allocation of exactly its size, or null. May sleep.
KAPI char *match_strdup(const substring_t *piece);
