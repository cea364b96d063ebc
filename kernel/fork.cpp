// Process creation: copy_process builds a task from its creator, sharing or
// copying the address space, open files, file-system context, signal actions
// and thread-group state as the clone flags say; do_fork_pid starts it. Also
// the lifetimes of those shared records (get, copy, put), unshare,
// set_tid_address and the last release of a task record.
#include <kavix/cn_proc.h>
#include <kavix/profile.h>
#include <kavix/taskstats_kern.h>
#include <kavix/delayacct.h>
#include <kavix/acct.h>
#include <kavix/sched.h>
#include <kavix/fairsched.h>
#include <kavix/key.h>
#include <kavix/cgroup.h>
#include <kavix/oom.h>
#include <kavix/aio.h>
#include <kavix/pid.h>
#include <kavix/signal.h>
#include <kavix/posix-timers.h>
#include <kavix/jiffies.h>
#include <kavix/start_kernel.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/errno.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <kavix/pid_namespace.h>
#include <asm/ptrace.h>
#include <kavix/beancounter.h>
#include <kavix/spinlock.h>
#include <kavix/err.h>
#include <kavix/mm_types.h>
#include <kavix/mm.h>
#include <kavix/swap.h>
#include <asm/mmu_context.h>
#include <kavix/fdtable.h>
#include <kavix/fs_struct.h>
#include <kavix/nsproxy.h>
#include <kavix/fs.h>
#include <kavix/completion.h>
#include <kavix/capability.h>
#include <kavix/virtinfo.h>
#include <kavix/ve.h>
#include <kavix/smp.h>
#include <kavix/rcupdate.h>
#include <kavix/cred.h>
#include <kavix/personality.h>
#include <kavix/user_namespace.h>
#include <kavix/nsproxy.h>
#include <kavix/ptrace.h>
#include <kavix/jiffies.h>
#include <kavix/ktime.h>
#include <kavix/rtmutex.h>
#include <kavix/futex.h>
#include <asm/uaccess.h>
#include <asm/pgtable.h>
#include <asm/siginfo.h>

int nr_threads = 1; // the boot task
int max_threads;
unsigned long total_forks;
atomic_t nr_dead = ATOMIC_INIT(0);
unsigned long process_counts[NR_CPUS]; // thread-group leaders created on each CPU, less those released there

static struct kmem_cache *task_struct_cachep;
static struct kmem_cache *sighand_cachep;
static struct kmem_cache *signal_cachep;
struct kmem_cache *files_cachep;
struct kmem_cache *fs_cachep;
static struct kmem_cache *mm_cachep;

struct sighand_struct init_sighand;
struct signal_struct init_signals;

// What the fields set below leave: the first thread, the limits, which the
// caller copies or sets, and the interval timer, which hrtimer_init clears
// itself, lie between the zeroed range and the timer lists; the counts,
// wait queue, target and shared queue come before it.
#define SIG_OFF(field) offsetof(struct signal_struct, field)
#define SIG_END(field) (SIG_OFF(field) + sizeof(((struct signal_struct *)nullptr)->field))
static_assert(SIG_OFF(count) == 0 && SIG_END(count) == SIG_OFF(live) && SIG_END(live) == SIG_OFF(wait_chldexit) &&
		      SIG_END(wait_chldexit) == SIG_OFF(curr_target) && SIG_END(curr_target) == SIG_OFF(shared_pending) &&
		      SIG_END(shared_pending) == SIG_OFF(group_exit_code),
	      "the fields set one by one lead the record");
static_assert(SIG_END(process_keyring) == SIG_OFF(tsk) && SIG_END(tsk) == SIG_OFF(rlim) && SIG_END(rlim) == SIG_OFF(real_timer) &&
		      SIG_END(real_timer) == SIG_OFF(posix_timers),
	      "the first thread, the limits and the interval timer lie together, after the zeroed range");
static_assert(SIG_END(pacct) == SIG_OFF(stats), "the accounting sums split the zeroed range in two, nothing between");
static_assert(SIG_END(posix_timers) == SIG_OFF(cpu_timers) && SIG_END(cpu_timers) == sizeof(struct signal_struct),
	      "the timer lists end the record");
// The wait queue and the lists of a signal record are set once, when the
// cache makes it: a record is freed only with all of them empty (no thread
// of a group that has gone waits for children, the shared queue is flushed
// and the POSIX and CPU timers deleted or detached on the way out), so
// every record the cache hands out has them empty.
static void signal_ctor(struct kmem_cache *, void *data)
{
	struct signal_struct *sig = (struct signal_struct *)data;
	init_waitqueue_head(&sig->wait_chldexit);
	INIT_LIST_HEAD(&sig->shared_pending.list);
	INIT_LIST_HEAD(&sig->posix_timers);
	for (struct list_head &l : sig->cpu_timers)
		INIT_LIST_HEAD(&l);
}

// Out of line: copy_process is too large for hrtimer_init to be inlined
// into it, this is not.
static noinline void init_signal_struct(struct signal_struct *sig, struct task_struct *tsk)
{
	// The accounting sums sit inside the zeroed range; accounting clears
	// its own.
	memset(&sig->group_exit_code, 0, SIG_OFF(pacct) - SIG_OFF(group_exit_code));
	acct_init_pacct(&sig->pacct);
	memset(&sig->stats, 0, SIG_OFF(tsk) - SIG_OFF(stats));
	atomic_set(&sig->count, 1);
	atomic_set(&sig->live, 1);
	sig->curr_target = tsk;
	sigemptyset(&sig->shared_pending.signal);
	hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	sig->real_timer.function = it_real_fn;
	sig->tsk = tsk;
}
#undef SIG_END
#undef SIG_OFF

