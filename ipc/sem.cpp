// System V semaphore sets: semget, semop/semtimedop and semctl in the
// caller's IPC namespace, and the undo lists that fork shares
// (CLONE_SYSVSEM) and exit applies. An operation array applies at once or
// not at all; arrays that cannot sleep on their set's queue and are
// retried after every change. A sleeper's result is published in two
// stores, so that it can be read without the set's lock.
#include "util.h"
#include "sem_ops.h"
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/seq_file.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/syscalls.h>
#include <kavix/timer.h>
#include <asm/uaccess.h>

// Operations and values up to these counts stay on the stack.
#define SEMOPM_FAST 64
#define SEMVAL_FAST 256

static struct sem_array *sem_of(struct kern_ipc_perm *ipcp) { return container_of(ipcp, struct sem_array, sem_perm); }

// Creation callback of ipcget. The set and its semaphores are one block, the array following the
// header, so a single reference count covers both. The new identifier, or a negative errno, is
// returned.
static int newary(struct ipc_namespace *ns, struct ipc_params *params)
{
	int nsems = params->u.nsems;
	if (!nsems)
		return -EINVAL;
	// The limit covers the semaphores of all sets in the namespace: with sc_semmns 100 and 90 in
	// use, a set of 10 passes and one of 11 gets -ENOSPC.
	if (ns->sems_in_use + nsems > ns->sc_semmns)
		return -ENOSPC;
	// Raised limits let through counts whose set would not fit in an int
	// of bytes: refused before the size wraps to a small block.
	if ((size_t)nsems > (INT_MAX - sizeof(struct sem_array)) / sizeof(struct sem))
		return -ENOMEM;
	int size = (int)sizeof(struct sem_array) + nsems * (int)sizeof(struct sem);
	struct sem_array *sma = (struct sem_array *)ipc_rcu_alloc(size);
	if (!sma)
		return -ENOMEM;
	// Zeroing gives every semaphore the value 0 and no last pid, and leaves the set without undo
	// entries.
	memset(sma, 0, (size_t)size);
	sma->sem_perm.mode = (u16)(params->flg & S_IRWXUGO);
	sma->sem_perm.key = params->key;
	int id = ipc_addid(ns->sem_ids, &sma->sem_perm, ns->sc_semmni, params->requested_id);
	if (id < 0) {
		// The set never entered the table, so dropping this reference is all the cleanup needed;
		// sems_in_use has not been raised yet.
		ipc_rcu_putref(sma);
		return id;
	}
	ns->sems_in_use += nsems;
	sma->sem_perm.id = ipc_buildid(id, sma->sem_perm.seq);
	sma->sem_base = (struct sem *)(sma + 1);
	sma->sem_pending = nullptr;
	// With an empty queue the tail pointer refers to the head field itself, so an append needs no
	// special case for the first sleeper.
	sma->sem_pending_last = &sma->sem_pending;
	sma->sem_nsems = nsems;
	sma->sem_ctime = get_seconds();
	ipc_unlock(&sma->sem_perm);
	return sma->sem_perm.id;
}

static int sem_associate(struct kern_ipc_perm *, int) { return 0; }

static int sem_more_checks(struct kern_ipc_perm *ipcp, struct ipc_params *params)
{
	// For a key that already exists: asking for fewer semaphores than the set has, or for 0, is
	// accepted, asking for more is not.
	return params->u.nsems > sem_of(ipcp)->sem_nsems ? -EINVAL : 0;
}

static const struct ipc_ops sem_ops = {
	.create = newary,
	.associate = sem_associate,
	.more_checks = sem_more_checks,
};

