// Scheduling domains: for every CPU a chain of levels (hyper-thread
// siblings, cores sharing a cache or package, all CPUs), each divided into
// groups that the balancer compares. Built from the topology maps when the
// CPUs are up, rebuilt around every hotplug event, power-saving change and
// partition change; levels that add nothing are dropped. Building is
// serialised by sched_hotcpu_mutex; readers walk a CPU's chain under RCU.
#include <kavix/start_kernel.h>
#include <kavix/sched_rq.h>
#include <kavix/cpu.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/mutex.h>
#include <kavix/notifier.h>
#include <kavix/printk.h>
#include <kavix/rcupdate.h>
#include <kavix/reciprocal_div.h>
#include <kavix/slab.h>
#include <kavix/smp.h>
#include <kavix/sprintf.h>
#include <kavix/jiffies.h>
#include <asm/smp.h>
#include <asm/bug.h>

int sched_mc_power_savings, sched_smt_power_savings;

static DEFINE_PER_CPU(struct sched_domain, cpu_domains);
static DEFINE_PER_CPU(struct sched_group, sched_group_cpus);
static DEFINE_PER_CPU(struct sched_domain, core_domains);
static DEFINE_PER_CPU(struct sched_group, sched_group_core);
static DEFINE_PER_CPU(struct sched_domain, phys_domains);
static DEFINE_PER_CPU(struct sched_group, sched_group_phys);

// The current partition into independent domain trees.
static cpumask_t *doms_cur;
static int ndoms_cur;
static cpumask_t fallback_doms;

// ---- The three levels ----

// What each level starts from; the power-saving flags are added when the
// domains are built, since they follow the settings of the moment.
static constexpr struct sched_domain sd_sibling = {
	.min_interval = 1,
	.max_interval = 2,
	.busy_factor = 64,
	.imbalance_pct = 110,
	.cache_nice_tries = 0,
	.flags = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_WAKE_IDLE | SD_WAKE_AFFINE |
		 SD_SHARE_CPUPOWER,
};

static constexpr struct sched_domain sd_mc = {
	.min_interval = 1,
	.max_interval = 4,
	.busy_factor = 64,
	.imbalance_pct = 125,
	.cache_nice_tries = 1,
	.busy_idx = 2,
	.wake_idx = 1,
	.forkexec_idx = 1,
	.flags = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_WAKE_IDLE | SD_WAKE_AFFINE |
		 SD_SHARE_PKG_RESOURCES,
};

static constexpr struct sched_domain sd_cpu = {
	.min_interval = 1,
	.max_interval = 4,
	.busy_factor = 64,
	.imbalance_pct = 125,
	.cache_nice_tries = 1,
	.busy_idx = 2,
	.idle_idx = 1,
	.newidle_idx = 2,
	.wake_idx = 1,
	.forkexec_idx = 1,
	.flags = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_WAKE_AFFINE,
};

// sd becomes a fresh copy of level over span (within cpu_map), below parent.
static struct sched_domain *init_domain(struct sched_domain *sd, const struct sched_domain &level, int flags,
					cpumask_t span, const cpumask_t *cpu_map, struct sched_domain *parent)
{
	*sd = level;
	sd->flags |= flags;
	cpus_and(sd->span, span, *cpu_map);
	sd->last_balance = jiffies;
	sd->balance_interval = 1;
	sd->parent = parent;
	if (parent)
		parent->child = sd;
	return sd;
}

// Each level's group of a CPU is named by the first CPU of the set one
// level down that holds it.
static int cpu_to_cpu_group(int cpu, const cpumask_t *cpu_map, struct sched_group **sg)
{
	if (sg)
		*sg = &per_cpu(sched_group_cpus, cpu);
	return cpu;
}

static int cpu_to_core_group(int cpu, const cpumask_t *cpu_map, struct sched_group **sg)
{
	cpumask_t mask = per_cpu(cpu_sibling_map, cpu);
	cpus_and(mask, mask, *cpu_map);
	int group = first_cpu(mask);
	if (sg)
		*sg = &per_cpu(sched_group_core, group);
	return group;
}