// The boot task's shared records; every kernel thread starts from them.
KAPI void __init fork_init(unsigned long mempages)
{
	task_struct_cachep = kmem_cache_create("task_struct", sizeof(struct task_struct), 16,
					       SLAB_PANIC | SLAB_UBC | SLAB_NO_CHARGE, nullptr);
	// Half the memory in kernel stacks at most.
	max_threads = mempages / (8 * THREAD_SIZE / PAGE_SIZE);
	if (max_threads < 20)
		max_threads = 20;

	atomic_set(&init_sighand.count, 1);
	spin_lock_init(&init_sighand.siglock);
	init_waitqueue_head(&init_sighand.signalfd_wqh);
	// Kernel threads do not wait for their children: a child reporting
	// SIGCHLD to one is released at once. The first program's exec gives
	// it the default action back.
	set_sighandler(&init_sighand, SIGCHLD, SIG_IGN);
	signal_ctor(nullptr, &init_signals);
	init_signal_struct(&init_signals, &init_task);
	for (struct rlimit &r : init_signals.rlim)
		r.rlim_cur = r.rlim_max = RLIM_INFINITY;
	init_signals.rlim[RLIMIT_STACK].rlim_cur = _STK_LIM;
	init_signals.rlim[RLIMIT_CORE].rlim_cur = 0;
	init_signals.rlim[RLIMIT_NPROC].rlim_cur = init_signals.rlim[RLIMIT_NPROC].rlim_max = max_threads / 2;
	init_signals.rlim[RLIMIT_NOFILE].rlim_cur = init_signals.rlim[RLIMIT_NOFILE].rlim_max = 1024;
	init_signals.rlim[RLIMIT_MEMLOCK].rlim_cur = init_signals.rlim[RLIMIT_MEMLOCK].rlim_max = MLOCK_LIMIT;
	init_signals.rlim[RLIMIT_SIGPENDING] = init_signals.rlim[RLIMIT_NPROC];
	init_signals.rlim[RLIMIT_MSGQUEUE].rlim_cur = init_signals.rlim[RLIMIT_MSGQUEUE].rlim_max = 819200;
	init_signals.rlim[RLIMIT_NICE].rlim_cur = init_signals.rlim[RLIMIT_NICE].rlim_max = 0;
	init_signals.rlim[RLIMIT_RTPRIO].rlim_cur = init_signals.rlim[RLIMIT_RTPRIO].rlim_max = 0;
	init_files_struct(&init_files);

	struct task_struct *t = &init_task;
	t->sighand = &init_sighand;
	t->signal = &init_signals;
	t->fs = &init_fs;
	t->files = &init_files;
	t->nsproxy = &init_nsproxy;
	t->user = &root_user;
	t->group_info = &init_groups;
	task_thread_info(t)->exec_domain = &default_exec_domain;
	init_sigpending(&t->pending);
	INIT_LIST_HEAD(&t->thread_group);
	INIT_LIST_HEAD(&t->ptrace_children);
	INIT_LIST_HEAD(&t->ptrace_list);
	for (struct list_head &l : t->cpu_timers)
		INIT_LIST_HEAD(&l);
	spin_lock_init(&t->alloc_lock);
	prop_local_init_single(&t->dirties);
}

// Signal-action tables are freed only after a grace period and initialised
// once, so a siglock taken through a stale pointer is still a lock. Their
// actions start all zero, and those outside the range stay zero while
// they are free, so that a fork need not clear the ones it does not copy.
static void sighand_ctor(struct kmem_cache *, void *data)
{
	struct sighand_struct *sighand = (struct sighand_struct *)data;
	sighand->actions_lo = _NSIG;
	sighand->actions_hi = 0;
	memset(sighand->action, 0, sizeof(sighand->action));
	spin_lock_init(&sighand->siglock);
	init_waitqueue_head(&sighand->signalfd_wqh);
}

KAPI void __init proc_caches_init(void)
{
	const unsigned long f = SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_UBC;
	sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_struct), 0,
					   f | SLAB_DESTROY_BY_RCU, sighand_ctor);
	signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_struct), 0, f, signal_ctor);
	files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), 0, f, nullptr);
	fs_cachep = kmem_cache_create("fs_cache", sizeof(struct fs_struct), 0, f, nullptr);
	mm_cachep = kmem_cache_create("mm_struct", sizeof(struct mm_struct), 0, f, nullptr);
	mmap_init();
}

KAPI int nr_processes(void)
{
	int total = 0;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			total += process_counts[cpu];
	return total;
}

// ---- task records ---------------------------------------------------------------

KAPI void free_task(struct task_struct *tsk)
{
	free_page((unsigned long)tsk->stack);
	kmem_cache_free(task_struct_cachep, tsk);
}

KAPI void __put_task_struct(struct task_struct *tsk)
{
	if (!tsk->exit_state || atomic_read(&tsk->usage) || tsk == current)
		WARN_ON(1);
	ub_task_put(tsk);
	free_uid(tsk->user);
	put_group_info(tsk->group_info);
	put_ve(tsk->ve_task_info.owner_env);
	// A profiler's hand-off listener may take over freeing the record.
	if (!profile_handoff_task(tsk))
		free_task(tsk);
	// Counted down once the stack is back: whoever waits for the count
	// to settle sees every page the record held returned.
	atomic_dec(&nr_dead);
}