// Called locked, with the table's rwsem held for writing; unlocks. The
// undo entries stay with their tasks, marked stale.
static void freeary(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
	// Marking the entries stale under the set's lock is what lets find_undo, sys_semtimedop and
	// undo_list_put notice the removal when they test semid under that same lock.
	struct sem_array *sma = sem_of(ipcp);
	for (struct sem_undo *un = sma->undo; un; un = un->id_next)
		un->semid = -1;
	struct sem_queue *q = sma->sem_pending;
	while (q) {
		// The queue entry lives on the sleeper's stack and may vanish as soon as the final status
		// is stored, so next is read first. IN_WAKEUP keeps the sleeper spinning until
		// wake_up_process is done with it; the barrier keeps the final store last.
		struct sem_queue *n = q->next;
		q->status = IN_WAKEUP;
		wake_up_process(q->sleeper);
		smp_wmb();
		q->status = -EIDRM;
		q = n;
	}
	ipc_rmid(ns->sem_ids, ipcp);
	ipc_unlock(ipcp);
	// Changed after the set's lock is gone: the table's rwsem, not that lock, protects this
	// counter. semctl_info reads it under the same rwsem.
	ns->sems_in_use -= sma->sem_nsems;
	ipc_rcu_putref(sma);
}

KAPI int sem_init_ns(struct ipc_namespace *ns)
{
	int err = ipc_init_ns_ids(&ns->sem_ids);
	if (err)
		return err;
	ns->sc_semmsl = SEMMSL;
	ns->sc_semmns = SEMMNS;
	ns->sc_semopm = SEMOPM;
	ns->sc_semmni = SEMMNI;
	ns->sems_in_use = 0;
	return 0;
}

KAPI void sem_exit_ns(struct ipc_namespace *ns) { ipc_exit_ns_ids(ns, &ns->sem_ids, freeary); }

KAPI long sys_semget(key_t key, int nsems, int semflg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	if (nsems < 0 || nsems > ns->sc_semmsl)
		return -EINVAL;
	struct ipc_params params = {};
	params.key = key;
	params.flg = semflg;
	params.u.nsems = nsems;
	// No particular identifier is wanted here; sysvipc_setup_sem passes a real one through the
	// same field to recreate a set under a known id.
	params.requested_id = -1;
	return ipcget(ns, ns->sem_ids, &sem_ops, &params);
}

KAPI int sysvipc_setup_sem(key_t key, int semid, int nsems, int semflg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	struct ipc_params params = {};
	params.key = key;
	params.flg = semflg | IPC_CREAT;
	params.u.nsems = nsems;
	params.requested_id = semid;
	return ipcget(ns, ns->sem_ids, &sem_ops, &params);
}

KAPI int sysvipc_walk_sem(int (*func)(int id, struct sem_array *sma, void *arg), void *arg)
{
	return ipc_walk_ids(current_ipc_ns()->sem_ids,
			    [&](int id, struct kern_ipc_perm *ipcp) { return func(id, sem_of(ipcp), arg); });
}

// ---- undo entries ----------------------------------------------------------------------

// The caller's undo list, made on first use.
static int get_undo_list(struct sem_undo_list **ulpp)
{
	// Only the current task installs a list for itself, so no lock is needed here. The count
	// starts at 1 for this task, and share_semundo adds one for each child that shares the list.
	struct sem_undo_list *ulp = current->sysvsem.undo_list;
	if (!ulp) {
		ulp = (struct sem_undo_list *)kzalloc(sizeof(*ulp), GFP_KERNEL_UBC);
		if (!ulp)
			return -ENOMEM;
		spin_lock_init(&ulp->lock);
		atomic_set(&ulp->refcnt, 1);
		current->sysvsem.undo_list = ulp;
	}
	*ulpp = ulp;
	return 0;
}

// The list's entry for the set, under the list's lock. Stale entries are
// freed on the way, but only while no other task shares the list: another
// one may hold the entry between its lookup and locking the set.
static struct sem_undo *lookup_undo(struct sem_undo_list *ulp, int semid)
{
	struct sem_undo **last = &ulp->proc_list;
	// A count of 1 means that the current task is the sole user. Nobody else can raise it
	// meanwhile, because sharing starts from a task that already holds the list.
	bool alone = atomic_read(&ulp->refcnt) == 1;
	for (struct sem_undo *un = *last; un; un = *last) {
		if (un->semid == semid)
			return un;
		if (un->semid == -1 && alone) {
			*last = un->proc_next;
			kfree(un);
		} else {
			last = &un->proc_next;
		}
	}
	return nullptr;
}

