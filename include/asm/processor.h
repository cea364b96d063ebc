// Small processor helpers used everywhere: the spin-wait hint and port I/O.
#pragma once

#include <kavix/types.h>

static inline void cpu_relax(void) { __asm__ __volatile__("rep; nop" ::: "memory"); }
static inline void rep_nop(void) { cpu_relax(); }
