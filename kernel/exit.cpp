// Process exit and waiting for children: do_exit tears a task down in a fixed
// order, hands its children to a new parent and tells its own parent; the
// task then waits as a zombie until wait reaps it, or is released at once
// when nobody will. release_task unlinks a dead task and frees it after a
// grace period.
#include <kavix/cn_proc.h>
#include <kavix/profile.h>
#include <kavix/taskstats_kern.h>
#include <kavix/proc_fs.h>
#include <kavix/sched.h>
#include <kavix/fairsched.h>
#include <kavix/key.h>
#include <kavix/blkdev.h>
#include <kavix/pipe_fs_i.h>
#include <kavix/mm.h>
#include <asm/mmu_context.h>
#include <kavix/nsproxy.h>
#include <kavix/pid.h>
#include <kavix/signal.h>
#include <kavix/resource.h>
#include <kavix/hrtimer.h>
#include <kavix/posix-timers.h>
#include <kavix/kernel.h>
#include <kavix/preempt.h>
#include <kavix/hardirq.h>
#include <kavix/beancounter.h>
#include <kavix/spinlock.h>
#include <kavix/start_kernel.h>
#include <kavix/mm_types.h>
#include <kavix/fdtable.h>
#include <kavix/fs_struct.h>
#include <kavix/completion.h>
#include <kavix/pid_namespace.h>
#include <kavix/rcupdate.h>
#include <kavix/virtinfo.h>
#include <kavix/ve.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/capability.h>
#include <kavix/nsproxy.h>
#include <kavix/user_namespace.h>
#include <kavix/ptrace.h>
#include <kavix/futex.h>
#include <kavix/slab.h>
#include <kavix/tty.h>
#include <kavix/acct.h>
#include <kavix/cgroup.h>
#include <kavix/syscalls.h>
#include <kavix/kthread.h>
#include <kavix/security.h>
#include <kavix/sprintf.h>
#include <asm/uaccess.h>
#include <asm/siginfo.h>


int nr_zombie;

KAPI struct task_struct *next_thread(const struct task_struct *p)
{
	return list_entry(p->thread_group.next, struct task_struct, thread_group);
}

// ---- giving back the shared records -----------------------------------------------

// The scheduler does not hold lazy references on borrowed address spaces
// yet, so none is taken here for the window until the last switch away.
KAPI void exit_mm(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->mm;
	mm_release(tsk, mm);
	if (!mm)
		return;
	down_read(&mm->mmap_sem);
	// A core dump waits for every user of the space to get here, and they
	// keep it (with their registers) until the dump is written.
	if (mm->core_waiters) {
		up_read(&mm->mmap_sem);
		down_write(&mm->mmap_sem);
		if (!--mm->core_waiters)
			complete(mm->core_startup_done);
		up_write(&mm->mmap_sem);
		wait_for_completion(&mm->core_done);
		down_read(&mm->mmap_sem);
	}
	// The task runs on as a lazy borrower of the space until it switches
	// out for the last time.
	atomic_inc(&mm->mm_count);
	BUG_ON(mm != tsk->active_mm);
	task_lock(tsk);
	tsk->mm = nullptr;
	// The OOM killer waits for this space's memory, not for the task.
	// Threads of a killed group may exit from it together: the first is
	// the one reported.
	if (test_tsk_thread_flag(tsk, TIF_MEMDIE)) {
		get_task_struct(tsk);
		if (cmpxchg(&mm->oom_victim, (struct task_struct *)nullptr, tsk))
			put_task_struct(tsk);
	}
	up_read(&mm->mmap_sem);
	enter_lazy_tlb(mm, current);
	task_unlock(tsk);
	mmput(mm);
}

KAPI void __exit_files(struct task_struct *tsk)
{
	struct files_struct *files = tsk->files;
	if (files) {
		task_lock(tsk);
		tsk->files = nullptr;
		task_unlock(tsk);
		put_files_struct(files);
	}
}
KAPI void exit_files(struct task_struct *tsk) { __exit_files(tsk); }

KAPI void __exit_fs(struct task_struct *tsk)
{
	task_lock(tsk);
	struct fs_struct *fs = tsk->fs;
	tsk->fs = nullptr;
	task_unlock(tsk);
	if (fs)
		__put_fs_struct(fs);
}
KAPI void exit_fs(struct task_struct *tsk) { __exit_fs(tsk); }

// ---- release --------------------------------------------------------------------

static void delayed_put_task_struct(struct rcu_head *rhp)
{
	put_task_struct(container_of(rhp, struct task_struct, rcu));
}

static void __unhash_process(struct task_struct *p)
{
	nr_threads--;
	// The last task of a retired node, which p still runs on (and points
	// at) until its final switch.
	if (fairsched_leave(p->fsched_node))
		fairsched_free_released(p->fsched_node);
	detach_pid(p, PIDTYPE_PID);
	if (thread_group_leader(p)) {
		if (p->pids[PIDTYPE_PGID].pid)
			detach_pid(p, PIDTYPE_PGID);
		if (p->pids[PIDTYPE_SID].pid)
			detach_pid(p, PIDTYPE_SID);
		list_del_init(&p->tasks);
		list_del_init(&p->ve_task_info.vetask_list);
		process_counts[smp_processor_id()]--;
	}
	list_del_init(&p->thread_group);
	list_del_init(&p->sibling);
}