// Returns the caller's entry for the set, creating it if needed, or an ERR_PTR. No lock is held on
// return, so the set may be removed before the caller locks it; hence the undo_is_current test in
// sys_semtimedop.
static struct sem_undo *find_undo(struct ipc_namespace *ns, int semid)
{
	struct sem_undo_list *ulp;
	int error = get_undo_list(&ulp);
	if (error)
		return (struct sem_undo *)ERR_PTR(error);
	struct sem_undo *un;
	{
		SpinGuard g(&ulp->lock);
		un = lookup_undo(ulp, semid);
	}
	if (un)
		return un;

	struct kern_ipc_perm *ipcp = ipc_lock_check(ns->sem_ids, semid);
	if (IS_ERR(ipcp))
		return (struct sem_undo *)ipcp;
	struct sem_array *sma = sem_of(ipcp);
	int nsems = sma->sem_nsems;
	// The allocation below may sleep, so the set must be unlocked. The extra reference keeps its
	// memory valid for ipc_lock_by_ptr even if the set is removed meanwhile.
	ipc_rcu_getref(sma);
	ipc_unlock(ipcp);

	struct sem_undo *fresh =
		(struct sem_undo *)kzalloc(sizeof(struct sem_undo) + sizeof(short) * (size_t)nsems, GFP_KERNEL_UBC);
	if (!fresh) {
		ipc_lock_by_ptr(ipcp);
		ipc_rcu_putref(sma);
		ipc_unlock(ipcp);
		return (struct sem_undo *)ERR_PTR(-ENOMEM);
	}
	// One adjustment per semaphore follows the entry in the same block, zeroed by kzalloc, so a
	// single kfree releases both.
	fresh->semadj = (short *)(fresh + 1);
	fresh->semid = semid;

	// Held until return. The list's lock is taken before the set's lock; code needing both must
	// keep this order or risk a deadlock.
	SpinGuard g(&ulp->lock);
	un = lookup_undo(ulp, semid);
	if (un) {
		// Another task of the list made it meanwhile.
		kfree(fresh);
		ipc_lock_by_ptr(ipcp);
		ipc_rcu_putref(sma);
		ipc_unlock(ipcp);
		return un;
	}
	ipc_lock_by_ptr(ipcp);
	ipc_rcu_putref(sma);
	// The set went while unlocked. Linking the entry now would attach it to a set whose freeary
	// has already passed, and nothing would ever mark it stale.
	if (ipcp->deleted) {
		ipc_unlock(ipcp);
		kfree(fresh);
		return (struct sem_undo *)ERR_PTR(-EIDRM);
	}
	// The entry joins two chains: proc_list, by which the tasks find and finally free it, and the
	// set's undo chain, by which freeary and semctl reach it.
	fresh->proc_next = ulp->proc_list;
	ulp->proc_list = fresh;
	fresh->id_next = sma->undo;
	sma->undo = fresh;
	ipc_unlock(ipcp);
	return fresh;
}

// Out of line: the common fork shares no list, and its test alone is
// small enough to inline.
static noinline int share_semundo(struct task_struct *tsk)
{
	struct sem_undo_list *ulp;
	int error = get_undo_list(&ulp);
	if (error)
		return error;
	// Each sharing task owns one count, given back in exit_sem; the adjustments are applied when
	// the last one goes.
	atomic_inc(&ulp->refcnt);
	tsk->sysvsem.undo_list = ulp;
	return 0;
}

KAPI int copy_semundo(unsigned long clone_flags, struct task_struct *tsk)
{
	if (clone_flags & CLONE_SYSVSEM)
		return share_semundo(tsk);
	tsk->sysvsem.undo_list = nullptr;
	return 0;
}

