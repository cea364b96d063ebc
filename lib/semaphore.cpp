// Contended paths of the counting semaphores. Scaffolding until the scheduler
// exists: with a single runnable context a contended down can only spin until
// an interrupt handler's up releases a unit; sleeping replaces this later.
#include <kavix/semaphore.h>
#include <asm/processor.h>

KAPI void __down(struct semaphore *sem)
{
	// The failed decrement stays accounted: wait for the holder's up to bring
	// the count back to zero, which hands the unit to us.
	while (atomic_read(&sem->count) < 0)
		cpu_relax();
}

KAPI int __down_interruptible(struct semaphore *sem)
{
	__down(sem);
	return 0;
}

KAPI int __down_trylock(struct semaphore *sem)
{
	unsigned long flags;
	spin_lock_irqsave(&sem->wait.lock, flags);
	int s = sem->sleepers + 1;
	sem->sleepers = 0;
	atomic_add(s, &sem->count);
	spin_unlock_irqrestore(&sem->wait.lock, flags);
	return 1;
}

KAPI void __up(struct semaphore *sem)
{
	// Waiters spin on the count itself; nothing to wake yet.
	(void)sem;
}
