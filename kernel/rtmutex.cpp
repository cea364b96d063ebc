// Priority-inheritance mutexes. A waiter more urgent than the owner lends
// it its priority: the lock's top waiter sits in the owner's pi_waiters, the
// owner runs at the best of those and its own, and when the owner itself
// waits, the boost walks on to the next owner. An unlock hands the lock to
// the top waiter as a pending owner, which a more urgent task may still
// rob before it runs.
//
// Lock order: a lock's wait_lock, then task pi_locks; the chain walk, which
// needs them the other way round, only try-locks wait_lock and backs off.
// Tasks along a chain are pinned by references while no lock is held.
#include <kavix/rtmutex.h>
#include <kavix/sched.h>
#include <kavix/hrtimer.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/kernel.h>
#include <asm/bug.h>
#include <asm/atomic.h>
#include <asm/processor.h>

int max_lock_depth = 1024;

namespace {

inline int rt_mutex_owner_pending(const struct rt_mutex *lock)
{
	return ((unsigned long)lock->owner & RT_MUTEX_OWNER_PENDING) != 0;
}

inline bool rt_mutex_has_waiters(const struct rt_mutex *lock) { return !plist_head_empty(&lock->wait_list); }

inline struct rt_mutex_waiter *rt_mutex_top_waiter(struct rt_mutex *lock)
{
	struct rt_mutex_waiter *w = list_entry(plist_first(&lock->wait_list), struct rt_mutex_waiter, list_entry);
	BUG_ON(w->lock != lock);
	return w;
}

inline bool task_has_pi_waiters(const struct task_struct *p) { return !plist_head_empty(&p->pi_waiters); }

inline struct rt_mutex_waiter *task_top_pi_waiter(struct task_struct *p)
{
	return list_entry(plist_first(&p->pi_waiters), struct rt_mutex_waiter, pi_list_entry);
}

inline void rt_mutex_set_owner(struct rt_mutex *lock, struct task_struct *owner, unsigned long mask)
{
	unsigned long val = (unsigned long)owner | mask;
	if (rt_mutex_has_waiters(lock))
		val |= RT_MUTEX_HAS_WAITERS;
	lock->owner = (struct task_struct *)val;
}

inline void fixup_rt_mutex_waiters(struct rt_mutex *lock)
{
	if (!rt_mutex_has_waiters(lock))
		lock->owner = (struct task_struct *)((unsigned long)lock->owner & ~RT_MUTEX_HAS_WAITERS);
}

// Makes the fast-path unlock fail, so the owner comes to the slow path
// where wait_lock orders it against us.
void mark_rt_mutex_waiters(struct rt_mutex *lock)
{
	struct task_struct *old = lock->owner;
	for (;;) {
		auto *marked = (struct task_struct *)((unsigned long)old | RT_MUTEX_HAS_WAITERS);
		struct task_struct *seen = cmpxchg(&lock->owner, old, marked);
		if (seen == old)
			return;
		old = seen;
	}
}

inline bool rt_mutex_cmpxchg(struct rt_mutex *lock, struct task_struct *old, struct task_struct *n)
{
	return cmpxchg(&lock->owner, old, n) == old;
}

// task->pi_lock held.
void __rt_mutex_adjust_prio(struct task_struct *task)
{
	int prio = rt_mutex_getprio(task);
	if (task->prio != prio)
		rt_mutex_setprio(task, prio);
}

// Follows the chain from task (referenced by the caller; the reference is
// ours to drop), re-sorting each waiter at its task's current priority and
// re-boosting or de-boosting each owner. orig_lock and top_task tell a
// deadlock; orig_waiter, when given, ends the walk once it was handed its
// lock.
int rt_mutex_adjust_prio_chain(struct task_struct *task, int deadlock_detect, struct rt_mutex *orig_lock,
			       struct rt_mutex_waiter *orig_waiter, struct task_struct *top_task)
{
	struct rt_mutex_waiter *top_waiter = orig_waiter;
	int depth = 0;
	unsigned long flags;

again:
	if (++depth > max_lock_depth) {
		// One report per value of the setting.
		static int prev_max;
		if (prev_max != max_lock_depth) {
			prev_max = max_lock_depth;
			printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth,
			       top_task->comm, task_pid_nr(top_task));
		}
		put_task_struct(task);
		return deadlock_detect ? -EDEADLK : 0;
	}
	struct rt_mutex *lock;
	struct rt_mutex_waiter *waiter;
retry:
	spin_lock_irqsave(&task->pi_lock, flags);
	waiter = task->pi_blocked_on;
	// Each of these means the chain changed under us and whoever changed
	// it walks it again.
	if (!waiter || !waiter->task)
		goto out_unlock_pi;
	if (orig_waiter && !orig_waiter->task)
		goto out_unlock_pi;
	if (top_waiter && (!task_has_pi_waiters(task) || top_waiter != task_top_pi_waiter(task)))
		goto out_unlock_pi;
	if (!deadlock_detect && waiter->list_entry.prio == task->prio)
		goto out_unlock_pi;

