// The processor-frequency core as the rest of the kernel sees it.
#include <kavix/cpufreq.h>

// Filled in when the frequency core is built: until then no CPU changes
// frequency, so a notifier has nothing to hear and the quick query knows no
// frequency (0).
KAPI int cpufreq_register_notifier(struct notifier_block *nb, unsigned int list) { return 0; }
KAPI unsigned int cpufreq_quick_get(unsigned int cpu) { return 0; }
