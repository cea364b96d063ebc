// Process identifiers and the task list as other subsystems reach them: the
// task-list lock, lookups by number in the caller's pid namespace, and the
// walks over an environment's processes, a process group and a thread group.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>

struct pid;
struct task_struct;

enum pid_type { PIDTYPE_PID, PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_MAX };

// Guards the task list, the thread groups and the pid-to-task links; readers
// may nest under task_capability_lock, never the other way round.
KAPI rwlock_t tasklist_lock;

// Lookups and walks below need tasklist_lock held for reading (or RCU).
KAPI struct pid *find_vpid(int nr);
KAPI struct task_struct *find_task_by_vpid(pid_t nr);
KAPI pid_t task_pid_vnr(struct task_struct *tsk);
KAPI int is_container_init(struct task_struct *tsk);

// First task using the pid in the given role (null pid allowed), then the
// next one after a task, null at the end.
KAPI struct task_struct *pid_task(struct pid *pid, enum pid_type type);
KAPI struct task_struct *next_pid_task(struct task_struct *task, enum pid_type type);

// The processes (thread-group leaders) of the current execution environment:
// in the host the global list after the initial task, in a container its own
// list. Null at the end.
KAPI struct task_struct *first_task_ve(void);
KAPI struct task_struct *next_task_ve(struct task_struct *p);

// The next thread in p's thread ring; a single-threaded process is its own next.
KAPI struct task_struct *next_thread(const struct task_struct *p);
