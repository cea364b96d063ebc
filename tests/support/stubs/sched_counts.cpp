// The scheduler's task count for the load average, for units tested without
// the scheduler: nothing is runnable, nothing sleeps uninterruptibly.
#include "hosted.h"
#include <kavix/sched.h>
#include <kavix/ve.h>

extern "C" {
unsigned long nr_active(void) { return 0; }
unsigned long nr_uninterruptible(void) { return 0; }
int nr_running_ve(struct ve_struct *) { return 0; }
int nr_uninterruptible_ve(struct ve_struct *) { return 0; }
}
