// Counting semaphores. The uncontended paths are single locked instructions;
// the contended ones call the out-of-line slow paths.
#pragma once

#include <asm/atomic.h>
#include <kavix/wait.h>

struct semaphore {
	atomic_t count; // > 0 free units; <= 0 contended
	int sleepers;   // slow-path correction, guarded by wait.lock
	wait_queue_head_t wait;
};

#define __SEMAPHORE_INITIALIZER(name, n) { ATOMIC_INIT(n), 0, __WAIT_QUEUE_HEAD_INITIALIZER((name).wait) }
#define DECLARE_MUTEX(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

static inline void sema_init(struct semaphore *sem, int val)
{
	atomic_set(&sem->count, val);
	sem->sleepers = 0;
	init_waitqueue_head(&sem->wait);
}

static inline void init_MUTEX(struct semaphore *sem) { sema_init(sem, 1); }
static inline void init_MUTEX_LOCKED(struct semaphore *sem) { sema_init(sem, 0); }

KAPI void __down(struct semaphore *sem);
KAPI int __down_interruptible(struct semaphore *sem);
KAPI int __down_trylock(struct semaphore *sem);
KAPI void __up(struct semaphore *sem);

// The slow paths as the inline operations below reach them (defined in
// arch/x86/lib/semaphore.cpp): the semaphore in %eax, every other register
// kept but the flags, so a fast path clobbers nothing around its call.
// The interruptible and trylock forms return their result in %eax.
KAPI void __down_failed(struct semaphore *sem);
KAPI int __down_failed_interruptible(struct semaphore *sem);
KAPI int __down_failed_trylock(struct semaphore *sem);
KAPI void __up_wakeup(struct semaphore *sem);

static_assert(__builtin_offsetof(struct semaphore, count) == 0, "the fast paths address the count as the semaphore");

static inline void down(struct semaphore *sem)
{
	__asm__ __volatile__("lock; decl (%0)\n\tjns 1f\n\tcall __down_failed\n1:" : : "a"(sem) : "memory", "cc");
}

static inline int down_interruptible(struct semaphore *sem)
{
	int result;
	__asm__ __volatile__("lock; decl (%1)\n\tjns 1f\n\tcall __down_failed_interruptible\n\tjmp 2f\n"
			     "1:\txorl %0, %0\n2:"
			     : "=a"(result)
			     : "0"(sem)
			     : "memory", "cc");
	return result;
}

// 0 when the unit was taken, 1 when the semaphore was busy.
static inline int down_trylock(struct semaphore *sem)
{
	int result;
	__asm__ __volatile__("lock; decl (%1)\n\tjns 1f\n\tcall __down_failed_trylock\n\tjmp 2f\n"
			     "1:\txorl %0, %0\n2:"
			     : "=a"(result)
			     : "0"(sem)
			     : "memory", "cc");
	return result;
}

static inline void up(struct semaphore *sem)
{
	__asm__ __volatile__("lock; incl (%0)\n\tjg 1f\n\tcall __up_wakeup\n1:" : : "a"(sem) : "memory", "cc");
}
