// Duplication and resizing helpers of the general allocator: copies of
// strings and buffers, and krealloc. They allocate on behalf of their caller
// so that allocation tracking names the real user.
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

KAPI char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strlen(s) + 1;
	char *buf = (char *)__kmalloc_track_caller(len, gfp, __builtin_return_address(0));
	if (buf)
		memcpy(buf, s, len);
	return buf;
}

KAPI char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strnlen(s, max);
	char *buf = (char *)__kmalloc_track_caller(len + 1, gfp, __builtin_return_address(0));
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

KAPI void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = __kmalloc_track_caller(len, gfp, __builtin_return_address(0));
	if (p)
		memcpy(p, src, len);
	return p;
}

KAPI void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (unlikely(!new_size)) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	size_t ks = p ? ksize(p) : 0;
	if (ks >= new_size)
		return (void *)p;
	void *ret = __kmalloc_track_caller(new_size, flags, __builtin_return_address(0));
	if (ret && p) {
		memcpy(ret, p, ks);
		kfree(p);
	}
	return ret;
}

// A user string into a kernel buffer of at most n bytes, its zero included.
KAPI char *strndup_user(const char *s, long n)
{
	long length = strnlen_user(s, n);
	if (!length)
		return (char *)ERR_PTR(-EFAULT);
	if (length > n)
		return (char *)ERR_PTR(-EINVAL);
	char *p = (char *)kmalloc((size_t)length, GFP_KERNEL);
	if (!p)
		return (char *)ERR_PTR(-ENOMEM);
	if (copy_from_user(p, s, (unsigned long)length)) {
		kfree(p);
		return (char *)ERR_PTR(-EFAULT);
	}
	p[length - 1] = '\0';
	return p;
}
