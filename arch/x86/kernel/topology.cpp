// Every present processor as a system device. The boot processor runs
// work nothing else can take over, so it alone may not go off line.
#include <kavix/cpu.h>
#include <kavix/cpumask.h>
#include <kavix/init.h>

namespace {
struct cpu cpu_devices[NR_CPUS];
} // namespace

KAPI int arch_register_cpu(int num)
{
	cpu_devices[num].hotpluggable = num != 0;
	return register_cpu(&cpu_devices[num], num);
}

KAPI void arch_unregister_cpu(int num) { unregister_cpu(&cpu_devices[num]); }

static int __init topology_init(void)
{
	// One processor that cannot be shown leaves the others to be.
	int i, first_err = 0;
	for_each_present_cpu(i) {
		int err = arch_register_cpu(i);
		if (err && !first_err)
			first_err = err;
	}
	return first_err;
}
subsys_initcall(topology_init);