// The tail dup_task_struct leaves uncopied: a field added there, or moved
// in or out, must be copied by name in dup_task_struct or set in
// copy_process (and the size here updated).
static_assert(sizeof(struct task_struct) - offsetof(struct task_struct, ve_task_info.vetask_list) == 652,
	      "the task record's tail from ve_task_info.vetask_list changed");
// The part of the tail that creation clears, and the fields it ends with.
static constexpr size_t fresh_zero_start = offsetof(struct task_struct, ve_task_info.wakeup_cycles);
static constexpr size_t fresh_zero_end = offsetof(struct task_struct, it_sched_expires) + sizeof(u64);
static_assert(fresh_zero_end - fresh_zero_start == 284 && fresh_zero_end == offsetof(struct task_struct, task_bc) &&
		      offsetof(struct task_struct, exit_state) == fresh_zero_start + 20,
	      "the task record's cleared range changed");

// Two references: one for the task's life, one that the last switch away
// from it drops.
static struct task_struct *dup_task_struct(struct task_struct *orig)
{
	prepare_to_copy(orig);
	struct task_struct *tsk = (struct task_struct *)kmem_cache_alloc(task_struct_cachep, GFP_KERNEL);
	if (!tsk)
		return nullptr;
	unsigned long stack = __get_free_page(GFP_KERNEL_UBC);
	if (!stack) {
		kmem_cache_free(task_struct_cachep, tsk);
		return nullptr;
	}
	// The FPU save area is a quarter of the record and holds nothing until
	// the creator's first FPU use: left out of the copy while it is unused.
	// So is the tail from the environment list link on, which creation
	// sets afresh but for the five fields copied by name.
	constexpr size_t fpu_start = offsetof(struct task_struct, thread.i387);
	constexpr size_t fpu_end = fpu_start + sizeof(orig->thread.i387);
	constexpr size_t fresh_start = offsetof(struct task_struct, ve_task_info.vetask_list);
	// And so is what precedes the flags: the stack and usage set here, the
	// state that sched_fork sets.
	constexpr size_t copy_start = offsetof(struct task_struct, flags);
	static_assert(offsetof(struct task_struct, state) == 0 && offsetof(struct task_struct, stack) == 4 &&
			      offsetof(struct task_struct, usage) == 8 && copy_start == 12,
		      "the task record leads with its state, stack and usage");
	memcpy(&tsk->flags, &orig->flags, fpu_start - copy_start);
	if (orig->flags & PF_USED_MATH)
		memcpy(&tsk->thread.i387, &orig->thread.i387, sizeof(orig->thread.i387));
	memcpy((char *)tsk + fpu_end, (const char *)orig + fpu_end, fresh_start - fpu_end);
	tsk->sas_ss_sp = orig->sas_ss_sp;
	tsk->sas_ss_size = orig->sas_ss_size;
	tsk->binfmt = orig->binfmt;
	tsk->fsched_node = orig->fsched_node;
	tsk->oomkilladj = orig->oomkilladj;
	tsk->stack = (void *)stack;
	// One string copy: the compiler's word-by-word loop costs three times
	// the instructions.
	// The new thread_info is named by the local: read back from
	// tsk->stack after the copy, which may alias it, it would be a load
	// per store.
	struct thread_info *const ti = (struct thread_info *)stack;
	memcpy(ti, task_thread_info(orig), sizeof(struct thread_info));
	ti->task = tsk;
	// The creator's system-call stops are its tracer's request for it
	// alone: a traced child first stops for its SIGSTOP, and its tracer
	// asks for its own stops from there.
	ti->flags &= ~(1UL << TIF_NEED_RESCHED | 1UL << TIF_SIGPENDING | 1UL << TIF_SYSCALL_TRACE | 1UL << TIF_SYSCALL_EMU);
	ti->preempt_count = 0;
	atomic_set(&tsk->usage, 2);
	return tsk;
}

// A fresh record's pid links are set once, when it is linked: to the pid,
// or to none. So are its sibling, leader-list and environment-list links.
static inline void clear_pid_link(struct pid_link *link)
{
	INIT_HLIST_NODE(&link->node);
	link->pid = nullptr;
}

static inline void link_or_clear_pid(struct pid_link *link, enum pid_type type, struct pid *pid)
{
	if (pid)
		link_pid(link, type, pid);
	else
		clear_pid_link(link);
}

static struct pid_namespace *task_pid_ns(struct task_struct *t)
{
	struct pid *pid = t->pids[PIDTYPE_PID].pid;
	return pid ? pid->numbers[pid->level].ns : &init_pid_ns;
}

// ---- address spaces -------------------------------------------------------------

#define MMF_DUMP_FILTER_DEFAULT 12 // anonymous private and shared memory

// A fresh or copied record: no areas, no page tables, counters at zero.
static struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *p)
{
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	init_rwsem(&mm->mmap_sem);
	INIT_LIST_HEAD(&mm->mmlist);
	mm->flags = current->mm ? current->mm->flags : MMF_DUMP_FILTER_DEFAULT;
	mm->core_waiters = 0;
	init_completion(&mm->core_done);
	mm->oom_victim = nullptr;
	mm->nr_ptes = 0;
	mm->vma_spare = nullptr;
	set_mm_counter(mm, _file_rss, 0);
	set_mm_counter(mm, _anon_rss, 0);
	spin_lock_init(&mm->page_table_lock);
	spin_lock_init(&mm->ioctx_list_lock);
	INIT_LIST_HEAD(&mm->ioctx_list);
	mm->free_area_cache = TASK_UNMAPPED_BASE;
	mm->cached_hole_size = ~0UL;
	mm->mm_ub = get_beancounter(p ? p->task_bc.own_bc : current->task_bc.exec_bc);
	mm->pgd = pgd_alloc(mm);
	if (!mm->pgd) {
		put_beancounter(mm->mm_ub);
		kmem_cache_free(mm_cachep, mm);
		return nullptr;
	}
	mm->def_flags = 0;
	return mm;
}

