// Kernel probes for units tested without them: a dead task holds nothing.
#include "hosted.h"
#include <kavix/sched.h>

void kprobe_flush_task(struct task_struct *tk) {}
