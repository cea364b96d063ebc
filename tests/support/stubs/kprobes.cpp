// Kernel probes for units tested without them: no return probe ever
// waits, and a dead task holds nothing.
#include "hosted.h"
#include <kavix/sched.h>

unsigned long kretprobe_insts_pending;
void __kprobe_flush_task(struct task_struct *tk) {}