KAPI struct mm_struct *mm_alloc(void)
{
	struct mm_struct *mm = (struct mm_struct *)kmem_cache_zalloc(mm_cachep, GFP_KERNEL_UBC);
	return mm ? mm_init(mm, nullptr) : nullptr;
}

KAPI void __mmdrop(struct mm_struct *mm)
{
	BUG_ON(mm == &init_mm); // the kernel's own address space is never freed
	pgd_free(mm->pgd);
	destroy_context(mm);
	put_beancounter(mm->mm_ub);
	kmem_cache_free(mm_cachep, mm);
}

KAPI void mmdrop(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_count))
		__mmdrop(mm);
}

// The last user takes the mappings with it; the record stays while lazy
// borrowers still hold mm_count.
KAPI void mmput(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_users)) {
		exit_aio(mm);
		exit_mmap(mm);
		if (!list_empty(&mm->mmlist)) {
			SpinGuard guard(&mmlist_lock);
			list_del(&mm->mmlist);
		}
		put_swap_token(mm);
		virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_MM_RELEASE, mm);
		if (struct task_struct *victim = mm->oom_victim) {
			ub_oom_task_dead(victim);
			put_task_struct(victim);
		}
		mmdrop(mm);
	}
}

KAPI struct mm_struct *get_task_mm(struct task_struct *task)
{
	task_lock(task);
	struct mm_struct *mm = task->mm;
	if (mm) {
		if (task->flags & PF_BORROWED_MM)
			mm = nullptr;
		else
			atomic_inc(&mm->mm_users);
	}
	task_unlock(task);
	return mm;
}

// Out of line: a task with neither (every kernel thread) saves no
// registers for them.
static noinline void mm_release_waiters(struct task_struct *tsk, struct mm_struct *mm)
{
	if (struct completion *vfork_done = tsk->vfork_done) {
		tsk->vfork_done = nullptr;
		complete(vfork_done);
	}
	if (mm && tsk->clear_child_tid && !(tsk->flags & PF_SIGNALED) && atomic_read(&mm->mm_users) > 1) {
		int *tidptr = tsk->clear_child_tid;
		tsk->clear_child_tid = nullptr;
		// Whoever joins this thread sleeps on the word (a fault only
		// loses the store).
		(void)put_user(0, tidptr);
		futex_wake((u32 *)tidptr, &mm->mmap_sem, 1);
	}
}

// A task lets go of its space at exit or exec: the vfork parent resumes,
// and a thread's clear-child-tid word is zeroed for those still using it.
KAPI void mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	loadsegment(gs, 0);
	if (tsk->vfork_done || (mm && tsk->clear_child_tid))
		mm_release_waiters(tsk, mm);
}

static struct mm_struct *dup_mm(struct task_struct *tsk)
{
	struct mm_struct *oldmm = current->mm;
	struct mm_struct *mm = (struct mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL_UBC);
	if (!mm)
		return nullptr;
	memcpy(mm, oldmm, sizeof(*mm));
	mm->token_priority = 0;
	mm->last_interval = 0;
	if (!mm_init(mm, tsk))
		return nullptr;
	if (init_new_context(tsk, mm)) {
		// No areas yet: only the directory and the record go.
		mmdrop(mm);
		return nullptr;
	}
	if (dup_mmap(mm, oldmm)) {
		// Whatever was copied goes with the last user.
		mmput(mm);
		return nullptr;
	}
	mm->hiwater_rss = get_mm_rss(mm);
	mm->hiwater_vm = mm->total_vm;
	return mm;
}

static int copy_mm(unsigned long clone_flags, struct task_struct *tsk, struct task_struct *creator)
{
	struct mm_struct *oldmm = creator->mm;
	if (!oldmm) {
		tsk->mm = tsk->active_mm = nullptr;
		return 0;
	}
	struct mm_struct *mm;
	if (clone_flags & CLONE_VM) {
		atomic_inc(&oldmm->mm_users);
		mm = oldmm;
	} else {
		mm = dup_mm(tsk);
		if (!mm) {
			tsk->mm = tsk->active_mm = nullptr;
			return -ENOMEM;
		}
	}
	mm->token_priority = 0;
	mm->last_interval = 0;
	tsk->mm = mm;
	tsk->active_mm = mm;
	return 0;
}

// ---- signal actions and thread-group state ----------------------------------------

