// Signal actions and the thread group's shared state as fork shares them
// and exit and wait use them, with the wait options and report codes.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>
#include <kavix/wait.h>
#include <kavix/resource.h>
#include <kavix/list.h>
#include <asm/atomic.h>

#define SIGNAL_STOP_CONTINUED 0x00000004
#define SIGNAL_GROUP_EXIT 0x00000008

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
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_TRAPPED 4
#define CLD_STOPPED 5
#define CLD_CONTINUED 6

// Signal actions: 64 of them, shared by CLONE_SIGHAND.
#define _NSIG 64
#define SIG_DFL ((__sighandler_t)0)
#define SIG_IGN ((__sighandler_t)1)
#define SA_NOCLDSTOP 0x00000001
#define SA_NOCLDWAIT 0x00000002
typedef void (*__sighandler_t)(int);
typedef struct {
	unsigned long sig[2];
} sigset_t;

static inline void sigemptyset(sigset_t *set) { set->sig[0] = set->sig[1] = 0; }
static inline void sigaddset(sigset_t *set, int sig) { set->sig[(sig - 1) / 32] |= 1UL << ((sig - 1) % 32); }
static inline void sigdelset(sigset_t *set, int sig) { set->sig[(sig - 1) / 32] &= ~(1UL << ((sig - 1) % 32)); }
static inline int sigismember(const sigset_t *set, int sig)
{
	return (set->sig[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1;
}

// Signals sent to one thread and not yet delivered.
struct sigpending {
	struct list_head list; // queued siginfo records
	sigset_t signal;
};
static inline void init_sigpending(struct sigpending *sig)
{
	sigemptyset(&sig->signal);
	INIT_LIST_HEAD(&sig->list);
}
struct sigaction {
	__sighandler_t sa_handler;
	unsigned long sa_flags;
	void (*sa_restorer)(void);
	sigset_t sa_mask;
};
struct k_sigaction {
	struct sigaction sa;
};
struct sighand_struct {
	atomic_t count;
	struct k_sigaction action[_NSIG];
	spinlock_t siglock;
	wait_queue_head_t signalfd_wqh;
};

// A thread group's shared state: its threads, its exit and the children's
// times it has collected.
struct tty_struct;
struct pid;
struct signal_struct {
	atomic_t count; // references
	atomic_t live;  // threads not yet past the start of exit
	wait_queue_head_t wait_chldexit; // where wait sleeps
	struct task_struct *curr_target;
	int group_exit_code;
	struct task_struct *group_exit_task;
	int notify_count;
	int group_stop_count;
	unsigned int flags;
	int leader; // session leader
	struct tty_struct *tty; // the controlling terminal, guarded by the sighand lock
	struct pid *tty_old_pgrp; // the terminal's foreground group when it was hung up
	unsigned long utime, stime, gtime, cutime, cstime, cgtime;
	unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
	unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
	unsigned long inblock, oublock, cinblock, coublock;
	unsigned long long sum_sched_runtime;
	struct rlimit rlim[RLIM_NLIMITS]; // the group's resource limits, copied at fork
};

struct task_struct;
// Empties a task's pending signals; ignore_signals also sets every handler
// to ignore (kernel daemons).
KAPI void flush_signals(struct task_struct *t);
KAPI void ignore_signals(struct task_struct *t);
struct pt_regs;
struct siginfo;
// Makes a signal pending on a task and wakes it to notice.
KAPI void signal_wake_up(struct task_struct *t, int resume);
// Sends a signal that the task may ignore (priv: sent by the kernel).
KAPI int send_sig(int sig, struct task_struct *t, int priv);
// Sets or clears TIF_SIGPENDING from what is pending and not blocked.
KAPI void recalc_sigpending(void);
// The next signal for the current task to act on: 0 when none is left, else
// its number with the action to take, and info filled in. Default actions
// that end or stop the task are taken here.
KAPI int get_signal_to_deliver(struct siginfo *info, struct k_sigaction *return_ka, struct pt_regs *regs,
			       void *cookie);
