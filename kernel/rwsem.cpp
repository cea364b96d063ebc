// Reader-writer semaphore fast paths: one locked instruction each, with the
// slow paths of lib/rwsem.cpp behind them when the count says contention.
#include <kavix/rwsem.h>
#include <kavix/sched.h>

KAPI void __sched down_read(struct rw_semaphore *sem)
{
	cond_resched();
	__down_read(sem);
}

KAPI int down_read_trylock(struct rw_semaphore *sem)
{
	int count = atomic_read(&sem->count);
	while (count + RWSEM_ACTIVE_READ_BIAS > 0) {
		int old = atomic_cmpxchg(&sem->count, count, count + RWSEM_ACTIVE_READ_BIAS);
		if (old == count)
			return 1;
		count = old;
	}
	return 0;
}

KAPI void __sched down_write(struct rw_semaphore *sem)
{
	cond_resched();
	__down_write(sem);
}

KAPI int down_write_trylock(struct rw_semaphore *sem)
{
	return atomic_cmpxchg(&sem->count, RWSEM_UNLOCKED_VALUE, RWSEM_ACTIVE_WRITE_BIAS) == RWSEM_UNLOCKED_VALUE;
}

KAPI void up_read(struct rw_semaphore *sem) { __up_read(sem); }

KAPI void up_write(struct rw_semaphore *sem) { __up_write(sem); }

KAPI void downgrade_write(struct rw_semaphore *sem) { __downgrade_write(sem); }
