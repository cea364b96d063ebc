// Kernel profiling: the tick's sample.
#pragma once

#include <kavix/compiler.h>

#define CPU_PROFILING 1

KAPI void profile_tick(int type);

struct pt_regs;
// The code address a profiling sample charges: the caller's for time spent
// in lock functions.
KAPI unsigned long profile_pc(struct pt_regs *regs);
