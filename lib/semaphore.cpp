// Contended paths of the counting semaphores. The sleepers count corrects
// the count for the failed decrements of the tasks asleep: each sleeper
// adds back all but one unit of it, so that whoever finds the count not
// negative after that owns the unit. Guarded by the wait queue's lock.
#include <kavix/semaphore.h>
#include <kavix/sched.h>
#include <kavix/errno.h>

KAPI void __up(struct semaphore *sem) { wake_up(&sem->wait); }

template <bool Interruptible> static int __sched down_common(struct semaphore *sem)
{
	struct task_struct *tsk = current;
	DECLARE_WAITQUEUE(wait, tsk);
	int result = 0;
	unsigned long flags;

	tsk->state = Interruptible ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE;
	spin_lock_irqsave(&sem->wait.lock, flags);
	wait.flags |= WQ_FLAG_EXCLUSIVE;
	__add_wait_queue_tail(&sem->wait, &wait);
	sem->sleepers++;
	for (;;) {
		int sleepers = sem->sleepers;
		if (Interruptible && signal_pending(current)) {
			// Give back our failed decrement as if the call never happened.
			sem->sleepers = 0;
			atomic_add(sleepers, &sem->count);
			result = -EINTR;
			break;
		}
		// Add back all sleepers except ourselves; a result that is not
		// negative means the unit is ours.
		if (!atomic_add_negative(sleepers - 1, &sem->count)) {
			sem->sleepers = 0;
			break;
		}
		sem->sleepers = 1; // us: see the -1 above
		spin_unlock_irqrestore(&sem->wait.lock, flags);
		schedule();
		spin_lock_irqsave(&sem->wait.lock, flags);
		tsk->state = Interruptible ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE;
	}
	__remove_wait_queue(&sem->wait, &wait);
	// A unit released while we were leaving must not be lost.
	__wake_up_locked(&sem->wait, TASK_NORMAL);
	spin_unlock_irqrestore(&sem->wait.lock, flags);
	tsk->state = TASK_RUNNING;
	return result;
}

KAPI void __sched __down(struct semaphore *sem) { down_common<false>(sem); }

KAPI int __sched __down_interruptible(struct semaphore *sem) { return down_common<true>(sem); }

// Undoes the failed decrement; the semaphore stays unobtained.
KAPI int __down_trylock(struct semaphore *sem)
{
	unsigned long flags;
	spin_lock_irqsave(&sem->wait.lock, flags);
	int sleepers = sem->sleepers + 1;
	sem->sleepers = 0;
	if (!atomic_add_negative(sleepers, &sem->count))
		__wake_up_locked(&sem->wait, TASK_NORMAL);
	spin_unlock_irqrestore(&sem->wait.lock, flags);
	return 1;
}
