// User-memory copies. Scaffolding until the exception-table fix-ups exist:
// the range is checked against the address limit and the copy is plain, so a
// fault on an unmapped user page is not yet repaired.
#include <asm/uaccess.h>

KAPI unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	if (!access_ok(VERIFY_WRITE, to, n))
		return n;
	__builtin_memcpy(to, from, n);
	return 0;
}

KAPI unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	if (!access_ok(VERIFY_READ, from, n)) {
		__builtin_memset(to, 0, n);
		return n;
	}
	__builtin_memcpy(to, from, n);
	return 0;
}

KAPI unsigned long clear_user(void *to, unsigned long n)
{
	if (!access_ok(VERIFY_WRITE, to, n))
		return n;
	__builtin_memset(to, 0, n);
	return 0;
}

KAPI long strncpy_from_user(char *dst, const char *src, long count)
{
	long i;
	for (i = 0; i < count; i++) {
		if (!access_ok(VERIFY_READ, src + i, 1))
			return -EFAULT;
		dst[i] = src[i];
		if (!dst[i])
			break;
	}
	return i;
}

KAPI long strnlen_user(const char *str, long n)
{
	for (long i = 0; i < n; i++) {
		if (!access_ok(VERIFY_READ, str + i, 1))
			return 0;
		if (!str[i])
			return i + 1;
	}
	return n + 1;
}