// The last task of the list gives every set back its adjustments, each
// value clamped to its range. Out of line, as share_semundo.
static noinline void undo_list_put(struct task_struct *tsk, struct sem_undo_list *ulp)
{
	if (!atomic_dec_and_test(&ulp->refcnt))
		return;
	struct ipc_ids *ids = tsk->nsproxy->ipc_ns->sem_ids;
	// No list lock is needed, as the last user is gone. Sets can still be removed concurrently, so
	// semid is tested again once the set is locked.
	while (struct sem_undo *u = ulp->proc_list) {
		ulp->proc_list = u->proc_next;
		int semid = u->semid;
		if (semid == -1)
			goto next_entry;
		{
			struct kern_ipc_perm *ipcp = ipc_lock(ids, semid);
			if (IS_ERR(ipcp))
				goto next_entry;
			if (u->semid == -1) {
				ipc_unlock(ipcp);
				goto next_entry;
			}
			struct sem_array *sma = sem_of(ipcp);
			// The chain is singly linked, so it is walked to find the link that points at this
			// entry. It must be unhooked before the kfree below, or the set would keep a dangling
			// pointer.
			struct sem_undo **unp = &sma->undo;
			while (*unp && *unp != u)
				unp = &(*unp)->id_next;
			if (!*unp) {
				printk("exit_sem undo list error id=%d\n", u->semid);
				ipc_unlock(ipcp);
				goto next_entry;
			}
			*unp = u->id_next;
			for (int i = 0; i < sma->sem_nsems; i++) {
				if (!u->semadj[i])
					continue;
				struct sem *s = &sma->sem_base[i];
				// Computed in an int before clamping: value 3 with adjustment -5 gives -2, stored
				// as 0. The exiting task never sleeps here to wait for a larger value.
				int v = s->semval + u->semadj[i];
				s->semval = v < 0 ? 0 : v > SEMVMX ? SEMVMX : v;
				s->sempid = ipc_task_pid(tsk);
			}
			sma->sem_otime = get_seconds();
			// The restored values may let sleepers proceed, so the queue is retried before the
			// lock is dropped.
			update_queue(sma);
			ipc_unlock(ipcp);
		}
next_entry:
		kfree(u);
	}
	kfree(ulp);
}

KAPI void exit_sem(struct task_struct *tsk)
{
	if (struct sem_undo_list *ulp = tsk->sysvsem.undo_list) {
		tsk->sysvsem.undo_list = nullptr;
		undo_list_put(tsk, ulp);
	}
}

// ---- semop -----------------------------------------------------------------------------

// The caller's entry is still the set's: one of the list's tasks may have
// found it stale and the set's identifier made again meanwhile.
static bool undo_is_current(struct sem_undo *un) { return un->semid != -1; }

// Sleeps on the set until a waker hands over a result or the wait ends;
// the set is locked on entry and not on return.
static long semop_sleep(struct ipc_namespace *ns, struct sem_array *sma, struct sem_queue *q, int semid,
			unsigned long jiffies_left, bool timed)
{
	if (q->alter)
		append_to_queue(sma, q);
	else
		prepend_to_queue(sma, q);
	// Set before the unlock: a waker that gets in between the unlock and schedule() makes the task
	// runnable again, and the wakeup is not lost.
	current->state = TASK_INTERRUPTIBLE;
	ipc_unlock(&sma->sem_perm);
	if (timed)
		jiffies_left = (unsigned long)schedule_timeout((long)jiffies_left);
	else
		schedule();

	int error;
	// IN_WAKEUP means that a waker is still using this entry. Returning now would release the
	// stack memory under it; the wait is short, as the final status follows directly.
	while ((error = q->status) == IN_WAKEUP)
		cpu_relax();
	if (error != -EINTR)
		return error; // the waker unlinked the entry; the set may be gone

	// Still -EINTR: no waker has published a result, so a signal, the timeout or a stray wakeup
	// ended the sleep. The entry is still queued and must be unlinked under the lock.
	struct kern_ipc_perm *ipcp = ipc_lock(ns->sem_ids, semid);
	if (IS_ERR(ipcp))
		return -EIDRM;
	// A waker may have finished the operation before the lock was obtained. Its result wins over
	// the signal or timeout, since the semaphores may already have been changed for this task.
	while ((error = q->status) == IN_WAKEUP)
		cpu_relax();
	if (error == -EINTR) {
		remove_from_queue(sma, q);
		error = (timed && !jiffies_left) ? -EAGAIN : -EINTR;
	}
	ipc_unlock(ipcp);
	return error;
}

