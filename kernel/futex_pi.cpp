// Priority-inheritance futexes and robust lists. A PI futex word holds its
// owner's thread id; the first waiter creates a PI state whose rt_mutex is
// held on the owner's behalf, so waiters boost the owner through the rt_mutex
// chain walk, and unlocking hands the rt_mutex and the word to the top
// waiter together. Robust lists let a dying thread mark the locks it held
// with the owner-died bit and wake a waiter, so others can recover.
//
// Lock order: mmap_sem (read, shared keys), bucket lock, the rt_mutex's
// wait_lock, task pi_locks. The word is only changed by compare-and-exchange
// with page faults disabled while kernel locks are held.
#include <kavix/futex.h>
#include <kavix/sched.h>
#include <kavix/mm_types.h>
#include <kavix/rwsem.h>
#include <kavix/hrtimer.h>
#include <kavix/syscalls.h>
#include <kavix/slab.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/capability.h>
#include <kavix/pid_namespace.h>
#include <kavix/uaccess.h>
#include <asm/futex.h>
#include <asm/bug.h>

KAPI u32 futex_tid(struct task_struct *p) { return (u32)pid_vnr(p->pids[PIDTYPE_PID].pid); }

namespace {

// ---- PI states --------------------------------------------------------------------

// A state is created under the bucket lock, where we cannot sleep: one is
// allocated beforehand and kept per task.
int refill_pi_state_cache(void)
{
	if (likely(current->pi_state_cache))
		return 0;
	auto *pi_state = (struct futex_pi_state *)kzalloc(sizeof(struct futex_pi_state), GFP_KERNEL);
	if (!pi_state)
		return -ENOMEM;
	INIT_LIST_HEAD(&pi_state->list);
	pi_state->owner = nullptr;
	atomic_set(&pi_state->refcount, 1);
	current->pi_state_cache = pi_state;
	return 0;
}

struct futex_pi_state *alloc_pi_state(void)
{
	struct futex_pi_state *pi_state = current->pi_state_cache;
	WARN_ON(!pi_state);
	current->pi_state_cache = nullptr;
	return pi_state;
}

// The thread with that id in our pid namespace, referenced, or -ESRCH. A
// waiter boosts the owner and links state into it: only an owner of the
// caller's own user counts as one, another user's thread is not found.
struct task_struct *futex_find_get_task(pid_t pid)
{
	ReadIrqSaveGuard guard(&tasklist_lock);
	struct task_struct *p = find_task_by_vpid(pid);
	if (!p || (current->euid != p->euid && current->euid != p->uid))
		return (struct task_struct *)ERR_PTR(-ESRCH);
	get_task_struct(p);
	return p;
}

// The PI state of the futex: the one a queued waiter already uses, or a
// new one held on behalf of the owner named in uval; -EINVAL for a plain
// waiter or a word naming another owner than the state. Bucket lock held.
int lookup_pi_state(u32 uval, struct futex_hash_bucket *hb, union futex_key *key, struct futex_pi_state **ps)
{
	pid_t pid = (pid_t)(uval & FUTEX_TID_MASK);
	struct futex_q *q;
	list_for_each_entry(q, &hb->chain.node_list, list.node_list) {
		if (!match_futex(&q->key, key))
			continue;
		struct futex_pi_state *pi_state = q->pi_state;
		// A plain waiter on a word used as a PI futex.
		if (unlikely(!pi_state))
			return -EINVAL;
		WARN_ON(!atomic_read(&pi_state->refcount));
		// The word names someone other than the owner the waiters
		// boost: user space rewrote it behind the kernel's back. While
		// the owner lives the state is right and the word is not.
		if (unlikely(pid && pi_state->owner && futex_tid(pi_state->owner) != (u32)pid))
			return -EINVAL;
		atomic_inc(&pi_state->refcount);
		*ps = pi_state;
		return 0;
	}

	// We are the first waiter.
	if (!pid)
		return -ESRCH;
	struct task_struct *p = futex_find_get_task(pid);
	if (IS_ERR(p))
		return (int)PTR_ERR(p);

	unsigned long flags;
	spin_lock_irqsave(&p->pi_lock, flags);
	// An exiting owner may be past releasing its PI states (none can be
	// attached any more) or still before it: then try again shortly.
	if (unlikely(p->flags & PF_EXITING)) {
		int ret = (p->flags & PF_EXITPIDONE) ? -ESRCH : -EAGAIN;
		spin_unlock_irqrestore(&p->pi_lock, flags);
		put_task_struct(p);
		return ret;
	}
	struct futex_pi_state *pi_state = alloc_pi_state();
	rt_mutex_init_proxy_locked(&pi_state->pi_mutex, p);
	pi_state->key = *key;
	WARN_ON(!list_empty(&pi_state->list));
	list_add(&pi_state->list, &p->pi_state_list);
	pi_state->owner = p;
	spin_unlock_irqrestore(&p->pi_lock, flags);
	put_task_struct(p);
	*ps = pi_state;
	return 0;
}

void move_pi_state(struct futex_pi_state *pi_state, struct task_struct *new_owner)
{
	unsigned long flags;
	if (pi_state->owner) {
		spin_lock_irqsave(&pi_state->owner->pi_lock, flags);
		WARN_ON(list_empty(&pi_state->list));
		list_del_init(&pi_state->list);
		spin_unlock_irqrestore(&pi_state->owner->pi_lock, flags);
	}
	spin_lock_irqsave(&new_owner->pi_lock, flags);
	WARN_ON(!list_empty(&pi_state->list));
	list_add(&pi_state->list, &new_owner->pi_state_list);
	pi_state->owner = new_owner;
	spin_unlock_irqrestore(&new_owner->pi_lock, flags);
}

// Hands the futex to the top rt_mutex waiter (or, with none queued yet, to
// q's task): word, PI state and rt_mutex together. Bucket lock held.
int wake_futex_pi(u32 *uaddr, u32 uval, struct futex_q *q)
{
	struct futex_pi_state *pi_state = q->pi_state;
	if (!pi_state)
		return -EINVAL;

	// Held from the choice of the new owner until the word names it, so
	// the choice cannot go stale.
	spin_lock(&pi_state->pi_mutex.wait_lock);
	struct task_struct *new_owner = rt_mutex_next_owner(&pi_state->pi_mutex);
	if (!new_owner)
		new_owner = q->task;

	// A word with the owner-died bit is left for user space to inspect.
	if (!(uval & FUTEX_OWNER_DIED)) {
		u32 curval, newval = FUTEX_WAITERS | futex_tid(new_owner);
		if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval)) {
			spin_unlock(&pi_state->pi_mutex.wait_lock);
			return -EFAULT;
		}
		if (curval != uval) {
			spin_unlock(&pi_state->pi_mutex.wait_lock);
			return -EINVAL;
		}
	}
	move_pi_state(pi_state, new_owner);
	spin_unlock(&pi_state->pi_mutex.wait_lock);
	rt_mutex_unlock(&pi_state->pi_mutex);
	return 0;
}