static void __exit_signal(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	struct sighand_struct *sighand = tsk->sighand;
	BUG_ON(!sig || !sighand);

	spin_lock(&sighand->siglock);
	posix_cpu_timers_exit(tsk);
	bool dead = atomic_dec_and_test(&sig->count);
	if (dead) {
		posix_cpu_timers_exit_group(tsk);
	} else {
		if (sig->group_exit_task && atomic_read(&sig->count) == sig->notify_count)
			wake_up_process(sig->group_exit_task);
		if (tsk == sig->curr_target)
			sig->curr_target = next_thread(tsk);
		sig->utime += tsk->utime;
		sig->stime += tsk->stime;
		sig->gtime += tsk->gtime;
		sig->min_flt += tsk->min_flt;
		sig->maj_flt += tsk->maj_flt;
		sig->nvcsw += tsk->nvcsw;
		sig->nivcsw += tsk->nivcsw;
		// Blocks of 512 bytes, as the resource usage reports them.
		sig->inblock += (unsigned long)(tsk->ioac.read_bytes >> 9);
		sig->oublock += (unsigned long)(tsk->ioac.write_bytes >> 9);
		sig->sum_sched_runtime += tsk->se.total_runtime;
	}
	__unhash_process(tsk);
	tsk->signal = nullptr;
	tsk->sighand = nullptr;
	spin_unlock(&sighand->siglock);
	__cleanup_sighand(sighand);
	clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
	// Most tasks end with nothing queued: then the flush is only the mask,
	// and not even that for the record about to be freed.
	if (unlikely(!list_empty(&tsk->pending.list)))
		flush_sigqueue(&tsk->pending);
	else
		sigemptyset(&tsk->pending.signal);
	if (dead) {
		if (unlikely(!list_empty(&sig->shared_pending.list)))
			flush_sigqueue(&sig->shared_pending);
		__cleanup_signal(sig);
	}
}

// The unlink of a dead task, under tasklist_lock held for writing: true
// when its leader, left a zombie nobody waits for, is to be released too.
static __always_inline bool unlink_dead_task(struct task_struct *p)
{
	atomic_dec(&p->user->processes);
	BUG_ON(!list_empty(&p->ptrace_children) || !list_empty(&p->ptrace_list));
	__exit_signal(p);
	nr_zombie--;
	atomic_inc(&nr_dead);

	// A leader whose last other thread has gone is now the zombie its
	// parent is told about.
	struct task_struct *leader = p->group_leader;
	if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
		BUG_ON(leader->exit_signal == -1);
		do_notify_parent(leader, leader->exit_signal);
		return leader->exit_signal == -1;
	}
	return false;
}

// The rest of a release, once the lock is dropped, but for the queueing of
// the record's free.
static __always_inline void finish_release_queued(struct task_struct *p)
{
	release_thread(p);
	ub_task_uncharge(p);
	if (struct ve_struct *ve = p->ve_task_info.owner_env)
		if (atomic_dec_and_test(&ve->pcounter))
			ve_cleanup_schedule(ve);
}

static __always_inline void finish_release(struct task_struct *p)
{
	finish_release_queued(p);
	// Lock-free readers of the task list may still hold the record.
	call_rcu(&p->rcu, delayed_put_task_struct);
}

KAPI void release_task(struct task_struct *p)
{
	bool zap_leader;
	do {
		proc_flush_task(p);
		// Release runs in process context with interrupts on: they need
		// no saving around the lock.
		write_lock_irq(&tasklist_lock);
		zap_leader = unlink_dead_task(p);
		write_unlock_irq(&tasklist_lock);
		// Read first: once its free is queued, p may go at the next
		// quiescent state.
		struct task_struct *leader = p->group_leader;
		finish_release(p);
		p = leader;
	} while (unlikely(zap_leader));
}

// ---- telling the parent -------------------------------------------------------------

// ---- orphaned process groups -------------------------------------------------------

// A group is orphaned when no member has a parent in another group of the
// same session: nobody is left who could continue it by job control.
KAPI int will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored_task)
{
	for (struct task_struct *p = pid_task(pgrp, PIDTYPE_PGID); p; p = next_pid_task(p, PIDTYPE_PGID)) {
		if (p == ignored_task || p->exit_state || is_global_init(p->real_parent))
			continue;
		if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p))
			return 0;
	}
	return 1;
}

KAPI int is_current_pgrp_orphaned(void)
{
	read_lock(&tasklist_lock);
	int retval = will_become_orphaned_pgrp(task_pgrp(current), nullptr);
	read_unlock(&tasklist_lock);
	return retval;
}

KAPI int has_stopped_jobs(struct pid *pgrp)
{
	for (struct task_struct *p = pid_task(pgrp, PIDTYPE_PGID); p; p = next_pid_task(p, PIDTYPE_PGID))
		if (p->state == TASK_STOPPED)
			return 1;
	return 0;
}

KAPI struct pid *session_of_pgrp(struct pid *pgrp)
{
	struct task_struct *p = pid_task(pgrp, PIDTYPE_PGID);
	if (!p)
		p = pid_task(pgrp, PIDTYPE_PID);
	return p ? task_session(p) : nullptr;
}