KAPI long sys_semtimedop(int semid, struct sembuf *tsops, unsigned nsops, const struct timespec *timeout)
{
	struct ipc_namespace *ns = current_ipc_ns();
	// The cast makes counts above INT_MAX negative, so they are refused here along with 0; every
	// later cast of nsops to int relies on this.
	if ((int)nsops < 1 || semid < 0)
		return -EINVAL;
	if ((int)nsops > ns->sc_semopm)
		return -E2BIG;
	struct sembuf fast_sops[SEMOPM_FAST];
	struct sembuf *sops = fast_sops;
	if (nsops > SEMOPM_FAST) {
		// A raised semopm lets through counts whose bytes do not fit in a
		// word: the product would wrap to a small buffer.
		if (nsops > ~0UL / sizeof(*sops))
			return -ENOMEM;
		sops = (struct sembuf *)kmalloc(sizeof(*sops) * nsops, GFP_KERNEL_UBC);
		if (!sops)
			return -ENOMEM;
	}
	long error = -EFAULT;
	unsigned long jiffies_left = 0;
	int max = 0;
	bool undos = false, alter = false;
	struct sem_undo *un = nullptr;
	struct kern_ipc_perm *ipcp;
	struct sem_array *sma;

	if (copy_from_user(sops, tsops, sizeof(*sops) * nsops))
		goto out_free;
	if (timeout) {
		struct timespec ts;
		if (copy_from_user(&ts, timeout, sizeof(ts)))
			goto out_free;
		error = -EINVAL;
		if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= (long)NSEC_PER_SEC)
			goto out_free;
		// Zero ticks left after the sleep is what semop_sleep reports as -EAGAIN; without a
		// timeout the value is ignored.
		jiffies_left = wait_ticks(timespec_to_jiffies(&ts));
	}
	for (struct sembuf *sop = sops; sop < sops + nsops; sop++) {
		// Semaphore numbers 2, 0 and 5 leave max at 5, so the set needs at least six semaphores;
		// otherwise the call ends in -EFBIG before any value is touched.
		if (sop->sem_num >= max)
			max = sop->sem_num;
		if (sop->sem_flg & SEM_UNDO)
			undos = true;
		if (sop->sem_op)
			alter = true;
	}

retry_undos:
	if (undos) {
		un = find_undo(ns, semid);
		if (IS_ERR(un)) {
			error = PTR_ERR(un);
			goto out_free;
		}
	}
	ipcp = ipc_lock_check(ns->sem_ids, semid);
	if (IS_ERR(ipcp)) {
		error = PTR_ERR(ipcp);
		goto out_free;
	}
	sma = sem_of(ipcp);
	// The set was removed after find_undo returned. Looking up again either makes an entry for a
	// set now having this identifier or fails with the lookup's error.
	if (un && !undo_is_current(un)) {
		ipc_unlock(ipcp);
		goto retry_undos;
	}
	error = -EFBIG;
	if (max >= sma->sem_nsems)
		goto out_unlock;
	error = -EACCES;
	// An array made only of waits for zero needs read permission; a single nonzero sem_op makes it
	// need write permission.
	if (ipcperms(ipcp, alter ? 0222 : 0444))
		goto out_unlock;

	// Zero means that the whole array was applied, a negative value is an error, and a positive
	// one means that the caller must sleep. Only an applied array that changed values can release
	// other sleepers.
	error = try_atomic_semop(sma, sops, (int)nsops, un, ipc_task_pid(current));
	if (error <= 0) {
		if (alter && !error)
			update_queue(sma);
		goto out_unlock;
	}
	{
		// On this stack frame and pointing at sops, so both must outlive the queueing: semop_sleep
		// returns only once the entry is unlinked. The initial -EINTR stands for "no result yet".
		struct sem_queue queue;
		queue.sma = sma;
		queue.sops = sops;
		queue.nsops = (int)nsops;
		queue.undo = un;
		queue.pid = ipc_task_pid(current);
		queue.id = semid;
		queue.alter = alter;
		queue.status = -EINTR;
		queue.sleeper = current;
		error = semop_sleep(ns, sma, &queue, semid, jiffies_left, timeout != nullptr);
	}
	goto out_free;