// Gives a table fresh from the cache the actions of another. Only the
// actions in the source's range can differ from zero; of the others, the
// target clears those in its own range. The source may be shared and
// changing (another thread's sigaction): its range is read once, and an
// action set outside it after that is one set after the fork.
static void copy_sigactions(struct sighand_struct *to, const struct sighand_struct *from)
{
	constexpr size_t size = sizeof(to->action[0]);
	unsigned int lo = ACCESS_ONCE(from->actions_lo), hi = ACCESS_ONCE(from->actions_hi);
	barrier();
	if (lo < hi)
		memcpy(&to->action[lo], &from->action[lo], (hi - lo) * size);
	else
		lo = hi = 0;
	unsigned int stale_lo = to->actions_lo, stale_hi = to->actions_hi;
	// Mostly the table's last user had the same range (or one inside it):
	// nothing left to clear.
	if (stale_lo < stale_hi && (stale_lo < lo || stale_hi > hi)) {
		unsigned int below = min(stale_hi, lo), above = max(stale_lo, hi);
		if (stale_lo < below)
			memset(&to->action[stale_lo], 0, (below - stale_lo) * size);
		if (above < stale_hi)
			memset(&to->action[above], 0, (stale_hi - above) * size);
	}
	to->actions_lo = lo;
	to->actions_hi = hi;
}

