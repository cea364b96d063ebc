// The kernel's one printf engine and its inverse: vsnprintf and family for
// every message and text file, simple_strto* and vsscanf for every option
// and attribute the kernel parses. No floating point, no positional arguments.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

// Returns the length the whole output has, even when it was cut; 0 for a
// size that is negative as an int.
KAPI int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
KAPI int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
// Return what was actually stored, without the NUL.
KAPI int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
KAPI int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
// Unbounded: the caller guarantees the buffer is large enough.
KAPI int vsprintf(char *buf, const char *fmt, va_list args) __printf(2, 0);
KAPI int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);
// A new allocation of exactly the needed size, or null.
KAPI char *kvasprintf(gfp_t gfp, const char *fmt, va_list args) __printf(2, 0);
KAPI char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3);

// No errors are reported: no digits gives 0, overflow wraps.
KAPI unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
KAPI long simple_strtol(const char *cp, char **endp, unsigned int base);
KAPI unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
KAPI long long simple_strtoll(const char *cp, char **endp, unsigned int base);

// Return the number of results assigned before the first mismatch.
KAPI int vsscanf(const char *buf, const char *fmt, va_list args) __attribute__((format(scanf, 2, 0)));
KAPI int sscanf(const char *buf, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
