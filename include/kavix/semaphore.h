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

static inline void down(struct semaphore *sem)
{
	if (atomic_dec_return(&sem->count) < 0)
		__down(sem);
}

static inline int down_interruptible(struct semaphore *sem)
{
	if (atomic_dec_return(&sem->count) < 0)
		return __down_interruptible(sem);
	return 0;
}

// 0 when the unit was taken, 1 when the semaphore was busy.
static inline int down_trylock(struct semaphore *sem)
{
	if (atomic_dec_return(&sem->count) < 0)
		return __down_trylock(sem);
	return 0;
}

static inline void up(struct semaphore *sem)
{
	if (atomic_inc_return(&sem->count) <= 0)
		__up(sem);
}
