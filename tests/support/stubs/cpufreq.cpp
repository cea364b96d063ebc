// The frequency core for units tested without it: no CPU changes frequency,
// so a notifier never hears of one, and no frequency is known (0).
#include "hosted.h"
#include <kavix/cpufreq.h>

int cpufreq_register_notifier(struct notifier_block *nb, unsigned int list) { return 0; }
unsigned int cpufreq_quick_get(unsigned int cpu) { return 0; }
