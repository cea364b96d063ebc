// The task record and the current-task accessor, the scheduling fields and
// constants every user of the scheduler sees, and the scheduler's entry points
// (runqueue internals are in <kavix/sched_rq.h>).
#pragma once

#include <kavix/syscalls.h>

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/pid.h>
#include <kavix/cpumask.h>
#include <kavix/nodemask.h>
#include <kavix/bitops.h>
#include <kavix/sched_fair.h>
#include <kavix/spinlock.h>
#include <kavix/rcupdate.h>
#include <kavix/signal.h>
#include <kavix/plist.h>
#include <kavix/task_io_accounting.h>
#include <kavix/task_delay_info.h>
#include <kavix/proportions.h>
#include <kavix/sem.h>
#include <asm/atomic.h>
#include <asm/processor.h>
#include <asm/thread_info.h>

struct ve_struct;
struct user_beancounter;

typedef u32 kernel_cap_t;

struct ve_task_info {
	struct ve_struct *owner_env; // the environment the task belongs to
	struct ve_struct *exec_env;  // the one it currently acts for
	struct ve_struct *saved_env; // exec_env saved across a hard interrupt
	unsigned long env_words[7];  // the control module's per-task words; clear for the host's tasks
	// From here on set afresh by every creation, and left out of the copy
	// of the creator's record (the task record ends its copied part here).
	struct list_head vetask_list; // in the owner environment's task list
	// Scheduler stamps in processor cycles; wakeup_seq is odd while
	// wakeup_cycles is being written, so readers on other CPUs retry.
	u64 sleep_cycles;     // when the task last left a processor
	u64 wakeup_cycles;    // when it became runnable and has not run since; 0 when not waiting
	u32 wakeup_seq;
	u64 run_start_cycles; // when it last started running, or was last charged running on
};

// Which beancounters a task charges, and its charge reserves.
struct task_beancounter {
	struct user_beancounter *exec_bc;       // charged for what the task allocates now
	struct user_beancounter *saved_exec_bc; // exec_bc saved across a hard interrupt
	struct user_beancounter *own_bc;        // charged one numproc for the task itself
	struct user_beancounter *fork_bc;       // children are charged here
	int file_precharged;                    // files charged ahead, each holding a reference on own_bc
	int file_quant;                         // shift of the next file batch
	int file_count;                         // batches since the shift last grew
	unsigned long kmem_precharged;          // kmemsize bytes charged ahead to own_bc
	char dentry_alloc;                      // set while the task allocates a dentry
	char pgfault_flag;                      // not read here; cleared for a child
	void *pgfault_handle;                   // not read here; cleared for a child
	void *pgfault_allot;                    // not read here; handed from parent to child
	unsigned long oom_generation;           // OOM generation seen on entering reclaim
	unsigned long spare[4];                 // not read here; cleared for a child
	unsigned long fault_allot;              // page faults allowed before the fault event is raised
};

#define PF_EXITING 0x00000004   // getting shut down
#define PF_VCPU 0x00000010       // running a virtual CPU: its system time is guest time
#define PF_FORKNOEXEC 0x00000040 // forked but did not exec
#define PF_SUPERPRIV 0x00000100 // used super-user privileges
#define PF_DUMPCORE 0x00000200  // dumped core
#define PF_MEMALLOC 0x00000800  // freeing memory: may use the reserves
#define PF_FLUSHER 0x00001000   // a write-back thread (pdflush)
#define PF_USED_MATH 0x00002000 // the FPU state is valid
#define PF_NOFREEZE 0x00008000  // never frozen for suspend
#define PF_KSWAPD 0x00040000    // a reclaim daemon
#define PF_SWAPOFF 0x00080000   // running swapoff: its pages come back as it runs
#define PF_LESS_THROTTLE 0x00100000 // dirtying is throttled later (a server writing for others)
#define PF_SWAPWRITE 0x00800000 // may write to congested queues
#define PF_SPREAD_PAGE 0x01000000 // page-cache pages spread over the cpuset's nodes
#define PF_SPREAD_SLAB 0x02000000 // slab objects spread over them
#define PF_THREAD_BOUND 0x04000000 // a kernel thread bound to its CPU by kthread_bind
#define PF_FREEZER_SKIP 0x40000000 // the freezer passes it by (it waits for a child)

// Task states (the state word) and exit states.
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_STOPPED 4
#define TASK_TRACED 8
#define EXIT_ZOMBIE 16
#define EXIT_DEAD 32
#define TASK_DEAD 64
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define TASK_ALL (TASK_NORMAL | TASK_STOPPED | TASK_TRACED)

