// CPU time accounting for units tested without it: the tick charges nothing
// (cputime_test tests the charge itself).
#include "hosted.h"
#include <kavix/timer.h>

void account_process_tick(struct task_struct *p, int user_tick) {}
