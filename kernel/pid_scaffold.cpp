// SCAFFOLDING: stands in for the PID allocator and the task list until they
// exist, and goes when they arrive. The init task is the only process: it has
// pid 0, which no lookup finds, and no process or group follows it.
#include <kavix/pid.h>
#include <kavix/sched.h>

DEFINE_RWLOCK(tasklist_lock);

KAPI struct pid *find_vpid(int nr) { return nullptr; }
KAPI struct task_struct *find_task_by_vpid(pid_t nr) { return nullptr; }
KAPI pid_t task_pid_vnr(struct task_struct *tsk) { return tsk->pid; }
KAPI int is_container_init(struct task_struct *tsk) { return 0; }

KAPI struct task_struct *pid_task(struct pid *pid, enum pid_type type) { return nullptr; }
KAPI struct task_struct *next_pid_task(struct task_struct *task, enum pid_type type) { return nullptr; }

KAPI struct task_struct *first_task_ve(void) { return nullptr; }
KAPI struct task_struct *next_task_ve(struct task_struct *p) { return nullptr; }

KAPI struct task_struct *next_thread(const struct task_struct *p) { return const_cast<struct task_struct *>(p); }
