// Byte-string and memory routines of the kernel library. The block copy and
// fill use the processor's repeated string instructions; the rest are plain
// loops over unsigned bytes.
#include <kavix/ctype.h>
#include <kavix/string.h>

// memcpy, memset and memmove are written with string instructions rather than
// loops: the compiler may turn a copy or fill loop back into a call to these
// very functions. The i386 ABI guarantees the direction flag is clear on entry.

KAPI void *memcpy(void *dst, const void *src, size_t n)
{
	void *d = dst;
	const void *s = src;
	size_t words = n / 4, tail = n % 4;

	asm volatile("rep movsl" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
	// A copy of whole words known at compile time (a record inlined
	// here) has no tail to run.
	if (!__builtin_constant_p(tail) || tail)
		asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(tail) : : "memory");
	return dst;
}

KAPI void *memset(void *s, int c, size_t n)
{
	void *d = s;
	size_t words = n / 4, tail = n % 4;
	u32 pattern = (u8)c * 0x01010101u;

	asm volatile("rep stosl" : "+D"(d), "+c"(words) : "a"(pattern) : "memory");
	if (!__builtin_constant_p(tail) || tail)
		asm volatile("rep stosb" : "+D"(d), "+c"(tail) : "a"(pattern) : "memory");
	return s;
}

KAPI void *memmove(void *dst, const void *src, size_t n)
{
	// A forward word copy is safe whenever dst lies below src: every source
	// word is read before the store that could overlap it.
	if ((uintptr_t)dst < (uintptr_t)src)
		return memcpy(dst, src, n);
	if (n == 0)
		return dst;

	void *d = (u8 *)dst + n - 1;
	const void *s = (const u8 *)src + n - 1;
	asm volatile("std\n\t"
		     "rep movsb\n\t"
		     "cld"
		     : "+D"(d), "+S"(s), "+c"(n)
		     :
		     : "memory");
	return dst;
}

KAPI int memcmp(const void *a, const void *b, size_t n)
{
	const u8 *p = (const u8 *)a, *q = (const u8 *)b;

	for (; n; n--, p++, q++)
		if (*p != *q)
			return (int)*p - (int)*q;
	return 0;
}

KAPI void *memchr(const void *s, int c, size_t n)
{
	const u8 *p = (const u8 *)s;

	for (; n; n--, p++)
		if (*p == (u8)c)
			return (void *)p;
	return nullptr;
}

KAPI void *memscan(void *s, int c, size_t n)
{
	u8 *p = (u8 *)s;

	for (; n; n--, p++)
		if (*p == (u8)c)
			break;
	return p;
}

KAPI char *strcpy(char *dst, const char *src)
{
	char *d = dst;

	while ((*d++ = *src++) != '\0')
		;
	return dst;
}

KAPI char *strncpy(char *dst, const char *src, size_t n)
{
	size_t i = 0;

	for (; i < n && src[i] != '\0'; i++)
		dst[i] = src[i];
	for (; i < n; i++)
		dst[i] = '\0';
	return dst;
}

KAPI size_t strlcpy(char *dst, const char *src, size_t size)
{
	size_t len = strlen(src);

	if (size) {
		size_t copy = len >= size ? size - 1 : len;
		memcpy(dst, src, copy);
		dst[copy] = '\0';
	}
	return len;
}

KAPI char *strcat(char *dst, const char *src)
{
	strcpy(dst + strlen(dst), src);
	return dst;
}

KAPI char *strncat(char *dst, const char *src, size_t n)
{
	char *d = dst + strlen(dst);

	for (; n && *src != '\0'; n--)
		*d++ = *src++;
	*d = '\0';
	return dst;
}

KAPI size_t strlcat(char *dst, const char *src, size_t size)
{
	size_t dlen = strlen(dst);
	size_t slen = strlen(src);

	// A dst that already fills its buffer means the caller lost track of it;
	// carrying on would write past the end. Trap into the oops path.
	if (unlikely(dlen >= size))
		__builtin_trap();

	size_t room = size - dlen - 1;
	size_t copy = slen > room ? room : slen;
	memcpy(dst + dlen, src, copy);
	dst[dlen + copy] = '\0';
	return dlen + slen;
}