// A group left orphaned with stopped members would stay stopped for good:
// it is hung up and continued instead.
static void kill_orphaned_stopped_pgrp(struct pid *pgrp)
{
	__kill_pgrp_info(SIGHUP, SEND_SIG_PRIV, pgrp);
	__kill_pgrp_info(SIGCONT, SEND_SIG_PRIV, pgrp);
}

// ---- telling the parent -------------------------------------------------------------

static void reparent_thread(struct task_struct *p, struct task_struct *father, int traced)
{
	if (p->pdeath_signal)
		group_send_sig_info(p->pdeath_signal, SEND_SIG_NOINFO, p);
	// The child moves to its new real parent, or stays with its tracer
	// (on the new real parent's list of traced children).
	list_del_init(&p->ptrace_list);
	if (traced) {
		if (p->parent != p->real_parent)
			list_add(&p->ptrace_list, &p->real_parent->ptrace_children);
	} else {
		p->ptrace = 0;
		list_move_tail(&p->sibling, &p->real_parent->children);
		p->parent = p->real_parent;
		if (p->state == TASK_TRACED)
			ptrace_untrace(p);
	}
	if (p->real_parent->signal == father->signal) // reparented within the group
		return;
	if (p->exit_signal != -1)
		p->exit_signal = SIGCHLD;
	if (!traced && p->exit_state == EXIT_ZOMBIE && p->exit_signal != -1 && thread_group_empty(p))
		do_notify_parent(p, p->exit_signal);

	struct pid *pgrp = task_pgrp(p);
	if (pgrp != task_pgrp(father) && task_session(p) == task_session(father) &&
	    will_become_orphaned_pgrp(pgrp, nullptr) && has_stopped_jobs(pgrp))
		kill_orphaned_stopped_pgrp(pgrp);
}

// The children of an exiting task go to another live thread of its group,
// or to the reaper of its pid namespace. Called with tasklist_lock held for
// writing; zombies that nobody is left to reap are put on dead for the
// caller to release once the lock is dropped.
static void forget_original_parent(struct task_struct *father, struct list_head *dead)
{
	// Most tasks end childless: there is nobody to choose a reaper for.
	if (likely(list_empty(&father->children) && list_empty(&father->ptrace_children)))
		return;
	struct task_struct *reaper = father;
	do {
		reaper = next_thread(reaper);
		if (reaper == father) {
			// A container's init takes its namespace's orphans; a
			// namespace without one leaves them to the host's.
			reaper = task_active_pid_ns(father)->child_reaper;
			if (!reaper)
				reaper = init_pid_ns.child_reaper;
			break;
		}
	} while (reaper->flags & PF_EXITING);
	if (!reaper || reaper == father)
		reaper = &init_task;

	struct task_struct *p, *n;
	list_for_each_entry_safe(p, n, &father->children, sibling) {
		BUG_ON(father != p->real_parent && !p->ptrace);
		if (p->real_parent == father) {
			p->real_parent = reaper;
			reparent_thread(p, father, 0);
		} else {
			// The father was only its tracer.
			__ptrace_unlink(p);
			if (p->exit_state == EXIT_ZOMBIE && p->exit_signal != -1 && thread_group_empty(p))
				do_notify_parent(p, p->exit_signal);
		}
		// Untraced now either way, a zombie without an exit signal is
		// one nobody will wait for: a traced one that would have
		// released itself but was kept for our wait, or one whose new
		// parent ignores its children. Marked dead, no wait takes it
		// while it waits for the release.
		if (unlikely(p->exit_state == EXIT_ZOMBIE && p->exit_signal == -1)) {
			p->exit_state = EXIT_DEAD;
			list_add(&p->ptrace_list, dead);
		}
	}
	// Tracees of others whose real parent this was go to the reaper.
	list_for_each_entry_safe(p, n, &father->ptrace_children, ptrace_list) {
		p->real_parent = reaper;
		reparent_thread(p, father, 1);
	}
	BUG_ON(!list_empty(&father->children));
	BUG_ON(!list_empty(&father->ptrace_children));
}

// The death told to the parent, with tasklist_lock held for writing: the
// exit state it leaves the task in.
static __always_inline int notify_parent_of_exit(struct task_struct *tsk)
{
	struct task_struct *t = tsk->real_parent;
	struct pid *pgrp = task_pgrp(tsk);
	if (task_pgrp(t) != pgrp && task_session(t) == task_session(tsk) &&
	    will_become_orphaned_pgrp(pgrp, tsk) && has_stopped_jobs(pgrp))
		kill_orphaned_stopped_pgrp(pgrp);

	if (tsk->exit_signal != SIGCHLD && tsk->exit_signal != -1 &&
	    (tsk->parent_exec_id != tsk->real_parent->self_exec_id ||
	     tsk->self_exec_id != tsk->parent_exec_id) &&
	    !capable(CAP_KILL))
		tsk->exit_signal = SIGCHLD;
	if (tsk->exit_signal != -1 && tsk->real_parent == init_pid_ns.child_reaper)
		tsk->exit_signal = SIGCHLD;

	if (tsk->exit_signal != -1 && thread_group_empty(tsk))
		do_notify_parent(tsk, tsk->parent == tsk->real_parent ? tsk->exit_signal : SIGCHLD);
	else if (tsk->ptrace)
		do_notify_parent(tsk, SIGCHLD);

	int state = (tsk->exit_signal == -1 && !tsk->ptrace) ? EXIT_DEAD : EXIT_ZOMBIE;
	tsk->exit_state = state;
	nr_zombie++;

	if (thread_group_leader(tsk) && tsk->signal->notify_count < 0 && tsk->signal->group_exit_task)
		wake_up_process(tsk->signal->group_exit_task);
	return state;
}

