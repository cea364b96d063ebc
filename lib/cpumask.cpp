// Walking CPU masks: the first and next CPU of a mask, and the first that is
// also online. NR_CPUS means "none".
#include <kavix/cpumask.h>

KAPI int __first_cpu(const cpumask_t *srcp)
{
	int cpu = find_first_bit(srcp->bits, NR_CPUS);
	return cpu < NR_CPUS ? cpu : NR_CPUS;
}

KAPI int __next_cpu(int n, const cpumask_t *srcp)
{
	int cpu = find_next_bit(srcp->bits, NR_CPUS, n + 1);
	return cpu < NR_CPUS ? cpu : NR_CPUS;
}

KAPI int __any_online_cpu(const cpumask_t *mask)
{
	int cpu;

	for_each_cpu_mask(cpu, *mask) {
		if (cpu_online(cpu))
			break;
	}
	return cpu;
}
