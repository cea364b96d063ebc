// Signal state: sets, pending queues and their queued records, the process's
// action table and the thread group's shared state (its stop and exit
// bookkeeping, limits, process group and session), with the calls that send,
// queue, dequeue and deliver signals and the wait options and report codes.
#pragma once

#include <kavix/acct.h>
#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>
#include <kavix/wait.h>
#include <kavix/resource.h>
#include <kavix/list.h>
#include <asm/atomic.h>
#include <asm/siginfo.h>

// Group stop and exit state (signal_struct flags).
#define SIGNAL_STOP_STOPPED 0x00000001   // the group has stopped
#define SIGNAL_STOP_DEQUEUED 0x00000002  // a stop signal was taken and is not yet acted on
#define SIGNAL_STOP_CONTINUED 0x00000004 // SIGCONT ended a stop; wait reports it once
#define SIGNAL_GROUP_EXIT 0x00000008     // the group is exiting

// Wait options.
#define WNOHANG 0x00000001
#define WUNTRACED 0x00000002
#define WSTOPPED WUNTRACED
#define WEXITED 0x00000004
#define WCONTINUED 0x00000008
#define WNOWAIT 0x01000000
#define __WNOTHREAD 0x20000000
#define __WALL 0x40000000
#define __WCLONE 0x80000000
#define P_ALL 0
#define P_PID 1
#define P_PGID 2

// Signal sets: 64 signals in two words, bit (n - 1) for signal n.
#define _NSIG 64
#define _NSIG_BPW 32
#define _NSIG_WORDS 2
typedef struct {
	unsigned long sig[_NSIG_WORDS];
} sigset_t;
typedef unsigned long old_sigset_t; // the first word only, for the old calls
static_assert(sizeof(sigset_t) == 8, "a signal set is 8 bytes of user ABI");

#define sigmask(sig) (1UL << ((sig)-1))
static inline void sigemptyset(sigset_t *set) { set->sig[0] = set->sig[1] = 0; }
static inline void sigfillset(sigset_t *set) { set->sig[0] = set->sig[1] = ~0UL; }
// Signals are 1 to 64: as unsigned bit numbers the word and the bit are a
// shift and a mask, where a signed division needs its rounding fixed.
static inline void sigaddset(sigset_t *set, int sig)
{
	unsigned int bit = (unsigned int)sig - 1;
	set->sig[bit / 32] |= 1UL << (bit % 32);
}
static inline void sigdelset(sigset_t *set, int sig)
{
	unsigned int bit = (unsigned int)sig - 1;
	set->sig[bit / 32] &= ~(1UL << (bit % 32));
}
static inline int sigismember(const sigset_t *set, int sig)
{
	unsigned int bit = (unsigned int)sig - 1;
	return (set->sig[bit / 32] >> (bit % 32)) & 1;
}
static inline bool sigisemptyset(const sigset_t *set) { return !(set->sig[0] | set->sig[1]); }
static inline void sigaddsetmask(sigset_t *set, unsigned long mask) { set->sig[0] |= mask; }
static inline void sigdelsetmask(sigset_t *set, unsigned long mask) { set->sig[0] &= ~mask; }
static inline void siginitset(sigset_t *set, unsigned long mask)
{
	set->sig[0] = mask;
	set->sig[1] = 0;
}
static inline void sigorsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
	r->sig[0] = a->sig[0] | b->sig[0];
	r->sig[1] = a->sig[1] | b->sig[1];
}
static inline void sigandsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
	r->sig[0] = a->sig[0] & b->sig[0];
	r->sig[1] = a->sig[1] & b->sig[1];
}
static inline void signandsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
	r->sig[0] = a->sig[0] & ~b->sig[0];
	r->sig[1] = a->sig[1] & ~b->sig[1];
}
static inline void signotset(sigset_t *set)
{
	set->sig[0] = ~set->sig[0];
	set->sig[1] = ~set->sig[1];
}

// Signals pending on one thread, or on the whole group.
struct sigpending {
	struct list_head list; // queued records, oldest first
	sigset_t signal;
};
static inline void init_sigpending(struct sigpending *sig)
{
	sigemptyset(&sig->signal);
	INIT_LIST_HEAD(&sig->list);
}

struct user_struct;
struct user_beancounter;

// A queued signal with its sender's record.
#define SIGQUEUE_PREALLOC 1 // a POSIX timer's: not freed with the queue
struct sigqueue {
	struct list_head list;
	int flags;
	siginfo_t info;
	struct user_struct *user;          // whose pending count it is charged to (referenced)
	struct user_beancounter *sig_ub;   // the beancounter charge, or null
	struct sigpending *queued_on;      // a timer's entry: the set it is linked on, while linked
};