	lock = waiter->lock;
	if (!spin_trylock(&lock->wait_lock)) {
		spin_unlock_irqrestore(&task->pi_lock, flags);
		cpu_relax();
		goto retry;
	}

	if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
		spin_unlock(&lock->wait_lock);
		spin_unlock_irqrestore(&task->pi_lock, flags);
		put_task_struct(task);
		return deadlock_detect ? -EDEADLK : 0;
	}

	top_waiter = rt_mutex_top_waiter(lock);
	plist_del(&waiter->list_entry, &lock->wait_list);
	waiter->list_entry.prio = task->prio;
	plist_add(&waiter->list_entry, &lock->wait_list);

	spin_unlock_irqrestore(&task->pi_lock, flags);
	put_task_struct(task);

	task = rt_mutex_owner(lock);
	get_task_struct(task);
	spin_lock_irqsave(&task->pi_lock, flags);

	if (waiter == rt_mutex_top_waiter(lock)) {
		// Boost the owner: this waiter replaces the old top one.
		plist_del(&top_waiter->pi_list_entry, &task->pi_waiters);
		waiter->pi_list_entry.prio = waiter->list_entry.prio;
		plist_add(&waiter->pi_list_entry, &task->pi_waiters);
		__rt_mutex_adjust_prio(task);
	} else if (top_waiter == waiter) {
		// De-boost: the next waiter takes this one's place.
		plist_del(&waiter->pi_list_entry, &task->pi_waiters);
		waiter = rt_mutex_top_waiter(lock);
		waiter->pi_list_entry.prio = waiter->list_entry.prio;
		plist_add(&waiter->pi_list_entry, &task->pi_waiters);
		__rt_mutex_adjust_prio(task);
	}
	spin_unlock_irqrestore(&task->pi_lock, flags);

	top_waiter = rt_mutex_top_waiter(lock);
	spin_unlock(&lock->wait_lock);

	// Past a lock where nothing changed at the top, nothing further does.
	if (!deadlock_detect && waiter != top_waiter) {
		put_task_struct(task);
		return 0;
	}
	goto again;

out_unlock_pi:
	spin_unlock_irqrestore(&task->pi_lock, flags);
	put_task_struct(task);
	return 0;
}

// A pending owner may be robbed by a more urgent task before it runs; the
// lock's top waiter then moves to the robber's pi_waiters. wait_lock held.
int try_to_steal_lock(struct rt_mutex *lock)
{
	struct task_struct *pendowner = rt_mutex_owner(lock);
	unsigned long flags;

	if (!rt_mutex_owner_pending(lock))
		return 0;
	if (pendowner == current)
		return 1;

	spin_lock_irqsave(&pendowner->pi_lock, flags);
	if (current->prio >= pendowner->prio) {
		spin_unlock_irqrestore(&pendowner->pi_lock, flags);
		return 0;
	}
	if (likely(!rt_mutex_has_waiters(lock))) {
		spin_unlock_irqrestore(&pendowner->pi_lock, flags);
		return 1;
	}
	struct rt_mutex_waiter *next = rt_mutex_top_waiter(lock);
	plist_del(&next->pi_list_entry, &pendowner->pi_waiters);
	__rt_mutex_adjust_prio(pendowner);
	spin_unlock_irqrestore(&pendowner->pi_lock, flags);

	if (likely(next->task != current)) {
		spin_lock_irqsave(&current->pi_lock, flags);
		plist_add(&next->pi_list_entry, &current->pi_waiters);
		__rt_mutex_adjust_prio(current);
		spin_unlock_irqrestore(&current->pi_lock, flags);
	}
	return 1;
}