// Policies.
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5

// Priorities: 0-99 real-time (lower is more urgent), 100-139 normal
// (120 + nice), 140 the idle task.
#define MAX_USER_RT_PRIO 100
#define MAX_RT_PRIO MAX_USER_RT_PRIO
#define MAX_PRIO (MAX_RT_PRIO + 40)
#define IDLE_PRIO MAX_PRIO
#define NICE_TO_PRIO(nice) (MAX_RT_PRIO + (nice) + 20)
#define PRIO_TO_NICE(prio) ((prio)-MAX_RT_PRIO - 20)
#define TASK_NICE(p) PRIO_TO_NICE((p)->static_priority)
#define DEF_TIMESLICE 100 // round-robin slice, ticks

static inline int rt_prio(int prio) { return unlikely(prio < MAX_RT_PRIO); }

#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL

// Clone flags.
#define CSIGNAL 0x000000ff
#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
#define CLONE_PTRACE 0x00002000
#define CLONE_VFORK 0x00004000
#define CLONE_PARENT 0x00008000
#define CLONE_THREAD 0x00010000
#define CLONE_SETTLS 0x00080000
#define CLONE_PARENT_SETTID 0x00100000
#define CLONE_CHILD_CLEARTID 0x00200000
#define CLONE_UNTRACED 0x00800000
#define CLONE_CHILD_SETTID 0x01000000
#define CLONE_NEWNS 0x00020000
#define CLONE_SYSVSEM 0x00040000
#define CLONE_STOPPED 0x02000000
#define CLONE_NEWUTS 0x04000000
#define CLONE_NEWIPC 0x08000000
#define CLONE_NEWUSER 0x10000000
#define CLONE_NEWPID 0x20000000
#define CLONE_NEWNET 0x40000000
#define CLONE_NAMESPACES_REFUSED 0x7c000000 // new namespaces are made by the container tools only

#define PF_EXITPIDONE 0x00000008 // futex and pi-state clean-up done
#define PF_SIGNALED 0x00000400   // killed by a signal
#define PF_BORROWED_MM 0x00200000 // a kernel thread using someone else's address space
#define PF_RANDOMIZE 0x00400000   // randomised virtual-address placement


struct sched_class;
struct mm_struct;
struct task_struct;
struct fs_struct;
struct files_struct;
struct completion;
struct nsproxy;

struct sighand_struct;
struct pipe_inode_info;
struct backing_dev_info;
struct io_context;
struct bio;
struct linux_binfmt;
struct signal_struct;
struct group_info;
struct user_struct;
struct key;
struct rt_mutex_waiter;
struct robust_list_head;
struct fairsched_node;
struct css_set;
struct task_group;
struct futex_pi_state;

// Delay accounting's view of scheduling, kept while delayacct_on. The
// time spent running is the scheduler's own se.total_runtime: a switch
// pays only for the wait it ends.
KAPI int delayacct_on;
struct sched_info {
	unsigned long pcount; // times run on a CPU
	u64 run_delay;        // ns spent waiting on a runqueue
	u64 last_queued;      // when queued, 0 when not waiting
};

// A preemption notifier: told when its task is switched out and back in.
struct preempt_notifier;
struct preempt_ops {
	void (*sched_in)(struct preempt_notifier *notifier, int cpu);
	void (*sched_out)(struct preempt_notifier *notifier, struct task_struct *next);
};
struct preempt_notifier {
	struct list_head link;
	struct preempt_ops *ops;
};

struct reclaim_state;
struct task_struct {
	volatile long state;
	void *stack; // the thread_info at the base of the kernel stack
	atomic_t usage; // references; the record and its stack go with the last
	unsigned int flags;

	int prio, static_priority, normal_priority;
	struct list_head rt_link; // in a real-time priority queue
	const struct sched_class *sched_class;
	struct sched_entity se;
	struct list_head preempt_notifiers;
	unsigned int policy;
	unsigned short ioprio; // I/O class and level, inherited over fork
	unsigned int btrace_seq; // the block-trace generation this task was last named in
	cpumask_t cpus_allowed;
	// Memory nodes of the task's cpuset as it last copied them (generation
	// cpuset_mems_generation), and the node it spread to last.
	nodemask_t mems_allowed;
	int cpuset_mems_generation;
	int cpuset_mem_spread_rotor;
	unsigned int rr_slice; // round-robin ticks left
	struct sched_info sched_info;
	unsigned int realtime_priority;