// Actions: 64 of them, shared by CLONE_SIGHAND.
#define SIG_DFL ((__sighandler_t)0)
#define SIG_IGN ((__sighandler_t)1)
#define SIG_ERR ((__sighandler_t)-1)
#define SIG_KTHREAD ((__sighandler_t)2) // a kernel thread takes the signal itself
#define SA_NOCLDSTOP 0x00000001
#define SA_NOCLDWAIT 0x00000002
#define SA_SIGINFO 0x00000004
#define SA_ONSTACK 0x08000000
#define SA_RESTART 0x10000000
#define SA_NODEFER 0x40000000
#define SA_RESETHAND 0x80000000
#define SA_NOMASK SA_NODEFER
#define SA_ONESHOT SA_RESETHAND
#define SA_RESTORER 0x04000000

#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2

typedef void (*__sighandler_t)(int);
typedef void (*__sigrestore_t)(void);
struct sigaction {
	__sighandler_t sa_handler;
	unsigned long sa_flags;
	__sigrestore_t sa_restorer;
	sigset_t sa_mask;
};
static_assert(sizeof(struct sigaction) == 20, "the rt_sigaction record is 20 bytes");
static_assert(__builtin_offsetof(struct sigaction, sa_mask) == 12);
struct k_sigaction {
	struct sigaction sa;
};
// The old sigaction record: a one-word mask before the flags.
struct old_sigaction {
	__sighandler_t sa_handler;
	old_sigset_t sa_mask;
	unsigned long sa_flags;
	__sigrestore_t sa_restorer;
};
static_assert(sizeof(struct old_sigaction) == 16);

// The alternate signal stack record.
#define SS_ONSTACK 1
#define SS_DISABLE 2
#define MINSIGSTKSZ 2048
#define SIGSTKSZ 8192
typedef struct sigaltstack {
	void *ss_sp;
	int ss_flags;
	size_t ss_size;
} stack_t;
static_assert(sizeof(stack_t) == 12 && __builtin_offsetof(stack_t, ss_size) == 8);

struct sighand_struct {
	atomic_t count;
	// Every action outside [actions_lo, actions_hi) is all zero (default
	// handler, no flags, restorer or mask), so a fork copies only the ones
	// inside; none when actions_lo >= actions_hi. It holds in a free table
	// of the cache too, whose objects keep their contents. Widened before
	// any store that may leave an action non-zero: only through the helpers
	// below, under the siglock (or before the table is shared).
	unsigned int actions_lo, actions_hi;
	struct k_sigaction action[_NSIG];
	spinlock_t siglock; // all signal state of every thread sharing the table
	wait_queue_head_t signalfd_wqh;
};

// The table's last user is gone: watchers still on its signal-file queue
// are told POLLHUP and unhook themselves (fs/signalfd.cpp).
KAPI void signalfd_cleanup(struct sighand_struct *sighand);

static inline bool sigaction_is_zero(const struct k_sigaction *ka)
{
	return !ka->sa.sa_handler && !ka->sa.sa_flags && !ka->sa.sa_restorer && sigisemptyset(&ka->sa.sa_mask);
}

// The range widens before the action changes: a fork reading the table
// without the siglock copies either the old action or the new one (the
// processor keeps stores in order, and the fork's loads too).
static inline void sighand_action_changes(struct sighand_struct *sighand, int sig)
{
	unsigned int i = (unsigned int)sig - 1, lo = sighand->actions_lo, hi = sighand->actions_hi;
	if (lo >= hi) {
		lo = i;
		hi = i + 1;
	}
	if (i < lo)
		lo = i;
	if (i >= hi)
		hi = i + 1;
	ACCESS_ONCE(sighand->actions_lo) = lo;
	ACCESS_ONCE(sighand->actions_hi) = hi;
	barrier();
}

// The one way to store a whole action (signal 1..64).
static inline void set_sigaction(struct sighand_struct *sighand, int sig, const struct k_sigaction *ka)
{
	if (!sigaction_is_zero(ka))
		sighand_action_changes(sighand, sig);
	sighand->action[sig - 1] = *ka;
}

// The one way to store only a handler.
static inline void set_sighandler(struct sighand_struct *sighand, int sig, __sighandler_t handler)
{
	if (handler != SIG_DFL)
		sighand_action_changes(sighand, sig);
	sighand->action[sig - 1].sa.sa_handler = handler;
}

struct tty_struct;
struct key;
struct pid;

#ifndef __KAVIX_USER
#include <kavix/hrtimer_types.h> // the real interval timer in signal_struct
#endif