out_unlock:
	ipc_unlock(ipcp);
out_free:
	if (sops != fast_sops)
		kfree(sops);
	return error;
}

KAPI long sys_semop(int semid, struct sembuf *tsops, unsigned nsops) { return sys_semtimedop(semid, tsops, nsops, nullptr); }

// ---- semctl ----------------------------------------------------------------------------

static long semctl_info(struct ipc_namespace *ns, int cmd, void *buf)
{
	struct seminfo info;
	memset(&info, 0, sizeof(info));
	info.semmni = ns->sc_semmni;
	info.semmns = ns->sc_semmns;
	info.semmsl = ns->sc_semmsl;
	info.semopm = ns->sc_semopm;
	info.semvmx = SEMVMX;
	info.semmnu = SEMMNS;
	info.semmap = SEMMNS;
	info.semume = SEMOPM;
	int max_id;
	{
		ReadSemGuard g(&ns->sem_ids->rwsem);
		// SEM_INFO reports current use, the number of sets and of semaphores, in the two fields
		// that IPC_INFO fills with constants.
		if (cmd == SEM_INFO) {
			info.semusz = ns->sem_ids->in_use;
			info.semaem = ns->sems_in_use;
		} else {
			info.semusz = 20;
			info.semaem = SEMAEM;
		}
		max_id = ipc_get_maxid(ns->sem_ids);
	}
	if (copy_to_user(buf, &info, sizeof(info)))
		return -EFAULT;
	// An empty table gives a negative highest index, reported as 0.
	return max_id < 0 ? 0 : max_id;
}

