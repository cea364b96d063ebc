// CPU time accounting at the tick.
#include <kavix/sched.h>

// Filled in when CPU time accounting is built: until then the tick charges
// no task and no CPU statistic.
KAPI void account_user_time(struct task_struct *p, unsigned long cputime) {}
KAPI void account_user_time_scaled(struct task_struct *p, unsigned long cputime) {}
KAPI void account_system_time(struct task_struct *p, int hardirq_offset, unsigned long cputime) {}
KAPI void account_system_time_scaled(struct task_struct *p, unsigned long cputime) {}
