// What the loader-test module modsyms exports to the other test modules.
#pragma once

#include <kavix/compiler.h>

KAPI int modsyms_value(void);
KAPI int modsyms_twice(int x);
// CPU's copy of the module's per-CPU counter, set to 77 + cpu at load.
KAPI int modsyms_percpu(int cpu);
// 1 when the weak reference nobody exports resolved to nothing.
KAPI int modsyms_weak_is_null(void);
KAPI int modsyms_data;
// In the table of exports going away.
KAPI int modsyms_old(void);