static void exit_notify(struct task_struct *tsk)
{
	// A group signal that picked this thread goes to another that can
	// still take it.
	if (signal_pending(tsk) && !(tsk->signal->flags & SIGNAL_GROUP_EXIT) && !thread_group_empty(tsk)) {
		SpinIrqSaveGuard guard(&tsk->sighand->siglock);
		for (struct task_struct *t = next_thread(tsk); t != tsk; t = next_thread(t))
			if (!signal_pending(t) && !(t->flags & PF_EXITING))
				recalc_sigpending_and_wake(t);
	}

	// The children are handed on and the parent told in one hold of the
	// lock, unless zombies nobody will reap must be released in between
	// (release takes the lock itself).
	struct list_head dead;
	INIT_LIST_HEAD(&dead);
	int state = 0;
	write_lock_irq(&tasklist_lock); // from do_exit: interrupts are on
	forget_original_parent(tsk, &dead);
	if (likely(list_empty(&dead))) {
		state = notify_parent_of_exit(tsk);
		// A task released at once with nothing in /proc to flush (which
		// would have to happen outside the lock: no proc inode holds its
		// pid) is unlinked in this same hold of it.
		if (state == EXIT_DEAD && !pid_held_elsewhere(task_pid(tsk))) {
			bool zap_leader = unlink_dead_task(tsk);
			// Our own record outlives the rest of the release by the
			// reference the final switch drops, so its free can be
			// queued here, where interrupts are off anyway.
			call_rcu_irqs_off(&tsk->rcu, delayed_put_task_struct);
			write_unlock_irq(&tasklist_lock);
			struct task_struct *leader = tsk->group_leader;
			finish_release_queued(tsk);
			if (unlikely(zap_leader))
				release_task(leader);
			return;
		}
	}
	write_unlock_irq(&tasklist_lock);
	if (unlikely(!list_empty(&dead))) {
		struct task_struct *p, *n;
		list_for_each_entry_safe(p, n, &dead, ptrace_list) {
			list_del_init(&p->ptrace_list);
			release_task(p);
		}
		WriteIrqSaveGuard guard(&tasklist_lock);
		state = notify_parent_of_exit(tsk);
	}
	if (state == EXIT_DEAD)
		release_task(tsk);
}

// ---- the end of a pid namespace ------------------------------------------------------

// The caller is ns's init: nothing may outlive it there. Its children are
// waited for here, before its own exit hands anyone on. The flag is
// cleared before every wait, which would end at once otherwise: an exit by
// a signal leaves it set, and so does every child's SIGCHLD.
KAPI noinline void zap_pid_ns_processes(struct pid_namespace *ns)
{
	{
		ReadGuard guard(&tasklist_lock);
		for (int nr = next_pidmap(ns, 1); nr > 0; nr = next_pidmap(ns, nr))
			(void)kill_proc_info(SIGKILL, SEND_SIG_PRIV, nr);
	}
	do {
		clear_thread_flag(TIF_SIGPENDING);
	} while (sys_wait4(-1, nullptr, __WALL, nullptr) != -ECHILD);
	zap_ve_processes(get_exec_env());
	ns->child_reaper = nullptr;
}

// ---- do_exit ---------------------------------------------------------------------