// wait_lock held.
int try_to_take_rt_mutex(struct rt_mutex *lock)
{
	mark_rt_mutex_waiters(lock);
	if (rt_mutex_owner(lock) && !try_to_steal_lock(lock))
		return 0;
	rt_mutex_set_owner(lock, current, 0);
	return 1;
}

// Queues the waiter and boosts the owner when it became the top waiter.
// wait_lock held on entry and exit (dropped for a chain walk).
int task_blocks_on_rt_mutex(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, int detect_deadlock)
	__requires(&lock->wait_lock)
{
	struct task_struct *owner = rt_mutex_owner(lock);
	struct rt_mutex_waiter *top_waiter = waiter;
	bool chain_walk = false;
	unsigned long flags;

	spin_lock_irqsave(&current->pi_lock, flags);
	__rt_mutex_adjust_prio(current);
	waiter->task = current;
	waiter->lock = lock;
	plist_node_init(&waiter->list_entry, current->prio);
	plist_node_init(&waiter->pi_list_entry, current->prio);
	if (rt_mutex_has_waiters(lock))
		top_waiter = rt_mutex_top_waiter(lock);
	plist_add(&waiter->list_entry, &lock->wait_list);
	current->pi_blocked_on = waiter;
	spin_unlock_irqrestore(&current->pi_lock, flags);

	if (waiter == rt_mutex_top_waiter(lock)) {
		spin_lock_irqsave(&owner->pi_lock, flags);
		plist_del(&top_waiter->pi_list_entry, &owner->pi_waiters);
		plist_add(&waiter->pi_list_entry, &owner->pi_waiters);
		__rt_mutex_adjust_prio(owner);
		if (owner->pi_blocked_on)
			chain_walk = true;
		spin_unlock_irqrestore(&owner->pi_lock, flags);
	} else if (detect_deadlock) {
		chain_walk = true;
	}
	if (!chain_walk)
		return 0;

	get_task_struct(owner);
	spin_unlock(&lock->wait_lock);
	int res = rt_mutex_adjust_prio_chain(owner, detect_deadlock, lock, waiter, current);
	spin_lock(&lock->wait_lock);
	return res;
}

// Hands the lock to the top waiter as pending owner and wakes it.
// wait_lock held; the caller owns the lock.
void wakeup_next_waiter(struct rt_mutex *lock)
{
	unsigned long flags;

	spin_lock_irqsave(&current->pi_lock, flags);
	struct rt_mutex_waiter *waiter = rt_mutex_top_waiter(lock);
	plist_del(&waiter->list_entry, &lock->wait_list);
	plist_del(&waiter->pi_list_entry, &current->pi_waiters);
	struct task_struct *pendowner = waiter->task;
	waiter->task = nullptr;
	rt_mutex_set_owner(lock, pendowner, RT_MUTEX_OWNER_PENDING);
	spin_unlock_irqrestore(&current->pi_lock, flags);

	// pendowner is still queued in its slow path and cannot go away: it
	// needs wait_lock to leave.
	spin_lock_irqsave(&pendowner->pi_lock, flags);
	WARN_ON(pendowner->pi_blocked_on != waiter);
	pendowner->pi_blocked_on = nullptr;
	if (rt_mutex_has_waiters(lock))
		plist_add(&rt_mutex_top_waiter(lock)->pi_list_entry, &pendowner->pi_waiters);
	spin_unlock_irqrestore(&pendowner->pi_lock, flags);

	wake_up_process(pendowner);
}