	kernel_cap_t cap_effective, cap_inheritable, cap_permitted;
	unsigned keep_capabilities : 1;
	uid_t uid, euid, suid, fsuid;
	gid_t gid, egid, sgid, fsgid;
	// Credentials are written only by the task itself and read by others
	// without a lock; the group list is replaced under task_lock.
	struct group_info *group_info; // supplementary groups
	struct user_struct *user;      // the per-user counts of uid in its user namespace
	// Keys: the thread keyring and the request-key authorisation this
	// thread assumed (each with a reference, swapped under task_lock), and
	// where request_key puts what it builds (KEY_REQKEY_DEFL_*).
	struct key *thread_keyring;
	struct key *request_key_auth;
	unsigned char jit_keyring;
	char comm[16];
	unsigned int personality; // execution-domain bits (ADDR_COMPAT_LAYOUT, READ_IMPLIES_EXEC ...)
	unsigned char fpu_counter; // consecutive slices that used the FPU
	struct thread_struct thread; // processor state saved at the switch

	// Process life: what fork shares or copies, what exit gives back.
	sigset_t blocked, real_blocked;
	sigset_t saved_sigmask; // restored after a suspend's handler (TIF_RESTORE_SIGMASK)
	// block_all_signals: a driver's say over the signals of its mask.
	int (*notifier)(void *priv);
	void *notifier_data;
	sigset_t *notifier_mask;
	unsigned char pn_state;      // the trace stop the task is in (see checkpointing)
	int seccomp_mode;            // 0 off, 1 strict
	unsigned stop_state : 1;     // sleeping in a job-control stop
	unsigned int ptrace; // tracing flags, 0 when not traced
	unsigned long ptrace_message;
	u32 self_exec_id;
	// Last of the inherited part, so that the copy can end inside it: its
	// environments are inherited, its list link and stamps are not (the
	// stamps but the sleep stamp, which sched_fork sets, begin the range
	// creation clears).
	struct ve_task_info ve_task_info;

	// From ve_task_info.vetask_list to the end, what every creation sets
	// afresh: the copy of the parent's record stops there (see
	// dup_task_struct), so a field that a child inherits belongs above, or
	// is copied there by name.
	//
	// From ve_task_info.wakeup_cycles to it_sched_expires, what every
	// creation starts at zero: copy_process clears the range in one step.
	int exit_state;
	int exit_code;
	int pdeath_signal;
	unsigned long nvcsw, nivcsw; // voluntary and involuntary context switches
	unsigned long min_flt, maj_flt;
	unsigned long utime, stime, gtime;       // ticks
	unsigned long utimescaled, stimescaled; // ticks scaled by the CPU's frequency
	struct task_io_accounting ioac; // this thread's own transfers
	struct sysv_sem sysvsem; // the semaphore undo list it shares
	struct fs_struct *fs;
	struct files_struct *files;
	int link_count, total_link_count; // symbolic links followed: nested now, in this walk
	struct siginfo *last_siginfo; // the record a tracer sees while stopped for a signal
	struct completion *vfork_done; // signalled when the child lets go of the vfork parent's memory
	int *set_child_tid, *clear_child_tid;
	unsigned did_exec : 1;
	// Set by a container's control code for a task it will end itself
	// when the container's init goes: its kill then needs no report.
	unsigned expected_exit : 1;
	struct pipe_inode_info *splice_pipe; // the private pipe of direct splices, made at first use
	struct backing_dev_info *backing_dev_info; // the device a write in progress dirties
	struct reclaim_state *reclaim_state; // while it reclaims: where freed slab pages are counted
	struct task_delay_info *delays; // &delay_record, null while delay accounting is off
	struct task_delay_info delay_record;
	// Memory integrals of task statistics (pages x ticks) and the system
	// time they were last brought up to.
	u64 acct_rss_mem1, acct_vm_mem1;
	unsigned long acct_stimexpd;
	struct io_context *io_context; // made at the first queued I/O; changed under task_lock
	// Bios a stacked submission queued while an outer one runs; bio_tail
	// null: no submission is active in this task.
	struct bio *bio_list, **bio_tail;
	// Futexes: the robust list the thread registered and one spare
	// priority-inheritance state for the next it creates (those it owns
	// are on pi_state_list below).
	struct robust_list_head *robust_list;
	struct futex_pi_state *pi_state_cache;
	// When this thread's share of its process's CPU timers and limit is
	// used up (profiling and virtual in ticks, run time in ns); 0 when
	// there is nothing to check on its ticks.
	unsigned long it_prof_expires, it_virt_expires;
	u64 it_sched_expires;

