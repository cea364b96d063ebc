// What the rest of the kernel asks of the processor-frequency core, which
// the image may not have yet: the registration is then absent (a weak
// reference) and the quick query reads 0.
#pragma once

#include <kavix/compiler.h>

struct notifier_block;

#define CPUFREQ_TRANSITION_NOTIFIER 0

KAPI int cpufreq_register_notifier(struct notifier_block *nb, unsigned int list) __weak;
KAPI unsigned int cpufreq_quick_get(unsigned int cpu);
