// Checked access to user memory. Addresses are checked against the current
// thread's address limit before the access; a fault during the access is
// repaired through the exception table. Copies return the number of bytes
// not transferred; single values and strings return 0, a length or -EFAULT.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/errno.h>
#include <asm/thread_info.h>

// An exception-table entry for inline assembly: a fault at the
// instruction labelled insn resumes at fixup (labels or asm goto operands,
// written as the assembler takes them: EXTABLE_ENTRY(1b, %l2)).
#define EXTABLE_ENTRY(insn, fixup) \
	".pushsection __ex_table,\"a\"\n\t.align 4\n\t.long " #insn ", " #fixup "\n\t.popsection\n"

#define VERIFY_READ 0
#define VERIFY_WRITE 1

#define get_fs() (current_thread_info()->addr_limit)
#define set_fs(x) (current_thread_info()->addr_limit = (x))
#define get_ds() (KERNEL_DS)
#define segment_eq(a, b) ((a).seg == (b).seg)

// True when [addr, addr + size) does not wrap and ends at or below the
// address limit of the thread whose record ti is, or the current one's.
static inline bool __range_ok_for(const struct thread_info *ti, const void *addr, unsigned long size)
{
	unsigned long a = (unsigned long)addr;
	return a + size >= a && a + size <= ti->addr_limit.seg;
}

static inline bool __range_ok(const void *addr, unsigned long size)
{
	return __range_ok_for(current_thread_info(), addr, size);
}

#define access_ok(type, addr, size) __range_ok((const void *)(addr), (unsigned long)(size))

// Under this alignment mask a repeated-string word copy between differently
// aligned buffers is slow on this processor (set by the CPU set-up).
struct movsl_mask {
	int mask;
};
KAPI struct movsl_mask movsl_mask;

// ---- Raw copies: no range check ----
KAPI unsigned long __copy_to_user_ll(void *to, const void *from, unsigned long n);
// After a fault the rest of the destination is zero-filled.
KAPI unsigned long __copy_from_user_ll(void *to, const void *from, unsigned long n);
KAPI unsigned long __copy_from_user_ll_nozero(void *to, const void *from, unsigned long n);
// Above 64 bytes on SSE2 processors the stores bypass the cache.
KAPI unsigned long __copy_from_user_ll_nocache(void *to, const void *from, unsigned long n);
KAPI unsigned long __copy_from_user_ll_nocache_nozero(void *to, const void *from, unsigned long n);
KAPI unsigned long __clear_user(void *to, unsigned long n);
KAPI long __strncpy_from_user(char *dst, const char *src, long count);

#define __copy_to_user(to, from, n) __copy_to_user_ll((to), (from), (n))
#define __copy_from_user(to, from, n) __copy_from_user_ll((to), (from), (n))
#define __copy_to_user_inatomic __copy_to_user
#define __copy_from_user_inatomic(to, from, n) __copy_from_user_ll_nozero((to), (from), (n))

// ---- Checked forms ----
KAPI unsigned long copy_to_user(void *to, const void *from, unsigned long n);
// Out of range: all n destination bytes are zeroed.
KAPI unsigned long copy_from_user(void *to, const void *from, unsigned long n);
KAPI unsigned long clear_user(void *to, unsigned long n);
// The length copied without the NUL, count when no NUL came within count
// bytes, or -EFAULT.
KAPI long strncpy_from_user(char *dst, const char *src, long count);
// The string's size with its NUL, n + 1 when longer than n, 0 on a fault.
KAPI long strnlen_user(const char *str, long n);
#define strlen_user(str) strnlen_user((str), 0x7ffffffe)

// ---- Single values ----
// __get_user_N: address in EAX; gives the error (0 or -EFAULT) in EAX and the
// zero-extended value (0 after an error) in EDX.
// __put_user_N: value in EAX (EDX:EAX for 8 bytes), address in ECX; gives
// the error in EAX and uses EBX.
KAPI void __get_user_1(void);
KAPI void __get_user_2(void);
KAPI void __get_user_4(void);
KAPI void __put_user_1(void);
KAPI void __put_user_2(void);
KAPI void __put_user_4(void);
KAPI void __put_user_8(void);

template <unsigned N> [[nodiscard]] static inline int __get_user_n(unsigned long &val, const void *ptr)
{
	int err;
	if constexpr (N == 1)
		__asm__ __volatile__("call __get_user_1" : "=a"(err), "=d"(val) : "0"(ptr) : "cc", "memory");
	else if constexpr (N == 2)
		__asm__ __volatile__("call __get_user_2" : "=a"(err), "=d"(val) : "0"(ptr) : "cc", "memory");
	else {
		static_assert(N == 4, "single values of 1, 2 or 4 bytes");
		__asm__ __volatile__("call __get_user_4" : "=a"(err), "=d"(val) : "0"(ptr) : "cc", "memory");
	}
	return err;
}

template <unsigned N> [[nodiscard]] static inline int __put_user_n(u64 val, void *ptr)
{
	int err;
	if constexpr (N == 1)
		__asm__ __volatile__("call __put_user_1" : "=a"(err) : "0"((u32)val), "c"(ptr) : "ebx", "cc", "memory");
	else if constexpr (N == 2)
		__asm__ __volatile__("call __put_user_2" : "=a"(err) : "0"((u32)val), "c"(ptr) : "ebx", "cc", "memory");
	else if constexpr (N == 4)
		__asm__ __volatile__("call __put_user_4" : "=a"(err) : "0"((u32)val), "c"(ptr) : "ebx", "cc", "memory");
	else {
		static_assert(N == 8, "single values of 1, 2, 4 or 8 bytes");
		u32 lo = (u32)val, hi = (u32)(val >> 32);
		__asm__ __volatile__("call __put_user_8" : "=a"(err), "+d"(hi) : "0"(lo), "c"(ptr) : "ebx", "cc", "memory");
	}
	return err;
}

#ifndef __KAVIX_HOSTED_TEST
// x receives the value, or 0 after -EFAULT.
template <typename X, typename T> [[nodiscard]] static inline int get_user_val(X &x, const T *ptr)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "get_user of 1, 2 or 4 bytes");
	unsigned long v;
	int err = __get_user_n<sizeof(T)>(v, ptr);
	T t;
	__builtin_memcpy(&t, &v, sizeof(T)); // little-endian: the low bytes
	x = (X)t;
	return err;
}

template <typename T> [[nodiscard]] static inline int put_user_val(T x, T *ptr)
{
	u64 v = 0;
	__builtin_memcpy(&v, &x, sizeof(T));
	return __put_user_n<sizeof(T)>(v, ptr);
}
#else
// Unit tests of code that only uses these keep their own user memory
// behind faked copies, which single values go through as well.
template <typename X, typename T> [[nodiscard]] static inline int get_user_val(X &x, const T *ptr)
{
	T t;
	int err = copy_from_user(&t, ptr, sizeof(T)) ? -EFAULT : 0;
	x = (X)t;
	return err;
}

template <typename T> [[nodiscard]] static inline int put_user_val(T x, T *ptr)
{
	return copy_to_user(ptr, &x, sizeof(T)) ? -EFAULT : 0;
}
#endif

#define get_user(x, ptr) get_user_val((x), (ptr))
#define put_user(x, ptr) put_user_val<__typeof__(*(ptr))>((x), (ptr))
#define __get_user(x, ptr) get_user(x, ptr)
#define __put_user(x, ptr) put_user(x, ptr)