	// ub_task_charge sets all of it but saved_exec_bc, which only an
	// interrupt's exit reads, after its entry wrote it.
	struct task_beancounter task_bc;
	int lock_depth; // big-kernel-lock nesting, -1 when not held
	struct list_head tasks; // in init_task.tasks, under tasklist_lock
	struct mm_struct *mm, *active_mm; // a kernel thread has no mm and borrows active_mm
	int exit_signal;
	struct task_struct *real_parent, *parent;
	struct list_head children; // its children's sibling links
	struct list_head sibling;  // in the parent's children
	pid_t pid;
	pid_t tgid;
	struct task_struct *group_leader; // the thread-group leader; a leader points at itself
	struct pid_link pids[PIDTYPE_MAX]; // its pids as process, process-group and session member
	struct list_head thread_group; // the other threads of the group
	struct nsproxy *nsproxy; // the mount namespace
	struct signal_struct *signal;
	struct sighand_struct *sighand;
	struct sigpending pending; // signals for this thread alone
	struct list_head ptrace_children, ptrace_list;
	u32 parent_exec_id;
	struct prop_local_single dirties; // its share of the pages dirtied lately
	u64 start_time; // monotonic nanoseconds at creation
	unsigned long sas_ss_sp, sas_ss_size; // alternate signal stack
	struct linux_binfmt *binfmt; // the format of the program it runs
	spinlock_t alloc_lock; // task_lock: the mm, files and fs pointers
	struct rcu_head rcu; // the release's grace period

	// Priority inheritance: pi_lock guards pi_waiters and pi_blocked_on
	// (and pi_state_list).
	spinlock_t pi_lock;
	struct plist_head pi_waiters;          // the top waiter of each rt_mutex the task owns
	struct rt_mutex_waiter *pi_blocked_on; // the rt_mutex it sleeps on
	struct list_head pi_state_list;        // the priority-inheritance states of the futexes it owns
	// The fair-share node of the task, which starts with its task group;
	// null for the root node.
	struct fairsched_node *fsched_node;
	struct list_head cpu_timers[3]; // timers on this thread's CPU clocks, by kind, soonest first
	unsigned long oom_kill_jiffies; // when the OOM killer chose it
	signed char oomkilladj; // -17: never chosen by the OOM killer; below 0 divides its score, above multiplies
	// Its control groups: the css set is replaced under task_lock and read
	// under RCU; cg_list links it into the set's tasks (empty until the
	// first walk of a group's tasks).
	struct css_set *cgroups;
	struct list_head cg_list;
};

KAPI struct task_struct init_task;
KAPI union thread_union init_thread_union;

static inline struct task_struct *get_current(void) { return current_thread_info()->task; }
#define current get_current()

#define get_exec_env() (current->ve_task_info.exec_env)
#define set_exec_env(ve) (current->ve_task_info.exec_env = (ve))

// Acts for another environment for a scope: the current task's execution
// environment is switched and put back when the scope ends (switches nest).
class ExecEnvGuard {
public:
	explicit ExecEnvGuard(struct ve_struct *ve) : old_(get_exec_env()) { set_exec_env(ve); }
	~ExecEnvGuard() { set_exec_env(old_); }
	ExecEnvGuard(const ExecEnvGuard &) = delete;
	ExecEnvGuard &operator=(const ExecEnvGuard &) = delete;

private:
	struct ve_struct *old_;
};

static inline struct thread_info *task_thread_info(struct task_struct *p) { return (struct thread_info *)p->stack; }
static inline unsigned int task_cpu(const struct task_struct *p)
{
	return ((const struct thread_info *)p->stack)->cpu;
}

static inline void set_tsk_thread_flag(struct task_struct *p, int flag) { set_bit(flag, &task_thread_info(p)->flags); }
static inline void clear_tsk_thread_flag(struct task_struct *p, int flag)
{
	clear_bit(flag, &task_thread_info(p)->flags);
}
static inline int test_tsk_thread_flag(struct task_struct *p, int flag) { return test_bit(flag, &task_thread_info(p)->flags); }
static inline int test_and_clear_tsk_thread_flag(struct task_struct *p, int flag)
{
	return test_and_clear_bit(flag, &task_thread_info(p)->flags);
}
static inline void set_tsk_need_resched(struct task_struct *p) { set_tsk_thread_flag(p, TIF_NEED_RESCHED); }
static inline void clear_tsk_need_resched(struct task_struct *p) { clear_tsk_thread_flag(p, TIF_NEED_RESCHED); }
static inline int need_resched(void) { return unlikely(test_bit(TIF_NEED_RESCHED, &current_thread_info()->flags)); }
static inline int signal_pending(struct task_struct *p) { return unlikely(test_tsk_thread_flag(p, TIF_SIGPENDING)); }