// Takes a waiter that gave up (signal, timeout, deadlock) off the lock and
// its owner. wait_lock held on entry and exit.
void remove_waiter(struct rt_mutex *lock, struct rt_mutex_waiter *waiter) __requires(&lock->wait_lock)
{
	bool first = waiter == rt_mutex_top_waiter(lock);
	struct task_struct *owner = rt_mutex_owner(lock);
	bool chain_walk = false;
	unsigned long flags;

	spin_lock_irqsave(&current->pi_lock, flags);
	plist_del(&waiter->list_entry, &lock->wait_list);
	waiter->task = nullptr;
	current->pi_blocked_on = nullptr;
	spin_unlock_irqrestore(&current->pi_lock, flags);

	if (first && owner && owner != current) {
		spin_lock_irqsave(&owner->pi_lock, flags);
		plist_del(&waiter->pi_list_entry, &owner->pi_waiters);
		if (rt_mutex_has_waiters(lock)) {
			struct rt_mutex_waiter *next = rt_mutex_top_waiter(lock);
			plist_add(&next->pi_list_entry, &owner->pi_waiters);
		}
		__rt_mutex_adjust_prio(owner);
		if (owner->pi_blocked_on)
			chain_walk = true;
		spin_unlock_irqrestore(&owner->pi_lock, flags);
	}
	WARN_ON(!plist_node_empty(&waiter->pi_list_entry));
	if (!chain_walk)
		return;

	get_task_struct(owner);
	spin_unlock(&lock->wait_lock);
	rt_mutex_adjust_prio_chain(owner, 0, lock, nullptr, current);
	spin_lock(&lock->wait_lock);
}

int rt_mutex_slowlock(struct rt_mutex *lock, int state, struct hrtimer_sleeper *timeout, int detect_deadlock)
{
	struct rt_mutex_waiter waiter;
	int ret = 0;
	waiter.task = nullptr;
	waiter.lock = nullptr;
	plist_node_init(&waiter.list_entry, 0);
	plist_node_init(&waiter.pi_list_entry, 0);

	spin_lock(&lock->wait_lock);
	if (try_to_take_rt_mutex(lock)) {
		spin_unlock(&lock->wait_lock);
		return 0;
	}

	set_current_state(state);
	if (timeout) {
		hrtimer_start(&timeout->timer, timeout->timer.expires, HRTIMER_MODE_ABS);
		// Already past: the sleeper has fired.
		if (!hrtimer_active(&timeout->timer))
			timeout->task = nullptr;
	}

	for (;;) {
		if (try_to_take_rt_mutex(lock))
			break;
		if (state == TASK_INTERRUPTIBLE) {
			if (signal_pending(current))
				ret = -EINTR;
			if (timeout && !timeout->task)
				ret = -ETIMEDOUT;
			if (ret)
				break;
		}
		// First time round, or woken as pending owner and robbed: queue.
		if (!waiter.task) {
			// Waiting for a lock we own would queue us on our own
			// pi_waiters.
			if (detect_deadlock && rt_mutex_owner(lock) == current) {
				ret = -EDEADLK;
				break;
			}
			ret = task_blocks_on_rt_mutex(lock, &waiter, detect_deadlock);
			// The owner let go while the chain was walked and made
			// us the pending owner.
			if (unlikely(!waiter.task)) {
				ret = 0;
				continue;
			}
			if (unlikely(ret))
				break;
		}
		spin_unlock(&lock->wait_lock);
		if (waiter.task)
			schedule();
		spin_lock(&lock->wait_lock);
		set_current_state(state);
	}

	set_current_state(TASK_RUNNING);
	if (unlikely(waiter.task))
		remove_waiter(lock, &waiter);
	fixup_rt_mutex_waiters(lock);
	spin_unlock(&lock->wait_lock);
	if (unlikely(timeout))
		hrtimer_cancel(&timeout->timer);
	// A boost received as pending owner must not stay with a failed lock.
	if (unlikely(ret))
		rt_mutex_adjust_prio(current);
	return ret;
}

int rt_mutex_slowtrylock(struct rt_mutex *lock)
{
	int ret = 0;
	spin_lock(&lock->wait_lock);
	if (likely(rt_mutex_owner(lock) != current)) {
		ret = try_to_take_rt_mutex(lock);
		fixup_rt_mutex_waiters(lock);
	}
	spin_unlock(&lock->wait_lock);
	return ret;
}