KAPI void __noreturn do_exit(long code)
{
	struct task_struct *tsk = current;

	profile_task_exit(tsk);
	if (unlikely(in_interrupt()))
		panic("Aiee, killing interrupt handler!");
	if (unlikely(!tsk->pid))
		panic("Attempted to kill the idle task!");

	if (unlikely(tsk->flags & PF_EXITING)) {
		printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
		tsk->flags |= PF_EXITPIDONE;
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
	}

	if (unlikely(tsk->ptrace & PT_TRACE_EXIT)) {
		tsk->ptrace_message = code;
		ptrace_notify((PTRACE_EVENT_EXIT << 8) | SIGTRAP);
	}

	tsk->flags |= PF_EXITING;
	smp_mb();
	// A PI futex lookup that saw us before PF_EXITING has finished
	// attaching its state once our pi_lock is free: waiting for that is
	// enough, the lock need not be taken.
	while (unlikely(spin_is_locked(&tsk->pi_lock)))
		cpu_relax();

	if (unlikely(preempt_count() & ~PREEMPT_ACTIVE))
		printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid,
		       preempt_count() & ~PREEMPT_ACTIVE);

	if (tsk->mm) {
		unsigned long rss = get_mm_rss(tsk->mm);
		if (tsk->mm->hiwater_rss < rss)
			tsk->mm->hiwater_rss = rss;
		if (tsk->mm->hiwater_vm < tsk->mm->total_vm)
			tsk->mm->hiwater_vm = tsk->mm->total_vm;
	}

	int group_dead = atomic_dec_and_test(&tsk->signal->live);
	if (group_dead) {
		struct pid *leader_pid = task_pid(tsk->group_leader);
		struct pid_namespace *ns = leader_pid->numbers[leader_pid->level].ns;
		if (unlikely(ns->child_reaper == tsk->group_leader)) {
			if (ns == &init_pid_ns)
				panic("Attempted to kill init!");
			zap_pid_ns_processes(ns);
		}
		virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_EXIT, nullptr);
		// The last thread: no alarm may fire for a process that is gone.
		// Only live threads arm the timer, and without an interval its
		// callback does not re-arm it: found inactive, it is neither
		// queued nor running, and stays so.
		struct signal_struct *sig = tsk->signal;
		if (sig->it_real_incr || hrtimer_active(&sig->real_timer))
			hrtimer_cancel(&sig->real_timer);
		if (unlikely(!list_empty(&sig->posix_timers)))
			exit_itimers(sig);
	}

	// A surviving thread's share waits in the group for its last thread,
	// whenever accounting starts. The last thread writes the record only
	// if it found accounting on here and gathered the group's share: a
	// file opened meanwhile is as if opened just after this exit.
	bool acct_record = !group_dead || acct_recording();
	if (acct_record)
		acct_collect(code, group_dead);
	if (unlikely(tsk->robust_list))
		exit_robust_list(tsk);
	tsk->exit_code = code;
	taskstats_exit(tsk, group_dead);
	exit_mm(tsk);
	if (group_dead && acct_record)
		acct_process();
	exit_sem(tsk);
	__exit_files(tsk);
	__exit_fs(tsk);
	if (tsk->io_context)
		exit_io_context();
	if (tsk->splice_pipe)
		__free_pipe_info(tsk->splice_pipe);
	exit_task_namespaces(tsk);
	exit_thread();
	cgroup_exit(tsk, 1);
	exit_keys(tsk);
	// The session's terminal is hung up with its leader, so that nobody
	// left in the session keeps writing to a line whose user has gone.
	if (group_dead && tsk->signal->leader)
		disassociate_ctty(1);
	// A thread that ends holding the big kernel lock would keep everyone
	// else out of it for good.
	while (tsk->lock_depth >= 0)
		unlock_kernel();

	proc_exit_connector(tsk);
	exit_notify(tsk);
	if (unlikely(!list_empty(&tsk->pi_state_list)))
		exit_pi_state_list(tsk);
	if (tsk->pi_state_cache) {
		kfree(tsk->pi_state_cache);
		tsk->pi_state_cache = nullptr;
	}
	// From here a PI futex lookup finds nothing to attach to.
	spin_lock_irq(&tsk->pi_lock);
	tsk->flags |= PF_EXITPIDONE;
	spin_unlock_irq(&tsk->pi_lock);

	__set_current_state(TASK_DEAD);
	schedule();
	BUG();
	for (;;)
		;
}

KAPI void __noreturn complete_and_exit(struct completion *comp, long code)
{
	if (comp)
		complete(comp);
	do_exit(code);
}

KAPI long sys_exit(int error_code) { do_exit((error_code & 0xff) << 8); }

// The first thread to exit the group sets its code and kills the others.
KAPI void __noreturn do_group_exit(int exit_code)
{
	BUG_ON(exit_code & 0x80);
	struct signal_struct *sig = current->signal;
	if (sig->flags & SIGNAL_GROUP_EXIT) {
		exit_code = sig->group_exit_code;
	} else if (!thread_group_empty(current)) {
		struct sighand_struct *sighand = current->sighand;
		unsigned long flags;
	spin_lock_irqsave(&sighand->siglock, flags);
		if (sig->flags & SIGNAL_GROUP_EXIT) {
			exit_code = sig->group_exit_code;
		} else {
			sig->group_exit_code = exit_code;
			zap_other_threads(current);
		}
		spin_unlock_irqrestore(&sighand->siglock, flags);
	}
	do_exit(exit_code);
}

KAPI long sys_exit_group(int error_code) { do_group_exit((error_code & 0xff) << 8); }

// ---- kernel threads started from a user context ------------------------------------

// Whoever started the thread no longer hears of it: kthreadd, which reaps
// without waiting, becomes its parent, and it starts over with the initial
// rights, limits and user.
static void reparent_to_kthreadd(void)
{
	struct task_struct *tsk = current;
	write_lock_irq(&tasklist_lock);
	if (tsk->ptrace)
		__ptrace_unlink(tsk);
	tsk->real_parent = tsk->parent = kthreadd_task;
	list_move_tail(&tsk->sibling, &kthreadd_task->children);
	tsk->exit_signal = SIGCHLD;
	if (task_nice(tsk) < 0)
		set_user_nice(tsk, 0);
	cap_task_reparent_to_init(tsk);
	memcpy(tsk->signal->rlim, init_task.signal->rlim, sizeof(tsk->signal->rlim));
	// The reference switch_uid hands to the task.
	atomic_inc(&root_user.__count);
	write_unlock_irq(&tasklist_lock);
	switch_uid(&root_user);
}