static int cpu_to_phys_group(int cpu, const cpumask_t *cpu_map, struct sched_group **sg)
{
	cpumask_t mask = cpu_coregroup_map(cpu);
	cpus_and(mask, mask, *cpu_map);
	int group = first_cpu(mask);
	if (sg)
		*sg = &per_cpu(sched_group_phys, group);
	return group;
}

typedef int (*group_fn_t)(int cpu, const cpumask_t *cpu_map, struct sched_group **sg);

// The groups of span, in CPU order, linked in a circle.
static void init_sched_build_groups(cpumask_t span, const cpumask_t *cpu_map, group_fn_t group_fn)
{
	struct sched_group *first = nullptr, *last = nullptr;
	cpumask_t covered = CPU_MASK_NONE;
	int i;
	for_each_cpu_mask(i, span) {
		struct sched_group *sg;
		int group = group_fn(i, cpu_map, &sg);
		if (cpu_isset(i, covered))
			continue;
		sg->cpumask = CPU_MASK_NONE;
		sg->__cpu_power = 0;
		int j;
		for_each_cpu_mask(j, span) {
			if (group_fn(j, cpu_map, nullptr) != group)
				continue;
			cpu_set(j, covered);
			cpu_set(j, sg->cpumask);
		}
		if (!first)
			first = sg;
		if (last)
			last->next = sg;
		last = sg;
	}
	if (last)
		last->next = first;
}

static void build_groups_once(int cpu, const struct sched_domain *sd, const cpumask_t *cpu_map, group_fn_t group_fn)
{
	if (cpu == first_cpu(sd->span))
		init_sched_build_groups(sd->span, cpu_map, group_fn);
}

static void sg_inc_cpu_power(struct sched_group *sg, u32 val)
{
	sg->__cpu_power += val;
	sg->reciprocal_cpu_power = reciprocal_value(sg->__cpu_power);
}

// A package whose cores or threads share power takes one task before the
// others are tried: its group counts as one CPU.
static void init_sched_groups_power(int cpu, struct sched_domain *sd)
{
	if (WARN_ON(!sd || !sd->groups))
		return;
	if (cpu != first_cpu(sd->groups->cpumask))
		return;
	struct sched_domain *child = sd->child;
	sd->groups->__cpu_power = 0;
	if (!child || (!(sd->flags & SD_POWERSAVINGS_BALANCE) &&
		       (child->flags & (SD_SHARE_CPUPOWER | SD_SHARE_PKG_RESOURCES)))) {
		sg_inc_cpu_power(sd->groups, SCHED_LOAD_SCALE);
		return;
	}
	struct sched_group *group = child->groups;
	do {
		sg_inc_cpu_power(sd->groups, group->__cpu_power);
		group = group->next;
	} while (group != child->groups);
}

// ---- Degenerate levels ----

KAPI int sd_degenerate(struct sched_domain *sd)
{
	if (cpus_weight(sd->span) == 1)
		return 1;
	// These need at least two groups to mean anything.
	if (sd->flags & (SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_FORK | SD_BALANCE_EXEC | SD_SHARE_CPUPOWER |
			 SD_SHARE_PKG_RESOURCES)) {
		if (sd->groups != sd->groups->next)
			return 0;
	}
	// These do not use groups.
	if (sd->flags & (SD_WAKE_IDLE | SD_WAKE_AFFINE | SD_WAKE_BALANCE))
		return 0;
	return 1;
}

KAPI int sd_parent_degenerate(struct sched_domain *sd, struct sched_domain *parent)
{
	unsigned long cflags = sd->flags, pflags = parent->flags;
	if (sd_degenerate(parent))
		return 1;
	if (!cpus_equal(sd->span, parent->span))
		return 0;
	// Wake-balance adds nothing to wake-affine.
	if (cflags & SD_WAKE_AFFINE)
		pflags &= ~SD_WAKE_BALANCE;
	if (parent->groups == parent->groups->next)
		pflags &= ~(SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_FORK | SD_BALANCE_EXEC | SD_SHARE_CPUPOWER |
			    SD_SHARE_PKG_RESOURCES);
	if (~cflags & pflags)
		return 0;
	return 1;
}

