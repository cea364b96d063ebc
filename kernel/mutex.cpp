// Mutexes. The count is 1 free, 0 held and negative (-1) held with waiters
// possibly queued; while any waiter is queued the count stays -1, so every
// unlock takes the slow path and wakes the oldest waiter. There is no
// hand-off: the woken waiter must win the count again.
#include <kavix/mutex.h>
#include <kavix/sched.h>
#include <kavix/errno.h>

KAPI void __mutex_init(struct mutex *lock, const char *name)
{
	atomic_set(&lock->count, 1);
	spin_lock_init(&lock->wait_lock);
	INIT_LIST_HEAD(&lock->wait_list);
}

template <long State> static noinline int __sched mutex_lock_slowpath(struct mutex *lock)
{
	struct task_struct *task = current;
	struct mutex_waiter waiter;

	spin_lock(&lock->wait_lock);
	list_add_tail(&waiter.list, &lock->wait_list);
	waiter.task = task;

	int old = atomic_xchg(&lock->count, -1);
	while (old != 1) {
		old = atomic_xchg(&lock->count, -1);
		if (old == 1)
			break;
		// Only after a failed attempt is a pending signal looked at.
		if (State == TASK_INTERRUPTIBLE && signal_pending(task)) {
			list_del(&waiter.list);
			spin_unlock(&lock->wait_lock);
			return -EINTR;
		}
		__set_task_state(task, State);
		spin_unlock(&lock->wait_lock);
		schedule();
		spin_lock(&lock->wait_lock);
	}

	list_del(&waiter.list);
	// The last waiter in lets the next unlock take the fast path.
	if (list_empty(&lock->wait_list))
		atomic_set(&lock->count, 0);
	spin_unlock(&lock->wait_lock);
	return 0;
}

// The fast paths make only tail calls, so they need no frame: the
// reschedule offer's flag test is inline (it is nearly always clear), the
// offer itself and the slow path out of line.
template <long State> static noinline int __sched mutex_lock_resched(struct mutex *lock)
{
	cond_resched();
	if (likely(!atomic_dec_negative(&lock->count)))
		return 0;
	return mutex_lock_slowpath<State>(lock);
}

KAPI void __sched mutex_lock(struct mutex *lock)
{
	if (unlikely(need_resched()))
		mutex_lock_resched<TASK_UNINTERRUPTIBLE>(lock);
	else if (unlikely(atomic_dec_negative(&lock->count)))
		mutex_lock_slowpath<TASK_UNINTERRUPTIBLE>(lock);
}

KAPI int __sched mutex_lock_interruptible(struct mutex *lock)
{
	if (unlikely(need_resched()))
		return mutex_lock_resched<TASK_INTERRUPTIBLE>(lock);
	if (likely(!atomic_dec_negative(&lock->count)))
		return 0;
	return mutex_lock_slowpath<TASK_INTERRUPTIBLE>(lock);
}

KAPI void __sched mutex_lock_contended(struct mutex *lock) { mutex_lock_slowpath<TASK_UNINTERRUPTIBLE>(lock); }

KAPI int mutex_trylock(struct mutex *lock) { return atomic_cmpxchg(&lock->count, 1, 0) == 1; }

static noinline void __sched mutex_unlock_slowpath(struct mutex *lock)
{
	spin_lock(&lock->wait_lock);
	atomic_set(&lock->count, 1);
	if (!list_empty(&lock->wait_list)) {
		struct mutex_waiter *waiter = list_first_entry(&lock->wait_list, struct mutex_waiter, list);
		wake_up_process(waiter->task);
	}
	spin_unlock(&lock->wait_lock);
}

KAPI void __sched mutex_unlock_contended(struct mutex *lock) { mutex_unlock_slowpath(lock); }

KAPI void __sched mutex_unlock(struct mutex *lock)
{
	if (likely(atomic_inc_positive(&lock->count)))
		return;
	mutex_unlock_slowpath(lock);
}
