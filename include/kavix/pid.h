// Process identifiers and the task list as other subsystems reach them: the
// task links to pid objects, the task-list lock, lookups by number (global, in
// a given namespace or in the caller's), numbers as a namespace sees them, and
// the walks over an environment's processes, a process group and a thread
// group. The pid and namespace records are in <kavix/pid_namespace.h>.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>

struct pid;
struct pid_namespace;
struct task_struct;

enum pid_type { PIDTYPE_PID, PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_MAX };

// A task's use of a pid in one role: its place on the pid's list for it.
struct pid_link {
	struct hlist_node node;
	struct pid *pid;
};

// Guards the task list, the thread groups and the pid-to-task links; readers
// may nest under task_capability_lock, never the other way round. Taken
// before pidmap_lock.
KAPI rwlock_t tasklist_lock;

// pid_max is settable from pid_max_min to pid_max_max.
KAPI int pid_max, pid_max_min, pid_max_max;

// Lookups and walks below need tasklist_lock held for reading (or RCU).
KAPI struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
KAPI struct pid *find_pid(int nr);
KAPI struct pid *find_vpid(int nr);
// With a reference taken.
KAPI struct pid *find_get_pid(int nr);
// The pid with the smallest number >= nr in ns, or null.
KAPI struct pid *find_ge_pid(int nr, struct pid_namespace *ns);

KAPI struct task_struct *find_task_by_pid_type_ns(int type, int nr, struct pid_namespace *ns);
KAPI struct task_struct *find_task_by_pid(pid_t nr);
KAPI struct task_struct *find_task_by_vpid(pid_t nr);
KAPI struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns);

// First task using the pid in the given role (null pid allowed), then the
// next one after a task, null at the end.
KAPI struct task_struct *pid_task(struct pid *pid, enum pid_type type);
KAPI struct task_struct *next_pid_task(struct task_struct *task, enum pid_type type);
// The task's pid in that role with a reference taken, or null.
KAPI struct pid *get_task_pid(struct task_struct *task, enum pid_type type);
// The task of pid for the type, with a reference (put_task_struct); or null.
KAPI struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);

KAPI void attach_pid(struct task_struct *task, enum pid_type type, struct pid *pid);
// Frees the pid when no task uses it in any role any more.
KAPI void detach_pid(struct task_struct *task, enum pid_type type);
KAPI void transfer_pid(struct task_struct *old, struct task_struct *n, enum pid_type type);

// The pid's number as ns sees it; 0 when ns cannot see it (or pid is null).
KAPI pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
KAPI pid_t task_pid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns);
KAPI pid_t task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns);
KAPI pid_t task_pgrp_nr_ns(struct task_struct *tsk, struct pid_namespace *ns);
KAPI pid_t task_session_nr_ns(struct task_struct *tsk, struct pid_namespace *ns);
// Global number, and the number in the caller's namespace.
KAPI pid_t task_pid_nr(struct task_struct *tsk);
KAPI pid_t task_pid_vnr(struct task_struct *tsk);
KAPI pid_t task_tgid_vnr(struct task_struct *tsk);
KAPI pid_t task_pgrp_vnr(struct task_struct *tsk);
KAPI pid_t task_session_vnr(struct task_struct *tsk);
// The namespace the task lives in: that of its innermost number.
KAPI struct pid_namespace *task_active_pid_ns(struct task_struct *tsk);
// The innermost number of the process with global number nr, or -1.
KAPI pid_t pid_to_vpid(pid_t nr);
// The task is its namespace's init (innermost number 1).
KAPI int is_container_init(struct task_struct *tsk);

// The processes (thread-group leaders) of the current execution environment:
// in the host the global list after the initial task, in a container its own
// list. Null at the end.
KAPI struct task_struct *first_task_ve(void);
KAPI struct task_struct *next_task_ve(struct task_struct *p);

// The next thread in p's thread ring; a single-threaded process is its own next.
KAPI struct task_struct *next_thread(const struct task_struct *p);
