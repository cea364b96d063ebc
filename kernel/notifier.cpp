// Notifier chains: callbacks kept sorted by priority (highest first, equal
// priorities in registration order) and called until one asks to stop, in the
// atomic, blocking, raw and SRCU kinds; the sleepable-RCU domains behind the
// SRCU kind; the reboot chain.
#include <kavix/notifier.h>
#include <kavix/sched.h>
#include <kavix/rcupdate.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/slab.h>
#include <kavix/smp.h>
#include <kavix/sched.h>
#include <kavix/start_kernel.h>
#include <asm/atomic.h>

// The block is complete before a lockless walker can reach it, and a walker
// sees either the old chain or the new one.
static int notifier_chain_register(struct notifier_block **nl, struct notifier_block *n)
{
	while (*nl) {
		if (n->priority > (*nl)->priority)
			break;
		nl = &(*nl)->next;
	}
	n->next = *nl;
	rcu_assign_pointer(*nl, n);
	return 0;
}

// The removed block keeps its next pointer, so a walker standing on it still
// reaches the rest of the chain.
static int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
	while (*nl) {
		if (*nl == n) {
			rcu_assign_pointer(*nl, n->next);
			return 0;
		}
		nl = &(*nl)->next;
	}
	return -ENOENT;
}

// next is read before the call, so a callback may unregister its own block.
static int __kprobes notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v, int nr_to_call,
			       int *nr_calls)
{
	int ret = NOTIFY_DONE;
	struct notifier_block *nb = rcu_dereference(*nl);
	while (nb && nr_to_call) {
		struct notifier_block *next = rcu_dereference(nb->next);
		ret = nb->notifier_call(nb, val, v);
		if (nr_calls)
			(*nr_calls)++;
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next;
		nr_to_call--;
	}
	return ret;
}

// ---- atomic chains ----------------------------------------------------------

KAPI int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	SpinIrqSaveGuard guard(&nh->lock);
	return notifier_chain_register(&nh->head, n);
}

// The block may still be in use by a walker until the grace period is over.
KAPI int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	int ret;
	{
		SpinIrqSaveGuard guard(&nh->lock);
		ret = notifier_chain_unregister(&nh->head, n);
	}
	synchronize_rcu();
	return ret;
}

KAPI int __kprobes __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
				      int *nr_calls)
{
	rcu_read_lock();
	int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
	rcu_read_unlock();
	return ret;
}

KAPI int __kprobes atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
	return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- blocking chains --------------------------------------------------------
// While booting only one task runs, and the semaphore may not be usable yet.

KAPI int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_register(&nh->head, n);
	down_write(&nh->rwsem);
	int ret = notifier_chain_register(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

KAPI int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_unregister(&nh->head, n);
	down_write(&nh->rwsem);
	int ret = notifier_chain_unregister(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

KAPI int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v,
					int nr_to_call, int *nr_calls)
{
	// Racy on purpose: a block registered concurrently with the call may or
	// may not be called either way, and empty chains are common.
	if (!rcu_dereference(nh->head))
		return NOTIFY_DONE;
	down_read(&nh->rwsem);
	int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
	up_read(&nh->rwsem);
	return ret;
}

KAPI int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
	return __blocking_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- raw chains: the owner serialises everything ----------------------------

KAPI int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_register(&nh->head, n);
}

KAPI int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_unregister(&nh->head, n);
}

KAPI int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
				   int *nr_calls)
{
	return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}

KAPI int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
	return __raw_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- SRCU chains ------------------------------------------------------------

KAPI int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_register(&nh->head, n);
	down(&nh->mutex);
	int ret = notifier_chain_register(&nh->head, n);
	up(&nh->mutex);
	return ret;
}

KAPI int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_unregister(&nh->head, n);
	down(&nh->mutex);
	int ret = notifier_chain_unregister(&nh->head, n);
	up(&nh->mutex);
	synchronize_srcu(&nh->srcu);
	return ret;
}

KAPI int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
				    int *nr_calls)
{
	int idx = srcu_read_lock(&nh->srcu);
	int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
	srcu_read_unlock(&nh->srcu, idx);
	return ret;
}

KAPI int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v)
{
	return __srcu_notifier_call_chain(nh, val, v, -1, nullptr);
}

// A chain without reader counters cannot be walked safely, and the head has
// no way to report the failure: stop here rather than later in a walker.
KAPI void srcu_init_notifier_head(struct srcu_notifier_head *nh)
{
	sema_init(&nh->mutex, 1);
	if (init_srcu_struct(&nh->srcu) < 0)
		BUG();
	nh->head = nullptr;
}

// ---- sleepable RCU ----------------------------------------------------------

KAPI int init_srcu_struct(struct srcu_struct *sp)
{
	sp->completed = 0;
	sema_init(&sp->mutex, 1);
	sp->per_cpu_ref = (struct srcu_struct_array *)kzalloc(NR_CPUS * sizeof(struct srcu_struct_array), GFP_KERNEL);
	return sp->per_cpu_ref ? 0 : -ENOMEM;
}

KAPI int srcu_readers_active_idx(struct srcu_struct *sp, int idx)
{
	int sum = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		sum += ACCESS_ONCE(sp->per_cpu_ref[cpu].c[idx]);
	return sum;
}

KAPI int srcu_readers_active(struct srcu_struct *sp)
{
	return srcu_readers_active_idx(sp, 0) + srcu_readers_active_idx(sp, 1);
}

KAPI void cleanup_srcu_struct(struct srcu_struct *sp)
{
	if (srcu_readers_active(sp)) {
		WARN_ON(1);
		return; // a reader still uses the counters: leak them
	}
	kfree(sp->per_cpu_ref);
	sp->per_cpu_ref = nullptr;
}

// Not preemptible: nothing moves the caller between reading the index and
// the increment, which need not be atomic since only this CPU writes it.
KAPI int srcu_read_lock(struct srcu_struct *sp)
{
	int idx = ACCESS_ONCE(sp->completed) & 1;
	barrier();
	sp->per_cpu_ref[smp_processor_id()].c[idx]++;
	barrier(); // the increment precedes the section's accesses
	return idx;
}

KAPI void srcu_read_unlock(struct srcu_struct *sp, int idx)
{
	barrier(); // the section's accesses precede the decrement
	sp->per_cpu_ref[smp_processor_id()].c[idx]--;
}

KAPI void synchronize_srcu(struct srcu_struct *sp)
{
	int idx = ACCESS_ONCE(sp->completed);
	down(&sp->mutex);

	// Two flips while we waited for the mutex: every reader we could have
	// to wait for has already been waited for by someone else.
	if ((sp->completed - idx) >= 2) {
		up(&sp->mutex);
		return;
	}

	synchronize_rcu(); // every CPU is through a full barrier
	idx = sp->completed & 1;
	sp->completed++; // new readers use the other counter
	synchronize_rcu(); // readers that read the old index have incremented it

	// Sleep a tick between looks: yielding would spin for ever when the
	// caller outranks a reader that holds the old counter.
	while (srcu_readers_active_idx(sp, idx))
		schedule_timeout_interruptible(1);

	synchronize_rcu(); // the readers' last accesses precede what the caller does next
	up(&sp->mutex);
}

KAPI long srcu_batches_completed(struct srcu_struct *sp) { return sp->completed; }

// ---- reboot chain -----------------------------------------------------------

BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);

KAPI int register_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

KAPI int unregister_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}
