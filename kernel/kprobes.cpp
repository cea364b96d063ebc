// Kernel probes.
#include <kavix/sched.h>

// Filled in when kernel probes are built: until then no return probe holds
// a dead task's instances, so there is nothing to release at its last switch.
KAPI void kprobe_flush_task(struct task_struct *tk) {}
