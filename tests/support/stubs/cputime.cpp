// CPU time accounting for units tested without it: the tick charges nothing.
#include "hosted.h"
#include <kavix/sched.h>

void account_user_time(struct task_struct *p, unsigned long cputime) {}
void account_user_time_scaled(struct task_struct *p, unsigned long cputime) {}
void account_system_time(struct task_struct *p, int hardirq_offset, unsigned long cputime) {}
void account_system_time_scaled(struct task_struct *p, unsigned long cputime) {}
