// The system-wide CPU maps. They start empty: the boot processor enters
// itself during start-up, and the SMP bring-up and hot-unplug code maintain
// them from then on.
#include <kavix/cpumask.h>

cpumask_t cpu_possible_map = CPU_MASK_NONE;
cpumask_t cpu_online_map = CPU_MASK_NONE;
cpumask_t cpu_present_map = CPU_MASK_NONE;
