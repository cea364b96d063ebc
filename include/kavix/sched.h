// The task record and the current-task accessor. The record grows with the
// scheduler and process life cycle; what is here is what boot and logging use.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/pid.h>
#include <asm/thread_info.h>

struct ve_struct;
struct user_beancounter;

typedef u32 kernel_cap_t;

struct ve_task_info {
	struct ve_struct *owner_env; // the environment the task belongs to
	struct ve_struct *exec_env;  // the one it currently acts for
	struct ve_struct *saved_env; // exec_env saved across a hard interrupt
	struct list_head vetask_list; // in the owner environment's task list
	unsigned long env_words[7];  // the control module's per-task words; clear for the host's tasks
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

#define PF_SUPERPRIV 0x00000100 // used super-user privileges

struct task_struct {
	volatile long state;
	void *stack; // the thread_info at the base of the kernel stack
	unsigned int flags;
	int prio, static_prio, normal_prio;
	pid_t pid;
	pid_t tgid;
	kernel_cap_t cap_effective, cap_inheritable, cap_permitted;
	unsigned keep_capabilities : 1;
	char comm[16];
	struct ve_task_info ve_task_info;
	struct task_beancounter task_bc;
	struct task_struct *group_leader; // the thread-group leader; a leader points at itself
	struct pid_link pids[PIDTYPE_MAX]; // its pids as process, process-group and session member
};

KAPI struct task_struct init_task;
KAPI union thread_union init_thread_union;

static inline struct task_struct *get_current(void) { return current_thread_info()->task; }
#define current get_current()

#define get_exec_env() (current->ve_task_info.exec_env)
#define set_exec_env(ve) (current->ve_task_info.exec_env = (ve))

// Nanoseconds since boot, for time stamps and run-time accounting.
KAPI unsigned long long sched_clock(void);
