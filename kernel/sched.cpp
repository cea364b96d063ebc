// The scheduler. Scaffolding: the runqueues and classes are not built yet, so
// the start-up entry points are empty and nothing can be switched to.
#include <kavix/start_kernel.h>
#include <kavix/sched.h>
#include <kavix/cpumask.h>

KAPI void sched_init(void) {}
KAPI void sched_init_smp(void) {}
KAPI void migration_init(void) {}
KAPI void init_idle_bootup_task(struct task_struct *idle) {}
KAPI void schedule(void) {}
KAPI int set_cpus_allowed(struct task_struct *p, cpumask_t new_mask) { return 0; }
