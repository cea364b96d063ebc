// Sleeping mutexes with one owner. count: 1 free, 0 held, negative held with
// waiters possibly queued; the uncontended lock and unlock are one locked
// instruction each. Not for interrupt context.
#pragma once

#include <asm/atomic.h>
#include <asm/thread_info.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>

struct task_struct;

struct mutex {
	atomic_t count;
	spinlock_t wait_lock; // guards wait_list
	struct list_head wait_list; // mutex_waiter records, oldest first
};

// Lives on the sleeping task's stack.
struct mutex_waiter {
	struct list_head list;
	struct task_struct *task;
};

#define __MUTEX_INITIALIZER(lockname) { ATOMIC_INIT(1), { 1 }, { &(lockname).wait_list, &(lockname).wait_list } }
#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)

KAPI void __mutex_init(struct mutex *lock, const char *name);
#define mutex_init(mutex) __mutex_init((mutex), #mutex)

static inline int mutex_is_locked(struct mutex *lock) { return atomic_read(&lock->count) != 1; }

KAPI void mutex_lock(struct mutex *lock);
KAPI [[nodiscard]] int mutex_lock_interruptible(struct mutex *lock);
KAPI int mutex_trylock(struct mutex *lock);
KAPI void mutex_unlock(struct mutex *lock);

// The waits behind the inline forms below: the lock's once the count went
// negative (the caller took it down already), the unlock's once it was
// not positive (the caller raised it already).
KAPI void mutex_lock_contended(struct mutex *lock);
KAPI void mutex_unlock_contended(struct mutex *lock);

// The fast steps of mutex_lock and mutex_unlock on a mutex's count, with
// the calls for the other cases given by the caller: one that knows the
// mutex through an object of its own passes steps that take the object,
// and its fast path never works out the mutex's address.
//
// The lock's count comes as a step too, giving its address only after
// the reschedule test: an address passed as a value is worked out ahead
// of that test, and a caller whose later waits name the same mutex then
// keeps it in a register from there, one instruction more on every lock
// (the pipe's reads did). A caller holding its thread's record passes it.
// The lock step alone, without the offer to reschedule: for a caller
// just back from schedule(), which ran whatever asked for the processor
// and tested the flag again on its way out; one asked for since waits
// for the return to user mode.
template <typename Contended> static __always_inline void mutex_relock_fast(atomic_t *count, Contended contended)
{
	if (unlikely(atomic_dec_negative(count)))
		contended();
}

template <typename Count, typename Resched, typename Contended>
static __always_inline void mutex_lock_fast(Count count, Resched resched, Contended contended,
					    struct thread_info *ti = current_thread_info())
{
	if (unlikely((ti->flags >> TIF_NEED_RESCHED) & 1))
		resched();
	else
		mutex_relock_fast(count(), contended);
}

template <typename Contended> static __always_inline void mutex_unlock_fast(atomic_t *count, Contended contended)
{
	if (unlikely(!atomic_inc_positive(count)))
		contended();
}

// mutex_lock and mutex_unlock inline, for the hottest callers: the same
// offer to reschedule first (taken by mutex_lock itself), the same single
// locked instruction, the waits out of line.
static __always_inline void mutex_lock_inline(struct mutex *lock)
{
	mutex_lock_fast([=] { return &lock->count; }, [=] { mutex_lock(lock); }, [=] { mutex_lock_contended(lock); });
}

static __always_inline void mutex_relock_inline(struct mutex *lock)
{
	mutex_relock_fast(&lock->count, [=] { mutex_lock_contended(lock); });
}

static __always_inline void mutex_unlock_inline(struct mutex *lock)
{
	mutex_unlock_fast(&lock->count, [=] { mutex_unlock_contended(lock); });
}

// Holds a mutex for a scope.
class MutexGuard {
public:
	explicit MutexGuard(struct mutex *m) : m_(m) { mutex_lock(m); }
	~MutexGuard() { mutex_unlock(m_); }
	MutexGuard(const MutexGuard &) = delete;
	MutexGuard &operator=(const MutexGuard &) = delete;

private:
	struct mutex *m_;
};
