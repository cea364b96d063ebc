// Fakes of the kernel services both the beancounter and the environment
// units use: the current task (on the shared fake processor). Include after
// hosted.h.
#pragma once
#include <kavix/sched.h>

namespace bcfake {
extern struct task_struct task;       // the current task
void reset_task();
}

