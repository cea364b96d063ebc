// Model-specific register accesses on a chosen processor: run directly when
// it is this one, else through a cross-processor call that waits until the
// target has done the access.
#include <asm/msr.h>
#include <kavix/smp.h>
#include <kavix/cpumask.h>
#include <kavix/errno.h>

namespace {

struct msr_info {
	u32 msr_no;
	u32 l, h;
	int err;
};

void __rdmsr_on_cpu(void *info)
{
	struct msr_info *rv = (struct msr_info *)info;
	rdmsr(rv->msr_no, rv->l, rv->h);
}

void __wrmsr_on_cpu(void *info)
{
	struct msr_info *rv = (struct msr_info *)info;
	wrmsr(rv->msr_no, rv->l, rv->h);
}

void __rdmsr_safe_on_cpu(void *info)
{
	struct msr_info *rv = (struct msr_info *)info;
	rv->err = rdmsr_safe(rv->msr_no, &rv->l, &rv->h);
}

void __wrmsr_safe_on_cpu(void *info)
{
	struct msr_info *rv = (struct msr_info *)info;
	rv->err = wrmsr_safe(rv->msr_no, rv->l, rv->h);
}

// Runs func(rv) on cpu; the kernel is not preemptible, so this processor's
// number stays valid for the whole call. An unreachable processor is an
// error even for the plain forms: their callers would otherwise take
// never-read values for the register's contents (a call to an offline CPU
// succeeds without running anything).
int on_cpu(unsigned int cpu, void (*func)(void *), struct msr_info *rv)
{
	if (cpu == (unsigned int)smp_processor_id()) {
		func(rv);
		return rv->err;
	}
	if (cpu >= NR_CPUS || !cpu_online(cpu))
		return -ENXIO;
	int ret = smp_call_function_single((int)cpu, func, rv, 0, 1);
	return ret ? ret : rv->err;
}

} // namespace

KAPI int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	struct msr_info rv = {msr_no, 0, 0, 0};
	int err = on_cpu(cpu, __rdmsr_on_cpu, &rv);
	*l = rv.l;
	*h = rv.h;
	return err;
}

KAPI int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	struct msr_info rv = {msr_no, l, h, 0};
	return on_cpu(cpu, __wrmsr_on_cpu, &rv);
}

KAPI int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	struct msr_info rv = {msr_no, 0, 0, 0};
	int err = on_cpu(cpu, __rdmsr_safe_on_cpu, &rv);
	*l = rv.l;
	*h = rv.h;
	return err;
}

KAPI int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	struct msr_info rv = {msr_no, l, h, 0};
	return on_cpu(cpu, __wrmsr_safe_on_cpu, &rv);
}