// Everything the starting process lent the thread goes back: its address
// space, session, terminal, signals, file-system context, namespaces and
// open files; the thread keeps only what init_task has.
KAPI void daemonize(const char *name, ...)
{
	struct task_struct *tsk = current;
	va_list args;
	va_start(args, name);
	vsnprintf(tsk->comm, sizeof(tsk->comm), name, args);
	va_end(args);

	exit_mm(tsk);
	tsk->flags |= PF_NOFREEZE;
	set_special_pids(&init_struct_pid);
	proc_clear_tty(tsk);

	sigset_t blocked;
	sigfillset(&blocked);
	sigprocmask(SIG_BLOCK, &blocked, nullptr);
	flush_signals(tsk);

	exit_fs(tsk);
	struct fs_struct *fs = init_task.fs;
	atomic_inc(&fs->count);
	task_lock(tsk);
	tsk->fs = fs;
	task_unlock(tsk);

	if (tsk->nsproxy != init_task.nsproxy) {
		get_nsproxy(init_task.nsproxy);
		switch_task_namespaces(tsk, init_task.nsproxy);
	}

	exit_files(tsk);
	struct files_struct *files = init_task.files;
	atomic_inc(&files->count);
	task_lock(tsk);
	tsk->files = files;
	task_unlock(tsk);

	reparent_to_kthreadd();
}

// ---- signals a kernel thread takes -------------------------------------------------

// A handler of 2 is neither default nor ignore: for a thread without user
// memory the signal is queued instead of acting by default, and children
// stay zombies for wait.
KAPI int allow_signal(int sig)
{
	if (sig < 1 || sig > _NSIG)
		return -EINVAL;
	struct sighand_struct *sighand = current->sighand;
	unsigned long flags;
	spin_lock_irqsave(&sighand->siglock, flags);
	sigdelset(&current->blocked, sig);
	if (!current->mm)
		set_sighandler(sighand, sig, SIG_KTHREAD);
	recalc_sigpending();
	spin_unlock_irqrestore(&sighand->siglock, flags);
	return 0;
}

KAPI int disallow_signal(int sig)
{
	if (sig < 1 || sig > _NSIG)
		return -EINVAL;
	struct sighand_struct *sighand = current->sighand;
	unsigned long flags;
	spin_lock_irqsave(&sighand->siglock, flags);
	set_sighandler(sighand, sig, SIG_IGN);
	recalc_sigpending();
	spin_unlock_irqrestore(&sighand->siglock, flags);
	return 0;
}

// ---- waiting for children ------------------------------------------------------------

static struct pid_namespace *caller_pid_ns(void)
{
	struct pid *pid = current->pids[PIDTYPE_PID].pid;
	return pid ? pid->numbers[pid->level].ns : &init_pid_ns;
}

static int eligible_child(pid_t pid, int options, struct task_struct *p)
{
	if (pid > 0) {
		if (task_pid_nr_ns(p, caller_pid_ns()) != pid)
			return 0;
	} else if (!pid) {
		if (p->pids[PIDTYPE_PGID].pid != current->group_leader->pids[PIDTYPE_PGID].pid)
			return 0;
	} else if (pid != -1) {
		if (task_pgrp_nr_ns(p, caller_pid_ns()) != -pid)
			return 0;
	}
	if (p->exit_signal == -1 && !p->ptrace)
		return 0;
	if (((p->exit_signal != SIGCHLD) ^ ((options & __WCLONE) != 0)) && !(options & __WALL))
		return 0;
	if (delay_group_leader(p))
		return 2;
	return 1;
}

// The six fields of a waitid report, each a whole word: signal, error,
// code, pid, the child's real uid, status. The code goes out without its
// kernel-side class (its low 16 bits), still as the whole field: the
// caller's record is not cleared first, and a narrower store would leave
// old bytes above it.
static int fill_wait_info(struct siginfo *infop, int signo, int code, pid_t pid, uid_t uid, int status)
{
	if (!infop)
		return 0;
	char *b = (char *)infop;
	int err = put_user(signo, (int *)(b + 0));
	if (!err)
		err = put_user(0, (int *)(b + 4));
	if (!err)
		err = put_user((int)(short)code, (int *)(b + 8));
	if (!err)
		err = put_user(pid, (int *)(b + 12));
	if (!err)
		err = put_user(uid, (unsigned int *)(b + 16));
	if (!err)
		err = put_user(status, (int *)(b + 20));
	return err;
}

// The usage reference keeps the child's signal state for the usage copy.
static int wait_noreap_copyout(struct task_struct *p, pid_t pid, int why, int status, struct siginfo *infop,
			       struct rusage *rusagep)
{
	int err = rusagep ? getrusage(p, RUSAGE_BOTH, rusagep) : 0;
	uid_t uid = p->uid;
	put_task_struct(p);
	if (!err)
		err = fill_wait_info(infop, SIGCHLD, why, pid, uid, status);
	return err ? err : pid;
}

