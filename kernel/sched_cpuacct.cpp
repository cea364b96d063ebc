// The CPU-accounting control-group subsystem "cpuacct": per group and CPU,
// the nanoseconds its tasks ran, charged by the fair and real-time classes
// under the runqueue lock of the task's CPU and summed by the "usage" file.
#include <kavix/cgroup.h>
#include <kavix/sched_rq.h>
#include <kavix/percpu.h>
#include <kavix/slab.h>
#include <kavix/err.h>
#include <kavix/errno.h>

struct cpuacct {
	struct cgroup_subsys_state css;
	u64 *cpuusage; // per CPU, under that CPU's runqueue lock
};

static struct cpuacct *cgroup_ca(struct cgroup *cgrp)
{
	return container_of(cgrp->subsys[cpuacct_subsys_id], struct cpuacct, css);
}

KAPI struct cgroup_subsys_state *cpuacct_create(struct cgroup_subsys *, struct cgroup *)
{
	auto *ca = (struct cpuacct *)kzalloc(sizeof(struct cpuacct), GFP_KERNEL);
	if (!ca)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	ca->cpuusage = alloc_percpu(u64);
	if (!ca->cpuusage) {
		kfree(ca);
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	}
	return &ca->css;
}

KAPI void cpuacct_destroy(struct cgroup_subsys *, struct cgroup *cgrp)
{
	struct cpuacct *ca = cgroup_ca(cgrp);
	free_percpu(ca->cpuusage);
	kfree(ca);
}

// Each CPU's counter is read under its runqueue lock: a 64-bit value is
// two loads on this processor, and the charge may fall between them.
KAPI u64 cpuusage_read(struct cgroup *cgrp, struct cgroup_file_type *)
{
	struct cpuacct *ca = cgroup_ca(cgrp);
	u64 total = 0;
	int cpu;
	for_each_possible_cpu(cpu) {
		struct rq *rq = cpu_rq(cpu);
		SpinIrqSaveGuard g(&rq->lock);
		total += *percpu_ptr(ca->cpuusage, cpu);
	}
	return total;
}

static const struct cgroup_file_type cpuacct_files[] = {
	{
		.name = "usage",
		.read_uint = cpuusage_read,
	},
};

KAPI int cpuacct_populate(struct cgroup_subsys *ss, struct cgroup *cgrp)
{
	return cgroup_add_files(cgrp, ss, cpuacct_files, ARRAY_SIZE(cpuacct_files));
}

// Called with the runqueue lock of the task's CPU held (interrupts off,
// which also keeps its css set alive). The counter is that CPU's: a
// balancer charging a remote runqueue's task holds that runqueue's lock,
// and the reader takes the same one.
KAPI void cpuacct_charge(struct task_struct *task, u64 cputime)
{
	if (!cpuacct_bound())
		return;
	struct cgroup_subsys_state *css = task_subsys_state(task, cpuacct_subsys_id);
	if (!css)
		return;
	struct cpuacct *ca = container_of(css, struct cpuacct, css);
	*percpu_ptr(ca->cpuusage, task_cpu(task)) += cputime;
}

bool cpuacct_charging;

KAPI void cpuacct_charge_entity(struct sched_entity *se, u64 ns) { cpuacct_charge(task_of(se), ns); }

// Moved into a mounted hierarchy or back to the dummy one.
static void cpuacct_bind(struct cgroup_subsys *, struct cgroup *cgrp) { cpuacct_charging = cgrp->root != &rootnode; }

struct cgroup_subsys cpuacct_subsys = {
	.create = cpuacct_create,
	.destroy = cpuacct_destroy,
	.populate = cpuacct_populate,
	.bind = cpuacct_bind,
	.subsys_id = cpuacct_subsys_id,
	.name = "cpuacct",
};
