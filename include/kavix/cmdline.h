// Parsers for the integers, integer lists and sizes that administrators put in
// boot options. Every parser works on the caller's text and allocates nothing.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

// One integer at *cursor (any base prefix). Returns 0 when nothing was read,
// 1 when the number ends the list, 2 after a "," (the cursor is moved past it),
// 3 before a "-" (a range; the cursor stays on the "-").
KAPI int get_option(char **cursor, int *value);

// A comma-separated list of integers and a-b ranges into ints[1 .. nints-1];
// ints[0] receives the count. Returns the position after the last value read.
KAPI char *get_options(const char *text, int nints, int *ints);

// A size with an optional K, M or G suffix (powers of 1024). *end, when given,
// receives the position after the number and its suffix.
KAPI unsigned long long memparse(const char *text, char **end);
