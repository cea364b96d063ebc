// What the scheduler core reads of the console, delay accounting and the
// fair-share scheduler, for tests of the scheduler alone.
#include "hosted.h"
#include <kavix/console.h>
#include <kavix/sched.h>
#include <kavix/start_kernel.h>

int console_may_schedule;
int delayacct_on;
extern "C" void fairsched_init_early(void) {}
// The root node: every task outside a group of the test's own is in it.
#include <kavix/fairsched.h>
#include <kavix/sched_rq.h>
struct fairsched_node fairsched_init_node = {.group = &init_task_group};

#include <kavix/kstat_glob.h>
struct kernel_stat_glob kstat_glob;