// Whether t has a signal to act on: one not blocked in its own or its
// group's set (both words of each against the mask at once), or a group
// stop in progress.
static __always_inline bool signal_wanted(const struct task_struct *t)
{
	const sigset_t *own = &t->pending.signal, *shared = &t->signal->shared_pending.signal;
	unsigned long unblocked = ((own->sig[0] | shared->sig[0]) & ~t->blocked.sig[0]) |
				  ((own->sig[1] | shared->sig[1]) & ~t->blocked.sig[1]);
	return unblocked || t->signal->group_stop_count > 0;
}

// recalc_sigpending in place, for the paths that run it on every signal
// taken and every mask change (the caller holds the siglock).
static __always_inline void __recalc_sigpending(void)
{
	struct task_struct *t = current;
	if (signal_wanted(t))
		set_tsk_thread_flag(t, TIF_SIGPENDING);
	else
		clear_tsk_thread_flag(t, TIF_SIGPENDING);
}
static inline int task_has_rt_policy(const struct task_struct *p) { return p->policy == SCHED_FIFO || p->policy == SCHED_RR; }

static inline void get_task_struct(struct task_struct *t) { atomic_inc(&t->usage); }
KAPI void __put_task_struct(struct task_struct *t);
static inline void put_task_struct(struct task_struct *t)
{
	if (atomic_dec_and_test(&t->usage))
		__put_task_struct(t);
}

// State changes that a concurrent wake-up must see in order: the store is
// followed by a full barrier before the caller tests its wait condition.
#define __set_current_state(s) (current->state = (s))
#define set_current_state(s) (xchg(&current->state, (long)(s)))
#define __set_task_state(t, s) ((t)->state = (s))
#define set_task_state(t, s) (xchg(&(t)->state, (long)(s)))

