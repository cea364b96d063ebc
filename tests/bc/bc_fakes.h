// Fakes of the kernel services both the beancounter and the environment
// units use: the interrupt table and the current task. Include after hosted.h.
#pragma once
#include <kavix/sched.h>

namespace bcfake {
extern struct task_struct task;       // the current task
extern unsigned long irq_flags;
void reset_task();
}

