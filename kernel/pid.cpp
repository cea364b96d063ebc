// Process identifiers. Scaffolding: the PID hash and bitmap are not built yet;
// the boot task is the only task there is.
#include <kavix/start_kernel.h>
#include <kavix/sched.h>

KAPI void pidhash_init(void) {}
KAPI void pidmap_init(void) {}
KAPI void init_pid_ns_set_child_reaper(struct task_struct *tsk) {}
KAPI void __set_special_pids(pid_t session) {}
KAPI pid_t task_pid_nr(struct task_struct *tsk) { return tsk->pid; }

KAPI struct task_struct *find_task_by_pid(pid_t nr) { return nr == init_task.pid ? &init_task : nullptr; }
