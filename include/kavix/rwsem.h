// Sleeping reader-writer semaphores. The count's low 16 bits count active
// holders; every writer that holds or wants the lock and every queued
// sleeper adds the waiting bias. The fast paths are single locked
// instructions; contention goes to the slow paths in lib/rwsem.cpp.
#pragma once

#include <asm/atomic.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>

struct task_struct;

#define RWSEM_UNLOCKED_VALUE 0x00000000
#define RWSEM_ACTIVE_BIAS 0x00000001
#define RWSEM_ACTIVE_MASK 0x0000ffff
#define RWSEM_WAITING_BIAS (-0x00010000)
#define RWSEM_ACTIVE_READ_BIAS RWSEM_ACTIVE_BIAS
#define RWSEM_ACTIVE_WRITE_BIAS (RWSEM_WAITING_BIAS + RWSEM_ACTIVE_BIAS)

struct rw_semaphore {
	atomic_t count;
	spinlock_t wait_lock; // guards wait_list; taken with interrupts off
	struct list_head wait_list; // rwsem_waiter records in arrival order
};

#define RWSEM_WAITING_FOR_READ 0x00000001
#define RWSEM_WAITING_FOR_WRITE 0x00000002

// Lives on the sleeper's stack; the waker clears task when it grants the lock.
struct rwsem_waiter {
	struct list_head list;
	struct task_struct *task;
	unsigned int flags;
};

static_assert(RWSEM_ACTIVE_WRITE_BIAS == (int)0xffff0001, "write bias is the waiting bias plus one holder");

#define __RWSEM_INITIALIZER(name) { ATOMIC_INIT(RWSEM_UNLOCKED_VALUE), { 1 }, { &(name).wait_list, &(name).wait_list } }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

KAPI void __init_rwsem(struct rw_semaphore *sem, const char *name);
#define init_rwsem(sem) __init_rwsem((sem), #sem)

// Slow paths, each returning the semaphore.
KAPI struct rw_semaphore *rwsem_down_read_failed(struct rw_semaphore *sem);
KAPI struct rw_semaphore *rwsem_down_write_failed(struct rw_semaphore *sem);
KAPI struct rw_semaphore *rwsem_wake(struct rw_semaphore *sem);
KAPI struct rw_semaphore *rwsem_downgrade_wake(struct rw_semaphore *sem);

// The slow paths as the inline lock steps below reach them (defined in
// arch/x86/lib/rwsem.cpp): the semaphore in %eax, every register kept
// but the flags. call_rwsem_wake is entered only once the count went
// negative; it wakes the queue when %dx, the count before the release,
// shows that the releaser was the last active holder.
KAPI struct rw_semaphore *call_rwsem_down_read_failed(struct rw_semaphore *sem);
KAPI struct rw_semaphore *call_rwsem_down_write_failed(struct rw_semaphore *sem);
KAPI struct rw_semaphore *call_rwsem_wake(struct rw_semaphore *sem);
KAPI struct rw_semaphore *call_rwsem_downgrade_wake(struct rw_semaphore *sem);

static_assert(__builtin_offsetof(struct rw_semaphore, count) == 0, "the lock steps address the count as the semaphore");

KAPI void down_read(struct rw_semaphore *sem);
// down_read's lock step alone, for a hot caller that makes its own
// reschedule test first.
static __always_inline void __down_read(struct rw_semaphore *sem)
{
	__asm__ __volatile__("lock; incl (%0)\n\tjns 1f\n\tcall call_rwsem_down_read_failed\n1:"
			     :
			     : "a"(sem)
			     : "memory", "cc");
}
KAPI int down_read_trylock(struct rw_semaphore *sem);
KAPI void down_write(struct rw_semaphore *sem);
// down_write's lock step alone, for a hot caller that makes its own
// reschedule test first. Uncontended only when the count was 0 before.
static __always_inline void __down_write(struct rw_semaphore *sem)
{
	int old = RWSEM_ACTIVE_WRITE_BIAS;
	__asm__ __volatile__("lock; xaddl %0, (%1)\n\ttestl %0, %0\n\tjz 1f\n\tcall call_rwsem_down_write_failed\n1:"
			     : "+d"(old)
			     : "a"(sem)
			     : "memory", "cc");
}
KAPI int down_write_trylock(struct rw_semaphore *sem);
KAPI void up_read(struct rw_semaphore *sem);
KAPI void up_write(struct rw_semaphore *sem);
KAPI void downgrade_write(struct rw_semaphore *sem);

// The release steps behind up_read and up_write: the queue is woken when
// sleepers wait (the count went negative) and this was the last active
// holder (the active part went from 1 to 0, which call_rwsem_wake reads
// from the old count left in %edx).
static __always_inline void __up_read(struct rw_semaphore *sem)
{
	int old = -RWSEM_ACTIVE_READ_BIAS;
	__asm__ __volatile__("lock; xaddl %0, (%1)\n\tjns 1f\n\tcall call_rwsem_wake\n1:"
			     : "+d"(old)
			     : "a"(sem)
			     : "memory", "cc");
}

static __always_inline void __up_write(struct rw_semaphore *sem)
{
	int old = -RWSEM_ACTIVE_WRITE_BIAS;
	__asm__ __volatile__("lock; xaddl %0, (%1)\n\tjns 1f\n\tcall call_rwsem_wake\n1:"
			     : "+d"(old)
			     : "a"(sem)
			     : "memory", "cc");
}

// The writer drops its waiting bias and keeps one active hold as a reader;
// readers queued at the head may join it while others still wait.
static __always_inline void __downgrade_write(struct rw_semaphore *sem)
{
	__asm__ __volatile__("lock; addl %1, (%0)\n\tjns 1f\n\tcall call_rwsem_downgrade_wake\n1:"
			     :
			     : "a"(sem), "i"(-RWSEM_WAITING_BIAS)
			     : "memory", "cc");
}

static inline int rwsem_is_locked(struct rw_semaphore *sem) { return atomic_read(&sem->count) != 0; }

class ReadSemGuard {
public:
	explicit ReadSemGuard(struct rw_semaphore *s) : s_(s) { down_read(s); }
	~ReadSemGuard() { up_read(s_); }
	ReadSemGuard(const ReadSemGuard &) = delete;
	ReadSemGuard &operator=(const ReadSemGuard &) = delete;

private:
	struct rw_semaphore *s_;
};

class WriteSemGuard {
public:
	explicit WriteSemGuard(struct rw_semaphore *s) : s_(s) { down_write(s); }
	~WriteSemGuard() { up_write(s_); }
	WriteSemGuard(const WriteSemGuard &) = delete;
	WriteSemGuard &operator=(const WriteSemGuard &) = delete;

private:
	struct rw_semaphore *s_;
};
