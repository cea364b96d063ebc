// What the rest of the kernel asks of the processor-frequency core.
#pragma once

#include <kavix/compiler.h>

struct notifier_block;

#define CPUFREQ_TRANSITION_NOTIFIER 0

KAPI int cpufreq_register_notifier(struct notifier_block *nb, unsigned int list);
KAPI unsigned int cpufreq_quick_get(unsigned int cpu);
