// Kernel profiling: the tick's sample. The profiler may not be in the image:
// profile_tick is a null weak reference then.
#pragma once

#include <kavix/compiler.h>

#define CPU_PROFILING 1

KAPI void profile_tick(int type) __weak;

struct pt_regs;
// The code address a profiling sample charges: the caller's for time spent
// in lock functions.
KAPI unsigned long profile_pc(struct pt_regs *regs);