static long copy_semid_to_user(void *buf, const struct semid64_ds *in, int version)
{
	if (version == IPC_64)
		return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
	struct semid_ds out;
	// Zeroed so that fields not filled below reach user memory as 0, not as leftover stack bytes.
	memset(&out, 0, sizeof(out));
	ipc64_perm_to_ipc_perm(&in->sem_perm, &out.sem_perm);
	out.sem_otime = in->sem_otime;
	out.sem_ctime = in->sem_ctime;
	out.sem_nsems = (u16)in->sem_nsems;
	return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

static long semctl_stat(struct ipc_namespace *ns, int semid, int cmd, int version, void *buf)
{
	struct kern_ipc_perm *ipcp = ipc_lock_for_stat(ns->sem_ids, semid, cmd == SEM_STAT);
	if (IS_ERR(ipcp))
		return PTR_ERR(ipcp);
	struct sem_array *sma = sem_of(ipcp);
	struct semid64_ds tbuf;
	memset(&tbuf, 0, sizeof(tbuf));
	kernel_to_ipc64_perm(ipcp, &tbuf.sem_perm);
	tbuf.sem_otime = (u32)sma->sem_otime;
	tbuf.sem_ctime = (u32)sma->sem_ctime;
	tbuf.sem_nsems = (u32)sma->sem_nsems;
	// SEM_STAT returns the set's full identifier. It is saved before the unlock, and the copy to
	// user memory, which may sleep, comes after it.
	long success = cmd == SEM_STAT ? ipcp->id : 0;
	ipc_unlock(ipcp);
	long err = copy_semid_to_user(buf, &tbuf, version);
	return err ? err : success;
}

// Sleepers whose operation on semnum waits for a decrease (or for zero).
static int count_waiters(struct sem_array *sma, int semnum, bool zero)
{
	int n = 0;
	for (struct sem_queue *q = sma->sem_pending; q; q = q->next)
		for (int i = 0; i < q->nsops; i++) {
			// Counts operations, not tasks: a sleeper with two matching operations on the
			// semaphore adds 2. All operations of the array count, not just the one that blocks
			// it.
			struct sembuf *sop = &q->sops[i];
			if (sop->sem_num != semnum || (sop->sem_flg & IPC_NOWAIT))
				continue;
			if (zero ? sop->sem_op == 0 : sop->sem_op < 0)
				n++;
		}
	return n;
}

// Takes a use of the locked set, unlocks it to sleep in fn, then relocks
// and gives the use back: -EIDRM when the set went meanwhile.
template <typename Fn> static long sem_unlocked(struct kern_ipc_perm *ipcp, Fn fn)
{
	// The caller still holds the lock afterwards, whatever the result, and must unlock. An error
	// from fn takes precedence over -EIDRM.
	ipc_rcu_getref(sem_of(ipcp));
	ipc_unlock(ipcp);
	long err = fn();
	ipc_lock_by_ptr(ipcp);
	ipc_rcu_putref(sem_of(ipcp));
	if (!err && ipcp->deleted)
		err = -EIDRM;
	return err;
}

static long semctl_getall(struct kern_ipc_perm *ipcp, u16 *array)
{
	struct sem_array *sma = sem_of(ipcp);
	int nsems = sma->sem_nsems;
	u16 fast[SEMVAL_FAST];
	u16 *vals = fast;
	int size = nsems * (int)sizeof(u16);
	if (nsems > SEMVAL_FAST) {
		// Small sets are read without ever dropping the lock; a large one needs an allocation that
		// may sleep. The set can go after the allocation succeeded, so the error path frees vals
		// if it is not null.
		long err = sem_unlocked(ipcp, [&]() -> long {
			vals = (u16 *)ipc_alloc(size);
			return vals ? 0 : -ENOMEM;
		});
		if (err) {
			ipc_unlock(ipcp);
			if (vals)
				ipc_free(vals, size);
			return err;
		}
	}
	// Copied to a buffer under the lock, so the user gets one consistent snapshot though the copy
	// out runs unlocked.
	for (int i = 0; i < nsems; i++)
		vals[i] = (u16)sma->sem_base[i].semval;
	ipc_unlock(ipcp);
	long err = copy_to_user(array, vals, (unsigned long)size) ? -EFAULT : 0;
	if (vals != fast)
		ipc_free(vals, size);
	return err;
}

static long semctl_setall(struct kern_ipc_perm *ipcp, const u16 *array)
{
	struct sem_array *sma = sem_of(ipcp);
	int nsems = sma->sem_nsems;
	u16 fast[SEMVAL_FAST];
	u16 *vals = fast;
	int size = nsems * (int)sizeof(u16);
	// Reading user memory may sleep, so the lock is dropped for small sets too. All values are
	// checked before any is stored: one out of range leaves the whole set unchanged.
	long err = sem_unlocked(ipcp, [&]() -> long {
		if (nsems > SEMVAL_FAST && !(vals = (u16 *)ipc_alloc(size)))
			return -ENOMEM;
		if (copy_from_user(vals, array, (unsigned long)size))
			return -EFAULT;
		for (int i = 0; i < nsems; i++)
			if (vals[i] > SEMVMX)
				return -ERANGE;
		return 0;
	});
	if (!err) {
		for (int i = 0; i < nsems; i++)
			sma->sem_base[i].semval = vals[i];
		// Old adjustments refer to the replaced values; kept, they would shift the new ones when
		// their tasks exit.
		for (struct sem_undo *un = sma->undo; un; un = un->id_next)
			memset(un->semadj, 0, sizeof(short) * (size_t)nsems);
		sma->sem_ctime = get_seconds();
		update_queue(sma);
	}
	ipc_unlock(ipcp);
	if (vals && vals != fast)
		ipc_free(vals, size);
	return err;
}

static long semctl_main(struct ipc_namespace *ns, int semid, int semnum, int cmd, union semun arg)
{
	struct kern_ipc_perm *ipcp = ipc_lock_check(ns->sem_ids, semid);
	if (IS_ERR(ipcp))
		return PTR_ERR(ipcp);
	struct sem_array *sma = sem_of(ipcp);
	long err = -EACCES;
	if (ipcperms(ipcp, (cmd == SETVAL || cmd == SETALL) ? 0222 : 0444))
		goto out_unlock;
	// Both helpers take over the locked set and unlock it themselves, hence the direct returns.
	// They come before the semnum check because they ignore that argument.
	if (cmd == GETALL)
		return semctl_getall(ipcp, arg.array);
	if (cmd == SETALL)
		return semctl_setall(ipcp, arg.array);
	err = -EINVAL;
	if (semnum < 0 || semnum >= sma->sem_nsems)
		goto out_unlock;
	switch (cmd) {
	case GETVAL:
		err = sma->sem_base[semnum].semval;
		break;
	case GETPID:
		err = sma->sem_base[semnum].sempid;
		break;
	case GETNCNT:
		err = count_waiters(sma, semnum, false);
		break;
	case GETZCNT:
		err = count_waiters(sma, semnum, true);
		break;
	case SETVAL:
		err = -ERANGE;
		if (arg.val < 0 || arg.val > SEMVMX)
			break;
		// With an adjustment of +1 left in place, a value set to 5 would become 6 at that task's
		// exit.
		for (struct sem_undo *un = sma->undo; un; un = un->id_next)
			un->semadj[semnum] = 0;
		sma->sem_base[semnum].semval = arg.val;
		sma->sem_base[semnum].sempid = ipc_task_pid(current);
		sma->sem_ctime = get_seconds();
		update_queue(sma);
		err = 0;
		break;
	}
out_unlock:
	ipc_unlock(ipcp);
	return err;
}

static long semctl_down(struct ipc_namespace *ns, int semid, int cmd, int version, void *buf)
{
	// Stays empty for IPC_RMID, which reads nothing from buf. For IPC_SET the user's structure is
	// fetched here, before any set is locked.
	struct ipc_setbuf setbuf = {};
	if (cmd == IPC_SET) {
		union {
			struct semid64_ds v64;
			struct semid_ds old;
		} in;
		long err = ipc_copy_setbuf(buf, version, &in, sizeof(in.v64), sizeof(in.old), &setbuf);
		if (err)
			return err;
	}
	return ipcctl_down(
		ns->sem_ids, semid, cmd, &setbuf, [ns](struct kern_ipc_perm *ipcp) { freeary(ns, ipcp); },
		[](struct kern_ipc_perm *ipcp) -> long {
			sem_of(ipcp)->sem_ctime = get_seconds();
			return 0;
		});
}

KAPI long sys_semctl(int semid, int semnum, int cmd, union semun arg)
{
	if (semid < 0)
		return -EINVAL;
	// Takes cmd by address and must run before the switch, which expects the plain command without
	// a version flag.
	int version = ipc_parse_version(&cmd);
	struct ipc_namespace *ns = current_ipc_ns();
	switch (cmd) {
	case IPC_INFO:
	case SEM_INFO:
		return semctl_info(ns, cmd, arg.__pad);
	case IPC_STAT:
	case SEM_STAT:
		return semctl_stat(ns, semid, cmd, version, arg.buf);
	case GETALL:
	case GETVAL:
	case GETPID:
	case GETNCNT:
	case GETZCNT:
	case SETVAL:
	case SETALL:
		return semctl_main(ns, semid, semnum, cmd, arg);
	case IPC_RMID:
	case IPC_SET:
		return semctl_down(ns, semid, cmd, version, arg.buf);
	default:
		return -EINVAL;
	}
}

// ---- /proc/sysvipc/sem -----------------------------------------------------------------

static int sysvipc_sem_proc_show(struct seq_file *s, void *it)
{
	struct sem_array *sma = sem_of((struct kern_ipc_perm *)it);
	// The columns must keep the order and widths of the header line registered in sem_init.
	return seq_printf(s, "%10d %10d  %4o %10lu %5u %5u %5u %5u %10lu %10lu\n", sma->sem_perm.key,
			  sma->sem_perm.id, sma->sem_perm.mode, (unsigned long)sma->sem_nsems, sma->sem_perm.uid,
			  sma->sem_perm.gid, sma->sem_perm.cuid, sma->sem_perm.cgid, sma->sem_otime, sma->sem_ctime);
}

KAPI void __init sem_init(void)
{
	sem_init_ns(&init_ipc_ns);
	ipc_init_proc_interface("sysvipc/sem",
				"       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n", 0,
				sysvipc_sem_proc_show);
}
