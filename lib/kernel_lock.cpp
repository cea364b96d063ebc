// The big kernel lock: a semaphore that its holder keeps across sleeps and
// may take again while holding it. The depth lives in the task; schedule()
// releases the semaphore for a sleeping holder and takes it back before the
// holder runs on, without touching the depth.
#include <kavix/start_kernel.h>
#include <kavix/sched.h>
#include <kavix/smp_lock.h>
#include <kavix/semaphore.h>
#include <kavix/kernel.h>

static DECLARE_MUTEX(kernel_sem);

KAPI void __release_kernel_lock(void) { up(&kernel_sem); }

KAPI int __reacquire_kernel_lock(void)
{
	struct task_struct *task = current;
	int saved_lock_depth = task->lock_depth;
	BUG_ON(saved_lock_depth < 0);
	// While it sleeps on the semaphore the task does not hold the lock:
	// schedule() must not release it again.
	task->lock_depth = -1;
	// cond_resched's own first test, without the call: a task coming back
	// from schedule() rarely has another reschedule pending.
	if (unlikely(need_resched()))
		cond_resched();
	down(&kernel_sem);
	task->lock_depth = saved_lock_depth;
	return 0;
}

KAPI void lock_kernel(void)
{
	int depth = current->lock_depth + 1;
	if (likely(!depth)) {
		cond_resched();
		down(&kernel_sem);
	}
	current->lock_depth = depth;
}

KAPI void unlock_kernel(void)
{
	BUG_ON(current->lock_depth < 0);
	if (likely(--current->lock_depth < 0))
		up(&kernel_sem);
}

KAPI int kernel_locked(void) { return current->lock_depth >= 0; }
