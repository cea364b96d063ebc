// The scheduler for units tested without it: one task that never sleeps, so
// nothing waits, wakes or switches, and no CPU counts as idle.
#include "hosted.h"
#include <kavix/sched.h>
#include <kavix/sched_rq.h>

extern "C" {
void schedule(void) {}
int cond_resched(void) { return 0; }
void yield(void) {}
int wake_up_process(struct task_struct *p) { return 0; }
int idle_cpu(int cpu) { return 0; }
int sched_setscheduler(struct task_struct *p, int policy, struct sched_param *param) { return 0; }
void scheduler_tick(void) {}
void wake_up_idle_cpu(int cpu) {}
}