KAPI void cpu_attach_domain(struct sched_domain *sd, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	for (struct sched_domain *tmp = sd; tmp; tmp = tmp->parent) {
		struct sched_domain *parent = tmp->parent;
		if (!parent)
			break;
		if (sd_parent_degenerate(tmp, parent)) {
			tmp->parent = parent->parent;
			if (parent->parent)
				parent->parent->child = tmp;
		}
	}
	if (sd && sd_degenerate(sd)) {
		sd = sd->parent;
		if (sd)
			sd->child = nullptr;
	}
	rcu_assign_pointer(rq->domain, sd);
}

// ---- Building ----

KAPI int build_sched_domains(const cpumask_t *cpu_map)
{
	int i;
	const int mc_power = sched_smt_power_savings ? SD_POWERSAVINGS_BALANCE : 0;
	const int cpu_power = (sched_mc_power_savings || sched_smt_power_savings) ? SD_POWERSAVINGS_BALANCE : 0;
	for_each_cpu_mask(i, *cpu_map) {
		struct sched_domain *sd;
		sd = init_domain(&per_cpu(phys_domains, i), sd_cpu, cpu_power, cpu_online_map, cpu_map, nullptr);
		(void)cpu_to_phys_group(i, cpu_map, &sd->groups);
		sd = init_domain(&per_cpu(core_domains, i), sd_mc, mc_power, cpu_coregroup_map(i), cpu_map, sd);
		(void)cpu_to_core_group(i, cpu_map, &sd->groups);
		sd = init_domain(&per_cpu(cpu_domains, i), sd_sibling, 0, per_cpu(cpu_sibling_map, i), cpu_map, sd);
		(void)cpu_to_cpu_group(i, cpu_map, &sd->groups);
	}

	// A level's groups are built once per span, by the span's first CPU.
	for_each_cpu_mask(i, *cpu_map) {
		build_groups_once(i, &per_cpu(cpu_domains, i), cpu_map, cpu_to_cpu_group);
		build_groups_once(i, &per_cpu(core_domains, i), cpu_map, cpu_to_core_group);
		build_groups_once(i, &per_cpu(phys_domains, i), cpu_map, cpu_to_phys_group);
	}

	for_each_cpu_mask(i, *cpu_map)
		init_sched_groups_power(i, &per_cpu(cpu_domains, i));
	for_each_cpu_mask(i, *cpu_map)
		init_sched_groups_power(i, &per_cpu(core_domains, i));
	for_each_cpu_mask(i, *cpu_map)
		init_sched_groups_power(i, &per_cpu(phys_domains, i));

	for_each_cpu_mask(i, *cpu_map)
		cpu_attach_domain(&per_cpu(cpu_domains, i), i);
	return 0;
}

KAPI int arch_init_sched_domains(const cpumask_t *cpu_map)
{
	if (doms_cur && doms_cur != &fallback_doms)
		kfree(doms_cur);
	ndoms_cur = 1;
	doms_cur = (cpumask_t *)kmalloc(sizeof(cpumask_t), GFP_KERNEL);
	if (!doms_cur)
		doms_cur = &fallback_doms;
	cpus_andnot(*doms_cur, *cpu_map, cpu_isolated_map);
	return build_sched_domains(doms_cur);
}

// Readers are gone from the old chains once the grace period has passed.
KAPI void detach_destroy_domains(const cpumask_t *cpu_map)
{
	int i;
	for_each_cpu_mask(i, *cpu_map)
		cpu_attach_domain(nullptr, i);
	synchronize_rcu();
}

// Partitions that did not change stay as they are. sched_hotcpu_mutex held.
KAPI void partition_sched_domains(int ndoms_new, cpumask_t *doms_new)
{
	if (!doms_new) {
		ndoms_new = 1;
		doms_new = &fallback_doms;
		cpus_andnot(doms_new[0], cpu_online_map, cpu_isolated_map);
	}

	for (int i = 0; i < ndoms_cur; i++) {
		int j;
		for (j = 0; j < ndoms_new; j++)
			if (cpus_equal(doms_cur[i], doms_new[j]))
				break;
		if (j == ndoms_new)
			detach_destroy_domains(doms_cur + i);
	}
	for (int i = 0; i < ndoms_new; i++) {
		int j;
		for (j = 0; j < ndoms_cur; j++)
			if (cpus_equal(doms_new[i], doms_cur[j]))
				break;
		if (j == ndoms_cur)
			(void)build_sched_domains(doms_new + i);
	}

	if (doms_cur != &fallback_doms && doms_cur != doms_new)
		kfree(doms_cur);
	doms_cur = doms_new;
	ndoms_cur = ndoms_new;
}