// These copy from the creator, passed in: each use of current after a
// lock or an atomic step would be a stack-pointer mask and a load again.
static int copy_sighand(unsigned long clone_flags, struct task_struct *tsk, struct task_struct *creator)
{
	struct sighand_struct *const from = creator->sighand;
	if (clone_flags & (CLONE_SIGHAND | CLONE_THREAD)) {
		atomic_inc(&from->count);
		tsk->sighand = from;
		return 0;
	}
	struct sighand_struct *sig = (struct sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
	tsk->sighand = sig;
	if (!sig)
		return -ENOMEM;
	atomic_set(&sig->count, 1);
	copy_sigactions(sig, from);
	return 0;
}

// The caller fills in all the actions itself: the range claims them all.
KAPI struct sighand_struct *alloc_sighand(void)
{
	struct sighand_struct *sighand = (struct sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
	if (sighand) {
		sighand->actions_lo = 0;
		sighand->actions_hi = _NSIG;
	}
	return sighand;
}

// A free table keeps its queue in the cache (whose constructor set it up
// once): nothing may be left on it.
KAPI void __cleanup_sighand(struct sighand_struct *sighand)
{
	if (atomic_dec_and_test(&sighand->count)) {
		signalfd_cleanup(sighand);
		kmem_cache_free(sighand_cachep, sighand);
	}
}

static int copy_signal(unsigned long clone_flags, struct task_struct *tsk, struct task_struct *creator)
{
	struct signal_struct *const from = creator->signal;
	// The CPU-timer caches (cleared with the fresh counters) are the
	// parent's share of its timers, not ours.
	for (struct list_head &l : tsk->cpu_timers)
		INIT_LIST_HEAD(&l);
	if (clone_flags & CLONE_THREAD) {
		atomic_inc(&from->count);
		atomic_inc(&from->live);
		tsk->signal = from;
		return 0;
	}
	struct signal_struct *sig = (struct signal_struct *)kmem_cache_alloc(signal_cachep, GFP_KERNEL);
	tsk->signal = sig;
	if (!sig)
		return -ENOMEM;
	init_signal_struct(sig, tsk);
	(void)copy_thread_group_keys(tsk);
	struct task_struct *const leader = creator->group_leader;
	task_lock(leader);
	memcpy(sig->rlim, from->rlim, sizeof(sig->rlim));
	task_unlock(leader);
	// The CPU limit is checked from the first tick on.
	if (sig->rlim[RLIMIT_CPU].rlim_cur != RLIM_INFINITY)
		tsk->it_prof_expires = sig->rlim[RLIMIT_CPU].rlim_cur * HZ;
	return 0;
}

KAPI void __cleanup_signal(struct signal_struct *sig)
{
	taskstats_tgid_free(sig);
	exit_thread_group_keys(sig);
	kmem_cache_free(signal_cachep, sig);
}

static void cleanup_signal(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	atomic_dec(&sig->live);
	if (atomic_dec_and_test(&sig->count))
		__cleanup_signal(sig);
}

// ---- copy_process ------------------------------------------------------------------

static struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
					struct pt_regs *regs, unsigned long stack_size, int *parent_tidptr,
					int *child_tidptr, struct pid *pid, pid_t pidnr)
{
	int retval;
	int cgroup_callbacks_done = 0;
	struct task_struct *p;
	// Read once: each use of current is a stack-pointer mask and a load.
	struct task_struct *const creator = current;

	// The flag rules, behind one test that a plain fork passes.
	if (unlikely(clone_flags & (CLONE_NAMESPACES_REFUSED | CLONE_THREAD | CLONE_SIGHAND | CLONE_NEWNS))) {
		if (clone_flags & CLONE_NAMESPACES_REFUSED)
			return (struct task_struct *)ERR_PTR(-EINVAL);
		if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
			return (struct task_struct *)ERR_PTR(-EINVAL);
		if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
			return (struct task_struct *)ERR_PTR(-EINVAL);
		// A new mount namespace moves the child's root and directory onto
		// its copies of the mounts: with the file-system context shared,
		// its creator's would move into the child's namespace too.
		if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
			return (struct task_struct *)ERR_PTR(-EINVAL);
	}

	p = dup_task_struct(creator);
	if (!p)
		return (struct task_struct *)ERR_PTR(-ENOMEM);

	// The only refusal is the beancounter's process count: a process
	// limit, as for the user's.
	if (ub_task_charge(creator, p)) {
		free_task(p);
		return (struct task_struct *)ERR_PTR(-EAGAIN);
	}

	// The user's process limit binds all but the privileged and the
	// namespace's root.
	retval = -EAGAIN;
	struct user_struct *const user = p->user; // read once: each count step is a compiler barrier
	if ((unsigned long)atomic_read(&user->processes) >= creator->signal->rlim[RLIMIT_NPROC].rlim_cur &&
	    !capable(CAP_SYS_ADMIN) && !capable(CAP_SYS_RESOURCE) && user != creator->nsproxy->user_ns->root_user)
		goto bad_fork_free;
	get_uid(user);
	atomic_inc(&user->processes);
	get_group_info(p->group_info);

	if (nr_threads >= max_threads)
		goto bad_fork_cleanup_count;

	// The environment stamps, counters, times, exit status, per-thread
	// pointers, the delay record and timer expiries all start at zero:
	// one clear of their range.
	memset(&p->ve_task_info.wakeup_cycles, 0, fresh_zero_end - fresh_zero_start);
	delayacct_tsk_init(p);
	// A bound thread's child is bound by nobody (kthread_bind binds anew).
	p->flags = (p->flags & ~(PF_SUPERPRIV | PF_EXITING | PF_EXITPIDONE | PF_SIGNALED | PF_THREAD_BOUND)) |
		   PF_FORKNOEXEC;
	if (!(clone_flags & CLONE_PTRACE))
		p->ptrace = 0;
	INIT_LIST_HEAD(&p->children);
	init_sigpending(&p->pending);
	spin_lock_init(&p->alloc_lock);
	rt_mutex_init_task(p);
	// Priority-inheritance states are per thread.
	INIT_LIST_HEAD(&p->pi_state_list);
	prop_local_init_single(&p->dirties);
	p->start_time = (u64)ktime_to_ns(ktime_get());
	p->lock_depth = -1; // the child never holds the big kernel lock
	// The file-system context and file table stay null when the creator
	// has none; the signal records, the address space and the namespaces
	// are set by their copy steps whatever the outcome, and the pid links
	// once linked below.

	cgroup_fork(p);
	sched_fork(p, clone_flags); // also the running state, whatever the creator was about to sleep in

	if ((retval = copy_semundo(clone_flags, p)))
		goto bad_fork_cleanup_cgroup;
	if ((retval = copy_files(clone_flags, p)))
		goto bad_fork_cleanup_semundo;
	if ((retval = copy_fs(clone_flags, p)))
		goto bad_fork_cleanup_files;
	if ((retval = copy_sighand(clone_flags, p, creator)))
		goto bad_fork_cleanup_fs;
	if ((retval = copy_signal(clone_flags, p, creator)))
		goto bad_fork_cleanup_sighand;
	if ((retval = copy_mm(clone_flags, p, creator)))
		goto bad_fork_cleanup_signal;
	if ((retval = copy_keys(clone_flags, p)))
		goto bad_fork_cleanup_mm;
	if ((retval = copy_namespaces(clone_flags, p)))
		goto bad_fork_cleanup_keys;
	if ((retval = copy_thread(0, clone_flags, stack_start, stack_size, p, regs)))
		goto bad_fork_cleanup_namespaces;

	if (pid != &init_struct_pid) {
		retval = -ENOMEM;
		// The child's namespace, which the container tools may have made
		// new for the creator's children.
		pid = alloc_pid(p->nsproxy ? p->nsproxy->pid_ns : task_pid_ns(creator), pidnr);
		if (!pid)
			goto bad_fork_cleanup_namespaces;
	}

	p->pid = pid_nr(pid);
	// Stored while nobody can see the child yet. The store may fault and
	// wait for memory; once listed, the child could be the OOM killer's
	// victim, and one not yet woken would never run to die while its
	// creator waited on that kill. The caller knows the child by its
	// number in the caller's own namespace.
	if (clone_flags & CLONE_PARENT_SETTID)
		(void)put_user((int)pid_nr_ns(pid, task_pid_ns(creator)), parent_tidptr);
	p->tgid = (clone_flags & CLONE_THREAD) ? creator->tgid : p->pid;
	if (clone_flags & CLONE_CHILD_SETTID)
		p->set_child_tid = child_tidptr;
	if (clone_flags & CLONE_CHILD_CLEARTID)
		p->clear_child_tid = child_tidptr;
	if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM)
		p->sas_ss_sp = p->sas_ss_size = 0;
	p->parent_exec_id = p->self_exec_id;
	p->exit_signal = (clone_flags & CLONE_THREAD) ? -1 : (int)(clone_flags & CSIGNAL);
	p->group_leader = p;
	INIT_LIST_HEAD(&p->thread_group);
	INIT_LIST_HEAD(&p->ptrace_children);
	INIT_LIST_HEAD(&p->ptrace_list);

	cgroup_fork_callbacks(p);
	cgroup_callbacks_done = 1;
	{
		WriteIrqSaveGuard guard(&tasklist_lock);
		p->cpus_allowed = creator->cpus_allowed;
		if (!cpu_isset(task_cpu(p), p->cpus_allowed) || !cpu_online(task_cpu(p)))
			set_task_cpu(p, smp_processor_id());

		if (clone_flags & (CLONE_PARENT | CLONE_THREAD))
			p->real_parent = creator->real_parent;
		else
			p->real_parent = creator;
		p->parent = p->real_parent;

		spin_lock(&creator->sighand->siglock);
		recalc_sigpending();
		if (signal_pending(creator) && !pidnr) {
			spin_unlock(&creator->sighand->siglock);
			retval = -ERESTARTNOINTR;
			goto bad_fork_free_pid_locked;
		}

		if (clone_flags & CLONE_THREAD) {
			p->group_leader = creator->group_leader;
			list_add_tail(&p->thread_group, &p->group_leader->thread_group);
			// The process's CPU timers were spread over the threads there
			// were; a new one looks at them on its first tick, or it could
			// burn time that no tick ever compares with them.
			if (process_cpu_timers_armed(creator->signal))
				p->it_prof_expires = 1;
		}

		if (likely(p->pid)) {
			list_add_tail(&p->sibling, &p->real_parent->children);
			if (unlikely(p->ptrace & PT_PTRACED))
				__ptrace_link(p, creator->parent);
			if (thread_group_leader(p)) {
				// Read once: the stores could alias them.
				struct signal_struct *sig = p->signal;
				const struct signal_struct *creator_sig = creator->signal;
				// The session-leader flag starts clear with the
				// fresh record's counters.
				sig->tty = creator_sig->tty;
				sig->pgrp = creator_sig->pgrp;
				sig->session = creator_sig->session;
				struct task_struct *leader = creator->group_leader;
				link_or_clear_pid(&p->pids[PIDTYPE_PGID], PIDTYPE_PGID, leader->pids[PIDTYPE_PGID].pid);
				link_or_clear_pid(&p->pids[PIDTYPE_SID], PIDTYPE_SID, leader->pids[PIDTYPE_SID].pid);
				list_add_tail(&p->tasks, &init_task.tasks);
				if (struct ve_struct *ve = p->ve_task_info.owner_env)
					list_add_tail(&p->ve_task_info.vetask_list, &ve->vetask_lh);
				else
					INIT_LIST_HEAD(&p->ve_task_info.vetask_list);
				process_counts[smp_processor_id()]++;
			} else {
				INIT_LIST_HEAD(&p->tasks);
				INIT_LIST_HEAD(&p->ve_task_info.vetask_list);
				clear_pid_link(&p->pids[PIDTYPE_PGID]);
				clear_pid_link(&p->pids[PIDTYPE_SID]);
			}
			link_pid(&p->pids[PIDTYPE_PID], PIDTYPE_PID, pid);
			nr_threads++;
			// The creator may have been moved to another node since its
			// record was copied; the count and the queues follow the move.
			if (unlikely(p->fsched_node != current->fsched_node)) {
				p->fsched_node = current->fsched_node;
				set_task_cpu(p, task_cpu(p));
			}
			p->fsched_node->nr_tasks++;
		} else {
			INIT_LIST_HEAD(&p->sibling);
			INIT_LIST_HEAD(&p->tasks);
			INIT_LIST_HEAD(&p->ve_task_info.vetask_list);
			for (auto &link : p->pids)
				clear_pid_link(&link);
		}
		if (struct ve_struct *ve = p->ve_task_info.owner_env) {
			get_ve(ve);
			atomic_inc(&ve->pcounter);
		}
		total_forks++;
		spin_unlock(&creator->sighand->siglock);
	}
	cgroup_post_fork(p);
	proc_fork_connector(p);
	return p;

bad_fork_free_pid_locked:
	// The guard above has released tasklist_lock.
	if (pid != &init_struct_pid)
		free_pid(pid);
bad_fork_cleanup_namespaces:
	exit_task_namespaces(p);
bad_fork_cleanup_keys:
	exit_keys(p);
bad_fork_cleanup_mm:
	if (p->mm)
		mmput(p->mm);
bad_fork_cleanup_signal:
	if (p->signal)
		cleanup_signal(p);
bad_fork_cleanup_sighand:
	if (p->sighand)
		__cleanup_sighand(p->sighand);
bad_fork_cleanup_fs:
	if (p->fs)
		__put_fs_struct(p->fs);
bad_fork_cleanup_files:
	if (p->files)
		put_files_struct(p->files);
bad_fork_cleanup_semundo:
	exit_sem(p);
bad_fork_cleanup_cgroup:
	cgroup_exit(p, cgroup_callbacks_done);
bad_fork_cleanup_count:
	put_group_info(p->group_info);
	atomic_dec(&p->user->processes);
	free_uid(p->user);
bad_fork_free:
	ub_task_uncharge(p);
	ub_task_put(p);
	free_task(p);
	return (struct task_struct *)ERR_PTR(retval);
}

