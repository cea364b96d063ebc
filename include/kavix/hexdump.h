// Hexadecimal dumps of memory for diagnostics: one formatted row into a
// buffer, or a whole block into the kernel log.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

enum {
	DUMP_PREFIX_NONE,
	DUMP_PREFIX_ADDRESS,
	DUMP_PREFIX_OFFSET,
};

// Formats at most one row (rowsize 16 or 32) of len bytes as groups of
// groupsize (1, 2, 4 or 8) bytes, with an ascii column when asked. The line is
// always terminated and never longer than linebuflen.
KAPI void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
			     size_t linebuflen, bool ascii);
// One log line per row, prefixed with prefix_str and the row's address
// (DUMP_PREFIX_ADDRESS) or offset (DUMP_PREFIX_OFFSET).
KAPI void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
			 int groupsize, const void *buf, size_t len, bool ascii);
// Debug-level dump, 16 single bytes a row with ascii.
KAPI void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len);
