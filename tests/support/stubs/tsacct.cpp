// Task-statistics integrals for units tested without them: nothing reads
// them, so charging system time brings none up to date.
#include "hosted.h"
#include <kavix/tsacct_kern.h>

void acct_update_integrals(struct task_struct *tsk) {}
