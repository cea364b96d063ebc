// SCAFFOLDING: stands in for the task list and the thread groups until process
// creation builds them, and goes when they arrive. The init task is the only
// process: no process follows it, and it is its only thread.
#include <kavix/pid.h>
#include <kavix/sched.h>

KAPI struct task_struct *first_task_ve(void) { return nullptr; }
KAPI struct task_struct *next_task_ve(struct task_struct *p) { return nullptr; }