// The scheduler's entry points.
KAPI void schedule(void);
// schedule() for a runnable task on its way back to user mode, from the
// return path's work loop, which itself tests for a further reschedule.
// Called with interrupts off, as that loop runs.
KAPI void schedule_user_return(void);
KAPI int try_to_wake_up(struct task_struct *p, unsigned int state, int sync);
// try_to_wake_up for a caller that has interrupts off (a wait queue's lock
// held): the runqueue lock then leaves the flags as they are.
KAPI int try_to_wake_up_irqs_off(struct task_struct *p, unsigned int state, int sync);
// __wake_up_common's walk, inline in the completions and the wake-up
// calls: up to nr_exclusive exclusive waiters (0: all) and every
// non-exclusive one are woken, the entries of plain sleeping tasks without
// the indirect call, and with autoremove those of the prepare/finish waits
// too (the wait queues' own walk; completions have none of them).
// irqs_off: the caller holds the queue's lock with interrupts off, as
// every walk but __wake_up_common's (whose callers lock the queue
// themselves) knows.
template <bool autoremove = false, bool irqs_off = false>
static __always_inline void wake_queue_walk(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, int sync,
					    void *key)
{
	struct list_head *pos, *n;
	list_for_each_safe(pos, n, &q->task_list)
	{
		wait_queue_t *curr = list_entry(pos, wait_queue_t, task_list);
		unsigned flags = curr->flags;
		bool direct = curr->func == default_wake_function, unlink = false;
		if constexpr (autoremove)
			if (curr->func == autoremove_wake_function)
				direct = unlink = true;
		struct task_struct *p = (struct task_struct *)curr->private_;
		int woken = !direct    ? curr->func(curr, mode, sync, key)
			    : irqs_off ? try_to_wake_up_irqs_off(p, mode, sync)
				       : try_to_wake_up(p, mode, sync);
		if (unlink && woken)
			list_del_init(&curr->task_list);
		if (woken && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
	}
}
// The walk under the queue's lock, taken with interrupts off.
KAPI void __wake_up_walk_irqs_off(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, int sync);
// The queue's lock held with interrupts off. A lone sleeper of a
// prepare/finish wait, what a pipe's queue holds when its other side
// blocks: woken whether exclusive or not, as the walk would. The walk is
// a call of its own, so this path keeps a small frame.
static __always_inline void wake_up_sync_locked(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, int sync)
{
	struct list_head *head = &q->task_list, *first = head->next;
	wait_queue_t *curr = list_entry(first, wait_queue_t, task_list);
	if (likely(first != head && first->next == head && curr->func == autoremove_wake_function)) {
		// The lone entry leaves an empty queue: both lists are links
		// to themselves, the entry's last (what finish_wait reads).
		// The queue's list is found again as the entry's next, so that
		// no register is kept for it across the call.
		if (likely(try_to_wake_up_irqs_off((struct task_struct *)curr->private_, mode, sync))) {
			INIT_LIST_HEAD(first->next);
			INIT_LIST_HEAD(first);
		}
	} else {
		__wake_up_walk_irqs_off(q, mode, nr_exclusive, sync);
	}
}

// prepare_to_wait and finish_wait inline, for the sleeps on hot paths.
// The first half fills in an entry of the caller's, as DEFINE_WAIT would,
// and queues it: an entry queued once before its one sleep needs neither
// the test for being queued already nor the links to itself that the
// test reads. The second half locks the queue only when the entry is
// still linked, i.e. when no autoremove wake-up took it off; both links
// are looked at, so an unlink racing on another CPU is not mistaken for
// done. A caller that holds the current task's pointer already passes
// it to both halves. QueueOfTasks: the caller knows that no interrupt or
// softirq ever takes this queue's lock, and that it runs with interrupts
// on: the lock is then held with them on (no kernel code is preempted,
// so nothing on this CPU wants it meanwhile), and the state is stored
// plainly, since a waker reads it only through the entry, which it finds
// under the lock after this release; a signal's wake-up, which does not,
// is caught by schedule()'s test of the pending flag under the runqueue
// lock.
// Slept: the caller called schedule() between the halves, which returns
// with the task running (a sleeper is queued to run again only by a
// wake-up, which sets it running, and one with a signal pending is set
// running instead of dequeued), so the second half has no state to set.
template <bool QueueOfTasks = false>
static __always_inline void prepare_to_wait_new(wait_queue_head_t *q, wait_queue_t *wait, int state,
						struct task_struct *task = current)
{
	wait->flags = 0;
	wait->private_ = task;
	wait->func = autoremove_wake_function;
	if constexpr (QueueOfTasks) {
		SpinGuard guard(&q->lock);
		__add_wait_queue(q, wait);
		__set_task_state(task, state);
	} else {
		SpinIrqSaveGuard guard(&q->lock);
		__add_wait_queue(q, wait);
		set_task_state(task, state);
	}
}
template <bool Slept = false>
static __always_inline void finish_wait_inline(wait_queue_head_t *q, wait_queue_t *wait,
					       struct task_struct *task = current)
{
	if (!Slept)
		__set_task_state(task, TASK_RUNNING);
	struct list_head *l = &wait->task_list;
	// A sleep ended by the wake-up it waited for was unlinked by it.
	if (unlikely(l->next != l || l->prev != l)) {
		SpinIrqSaveGuard guard(&q->lock);
		list_del_init(l);
	}
}
KAPI int wake_up_process(struct task_struct *p);
KAPI int wake_up_state(struct task_struct *p, unsigned int state);
KAPI void wake_up_new_task(struct task_struct *p, unsigned long clone_flags);
KAPI void sched_fork(struct task_struct *p, int clone_flags);
KAPI void schedule_tail(struct task_struct *prev);
KAPI void scheduler_tick(void);
KAPI signed long schedule_timeout(signed long timeout);
KAPI signed long schedule_timeout_interruptible(signed long timeout);
KAPI signed long schedule_timeout_uninterruptible(signed long timeout);
KAPI void io_schedule(void);
KAPI long io_schedule_timeout(long timeout);
KAPI int cond_resched(void);
KAPI int cond_resched_softirq(void);
KAPI int __cond_resched(void);
// Drops the spinlock around a pending reschedule: 1 when it did.
KAPI int cond_resched_lock(spinlock_t *lock);
KAPI void yield(void);
KAPI int set_cpus_allowed(struct task_struct *p, cpumask_t new_mask);
// The affinity of pid's task (0: the caller) for the system calls: 0, or
// -ESRCH, -EPERM, -EINVAL (no online CPU in the mask).
KAPI long sched_setaffinity(pid_t pid, cpumask_t new_mask);
KAPI long sched_getaffinity(pid_t pid, cpumask_t *mask);
// A CPU going down: its idle task runs next, then leaves its address space.
KAPI void sched_idle_next(void);
KAPI void idle_task_exit(void);
KAPI void set_user_nice(struct task_struct *p, long nice);
// p's turn comes now, and a full one: it is to exit and give back what
// others wait for (the out-of-memory killer's victim).
KAPI void sched_give_full_slice(struct task_struct *p);
struct sched_param {
	int sched_priority;
};
KAPI int sched_setscheduler(struct task_struct *p, int policy, struct sched_param *param);
// The priority as user space sees it (0..139 less 100) and the nice value.
KAPI int task_prio(const struct task_struct *p);
KAPI int task_nice(const struct task_struct *p);
// The SysRq views and repair: one task's line and stack, the tasks whose
// state has a bit of the filter (all for 0), and every real-time task of
// user space made normal again (negative nice values back to 0).
KAPI void show_task(struct task_struct *p);
KAPI void show_state_filter(unsigned long state_filter);
KAPI void normalize_rt_tasks(void);
// Task groups (kernel/sched_group.cpp): made, weighted and destroyed by the
// fair-share scheduler; a task is moved after its fair-share node changed.
KAPI struct task_group *sched_create_group(void);
KAPI void sched_destroy_group(struct task_group *tg);
KAPI void sched_move_task(struct task_struct *p);
KAPI int sched_group_set_shares(struct task_group *tg, unsigned long shares);
KAPI unsigned long sched_group_shares(struct task_group *tg);
// Priority inheritance moves a task to prio (0..140) and the class that
// goes with it; its policy and nice value stay.
KAPI void rt_mutex_setprio(struct task_struct *p, int prio);
KAPI void set_task_cpu(struct task_struct *p, unsigned int cpu);
KAPI void wait_task_inactive(struct task_struct *p);
KAPI void kick_process(struct task_struct *p);
KAPI int task_curr(const struct task_struct *p);
KAPI int idle_cpu(int cpu);
KAPI struct task_struct *idle_task(int cpu);
KAPI void init_idle(struct task_struct *idle, int cpu);
KAPI struct task_struct *fork_idle(int cpu);
KAPI void init_idle_bootup_task(struct task_struct *idle);
KAPI int in_sched_functions(unsigned long addr);
KAPI unsigned long get_wchan(struct task_struct *p);
KAPI cpumask_t cpu_isolated_map;
KAPI void preempt_notifier_register(struct preempt_notifier *notifier);
KAPI void preempt_notifier_unregister(struct preempt_notifier *notifier);
KAPI unsigned long nr_running(void);
KAPI unsigned long nr_active(void);
KAPI unsigned long nr_uninterruptible(void);
KAPI unsigned long long nr_context_switches(void);
KAPI unsigned long nr_iowait(void);
KAPI unsigned long nr_stopped(void);
KAPI unsigned long nr_sleeping(void);
KAPI unsigned long long cpu_clock(int cpu);

// The probes' clean-up after a dead task's last switch: nothing to do
// while no return probe waits for any task's return.
KAPI unsigned long kretprobe_insts_pending;
KAPI void __kprobe_flush_task(struct task_struct *tk);
static inline void kprobe_flush_task(struct task_struct *tk)
{
	if (unlikely(ACCESS_ONCE(kretprobe_insts_pending)))
		__kprobe_flush_task(tk);
}

// Process life (the kernel-thread paths; the process calls complete them).
KAPI int nr_threads;
KAPI unsigned long total_forks;
struct pt_regs;
struct siginfo;
struct rusage;
KAPI long do_fork(unsigned long clone_flags, unsigned long stack_start, struct pt_regs *regs,
		  unsigned long stack_size, int *parent_tidptr, int *child_tidptr);
KAPI void __noreturn do_exit(long code);
KAPI int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
KAPI int copy_thread(int nr, unsigned long clone_flags, unsigned long esp, unsigned long unused,
		     struct task_struct *p, struct pt_regs *regs);
KAPI void prepare_to_copy(struct task_struct *tsk);
KAPI void exit_thread(void);
KAPI void release_thread(struct task_struct *dead);
KAPI long do_fork_pid(unsigned long clone_flags, unsigned long stack_start, struct pt_regs *regs,
		      unsigned long stack_size, int *parent_tidptr, int *child_tidptr, pid_t pid);
KAPI void free_task(struct task_struct *tsk);
KAPI int nr_processes(void);
KAPI unsigned long process_counts[];
KAPI int max_threads;
KAPI int nr_zombie;
KAPI atomic_t nr_dead;
KAPI void __noreturn complete_and_exit(struct completion *comp, long code);
KAPI void __noreturn do_group_exit(int exit_code);
KAPI void release_task(struct task_struct *p);
KAPI long do_wait(pid_t pid, int options, struct siginfo *infop, int *stat_addr, struct rusage *ru);
// For a kernel thread started from a user task: named by the format, it
// gives back the task's memory, session, terminal, signals, files and
// namespaces and becomes a child of kthreadd running as root.
KAPI void daemonize(const char *name, ...) __printf(1, 2);
KAPI int allow_signal(int sig);
KAPI int disallow_signal(int sig);
KAPI struct sighand_struct init_sighand;
KAPI void __cleanup_sighand(struct sighand_struct *sighand);
// An uninitialised signal-action table from the cache fork uses.
KAPI struct sighand_struct *alloc_sighand(void);
KAPI void __cleanup_signal(struct signal_struct *sig);
// Address-space lifetimes.
KAPI struct mm_struct *mm_alloc(void);
KAPI void mmput(struct mm_struct *mm);
KAPI void __mmdrop(struct mm_struct *mm);
// Drops a reference on the record itself (users hold one between them,
// lazy borrowers one each).
KAPI void mmdrop(struct mm_struct *mm);
KAPI struct mm_struct *get_task_mm(struct task_struct *task);
KAPI void mm_release(struct task_struct *tsk, struct mm_struct *mm);
KAPI void exit_mm(struct task_struct *tsk);
KAPI struct signal_struct init_signals;

// The current thread group's soft limit of a resource.
static inline unsigned long rlimit_cur(int resource) { return current->signal->rlim[resource].rlim_cur; }

static inline void task_lock(struct task_struct *p) __acquires(p->alloc_lock) { spin_lock(&p->alloc_lock); }
static inline void task_unlock(struct task_struct *p) __releases(p->alloc_lock) { spin_unlock(&p->alloc_lock); }
static inline int thread_group_leader(const struct task_struct *p) { return p->group_leader == p; }
static inline int thread_group_empty(const struct task_struct *p) { return list_empty(&p->thread_group); }
#define delay_group_leader(p) (thread_group_leader(p) && !thread_group_empty(p))
// Reached only from switch_to's assembly, hence kept whatever the optimiser
// sees of its callers.
KAPI struct task_struct *__switch_to(struct task_struct *prev, struct task_struct *next) __attribute__((regparm(3))) __used;


// Nanoseconds since boot, for time stamps and run-time accounting.
KAPI unsigned long long sched_clock(void);

// Signal helpers that need the task record.
static inline struct pid *task_pid(struct task_struct *t) { return t->pids[PIDTYPE_PID].pid; }
static inline struct pid *task_pgrp(struct task_struct *t) { return t->group_leader->pids[PIDTYPE_PGID].pid; }
static inline struct pid *task_session(struct task_struct *t) { return t->group_leader->pids[PIDTYPE_SID].pid; }
static inline int same_thread_group(struct task_struct *a, struct task_struct *b) { return a->signal == b->signal; }
static inline int is_global_init(struct task_struct *t) { return t->pid == 1; }
static inline int valid_signal(unsigned long sig) { return sig <= _NSIG; }
// Is sp on the current task's alternate signal stack?
static inline int on_sig_stack(unsigned long sp) { return sp - get_current()->sas_ss_sp < get_current()->sas_ss_size; }
static inline int sas_ss_flags(unsigned long sp)
{
	return get_current()->sas_ss_size == 0 ? SS_DISABLE : on_sig_stack(sp) ? SS_ONSTACK : 0;
}

// Resource usage of a task's group (who: RUSAGE_SELF, _CHILDREN or _BOTH),
// filled in or copied to user memory; the task's name under its lock.
KAPI void k_getrusage(struct task_struct *p, int who, struct rusage *r);
KAPI int getrusage(struct task_struct *p, int who, struct rusage *ru);
KAPI void set_task_comm(struct task_struct *tsk, const char *buf);
KAPI char *get_task_comm(char *buf, struct task_struct *tsk);
// A task's run time in ns, its current slice included (kernel/cputime.cpp).
KAPI u64 task_sched_runtime(struct task_struct *p);
// Delay accounting's stamps of a task switched in.