// Reaps a zombie (the read lock is held on entry and dropped here when a
// non-zero result comes back).
static __no_lock_analysis int wait_task_zombie(struct task_struct *p, int noreap, struct siginfo *infop, int *stat_addr,
			    struct rusage *ru)
{
	pid_t pid = task_pid_nr_ns(p, caller_pid_ns());
	if (unlikely(noreap)) {
		int exit_code = p->exit_code;
		if (p->exit_state != EXIT_ZOMBIE)
			return 0;
		if (p->exit_signal == -1 && !p->ptrace)
			return 0;
		get_task_struct(p);
		read_unlock(&tasklist_lock);
		int why, status;
		if ((exit_code & 0x7f) == 0) {
			why = CLD_EXITED;
			status = exit_code >> 8;
		} else {
			why = (exit_code & 0x80) ? CLD_DUMPED : CLD_KILLED;
			status = exit_code & 0x7f;
		}
		return wait_noreap_copyout(p, pid, why, status, infop, ru);
	}

	int state = __atomic_exchange_n(&p->exit_state, EXIT_DEAD, __ATOMIC_SEQ_CST);
	if (state != EXIT_ZOMBIE) {
		BUG_ON(state != EXIT_DEAD);
		return 0;
	}

	if (p->real_parent == p->parent || !p->ptrace) {
		struct signal_struct *psig = current->signal;
		struct signal_struct *sig = p->signal;
		spin_lock_irq(&current->sighand->siglock);
		psig->cutime += p->utime + sig->utime + sig->cutime;
		psig->cstime += p->stime + sig->stime + sig->cstime;
		psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
		psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
		psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
		psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
		psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
		psig->cinblock += sig->inblock + sig->cinblock;
		psig->coublock += sig->oublock + sig->coublock;
		spin_unlock_irq(&current->sighand->siglock);
	}

	read_unlock(&tasklist_lock);
	int status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
	// The child's own usage and its waited-for children's, before release.
	int retval = ru ? getrusage(p, RUSAGE_BOTH, ru) : 0;
	if (!retval && stat_addr)
		retval = put_user(status, stat_addr);
	if (!retval && infop) {
		int why, st;
		if ((status & 0x7f) == 0) {
			why = CLD_EXITED;
			st = status >> 8;
		} else {
			why = (status & 0x80) ? CLD_DUMPED : CLD_KILLED;
			st = status & 0x7f;
		}
		retval = fill_wait_info(infop, SIGCHLD, why, pid, p->uid, st);
	}
	if (!retval)
		retval = pid;
	// A tracer that reaps another's child hands it back to the real parent
	// as a zombie. A report that fails to copy still reaps the child.
	if (p->real_parent != p->parent) {
		WriteIrqSaveGuard guard(&tasklist_lock);
		__ptrace_unlink(p);
		p->exit_state = EXIT_ZOMBIE;
		if (p->exit_signal != -1) {
			do_notify_parent(p, p->exit_signal);
			if (p->exit_signal != -1)
				p = nullptr;
		}
	}
	if (p)
		release_task(p);
	return retval;
}

// A stopped child is reported once: its exit code (the stop signal) is
// taken under the write lock.
static __no_lock_analysis int wait_task_stopped(struct task_struct *p, int delayed_group_leader, int noreap,
			     struct siginfo *infop, int *stat_addr, struct rusage *ru)
{
	int exit_code = p->exit_code;
	if (!exit_code)
		return 0;
	if (delayed_group_leader && !p->ptrace && p->signal->group_stop_count > 0)
		return 0;
	get_task_struct(p);
	read_unlock(&tasklist_lock);
	pid_t pid = task_pid_nr_ns(p, caller_pid_ns());
	int why = p->ptrace ? CLD_TRAPPED : CLD_STOPPED;

	if (unlikely(noreap)) {
		if (!exit_code || p->exit_state) {
			put_task_struct(p);
			return -EAGAIN;
		}
		return wait_noreap_copyout(p, pid, why, exit_code, infop, ru);
	}

	{
		WriteIrqSaveGuard guard(&tasklist_lock);
		exit_code = __atomic_exchange_n(&p->exit_code, 0, __ATOMIC_SEQ_CST);
		if (unlikely(p->exit_state)) {
			p->exit_code = exit_code;
			exit_code = 0;
		}
		if (exit_code)
			list_move_tail(&p->sibling, &p->parent->children);
	}
	if (!exit_code) {
		put_task_struct(p);
		return -EAGAIN;
	}
	int retval = ru ? getrusage(p, RUSAGE_BOTH, ru) : 0;
	if (!retval && stat_addr)
		retval = put_user((exit_code << 8) | 0x7f, stat_addr);
	if (!retval)
		retval = fill_wait_info(infop, SIGCHLD, why, pid, p->uid, exit_code);
	put_task_struct(p);
	return retval ? retval : pid;
}

static __no_lock_analysis int wait_task_continued(struct task_struct *p, int noreap, struct siginfo *infop, int *stat_addr,
			       struct rusage *ru)
{
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
		return 0;
	spin_lock_irq(&p->sighand->siglock);
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) {
		spin_unlock_irq(&p->sighand->siglock);
		return 0;
	}
	if (!noreap)
		p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
	spin_unlock_irq(&p->sighand->siglock);

	pid_t pid = task_pid_nr_ns(p, caller_pid_ns());
	get_task_struct(p);
	read_unlock(&tasklist_lock);
	if (!infop) {
		int retval = ru ? getrusage(p, RUSAGE_BOTH, ru) : 0;
		if (!retval && stat_addr)
			retval = put_user(0xffff, stat_addr);
		put_task_struct(p);
		return retval ? retval : pid;
	}
	return wait_noreap_copyout(p, pid, CLD_CONTINUED, SIGCONT, infop, ru);
}