int unlock_futex_pi(u32 *uaddr, u32 uval)
{
	u32 oldval;
	if (cmpxchg_futex_value_locked(&oldval, uaddr, uval, 0))
		return -EFAULT;
	return oldval != uval ? -EAGAIN : 0;
}

// Writes newowner into the word and moves the PI state to it: after a
// lock stolen from a pending owner, or one handed over while its taker was
// leaving. Bucket lock held (dropped while a fault is resolved).
int fixup_pi_state_owner(u32 *uaddr, struct futex_q *q, struct task_struct *newowner,
			 struct rw_semaphore *fshared) __requires(q->lock_ptr)
{
	struct futex_pi_state *pi_state = q->pi_state;
	struct task_struct *oldowner = pi_state->owner;
	u32 newtid = futex_tid(newowner) | FUTEX_WAITERS;
	int attempt = 0;

	// The owner died: user space must see it.
	if (!pi_state->owner)
		newtid |= FUTEX_OWNER_DIED;
	for (;;) {
		u32 uval, curval;
		int ret = get_futex_value_locked(&uval, uaddr);
		while (!ret) {
			ret = cmpxchg_futex_value_locked(&curval, uaddr, uval, (uval & FUTEX_OWNER_DIED) | newtid);
			if (ret || curval == uval)
				break;
			uval = curval;
		}
		if (!ret) {
			move_pi_state(pi_state, newowner);
			return 0;
		}
		spin_unlock(q->lock_ptr);
		ret = futex_handle_fault((unsigned long)uaddr, fshared, attempt++);
		spin_lock(q->lock_ptr);
		// Someone else fixed the owner while we were unlocked.
		if (pi_state->owner != oldowner)
			return 0;
		if (ret)
			return ret;
	}
}

