// Per-process CPU-time clocks and timers.
#include <kavix/sched.h>

// Filled in when the CPU-time timers are built: until then no task has one
// armed, so the tick has none to fire.
KAPI void run_posix_cpu_timers(struct task_struct *task) {}