void rt_mutex_slowunlock(struct rt_mutex *lock)
{
	spin_lock(&lock->wait_lock);
	if (!rt_mutex_has_waiters(lock)) {
		lock->owner = nullptr;
		spin_unlock(&lock->wait_lock);
		return;
	}
	wakeup_next_waiter(lock);
	spin_unlock(&lock->wait_lock);
	// The boost this lock gave us goes.
	rt_mutex_adjust_prio(current);
}

} // namespace

// ---- priorities ------------------------------------------------------------------

KAPI int rt_mutex_getprio(struct task_struct *task)
{
	if (likely(!task_has_pi_waiters(task)))
		return task->normal_priority;
	int prio = task_top_pi_waiter(task)->pi_list_entry.prio;
	return prio < task->normal_priority ? prio : task->normal_priority;
}

KAPI void rt_mutex_adjust_prio(struct task_struct *task)
{
	unsigned long flags;
	spin_lock_irqsave(&task->pi_lock, flags);
	__rt_mutex_adjust_prio(task);
	spin_unlock_irqrestore(&task->pi_lock, flags);
}

KAPI void rt_mutex_adjust_pi(struct task_struct *task)
{
	unsigned long flags;
	spin_lock_irqsave(&task->pi_lock, flags);
	struct rt_mutex_waiter *waiter = task->pi_blocked_on;
	if (!waiter || waiter->list_entry.prio == task->prio) {
		spin_unlock_irqrestore(&task->pi_lock, flags);
		return;
	}
	spin_unlock_irqrestore(&task->pi_lock, flags);
	get_task_struct(task);
	rt_mutex_adjust_prio_chain(task, 0, nullptr, nullptr, task);
}

KAPI void rt_mutex_init_task(struct task_struct *p)
{
	spin_lock_init(&p->pi_lock);
	plist_head_init(&p->pi_waiters);
	p->pi_blocked_on = nullptr;
}

// ---- the lock calls ----------------------------------------------------------------

KAPI void __rt_mutex_init(struct rt_mutex *lock, const char *name)
{
	lock->owner = nullptr;
	spin_lock_init(&lock->wait_lock);
	plist_head_init(&lock->wait_list);
}

KAPI void rt_mutex_destroy(struct rt_mutex *lock) { WARN_ON(rt_mutex_is_locked(lock)); }

KAPI void rt_mutex_lock(struct rt_mutex *lock)
{
	cond_resched();
	if (likely(rt_mutex_cmpxchg(lock, nullptr, current)))
		return;
	rt_mutex_slowlock(lock, TASK_UNINTERRUPTIBLE, nullptr, 0);
}

KAPI int rt_mutex_lock_interruptible(struct rt_mutex *lock, int detect_deadlock)
{
	cond_resched();
	if (likely(!detect_deadlock && rt_mutex_cmpxchg(lock, nullptr, current)))
		return 0;
	return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, nullptr, detect_deadlock);
}

KAPI int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout, int detect_deadlock)
{
	cond_resched();
	if (likely(!detect_deadlock && rt_mutex_cmpxchg(lock, nullptr, current)))
		return 0;
	return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, timeout, detect_deadlock);
}

KAPI int rt_mutex_trylock(struct rt_mutex *lock)
{
	if (likely(rt_mutex_cmpxchg(lock, nullptr, current)))
		return 1;
	return rt_mutex_slowtrylock(lock);
}

KAPI void rt_mutex_unlock(struct rt_mutex *lock)
{
	if (likely(rt_mutex_cmpxchg(lock, current, nullptr)))
		return;
	rt_mutex_slowunlock(lock);
}

KAPI void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *proxy_owner)
{
	__rt_mutex_init(lock, nullptr);
	rt_mutex_set_owner(lock, proxy_owner, 0);
}

KAPI void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *proxy_owner)
{
	rt_mutex_set_owner(lock, nullptr, 0);
}

KAPI struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock)
{
	if (!rt_mutex_has_waiters(lock))
		return nullptr;
	return rt_mutex_top_waiter(lock)->task;
}