// Takes q off its bucket and drops its PI state; unlocks the bucket.
void unqueue_me_pi(struct futex_q *q) __releases(q->lock_ptr)
{
	WARN_ON(plist_node_empty(&q->list));
	plist_del(&q->list, &futex_bucket_of(q->lock_ptr)->chain);
	BUG_ON(!q->pi_state);
	free_pi_state(q->pi_state);
	q->pi_state = nullptr;
	spin_unlock(q->lock_ptr);
	drop_futex_key_refs(&q->key);
}

} // namespace

KAPI void free_pi_state(struct futex_pi_state *pi_state)
{
	if (!atomic_dec_and_test(&pi_state->refcount))
		return;
	// The last user: the owner keeps the futex in user space only.
	if (pi_state->owner) {
		unsigned long flags;
		spin_lock_irqsave(&pi_state->owner->pi_lock, flags);
		list_del_init(&pi_state->list);
		spin_unlock_irqrestore(&pi_state->owner->pi_lock, flags);
		rt_mutex_proxy_unlock(&pi_state->pi_mutex, pi_state->owner);
	}
	if (current->pi_state_cache) {
		kfree(pi_state);
	} else {
		pi_state->owner = nullptr;
		atomic_set(&pi_state->refcount, 1);
		current->pi_state_cache = pi_state;
	}
}

// ---- lock and unlock -------------------------------------------------------------

