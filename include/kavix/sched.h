// The task record and the current-task accessor. The record grows with the
// scheduler and process life cycle; what is here is what boot and logging use.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <asm/thread_info.h>

struct ve_struct;
struct user_beancounter;

typedef u32 kernel_cap_t;

struct ve_task_info {
	struct ve_struct *owner_env; // the environment the task belongs to
	struct ve_struct *exec_env;  // the one it currently acts for
	struct ve_struct *saved_env;
};

struct task_beancounter {
	struct user_beancounter *exec_ub;
	struct user_beancounter *saved_ub;
	struct user_beancounter *task_ub;
	struct user_beancounter *fork_sub;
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
};

KAPI struct task_struct init_task;
KAPI union thread_union init_thread_union;

static inline struct task_struct *get_current(void) { return current_thread_info()->task; }
#define current get_current()

#define get_exec_env() (current->ve_task_info.exec_env)
#define set_exec_env(ve) (current->ve_task_info.exec_env = (ve))

// Nanoseconds since boot, for time stamps and run-time accounting.
KAPI unsigned long long sched_clock(void);