KAPI int arch_reinit_sched_domains(void)
{
	MutexGuard guard(&sched_hotcpu_mutex);
	detach_destroy_domains(&cpu_online_map);
	return arch_init_sched_domains(&cpu_online_map);
}

// ---- The power-saving settings ----

KAPI ssize_t sched_power_savings_store(const char *buf, size_t count, int smt)
{
	if (!count || (buf[0] != '0' && buf[0] != '1'))
		return -EINVAL;
	if (smt)
		sched_smt_power_savings = buf[0] == '1';
	else
		sched_mc_power_savings = buf[0] == '1';
	int ret = arch_reinit_sched_domains();
	return ret ? ret : (ssize_t)count;
}

KAPI ssize_t sched_power_savings_show(char *page, int smt)
{
	return sprintf(page, "%u\n", smt ? sched_smt_power_savings : sched_mc_power_savings);
}

static ssize_t sched_mc_power_savings_show(struct sysdev_class *, char *page)
{
	return sched_power_savings_show(page, 0);
}
static ssize_t sched_mc_power_savings_store(struct sysdev_class *, const char *buf, size_t count)
{
	return sched_power_savings_store(buf, count, 0);
}
static SYSDEV_CLASS_ATTR(sched_mc_power_savings, 0644, sched_mc_power_savings_show, sched_mc_power_savings_store);

static ssize_t sched_smt_power_savings_show(struct sysdev_class *, char *page)
{
	return sched_power_savings_show(page, 1);
}
static ssize_t sched_smt_power_savings_store(struct sysdev_class *, const char *buf, size_t count)
{
	return sched_power_savings_store(buf, count, 1);
}
static SYSDEV_CLASS_ATTR(sched_smt_power_savings, 0644, sched_smt_power_savings_show, sched_smt_power_savings_store);

// Each switch only where it can change anything: threads when cores have
// siblings, cores when packages have more than one.
KAPI int sched_create_sysfs_power_savings_entries(struct sysdev_class *cls)
{
	int err = 0;
	if (smp_num_siblings > 1)
		err = sysdev_class_create_file(cls, &attr_sched_smt_power_savings);
	if (!err && boot_cpu_data.x86_max_cores > 1)
		err = sysdev_class_create_file(cls, &attr_sched_mc_power_savings);
	return err;
}

// ---- Around hotplug ----

static int update_sched_domains(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE_FROZEN:
	case CPU_DOWN_PREPARE:
	case CPU_DOWN_PREPARE_FROZEN:
		detach_destroy_domains(&cpu_online_map);
		return NOTIFY_OK;
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED_FROZEN:
	case CPU_DOWN_FAILED:
	case CPU_DOWN_FAILED_FROZEN:
	case CPU_ONLINE:
	case CPU_ONLINE_FROZEN:
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		// sched_hotcpu_mutex is held by the hotplug operation.
		(void)arch_init_sched_domains(&cpu_online_map);
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

static struct notifier_block update_sched_domains_nb = {update_sched_domains, nullptr, 0};

KAPI void __init sched_init_smp(void)
{
	{
		MutexGuard guard(&sched_hotcpu_mutex);
		(void)arch_init_sched_domains(&cpu_online_map);
	}
	cpumask_t non_isolated;
	cpus_andnot(non_isolated, cpu_possible_map, cpu_isolated_map);
	if (cpus_empty(non_isolated))
		cpu_set(smp_processor_id(), non_isolated);
	register_cpu_notifier(&update_sched_domains_nb);
	if (set_cpus_allowed(current, non_isolated) < 0)
		BUG();
	sched_init_granularity(num_online_cpus());
}