// A thread group's shared state: its threads, its pending set, stops and
// exit, its limits, job-control ids and the children's times it has
// collected.
struct signal_struct {
	atomic_t count; // references
	atomic_t live;  // threads not yet past the start of exit
	wait_queue_head_t wait_chldexit; // where wait sleeps
	struct task_struct *curr_target; // where the search for a thread to wake starts
	struct sigpending shared_pending;
	int group_exit_code;
	struct task_struct *group_exit_task; // a core dump or exec waits for the others here
	int notify_count;
	int group_stop_count; // threads still to join the stop
	unsigned int flags;   // SIGNAL_*
	// Job control: the numbers of the group and session (global ones),
	// whether this group leads its session, its terminal.
	pid_t pgrp;
	pid_t session;
	int leader; // session leader
	struct tty_struct *tty; // the controlling terminal, guarded by the sighand lock
	struct pid *tty_old_pgrp; // the terminal's foreground group when it was hung up
	unsigned long utime, stime, gtime, cutime, cstime, cgtime;
	unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
	unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
	unsigned long inblock, oublock, cinblock, coublock;
	unsigned long long sum_sched_runtime;
	struct pacct_struct pacct; // BSD accounting's sums over the exited threads
	struct taskstats *stats;   // task statistics' totals, made at the first exit of several threads
	// The interval timers, under the signal lock: the real one on the
	// monotonic clock (real_timer below) signals tsk (the leader) and is
	// re-armed with its interval; the profiling and virtual ones count the
	// group's CPU time in ticks, expiry 0 when off. From group_exit_code to
	// here, what a new group starts at zero.
#ifndef __KAVIX_USER
	ktime_t it_real_incr;
#endif
	unsigned long it_prof_expires, it_virt_expires;
	unsigned long it_prof_incr, it_virt_incr;
	// The group's keyrings, each with a reference; swapped under the
	// sighand lock, the session one read under RCU.
	struct key *session_keyring;
	struct key *process_keyring;
	struct task_struct *tsk;
	struct rlimit rlim[RLIM_NLIMITS]; // the group's resource limits, copied at fork
#ifndef __KAVIX_USER
	struct hrtimer real_timer;
#endif
	struct list_head posix_timers;  // the process's POSIX timers (k_itimer)
	struct list_head cpu_timers[3]; // timers on the process's CPU clocks, by kind, soonest first
};

// Anything on the process's CPU clocks that the tick must compare with: an
// interval timer, a finite CPU limit or a process CPU timer.
static inline bool process_cpu_timers_armed(const struct signal_struct *sig)
{
	if (sig->it_prof_expires || sig->it_virt_expires || sig->rlim[RLIMIT_CPU].rlim_cur != RLIM_INFINITY)
		return true;
	for (const struct list_head &timers : sig->cpu_timers)
		if (!list_empty(&timers))
			return true;
	return false;
}

struct task_struct;
struct pt_regs;
struct pid;

// Is the signal a classic one of these default classes?
#define SIG_KERNEL_ONLY_MASK (sigmask(SIGKILL) | sigmask(SIGSTOP))
#define SIG_KERNEL_STOP_MASK (sigmask(SIGSTOP) | sigmask(SIGTSTP) | sigmask(SIGTTIN) | sigmask(SIGTTOU))
#define SIG_KERNEL_COREDUMP_MASK                                                                   \
	(sigmask(SIGQUIT) | sigmask(SIGILL) | sigmask(SIGTRAP) | sigmask(SIGABRT) | sigmask(SIGFPE) | \
	 sigmask(SIGSEGV) | sigmask(SIGBUS) | sigmask(SIGSYS) | sigmask(SIGXCPU) | sigmask(SIGXFSZ))
#define SIG_KERNEL_IGNORE_MASK (sigmask(SIGCONT) | sigmask(SIGCHLD) | sigmask(SIGWINCH) | sigmask(SIGURG))
static inline bool sig_in_class(int sig, unsigned long mask)
{
	unsigned int bit = (unsigned int)sig - 1; // 0 and below wrap out of range
	return bit < SIGRTMIN - 1 && ((mask >> bit) & 1);
}
#define sig_kernel_only(sig) sig_in_class((sig), SIG_KERNEL_ONLY_MASK)
#define sig_kernel_coredump(sig) sig_in_class((sig), SIG_KERNEL_COREDUMP_MASK)
#define sig_kernel_ignore(sig) sig_in_class((sig), SIG_KERNEL_IGNORE_MASK)
#define sig_kernel_stop(sig) sig_in_class((sig), SIG_KERNEL_STOP_MASK)
#define sig_fatal(t, sig) \
	((t)->sighand->action[(sig)-1].sa.sa_handler == SIG_DFL && \
	 !sig_in_class((sig), SIG_KERNEL_IGNORE_MASK | SIG_KERNEL_STOP_MASK))

