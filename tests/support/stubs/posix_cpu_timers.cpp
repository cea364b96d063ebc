// CPU-time timers for units tested without them: none is ever armed.
#include "hosted.h"
#include <kavix/posix-timers.h>

void run_posix_cpu_timers(struct task_struct *task) {}