KAPI int futex_lock_pi(u32 *uaddr, struct rw_semaphore *fshared, int detect, ktime_t *time, int trylock)
{
	struct hrtimer_sleeper timeout, *to = nullptr;
	struct task_struct *curr = current;
	struct futex_hash_bucket *hb;
	struct futex_q q;
	u32 uval, newval, curval, tid = futex_tid(curr);
	int ret, lock_taken, ownerdied = 0, attempt = 0;

	if (refill_pi_state_cache())
		return -ENOMEM;
	if (time) {
		to = &timeout;
		hrtimer_init(&to->timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
		hrtimer_init_sleeper(to, current);
		to->timer.expires = *time;
	}
retry:
	futex_lock_mm(fshared);
	ret = get_futex_key(uaddr, fshared, &q.key);
	if (unlikely(ret != 0))
		goto out_release_sem;
retry_unlocked:
	hb = queue_lock(&q);
retry_locked:
	ret = lock_taken = 0;
	// A free word becomes ours at once, with no kernel state at all.
	if (unlikely(cmpxchg_futex_value_locked(&curval, uaddr, 0, tid)))
		goto uaddr_faulted;
	if (unlikely((curval & FUTEX_TID_MASK) == tid)) {
		ret = -EDEADLK;
		goto out_unlock_release_sem;
	}
	if (unlikely(!curval))
		goto out_unlock_release_sem;

	// Tell the owner to unlock through the kernel; or take over a word
	// whose owner is gone, keeping the owner-died bit for user space.
	uval = curval;
	newval = curval | FUTEX_WAITERS;
	if (unlikely(ownerdied || !(curval & FUTEX_TID_MASK))) {
		newval = (curval & ~FUTEX_TID_MASK) | tid;
		ownerdied = 0;
		lock_taken = 1;
	}
	if (unlikely(cmpxchg_futex_value_locked(&curval, uaddr, uval, newval)))
		goto uaddr_faulted;
	if (unlikely(curval != uval))
		goto retry_locked;
	if (unlikely(lock_taken))
		goto out_unlock_release_sem;

	ret = lookup_pi_state(uval, hb, &q.key, &q.pi_state);
	if (unlikely(ret)) {
		switch (ret) {
		case -EAGAIN:
			// The owner is exiting: wait until it has released its
			// states and try again.
			queue_unlock(&q, hb);
			futex_unlock_mm(fshared);
			cond_resched();
			goto retry;
		case -ESRCH:
			// The owner is gone; a word marked owner-died may be taken
			// over.
			if (get_futex_value_locked(&curval, uaddr))
				goto uaddr_faulted;
			if (curval & FUTEX_OWNER_DIED) {
				ownerdied = 1;
				goto retry_locked;
			}
			[[fallthrough]];
		default:
			goto out_unlock_release_sem;
		}
	}

	__queue_me(&q, hb);
	futex_unlock_mm(fshared);
	WARN_ON(!q.pi_state);
	if (!trylock)
		ret = rt_mutex_timed_lock(&q.pi_state->pi_mutex, to, 1);
	else
		ret = rt_mutex_trylock(&q.pi_state->pi_mutex) ? 0 : -EWOULDBLOCK;

	futex_lock_mm(fshared);
	spin_lock(q.lock_ptr);
	if (!ret) {
		// We robbed a pending owner: the word and state must name us.
		if (q.pi_state->owner != curr)
			ret = fixup_pi_state_owner(uaddr, &q, curr, fshared);
	} else if (q.pi_state->owner == curr) {
		// The lock was handed to us while we gave up: take it after all,
		// or give the word to whoever holds the rt_mutex now.
		if (rt_mutex_trylock(&q.pi_state->pi_mutex)) {
			ret = 0;
		} else {
			struct task_struct *owner = rt_mutex_owner(&q.pi_state->pi_mutex);
			if (owner) {
				int res = fixup_pi_state_owner(uaddr, &q, owner, fshared);
				WARN_ON(rt_mutex_owner(&q.pi_state->pi_mutex) != owner);
				if (res)
					ret = res;
			}
		}
	} else if (rt_mutex_owner(&q.pi_state->pi_mutex) == curr) {
		printk(KERN_ERR "futex_lock_pi: ret = %d pi-mutex: %p pi-state %p\n", ret,
		       (void *)q.pi_state->pi_mutex.owner, (void *)q.pi_state->owner);
	}
	unqueue_me_pi(&q);
	futex_unlock_mm(fshared);
	// A signal never ends the wait for good: the call starts again.
	return ret != -EINTR ? ret : -ERESTARTNOINTR;

out_unlock_release_sem:
	queue_unlock(&q, hb);
out_release_sem:
	futex_unlock_mm(fshared);
	return ret;

uaddr_faulted:
	queue_unlock(&q, hb);
	ret = futex_fault_in_word(uaddr, fshared, &attempt);
	if (ret == FUTEX_RETRY_KEY)
		goto retry_unlocked;
	if (ret == FUTEX_RETRY_ALL)
		goto retry;
	return ret;
}

KAPI int futex_unlock_pi(u32 *uaddr, struct rw_semaphore *fshared)
{
	struct futex_hash_bucket *hb;
	union futex_key key;
	u32 uval, curval, tid = futex_tid(current);
	int ret, attempt = 0;

retry:
	if (get_user(uval, uaddr))
		return -EFAULT;
	if ((uval & FUTEX_TID_MASK) != tid)
		return -EPERM;
	futex_lock_mm(fshared);
	ret = get_futex_key(uaddr, fshared, &key);
	if (unlikely(ret != 0))
		goto out;
	hb = hash_futex(&key);
retry_unlocked:
	spin_lock(&hb->lock);
	// Without waiters the word just goes back to 0.
	if (!(uval & FUTEX_OWNER_DIED)) {
		if (cmpxchg_futex_value_locked(&curval, uaddr, tid, 0))
			goto pi_faulted;
		if (curval == tid)
			goto out_unlock;
		// What the word holds under the bucket lock is what the
		// hand-over must replace.
		uval = curval;
	}
	{
		struct futex_q *q;
		list_for_each_entry(q, &hb->chain.node_list, list.node_list) {
			if (!match_futex(&q->key, &key))
				continue;
			ret = wake_futex_pi(uaddr, uval, q);
			if (ret == -EFAULT)
				goto pi_faulted;
			goto out_unlock;
		}
	}
	// No waiter after all (it gave up): release the word.
	if (!(uval & FUTEX_OWNER_DIED)) {
		ret = unlock_futex_pi(uaddr, uval);
		if (ret == -EFAULT)
			goto pi_faulted;
	}
out_unlock:
	spin_unlock(&hb->lock);
out:
	futex_unlock_mm(fshared);
	return ret;

pi_faulted:
	spin_unlock(&hb->lock);
	ret = futex_fault_in_word(uaddr, fshared, &attempt);
	if (ret == FUTEX_RETRY_KEY) {
		uval = 0;
		goto retry_unlocked;
	}
	if (ret == FUTEX_RETRY_ALL)
		goto retry;
	return ret;
}

// ---- thread exit ----------------------------------------------------------------

// Nothing new can be attached once the task is exiting: every state left
// loses its owner and its rt_mutex goes to the top waiter.
KAPI void exit_pi_state_list(struct task_struct *curr)
{
	struct list_head *head = &curr->pi_state_list;
	if (!futex_cmpxchg_enabled)
		return;
	spin_lock_irq(&curr->pi_lock);
	while (!list_empty(head)) {
		struct list_head *next = head->next;
		struct futex_pi_state *pi_state = list_entry(next, struct futex_pi_state, list);
		union futex_key key = pi_state->key;
		struct futex_hash_bucket *hb = hash_futex(&key);
		// The bucket lock comes first: drop pi_lock and look again.
		spin_unlock_irq(&curr->pi_lock);
		spin_lock(&hb->lock);
		spin_lock_irq(&curr->pi_lock);
		if (head->next != next) {
			spin_unlock(&hb->lock);
			continue;
		}
		WARN_ON(pi_state->owner != curr);
		WARN_ON(list_empty(&pi_state->list));
		list_del_init(&pi_state->list);
		pi_state->owner = nullptr;
		spin_unlock_irq(&curr->pi_lock);
		rt_mutex_unlock(&pi_state->pi_mutex);
		spin_unlock(&hb->lock);
		spin_lock_irq(&curr->pi_lock);
	}
	spin_unlock_irq(&curr->pi_lock);
}

KAPI int handle_futex_death(u32 *uaddr, struct task_struct *curr, int pi)
{
	for (;;) {
		u32 uval, nval;
		if (get_user(uval, uaddr))
			return -1;
		if ((uval & FUTEX_TID_MASK) != futex_tid(curr))
			return 0; // not ours
		// The tid goes, the waiters bit stays, owner-died is set. No
		// lock is held: a fault on the word is serviced.
		u32 mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
		if (futex_atomic_cmpxchg_inatomic(&nval, uaddr, uval, mval))
			return -1;
		if (nval != uval)
			continue;
		// PI waiters get the rt_mutex from exit_pi_state_list.
		if (!pi && (uval & FUTEX_WAITERS))
			futex_wake(uaddr, &curr->mm->mmap_sem, 1);
		return 0;
	}
}

namespace {
// An entry pointer with bit 0 as the PI mark.
int fetch_robust_entry(struct robust_list **entry, struct robust_list **head, unsigned int *pi)
{
	unsigned long uentry;
	if (get_user(uentry, (unsigned long *)head))
		return -EFAULT;
	*entry = (struct robust_list *)(uentry & ~1UL);
	*pi = uentry & 1;
	return 0;
}

inline u32 *robust_futex_word(struct robust_list *entry, long futex_offset)
{
	return (u32 *)((unsigned long)entry + futex_offset);
}
} // namespace

// The list is user memory and may be anything: every read may fail, which
// ends the walk, and the walk ends after ROBUST_LIST_LIMIT entries.
KAPI void exit_robust_list(struct task_struct *curr)
{
	struct robust_list_head *head = curr->robust_list;
	struct robust_list *entry, *next_entry, *pending;
	unsigned int limit = ROBUST_LIST_LIMIT, pi, next_pi, pip;
	long futex_offset;

	if (!futex_cmpxchg_enabled)
		return;
	if (fetch_robust_entry(&entry, &head->list.next, &pi))
		return;
	if (get_user(futex_offset, &head->futex_offset))
		return;
	if (fetch_robust_entry(&pending, &head->list_op_pending, &pip))
		return;

	while (entry != &head->list) {
		// The next pointer first: handling the death may let another
		// thread take the lock and reuse the entry.
		int rc = fetch_robust_entry(&next_entry, &entry->next, &next_pi);
		// The pending entry is handled once, below.
		if (entry != pending && handle_futex_death(robust_futex_word(entry, futex_offset), curr, pi))
			return;
		if (rc)
			return;
		entry = next_entry;
		pi = next_pi;
		if (!--limit)
			break;
		cond_resched();
	}
	if (pending)
		(void)handle_futex_death(robust_futex_word(pending, futex_offset), curr, pip);
}

// ---- the robust-list calls ---------------------------------------------------------

KAPI long sys_set_robust_list(struct robust_list_head *head, size_t len)
{
	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	if (unlikely(len != sizeof(*head)))
		return -EINVAL;
	current->robust_list = head;
	return 0;
}

KAPI long sys_get_robust_list(int pid, struct robust_list_head **head_ptr, size_t *len_ptr)
{
	struct robust_list_head *head;
	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	if (!pid) {
		head = current->robust_list;
	} else {
		ReadIrqSaveGuard guard(&tasklist_lock);
		struct task_struct *p = find_task_by_vpid(pid);
		if (!p)
			return -ESRCH;
		// Where another user's locks lie is that user's business.
		if (current->euid != p->euid && current->euid != p->uid && !capable(CAP_SYS_PTRACE))
			return -EPERM;
		head = p->robust_list;
	}
	if (put_user(sizeof(*head), len_ptr))
		return -EFAULT;
	return put_user(head, head_ptr);
}
