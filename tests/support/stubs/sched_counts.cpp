// The scheduler's task count for the load average, for units tested without
// the scheduler: nothing is runnable.
#include "hosted.h"
#include <kavix/sched.h>

extern "C" unsigned long nr_active(void) { return 0; }