// A secondary CPU's idle task: the boot task's pid object, no pid of its
// own, and a zeroed frame (its stack and entry are set by the bring-up).
KAPI struct task_struct *fork_idle(int cpu)
{
	struct pt_regs regs;
	memset(&regs, 0, sizeof(regs));
	struct task_struct *task = copy_process(CLONE_VM, 0, &regs, 0, nullptr, nullptr, &init_struct_pid, 0);
	if (!IS_ERR(task))
		init_idle(task, cpu);
	return task;
}

// The trace event a fork reports to the caller's tracer, if it asked.
static int fork_traceflag(unsigned long clone_flags)
{
	if (clone_flags & CLONE_UNTRACED)
		return 0;
	if (clone_flags & CLONE_VFORK)
		return (current->ptrace & PT_TRACE_VFORK) ? PTRACE_EVENT_VFORK : 0;
	if ((clone_flags & CSIGNAL) != SIGCHLD)
		return (current->ptrace & PT_TRACE_CLONE) ? PTRACE_EVENT_CLONE : 0;
	return (current->ptrace & PT_TRACE_FORK) ? PTRACE_EVENT_FORK : 0;
}

// The pid of the new task, or a negative error.
KAPI long do_fork_pid(unsigned long clone_flags, unsigned long stack_start, struct pt_regs *regs,
		      unsigned long stack_size, int *parent_tidptr, int *child_tidptr, pid_t pidnr)
{
	long nr;
	int trace = 0;
	int ev = virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_FORK_START, (void *)clone_flags);
	if (ev & VIRTNOTIFY_FAIL)
		return -ENOBUFS;
	if (ev & VIRTNOTIFY_CHANGE)
		return -ERESTARTNOINTR;

	if (unlikely(current->ptrace)) {
		trace = fork_traceflag(clone_flags);
		if (trace)
			clone_flags |= CLONE_PTRACE;
	}
	struct task_struct *p = copy_process(clone_flags, stack_start, regs, stack_size, parent_tidptr, child_tidptr,
						nullptr, pidnr);
	if (!IS_ERR(p)) {
		struct completion vfork;
		// The caller knows the child by its number in the caller's own
		// namespace, not by the global one. The child's pid was made in
		// that namespace or, for the first tasks of a container, in one
		// below it.
		nr = pid_nr_ns(task_pid(p), task_pid_ns(current));
		if (clone_flags & CLONE_VFORK) {
			p->vfork_done = &vfork;
			init_completion(&vfork);
		}
		if ((p->ptrace & PT_PTRACED) || (clone_flags & CLONE_STOPPED)) {
			// The tracer (or whoever asked for a stopped child) sees it
			// stop before it runs.
			sigaddset(&p->pending.signal, SIGSTOP);
			set_tsk_thread_flag(p, TIF_SIGPENDING);
		}
		virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_FORK_DONE, p);
		if (clone_flags & CLONE_STOPPED)
			__set_task_state(p, TASK_STOPPED);
		else
			wake_up_new_task(p, clone_flags);
		if (unlikely(trace)) {
			current->ptrace_message = nr;
			ptrace_notify((trace << 8) | SIGTRAP);
		}
		if (clone_flags & CLONE_VFORK) {
			wait_for_completion(&vfork);
			if (unlikely(current->ptrace & PT_TRACE_VFORK_DONE)) {
				current->ptrace_message = nr;
				ptrace_notify((PTRACE_EVENT_VFORK_DONE << 8) | SIGTRAP);
			}
		}
	} else {
		nr = PTR_ERR(p);
	}
	virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_FORK_RETURN, (void *)nr);
	return nr;
}