KAPI __no_lock_analysis long do_wait(pid_t pid, int options, struct siginfo *infop, int *stat_addr, struct rusage *ru)
{
	DECLARE_WAITQUEUE(wait, current);
	struct task_struct *tsk;
	int flag, retval;

	add_wait_queue(&current->signal->wait_chldexit, &wait);
repeat:
	flag = 0;
	retval = 0;
	current->state = TASK_INTERRUPTIBLE;
	read_lock(&tasklist_lock);
	tsk = current;
	do {
		struct task_struct *p;
		list_for_each_entry(p, &tsk->children, sibling) {
			int ret = eligible_child(pid, options, p);
			if (!ret)
				continue;
			if (p->state == TASK_STOPPED || p->state == TASK_TRACED) {
				flag = 1;
				if (!(options & WUNTRACED) && !(p->ptrace && p->parent == current))
					continue;
				retval = wait_task_stopped(p, ret == 2, options & WNOWAIT, infop, stat_addr, ru);
				if (retval == -EAGAIN)
					goto repeat;
				if (retval)
					goto end;
			} else if (p->exit_state == EXIT_DEAD) {
				continue;
			} else if (p->exit_state == EXIT_ZOMBIE) {
				if (ret == 2) { // a leader with live threads counts as running
					flag = 1;
					continue;
				}
				if (!(options & WEXITED))
					continue;
				retval = wait_task_zombie(p, options & WNOWAIT, infop, stat_addr, ru);
				if (retval)
					goto end;
			} else {
				flag = 1;
				if (!(options & WCONTINUED))
					continue;
				retval = wait_task_continued(p, options & WNOWAIT, infop, stat_addr, ru);
				if (retval)
					goto end;
			}
		}
		// Our children traced by others may still report to us later.
		if (!flag) {
			list_for_each_entry(p, &tsk->ptrace_children, ptrace_list) {
				if (eligible_child(pid, options, p)) {
					flag = 1;
					break;
				}
			}
		}
		if (options & __WNOTHREAD)
			break;
		tsk = next_thread(tsk);
		BUG_ON(tsk->signal != current->signal);
	} while (tsk != current);
	read_unlock(&tasklist_lock);

	if (flag) {
		retval = 0;
		if (options & WNOHANG)
			goto end;
		retval = -ERESTARTSYS;
		if (signal_pending(current))
			goto end;
		schedule();
		goto repeat;
	}
	retval = -ECHILD;
end:
	current->state = TASK_RUNNING;
	remove_wait_queue(&current->signal->wait_chldexit, &wait);
	if (infop) {
		if (retval > 0)
			retval = 0;
		else if (retval == 0 && fill_wait_info(infop, 0, 0, 0, 0, 0)) // WNOHANG: six zero fields
			retval = -EFAULT;
	}
	return retval;
}

KAPI long sys_wait4(pid_t upid, int *stat_addr, int options, struct rusage *ru)
{
	if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
		return -EINVAL;
	return do_wait(upid, options | WEXITED, nullptr, stat_addr, ru);
}

KAPI long sys_waitpid(pid_t pid, int *stat_addr, int options) { return sys_wait4(pid, stat_addr, options, nullptr); }

KAPI long sys_waitid(int which, pid_t upid, struct siginfo *infop, int options, struct rusage *ru)
{
	if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED))
		return -EINVAL;
	if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
		return -EINVAL;
	pid_t pid;
	switch (which) {
	case P_ALL:
		pid = -1;
		break;
	case P_PID:
		pid = upid;
		if (pid <= 0)
			return -EINVAL;
		break;
	case P_PGID:
		pid = -upid;
		if (upid <= 0)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	return do_wait(pid, options, infop, nullptr, ru);
}

// The processes the caller's execution environment may see, for walks under
// tasklist_lock: the host walks the global process list from the first
// process after the initial task; a container walks its own list.
KAPI struct task_struct *first_task_ve(void)
{
	struct ve_struct *env = get_exec_env();
	struct list_head *head = ve_is_super(env) ? &init_task.tasks : &env->vetask_lh;
	if (list_empty(head))
		return nullptr;
	return ve_is_super(env) ? list_entry(head->next, struct task_struct, tasks)
				: list_entry(head->next, struct task_struct, ve_task_info.vetask_list);
}

KAPI struct task_struct *next_task_ve(struct task_struct *p)
{
	struct ve_struct *env = get_exec_env();
	if (ve_is_super(env)) {
		struct list_head *next = p->tasks.next;
		return next == &init_task.tasks ? nullptr : list_entry(next, struct task_struct, tasks);
	}
	struct list_head *next = p->ve_task_info.vetask_list.next;
	return next == &env->vetask_lh ? nullptr
				       : list_entry(next, struct task_struct, ve_task_info.vetask_list);
}
