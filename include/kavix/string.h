// Byte-string and memory primitives for kernel memory. None allocates, locks
// or fails; bytes compare as unsigned values. User memory has its own copy
// routines and never comes through here.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

KAPI void *memcpy(void *dst, const void *src, size_t n);
KAPI void *memset(void *s, int c, size_t n);
KAPI void *memmove(void *dst, const void *src, size_t n);
KAPI int memcmp(const void *a, const void *b, size_t n);
KAPI void *memchr(const void *s, int c, size_t n);
// Like memchr, but a miss gives s + n instead of null.
KAPI void *memscan(void *s, int c, size_t n);

KAPI char *strcpy(char *dst, const char *src);
KAPI char *strncpy(char *dst, const char *src, size_t n);
// Returns strlen(src); a result >= size means the copy was cut.
KAPI size_t strlcpy(char *dst, const char *src, size_t size);
KAPI char *strcat(char *dst, const char *src);
KAPI char *strncat(char *dst, const char *src, size_t n);
// Returns strlen(dst) + strlen(src); dst must already be shorter than size.
KAPI size_t strlcat(char *dst, const char *src, size_t size);

// strcmp and strncmp return only the sign: -1, 0 or 1.
KAPI int strcmp(const char *a, const char *b);
KAPI int strncmp(const char *a, const char *b, size_t n);
KAPI int strnicmp(const char *a, const char *b, size_t n);
KAPI int strcasecmp(const char *a, const char *b);
KAPI int strncasecmp(const char *a, const char *b, size_t n);

KAPI char *strchr(const char *s, int c);
KAPI char *strrchr(const char *s, int c);
KAPI char *strnchr(const char *s, size_t n, int c);
KAPI size_t strlen(const char *s);
KAPI size_t strnlen(const char *s, size_t n);
KAPI char *strstr(const char *s, const char *t);
KAPI size_t strspn(const char *s, const char *accept);
KAPI size_t strcspn(const char *s, const char *reject);
KAPI char *strpbrk(const char *s, const char *set);
KAPI char *strsep(char **cursor, const char *delims);
// Trims in place: cuts trailing space, returns past the leading space.
KAPI char *strstrip(char *s);
