// Checked access to user memory. Copies return the number of bytes not
// transferred; single values return 0 or -EFAULT.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/errno.h>
#include <asm/thread_info.h>

#define VERIFY_READ 0
#define VERIFY_WRITE 1

#define get_fs() (current_thread_info()->addr_limit)
#define set_fs(x) (current_thread_info()->addr_limit = (x))
#define get_ds() (KERNEL_DS)
#define segment_eq(a, b) ((a).seg == (b).seg)

// True when [addr, addr + size) lies below the current address limit; the
// kernel's own limit admits every address.
static inline bool __range_ok(const void *addr, unsigned long size)
{
	unsigned long a = (unsigned long)addr;
	unsigned long limit = current_thread_info()->addr_limit.seg;
	if (limit == 0xFFFFFFFFUL)
		return true;
	return a + size >= a && a + size <= limit;
}

#define access_ok(type, addr, size) __range_ok((const void *)(addr), (unsigned long)(size))

KAPI unsigned long copy_to_user(void *to, const void *from, unsigned long n);
KAPI unsigned long copy_from_user(void *to, const void *from, unsigned long n);
KAPI unsigned long clear_user(void *to, unsigned long n);
KAPI long strncpy_from_user(char *dst, const char *src, long count);
KAPI long strnlen_user(const char *str, long n);

template <typename T>
[[nodiscard]] static inline int get_user_val(T &x, const T *ptr)
{
	return copy_from_user(&x, ptr, sizeof(T)) ? -EFAULT : 0;
}

template <typename T>
[[nodiscard]] static inline int put_user_val(T x, T *ptr)
{
	return copy_to_user(ptr, &x, sizeof(T)) ? -EFAULT : 0;
}

#define get_user(x, ptr) get_user_val((x), (ptr))
#define put_user(x, ptr) put_user_val<__typeof__(*(ptr))>((x), (ptr))
