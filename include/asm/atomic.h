// Atomic counters with lock-prefixed instructions (the kernel is always SMP).
#pragma once

#include <kavix/types.h>

typedef struct {
	volatile int counter;
} atomic_t;

#define ATOMIC_INIT(i) { (i) }
#define LOCK_PREFIX "lock; "

static inline int atomic_read(const atomic_t *v) { return v->counter; }
// Whether the counter holds i, by one compare against the counter in
// memory: a read of the volatile counter and a test of it take two. A
// plain read for the compiler, which may reuse or move it like any other.
static inline bool atomic_read_is(const atomic_t *v, int i)
{
	bool eq;
	__asm__("cmpl %2, %1" : "=@cce"(eq) : "m"(v->counter), "ir"(i));
	return eq;
}
static inline void atomic_set(atomic_t *v, int i) { v->counter = i; }

static inline void atomic_add(int i, atomic_t *v)
{
	__asm__ __volatile__(LOCK_PREFIX "addl %1,%0" : "+m"(v->counter) : "ir"(i) : "memory");
}

static inline void atomic_sub(int i, atomic_t *v)
{
	__asm__ __volatile__(LOCK_PREFIX "subl %1,%0" : "+m"(v->counter) : "ir"(i) : "memory");
}

static inline void atomic_inc(atomic_t *v) { atomic_add(1, v); }
static inline void atomic_dec(atomic_t *v) { atomic_sub(1, v); }

// Returns the new value.
static inline int atomic_add_return(int i, atomic_t *v)
{
	int old = i;
	__asm__ __volatile__(LOCK_PREFIX "xaddl %0, %1" : "+r"(old), "+m"(v->counter) : : "memory");
	return old + i;
}

static inline int atomic_sub_return(int i, atomic_t *v) { return atomic_add_return(-i, v); }
static inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static inline int atomic_dec_return(atomic_t *v) { return atomic_add_return(-1, v); }
// Whether the new value is zero, told by the flags of the locked step:
// the old value need not be fetched and compared.
static inline bool atomic_sub_and_test(int i, atomic_t *v)
{
	bool zero;
	__asm__ __volatile__(LOCK_PREFIX "subl %2,%0" : "+m"(v->counter), "=@ccz"(zero) : "ir"(i) : "memory");
	return zero;
}
// A locked step by one and a test of the new value by one flag
// condition: zero for the and-test forms, the sign for the mutex's fast
// paths (less, greater).
#define ATOMIC_STEP_TEST(NAME, INSN, CC)                                                                   \
	static inline bool NAME(atomic_t *v)                                                               \
	{                                                                                                  \
		bool r;                                                                                    \
		__asm__ __volatile__(LOCK_PREFIX INSN " %0" : "+m"(v->counter), "=@cc" CC(r) : : "memory"); \
		return r;                                                                                  \
	}
ATOMIC_STEP_TEST(atomic_dec_and_test, "decl", "z")
ATOMIC_STEP_TEST(atomic_inc_and_test, "incl", "z")
ATOMIC_STEP_TEST(atomic_dec_negative, "decl", "l")
ATOMIC_STEP_TEST(atomic_inc_positive, "incl", "g")
#undef ATOMIC_STEP_TEST
static inline bool atomic_add_negative(int i, atomic_t *v) { return atomic_add_return(i, v) < 0; }

static inline int atomic_cmpxchg(atomic_t *v, int old, int n)
{
	int prev;
	__asm__ __volatile__(LOCK_PREFIX "cmpxchgl %2,%1"
			     : "=a"(prev), "+m"(v->counter)
			     : "r"(n), "0"(old)
			     : "memory");
	return prev;
}

// Adds a unless the counter holds u; true when it added.
static inline bool atomic_add_unless(atomic_t *v, int a, int u)
{
	int c = atomic_read(v);
	for (;;) {
		if (c == u)
			return false;
		int old = atomic_cmpxchg(v, c, c + a);
		if (old == c)
			return true;
		c = old;
	}
}
#define atomic_inc_not_zero(v) atomic_add_unless((v), 1, 0)

static inline int atomic_xchg(atomic_t *v, int n)
{
	__asm__ __volatile__("xchgl %0,%1" : "+r"(n), "+m"(v->counter) : : "memory");
	return n;
}

template <typename T>
static inline T xchg(volatile T *ptr, T v)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 4, "xchg on bytes or words");
	__asm__ __volatile__("xchg %0,%1" : "+q"(v), "+m"(*ptr) : : "memory");
	return v;
}

template <typename T>
static inline T cmpxchg(volatile T *ptr, T old, T n)
{
	static_assert(sizeof(T) == 4, "cmpxchg on words");
	T prev;
	__asm__ __volatile__(LOCK_PREFIX "cmpxchgl %2,%1" : "=a"(prev), "+m"(*ptr) : "r"(n), "0"(old) : "memory");
	return prev;
}

// The same without the bus lock, for a word that no other CPU changes: one
// instruction, so an interrupt on this CPU finds it either done or not begun.
template <typename T>
static inline T cmpxchg_local(volatile T *ptr, T old, T n)
{
	static_assert(sizeof(T) == 4, "cmpxchg on words");
	T prev;
	__asm__ __volatile__("cmpxchgl %2,%1" : "=a"(prev), "+m"(*ptr) : "r"(n), "0"(old) : "memory");
	return prev;
}

#define smp_mb() __asm__ __volatile__(LOCK_PREFIX "addl $0,0(%%esp)" ::: "memory")
#define smp_rmb() smp_mb()
#define smp_wmb() barrier()
#define mb() smp_mb()
// The locked instructions of atomic and bit operations already order
// memory on x86: only the compiler needs telling.
#define smp_mb__before_atomic_dec() barrier()
#define smp_mb__after_atomic_dec() barrier()
#define smp_mb__before_atomic_inc() barrier()
#define smp_mb__after_atomic_inc() barrier()
#define smp_mb__before_clear_bit() barrier()
#define smp_mb__after_clear_bit() barrier()
#define rmb() smp_rmb()
#define wmb() smp_wmb()
