// Reader-writer semaphore slow paths. A sleeper queues a waiter record on
// its stack and sleeps until a waker clears the record's task; wakes grant
// the lock in arrival order: a writer at the head alone, or the run of
// readers at the head up to the first writer.
#include <kavix/rwsem.h>
#include <kavix/sched.h>

KAPI void __init_rwsem(struct rw_semaphore *sem, const char *name)
{
	atomic_set(&sem->count, RWSEM_UNLOCKED_VALUE);
	spin_lock_init(&sem->wait_lock);
	INIT_LIST_HEAD(&sem->wait_list);
}

// The waiter's record lives on its stack: once its task is cleared the
// waiter may return and the record be gone, so it is not touched after.
static void grant(struct rwsem_waiter *waiter)
{
	struct task_struct *tsk = waiter->task;
	list_del(&waiter->list);
	smp_mb();
	waiter->task = nullptr;
	wake_up_process(tsk);
	put_task_struct(tsk);
}

// Wait lock held, list not empty. downgrading: the caller already holds one
// active read count for the woken readers.
static struct rw_semaphore *__rwsem_do_wake(struct rw_semaphore *sem, bool downgrading)
{
	struct rwsem_waiter *waiter = list_first_entry(&sem->wait_list, struct rwsem_waiter, list);

	if (!downgrading) {
		for (;;) {
			// Try to become the first active holder on the wakers' behalf.
			int old = atomic_add_return(RWSEM_ACTIVE_BIAS, &sem->count) - RWSEM_ACTIVE_BIAS;
			if (!(old & RWSEM_ACTIVE_MASK))
				break;
			// Someone else is active: leave it to them, unless they
			// left meanwhile and nobody would wake the queue.
			if (atomic_sub_return(RWSEM_ACTIVE_BIAS, &sem->count) != 0)
				return sem;
		}
		if (waiter->flags & RWSEM_WAITING_FOR_WRITE) {
			// The +1 just taken and its waiting bias are its write hold.
			grant(waiter);
			return sem;
		}
	} else if (waiter->flags & RWSEM_WAITING_FOR_WRITE) {
		return sem;
	}

	// The run of readers at the head.
	int woken = 0;
	struct list_head *pos = &waiter->list;
	while (pos != &sem->wait_list) {
		struct rwsem_waiter *w = list_entry(pos, struct rwsem_waiter, list);
		if (w->flags & RWSEM_WAITING_FOR_WRITE)
			break;
		woken++;
		pos = pos->next;
	}
	int adjust = woken * (RWSEM_ACTIVE_BIAS - RWSEM_WAITING_BIAS);
	if (!downgrading)
		adjust -= RWSEM_ACTIVE_BIAS; // already taken above
	atomic_add(adjust, &sem->count);
	while (woken--)
		grant(list_first_entry(&sem->wait_list, struct rwsem_waiter, list));
	return sem;
}

static struct rw_semaphore *__sched rwsem_down_failed_common(struct rw_semaphore *sem, unsigned int flags,
							     int adjustment)
{
	struct task_struct *tsk = current;
	struct rwsem_waiter waiter;

	set_task_state(tsk, TASK_UNINTERRUPTIBLE);
	spin_lock_irq(&sem->wait_lock);
	waiter.task = tsk;
	waiter.flags = flags;
	get_task_struct(tsk);
	list_add_tail(&waiter.list, &sem->wait_list);
	int count = atomic_add_return(adjustment, &sem->count);
	// Nobody active: nobody else would wake the queue.
	if (!(count & RWSEM_ACTIVE_MASK))
		__rwsem_do_wake(sem, false);
	spin_unlock_irq(&sem->wait_lock);

	for (;;) {
		if (!waiter.task)
			break;
		schedule();
		set_task_state(tsk, TASK_UNINTERRUPTIBLE);
	}
	tsk->state = TASK_RUNNING;
	return sem;
}

// The failed reader's +1 becomes a waiting bias.
KAPI struct rw_semaphore *__sched rwsem_down_read_failed(struct rw_semaphore *sem)
{
	return rwsem_down_failed_common(sem, RWSEM_WAITING_FOR_READ, RWSEM_WAITING_BIAS - RWSEM_ACTIVE_BIAS);
}

// The failed writer already added its waiting bias; only its active +1 goes.
KAPI struct rw_semaphore *__sched rwsem_down_write_failed(struct rw_semaphore *sem)
{
	return rwsem_down_failed_common(sem, RWSEM_WAITING_FOR_WRITE, -RWSEM_ACTIVE_BIAS);
}

KAPI struct rw_semaphore *rwsem_wake(struct rw_semaphore *sem)
{
	unsigned long flags;
	spin_lock_irqsave(&sem->wait_lock, flags);
	if (!list_empty(&sem->wait_list))
		__rwsem_do_wake(sem, false);
	spin_unlock_irqrestore(&sem->wait_lock, flags);
	return sem;
}

KAPI struct rw_semaphore *rwsem_downgrade_wake(struct rw_semaphore *sem)
{
	unsigned long flags;
	spin_lock_irqsave(&sem->wait_lock, flags);
	if (!list_empty(&sem->wait_list))
		__rwsem_do_wake(sem, true);
	spin_unlock_irqrestore(&sem->wait_lock, flags);
	return sem;
}