// ---- sending --------------------------------------------------------------------
KAPI int send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
KAPI int send_sig(int sig, struct task_struct *p, int priv);
KAPI void force_sig_info(int sig, struct siginfo *info, struct task_struct *p);
KAPI void force_sig(int sig, struct task_struct *p);
KAPI void force_sig_specific(int sig, struct task_struct *p);
KAPI int force_sigsegv(int sig, struct task_struct *p);
KAPI int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
KAPI int send_group_sig_info(int sig, struct siginfo *info, struct task_struct *p);
KAPI int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
KAPI int specific_send_sig_info(int sig, struct siginfo *info, struct task_struct *t);
KAPI int kill_pid_info(int sig, struct siginfo *info, struct pid *pid);
KAPI int kill_pid(struct pid *pid, int sig, int priv);
KAPI int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp);
KAPI int kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp);
KAPI int kill_pgrp(struct pid *pgrp, int sig, int priv);
KAPI int kill_proc_info(int sig, struct siginfo *info, pid_t pid);
KAPI int kill_proc(pid_t pid, int sig, int priv);
KAPI int kill_pid_info_as_uid(int sig, struct siginfo *info, struct pid *pid, uid_t uid, uid_t euid, u32 secid);
KAPI int kill_something_info(int sig, struct siginfo *info, int pid);
KAPI void zap_other_threads(struct task_struct *p);
KAPI int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t);
KAPI int sig_ignored(struct task_struct *t, int sig);
KAPI int sig_ve_ignored(int sig, struct siginfo *info, struct task_struct *t);
KAPI void handle_stop_signal(int sig, struct task_struct *p);

// ---- POSIX timers' preallocated entries -------------------------------------------
KAPI struct sigqueue *sigqueue_alloc(void);
KAPI void sigqueue_free(struct sigqueue *q);
KAPI int send_sigqueue(int sig, struct sigqueue *q, struct task_struct *p);
KAPI int send_group_sigqueue(int sig, struct sigqueue *q, struct task_struct *p);

// ---- queues -----------------------------------------------------------------------
KAPI int dequeue_signal(struct task_struct *tsk, sigset_t *mask, siginfo_t *info);
KAPI void flush_sigqueue(struct sigpending *queue);
KAPI void __flush_signals(struct task_struct *t);
KAPI void flush_signals(struct task_struct *t);
KAPI void ignore_signals(struct task_struct *t);
KAPI void flush_signal_handlers(struct task_struct *t, int force_default);
KAPI int rm_from_queue(unsigned long mask, struct sigpending *s);
KAPI int rm_from_queue_full(sigset_t *mask, struct sigpending *s);
KAPI void recalc_sigpending_tsk(struct task_struct *t);
KAPI void recalc_sigpending(void);
KAPI void recalc_sigpending_and_wake(struct task_struct *t);
KAPI void signal_wake_up(struct task_struct *t, int resume);
// Locks the task's action table (interrupts saved in flags) and returns it,
// or null when the task has already let go of it.
KAPI struct sighand_struct *lock_task_sighand(struct task_struct *tsk, unsigned long *flags);
KAPI void unlock_task_sighand(struct task_struct *tsk, unsigned long *flags);
KAPI void block_all_signals(int (*notifier)(void *priv), void *priv, sigset_t *mask);
KAPI void unblock_all_signals(void);

// A wait under a signal mask of the caller's (pselect6, ppoll, epoll_pwait):
// set_temp_sigmask installs the user's mask (less SIGKILL and SIGSTOP) and
// keeps the old one in *saved, or fails with -EINVAL for a size other than
// the kernel's or -EFAULT; end_temp_sigmask puts the old one back, after the
// handler when the wait was interrupted by a signal.
KAPI int set_temp_sigmask(const sigset_t *umask, size_t sigsetsize, sigset_t *saved);
KAPI void end_temp_sigmask(const sigset_t *saved, bool interrupted);

// ---- delivery, job control and the parent's reports ---------------------------------
KAPI int get_signal_to_deliver(siginfo_t *info, struct k_sigaction *return_ka, struct pt_regs *regs,
			       void *cookie);
KAPI void do_notify_parent(struct task_struct *tsk, int sig);
KAPI void do_notify_parent_cldstop(struct task_struct *tsk, int why);
KAPI void ptrace_notify(int exit_code);
KAPI void ptrace_stop(int exit_code, int nostop_code, siginfo_t *info);
KAPI int unhandled_signal(struct task_struct *tsk, int sig);
KAPI int print_fatal_signals;
// Process groups a stop signal would leave stopped for good (exit.cpp).
KAPI int is_current_pgrp_orphaned(void);
KAPI int will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored_task);
KAPI int has_stopped_jobs(struct pid *pgrp);
KAPI struct pid *session_of_pgrp(struct pid *pgrp);
KAPI int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact);
KAPI int do_sigaltstack(const stack_t *uss, stack_t *uoss, unsigned long sp);
KAPI int sigprocmask(int how, sigset_t *set, sigset_t *oldset);
KAPI int do_sigpending(void *set, unsigned long sigsetsize);
KAPI int copy_siginfo_to_user(siginfo_t *to, siginfo_t *from);

