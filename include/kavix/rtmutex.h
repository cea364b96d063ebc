// Priority-inheritance mutexes: a sleeping lock whose waiters are served by
// priority and lend theirs to the owner, along chains of owners that wait
// themselves. The priority-inheritance futexes keep one per contended word.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>
#include <kavix/plist.h>

struct task_struct;
struct hrtimer_sleeper;

// owner holds the task with two flag bits below it; a null task without
// flags is a free lock.
#define RT_MUTEX_OWNER_PENDING 1UL // handed over, not yet taken by the new owner
#define RT_MUTEX_HAS_WAITERS 2UL   // waiters queued, or one about to queue
#define RT_MUTEX_OWNER_MASKALL 3UL

struct rt_mutex {
	spinlock_t wait_lock;         // wait_list and the flag bits of owner
	struct plist_head wait_list;  // waiters by priority, arrival order within one
	struct task_struct *owner;
};

// One per sleeping task, on its stack.
struct rt_mutex_waiter {
	struct plist_node list_entry;    // in lock->wait_list
	struct plist_node pi_list_entry; // in the owner's pi_waiters, while the lock's top waiter
	struct task_struct *task;        // null once the lock has been handed to it
	struct rt_mutex *lock;
};

static inline struct task_struct *rt_mutex_owner(const struct rt_mutex *lock)
{
	return (struct task_struct *)((unsigned long)lock->owner & ~RT_MUTEX_OWNER_MASKALL);
}
static inline int rt_mutex_is_locked(const struct rt_mutex *lock) { return lock->owner != nullptr; }

// The longest owner chain a priority walk follows (sysctl "max_lock_depth").
KAPI int max_lock_depth;

KAPI void __rt_mutex_init(struct rt_mutex *lock, const char *name);
#define rt_mutex_init(lock) __rt_mutex_init((lock), #lock)
KAPI void rt_mutex_destroy(struct rt_mutex *lock);
KAPI void rt_mutex_lock(struct rt_mutex *lock);
// 0, -EINTR or -EDEADLK.
KAPI [[nodiscard]] int rt_mutex_lock_interruptible(struct rt_mutex *lock, int detect_deadlock);
// timeout: an initialised sleeper with an absolute expiry, or null. 0,
// -EINTR, -ETIMEDOUT or -EDEADLK.
KAPI [[nodiscard]] int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout,
					   int detect_deadlock);
// 1 when taken.
KAPI [[nodiscard]] int rt_mutex_trylock(struct rt_mutex *lock);
KAPI void rt_mutex_unlock(struct rt_mutex *lock);

// For the priority-inheritance futexes: a lock created already held by
// another task, released on its behalf, and the task it would go to next.
KAPI void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *proxy_owner);
KAPI void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *proxy_owner);
KAPI struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock);

// For the scheduler: the priority a task must run at (its own, or the
// better one of its top waiter), and the re-sorting of chains after the
// scheduler changed a task's priority.
KAPI int rt_mutex_getprio(struct task_struct *task);
KAPI void rt_mutex_adjust_pi(struct task_struct *task);
KAPI void rt_mutex_adjust_prio(struct task_struct *task);
// A new task owns no lock and waits for none.
KAPI void rt_mutex_init_task(struct task_struct *p);