KAPI int strcmp(const char *a, const char *b)
{
	for (;; a++, b++) {
		u8 c1 = (u8)*a, c2 = (u8)*b;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (c1 == '\0')
			return 0;
	}
}

KAPI int strncmp(const char *a, const char *b, size_t n)
{
	for (; n; n--, a++, b++) {
		u8 c1 = (u8)*a, c2 = (u8)*b;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (c1 == '\0')
			break;
	}
	return 0;
}

KAPI int strnicmp(const char *a, const char *b, size_t n)
{
	u8 c1 = 0, c2 = 0;

	for (; n; n--) {
		c1 = (u8)*a++;
		c2 = (u8)*b++;
		if (c1 == '\0' || c2 == '\0')
			break;
		if (c1 == c2)
			continue;
		c1 = (u8)tolower(c1);
		c2 = (u8)tolower(c2);
		if (c1 != c2)
			break;
	}
	return (int)c1 - (int)c2;
}

KAPI int strcasecmp(const char *a, const char *b)
{
	int c1, c2;

	do {
		c1 = tolower((u8)*a++);
		c2 = tolower((u8)*b++);
	} while (c1 == c2 && c1 != 0);
	return c1 - c2;
}

KAPI int strncasecmp(const char *a, const char *b, size_t n)
{
	int c1, c2;

	// A zero count compares nothing; letting it wrap would lift the limit.
	if (n == 0)
		return 0;
	do {
		c1 = tolower((u8)*a++);
		c2 = tolower((u8)*b++);
	} while (--n > 0 && c1 == c2 && c1 != 0);
	return c1 - c2;
}

KAPI char *strchr(const char *s, int c)
{
	for (; *s != (char)c; s++)
		if (*s == '\0')
			return nullptr;
	return (char *)s;
}

KAPI char *strrchr(const char *s, int c)
{
	const char *p = s + strlen(s);

	for (;; p--) {
		if (*p == (char)c)
			return (char *)p;
		if (p == s)
			return nullptr;
	}
}

KAPI char *strnchr(const char *s, size_t n, int c)
{
	for (; n && *s != '\0'; n--, s++)
		if (*s == (char)c)
			return (char *)s;
	return nullptr;
}

KAPI size_t strlen(const char *s)
{
	const char *p = s;

	while (*p != '\0')
		p++;
	return p - s;
}

KAPI size_t strnlen(const char *s, size_t n)
{
	size_t len = 0;

	while (len < n && s[len] != '\0')
		len++;
	return len;
}

KAPI char *strstr(const char *s, const char *t)
{
	size_t tlen = strlen(t);

	if (tlen == 0)
		return (char *)s;
	for (size_t slen = strlen(s); slen >= tlen; slen--, s++)
		if (memcmp(s, t, tlen) == 0)
			return (char *)s;
	return nullptr;
}

KAPI size_t strspn(const char *s, const char *accept)
{
	size_t n = 0;

	while (s[n] != '\0' && strchr(accept, s[n]))
		n++;
	return n;
}

KAPI size_t strcspn(const char *s, const char *reject)
{
	size_t n = 0;

	while (s[n] != '\0' && !strchr(reject, s[n]))
		n++;
	return n;
}

KAPI char *strpbrk(const char *s, const char *set)
{
	for (; *s != '\0'; s++)
		if (strchr(set, *s))
			return (char *)s;
	return nullptr;
}

KAPI char *strsep(char **cursor, const char *delims)
{
	char *start = *cursor;

	if (!start)
		return nullptr;
	char *end = strpbrk(start, delims);
	if (end)
		*end++ = '\0';
	*cursor = end;
	return start;
}

KAPI char *strstrip(char *s)
{
	size_t len = strlen(s);

	if (len == 0)
		return s;
	while (len > 0 && isspace(s[len - 1]))
		len--;
	s[len] = '\0';
	while (*s != '\0' && isspace(*s))
		s++;
	return s;
}