KAPI long do_fork(unsigned long clone_flags, unsigned long stack_start, struct pt_regs *regs,
		  unsigned long stack_size, int *parent_tidptr, int *child_tidptr)
{
	return do_fork_pid(clone_flags, stack_start, regs, stack_size, parent_tidptr, child_tidptr, 0);
}

// ---- unshare, set_tid_address --------------------------------------------------------

KAPI long sys_unshare(unsigned long unshare_flags)
{
	if (unshare_flags & CLONE_THREAD)
		unshare_flags |= CLONE_VM;
	if (unshare_flags & CLONE_VM)
		unshare_flags |= CLONE_SIGHAND;
	if ((unshare_flags & CLONE_SIGHAND) && atomic_read(&current->signal->count) > 1)
		unshare_flags |= CLONE_THREAD;
	if (unshare_flags & CLONE_NEWNS)
		unshare_flags |= CLONE_FS;

	if (unshare_flags & 0xa3f8f0ffUL)
		return -EINVAL;
	if (unshare_flags & (CLONE_NAMESPACES_REFUSED | CLONE_THREAD))
		return -EINVAL;
	if ((unshare_flags & CLONE_SIGHAND) && atomic_read(&current->sighand->count) > 1)
		return -EINVAL;
	if ((unshare_flags & CLONE_VM) && current->mm && atomic_read(&current->mm->mm_users) > 1)
		return -EINVAL;
	if (unshare_flags & CLONE_SYSVSEM)
		return -EINVAL;

	struct fs_struct *new_fs = nullptr;
	struct files_struct *new_fd = nullptr;
	struct nsproxy *new_nsproxy = nullptr;
	// A new mount namespace switches the caller's root and directory to
	// their copies: it needs a private fs_struct.
	if ((unshare_flags & CLONE_FS) && current->fs &&
	    (atomic_read(&current->fs->count) > 1 || (unshare_flags & CLONE_NEWNS))) {
		new_fs = __copy_fs_struct(current->fs);
		if (!new_fs)
			return -ENOMEM;
	}
	if (unshare_flags & CLONE_NEWNS) {
		int err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, new_fs);
		if (err) {
			if (new_fs)
				put_fs_struct(new_fs);
			return err;
		}
	}
	if ((unshare_flags & CLONE_FILES) && current->files && atomic_read(&current->files->count) > 1) {
		int err;
		new_fd = dup_fd(current->files, &err);
		if (!new_fd) {
			if (new_nsproxy)
				put_nsproxy(new_nsproxy);
			if (new_fs)
				put_fs_struct(new_fs);
			return err;
		}
	}
	if (new_nsproxy)
		switch_task_namespaces(current, new_nsproxy);
	if (new_fs || new_fd) {
		task_lock(current);
		if (new_fs) {
			struct fs_struct *t = current->fs;
			current->fs = new_fs;
			new_fs = t;
		}
		if (new_fd) {
			struct files_struct *t = current->files;
			current->files = new_fd;
			new_fd = t;
		}
		task_unlock(current);
	}
	if (new_fd)
		put_files_struct(new_fd);
	if (new_fs)
		put_fs_struct(new_fs);
	return 0;
}

KAPI long sys_set_tid_address(int *tidptr)
{
	current->clear_child_tid = tidptr;
	return task_pid_vnr(current);
}
