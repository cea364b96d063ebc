// Load balancing: each CPU pulls tasks towards itself along its scheduling
// domains, periodically from the scheduler softirq, at once when it is about
// to go idle, and after repeated failures by asking the busiest CPU's
// migration thread to push its running task over. One idle CPU balances on
// behalf of all CPUs whose tick is stopped. New tasks at exec go to the
// idlest CPU of the domains that allow it. Sources look lighter and targets
// heavier (the decayed loads), so balancing errs on the side of doing
// nothing.
#include <kavix/sched_rq.h>
#include <kavix/sched_fair.h>
#include <kavix/interrupt.h>
#include <kavix/jiffies.h>
#include <kavix/kernel.h>
#include <kavix/reciprocal_div.h>
#include <kavix/smp.h>
#include <kavix/time.h>
#include <asm/atomic.h>
#include <asm/bug.h>

unsigned int sysctl_sched_migration_cost = 500000U;
unsigned int sysctl_sched_nr_migrate = 32;

// A pinned busiest CPU is retried less and less often, up to this interval.
constexpr unsigned int MAX_PINNED_INTERVAL = 512;
constexpr unsigned long SCHED_LOAD_SCALE_FUZZ = SCHED_LOAD_SCALE;

static DEFINE_SPINLOCK(balancing);

// ---- Load values ----

KAPI unsigned long weighted_cpuload(int cpu) { return cpu_rq(cpu)->load.weight; }

KAPI unsigned long source_load(int cpu, int type)
{
	unsigned long total = weighted_cpuload(cpu);
	if (type == 0)
		return total;
	unsigned long decayed = cpu_rq(cpu)->cpu_load[type - 1];
	return decayed < total ? decayed : total;
}

KAPI unsigned long target_load(int cpu, int type)
{
	unsigned long total = weighted_cpuload(cpu);
	if (type == 0)
		return total;
	unsigned long decayed = cpu_rq(cpu)->cpu_load[type - 1];
	return decayed > total ? decayed : total;
}

static inline unsigned long sg_div_cpu_power(const struct sched_group *sg, unsigned long load)
{
	return reciprocal_divide(load, sg->reciprocal_cpu_power);
}

static inline int test_sd_parent(struct sched_domain *sd, int flag) { return sd->parent && (sd->parent->flags & flag); }

// SMT siblings busy while this one idles: the caller hears -1.
static inline bool siblings_busy(struct sched_domain *sd, int sd_idle)
{
	return !sd_idle && (sd->flags & SD_SHARE_CPUPOWER) && !test_sd_parent(sd, SD_POWERSAVINGS_BALANCE);
}

// ---- Moving tasks ----

KAPI int can_migrate_task(struct task_struct *p, struct rq *rq, int this_cpu_id, struct sched_domain *sd,
			  enum cpu_idle_type idle, int *all_pinned)
{
	if (!cpu_isset(this_cpu_id, p->cpus_allowed))
		return 0;
	*all_pinned = 0;
	if (rq->curr == p)
		return 0;
	// Cache-cold tasks and repeated failures make moving worth it.
	return !task_hot(p, rq->clock) || sd->nr_balance_failed > sd->cache_nice_tries;
}

KAPI void pull_task(struct rq *src_rq, struct task_struct *p, struct rq *this_rq, int this_cpu_id)
{
	deactivate_task(src_rq, p, 0);
	set_task_cpu(p, this_cpu_id);
	activate_task(this_rq, p, 0);
	this_rq->curr->sched_class->check_preempt_curr(this_rq, p);
}

KAPI unsigned long balance_tasks(struct rq *this_rq, int this_cpu_id, struct rq *busiest, unsigned long max_load_move,
				 struct sched_domain *sd, enum cpu_idle_type idle, int *all_pinned, int *this_best_prio,
				 struct rq_iterator *iterator)
{
	long rem_load_move = (long)max_load_move;
	int pinned = 0;
	if (max_load_move == 0)
		goto out;

	pinned = 1;
	{
		unsigned int loops = 0;
		for (struct task_struct *p = iterator->start(iterator->arg); p; p = iterator->next(iterator->arg)) {
			if (loops++ > sysctl_sched_nr_migrate)
				break;
			// A heavy task still goes when it would be the most urgent
			// one on its new queue.
			bool skip_for_load =
				(long)(p->se.load.weight >> 1) > rem_load_move + (long)SCHED_LOAD_SCALE_FUZZ;
			if (skip_for_load && p->prio < *this_best_prio)
				skip_for_load = false;
			if (skip_for_load || !can_migrate_task(p, busiest, this_cpu_id, sd, idle, &pinned))
				continue;
			pull_task(busiest, p, this_rq, this_cpu_id);
			rem_load_move -= (long)p->se.load.weight;
			if (rem_load_move <= 0)
				break;
			if (p->prio < *this_best_prio)
				*this_best_prio = p->prio;
		}
	}
out:
	if (all_pinned)
		*all_pinned = pinned;
	return max_load_move - rem_load_move;
}

KAPI int iter_move_one_task(struct rq *this_rq, int this_cpu_id, struct rq *busiest, struct sched_domain *sd,
			    enum cpu_idle_type idle, struct rq_iterator *iterator)
{
	int pinned = 0;
	for (struct task_struct *p = iterator->start(iterator->arg); p; p = iterator->next(iterator->arg)) {
		if (can_migrate_task(p, busiest, this_cpu_id, sd, idle, &pinned)) {
			pull_task(busiest, p, this_rq, this_cpu_id);
			return 1;
		}
	}
	return 0;
}

// Both runqueues locked. 1 when anything moved.
KAPI int move_tasks(struct rq *this_rq, int this_cpu_id, struct rq *busiest, unsigned long max_load_move,
		    struct sched_domain *sd, enum cpu_idle_type idle, int *all_pinned)
{
	const struct sched_class *c = &rt_sched_class;
	unsigned long total_load_moved = 0;
	int this_best_prio = this_rq->curr->prio;
	do {
		total_load_moved += c->load_balance(this_rq, this_cpu_id, busiest, max_load_move - total_load_moved, sd,
						    idle, all_pinned, &this_best_prio);
		c = c->next;
	} while (c && max_load_move > total_load_moved);
	return total_load_moved > 0;
}

KAPI int move_one_task(struct rq *this_rq, int this_cpu_id, struct rq *busiest, struct sched_domain *sd,
		       enum cpu_idle_type idle)
{
	for (const struct sched_class *c = &rt_sched_class; c; c = c->next)
		if (c->move_one_task(this_rq, this_cpu_id, busiest, sd, idle))
			return 1;
	return 0;
}

// ---- Finding the busiest ----

static __no_lock_analysis struct sched_group *find_busiest_group(struct sched_domain *sd, int this_cpu_id, unsigned long *imbalance,
					      enum cpu_idle_type idle, int *sd_idle, const cpumask_t *cpus,
					      int *balance)
{
	struct sched_group *busiest = nullptr, *this_group = nullptr, *group = sd->groups;
	unsigned long max_load = 0, avg_load, total_load = 0, this_load = 0, total_pwr = 0;
	unsigned long busiest_load_per_task = 0, busiest_nr_running = 0;
	unsigned long this_load_per_task = 0, this_nr_running = 0;
	int group_imb = 0;
	int power_savings_balance = 1;
	unsigned long leader_nr_running = 0, min_load_per_task = 0;
	unsigned long min_nr_running = ~0UL;
	struct sched_group *group_min = nullptr, *group_leader = nullptr;

	int load_idx;
	if (idle == CPU_NOT_IDLE)
		load_idx = sd->busy_idx;
	else if (idle == CPU_NEWLY_IDLE)
		load_idx = sd->newidle_idx;
	else
		load_idx = sd->idle_idx;

	do {
		int local_group = cpu_isset(this_cpu_id, group->cpumask);
		int balance_cpu = local_group ? first_cpu(group->cpumask) : -1;
		int first_idle_cpu = 0;
		unsigned long sum_nr_running = 0, sum_weighted_load = 0;
		unsigned long max_cpu_load = 0, min_cpu_load = ~0UL;
		avg_load = 0;

		int i;
		for_each_cpu_mask(i, group->cpumask) {
			if (!cpu_isset(i, *cpus))
				continue;
			struct rq *rq = cpu_rq(i);
			if (*sd_idle && rq->nr_running)
				*sd_idle = 0;
			unsigned long load;
			if (local_group) {
				if (idle_cpu(i) && !first_idle_cpu) {
					first_idle_cpu = 1;
					balance_cpu = i;
				}
				load = target_load(i, load_idx);
			} else {
				load = source_load(i, load_idx);
				if (load > max_cpu_load)
					max_cpu_load = load;
				if (min_cpu_load > load)
					min_cpu_load = load;
			}
			avg_load += load;
			sum_nr_running += rq->nr_running;
			sum_weighted_load += weighted_cpuload(i);
		}

		// Only the first idle CPU (or else the first CPU) of a group
		// balances for it at this level and above.
		if (idle != CPU_NEWLY_IDLE && local_group && balance_cpu != this_cpu_id && balance) {
			*balance = 0;
			goto ret;
		}

		total_load += avg_load;
		total_pwr += group->__cpu_power;
		avg_load = sg_div_cpu_power(group, avg_load * SCHED_LOAD_SCALE);

		int imbalanced_inside = max_cpu_load > min_cpu_load && max_cpu_load - min_cpu_load > SCHED_LOAD_SCALE;
		unsigned long group_capacity = group->__cpu_power / SCHED_LOAD_SCALE;

		if (local_group) {
			this_load = avg_load;
			this_group = group;
			this_nr_running = sum_nr_running;
			this_load_per_task = sum_weighted_load;
		} else if (avg_load > max_load && (sum_nr_running > group_capacity || imbalanced_inside)) {
			max_load = avg_load;
			busiest = group;
			busiest_nr_running = sum_nr_running;
			busiest_load_per_task = sum_weighted_load;
			group_imb = imbalanced_inside;
		}

		// Power savings: pack the load of the least loaded group onto
		// the group nearest to its capacity.
		if (idle != CPU_NOT_IDLE && (sd->flags & SD_POWERSAVINGS_BALANCE)) {
			if (local_group && (this_nr_running >= group_capacity || !this_nr_running))
				power_savings_balance = 0;
			if (power_savings_balance && sum_nr_running < group_capacity && sum_nr_running) {
				if (sum_nr_running < min_nr_running ||
				    (sum_nr_running == min_nr_running &&
				     first_cpu(group->cpumask) < first_cpu(group_min->cpumask))) {
					group_min = group;
					min_nr_running = sum_nr_running;
					min_load_per_task = sum_weighted_load / sum_nr_running;
				}
				if (sum_nr_running <= group_capacity - 1 &&
				    (sum_nr_running > leader_nr_running ||
				     (sum_nr_running == leader_nr_running &&
				      first_cpu(group->cpumask) > first_cpu(group_leader->cpumask)))) {
					group_leader = group;
					leader_nr_running = sum_nr_running;
				}
			}
		}
		group = group->next;
	} while (group != sd->groups);

	if (!busiest || this_load >= max_load || busiest_nr_running == 0)
		goto out_balanced;

	avg_load = (SCHED_LOAD_SCALE * total_load) / total_pwr;
	if (this_load >= avg_load || 100 * max_load <= sd->imbalance_pct * this_load)
		goto out_balanced;

	busiest_load_per_task /= busiest_nr_running;
	if (group_imb && busiest_load_per_task > avg_load)
		busiest_load_per_task = avg_load;

	// Moving less than one task's load fixes nothing.
	if (max_load <= busiest_load_per_task)
		goto out_balanced;

	if (max_load < avg_load) {
		*imbalance = 0;
	} else {
		// Pull towards the average, but never so much that the busiest
		// goes below it or this group above it.
		unsigned long max_pull = max_load - avg_load;
		if (max_load - busiest_load_per_task < max_pull)
			max_pull = max_load - busiest_load_per_task;
		unsigned long a = max_pull * busiest->__cpu_power;
		unsigned long b = (avg_load - this_load) * this_group->__cpu_power;
		*imbalance = (a < b ? a : b) / SCHED_LOAD_SCALE;
		if (*imbalance >= busiest_load_per_task)
			return busiest;
	}

	{
		// A small imbalance: move one task if that helps throughput.
		unsigned long pwr_now = 0, pwr_move = 0, tmp;
		unsigned int imbn = 2;
		if (this_nr_running) {
			this_load_per_task /= this_nr_running;
			if (busiest_load_per_task > this_load_per_task)
				imbn = 1;
		} else {
			this_load_per_task = SCHED_LOAD_SCALE;
		}
		if (max_load - this_load + SCHED_LOAD_SCALE_FUZZ >= busiest_load_per_task * imbn) {
			*imbalance = busiest_load_per_task;
			return busiest;
		}

		auto min_ul = [](unsigned long x, unsigned long y) { return x < y ? x : y; };
		pwr_now += busiest->__cpu_power * min_ul(busiest_load_per_task, max_load);
		pwr_now += this_group->__cpu_power * min_ul(this_load_per_task, this_load);
		pwr_now /= SCHED_LOAD_SCALE;

		tmp = sg_div_cpu_power(busiest, busiest_load_per_task * SCHED_LOAD_SCALE);
		if (max_load > tmp)
			pwr_move += busiest->__cpu_power * min_ul(busiest_load_per_task, max_load - tmp);
		if (max_load * busiest->__cpu_power < busiest_load_per_task * SCHED_LOAD_SCALE)
			tmp = sg_div_cpu_power(this_group, max_load * busiest->__cpu_power);
		else
			tmp = sg_div_cpu_power(this_group, busiest_load_per_task * SCHED_LOAD_SCALE);
		pwr_move += this_group->__cpu_power * min_ul(this_load_per_task, this_load + tmp);
		pwr_move /= SCHED_LOAD_SCALE;

		if (pwr_move > pwr_now)
			*imbalance = busiest_load_per_task;
		return busiest;
	}

out_balanced:
	if (idle != CPU_NOT_IDLE && (sd->flags & SD_POWERSAVINGS_BALANCE) && this_group == group_leader &&
	    group_leader != group_min) {
		*imbalance = min_load_per_task;
		return group_min;
	}
ret:
	*imbalance = 0;
	return nullptr;
}

static __no_lock_analysis struct rq *find_busiest_queue(struct sched_group *group, enum cpu_idle_type idle, unsigned long imbalance,
				     const cpumask_t *cpus)
{
	struct rq *busiest = nullptr;
	unsigned long max_load = 0;
	int i;
	for_each_cpu_mask(i, group->cpumask) {
		if (!cpu_isset(i, *cpus))
			continue;
		struct rq *rq = cpu_rq(i);
		unsigned long wl = weighted_cpuload(i);
		// A single task heavier than the imbalance would only move the
		// imbalance elsewhere.
		if (rq->nr_running == 1 && wl > imbalance)
			continue;
		if (wl > max_load) {
			max_load = wl;
			busiest = rq;
		}
	}
	return busiest;
}

// ---- Balancing one domain ----

KAPI __no_lock_analysis int load_balance(int this_cpu_id, struct rq *this_rq, struct sched_domain *sd, enum cpu_idle_type idle,
		      int *balance)
{
	int ld_moved = 0, all_pinned = 0, active_balance = 0, sd_idle = 0;
	unsigned long imbalance;
	cpumask_t cpus = CPU_MASK_ALL;
	struct rq *busiest;

	// With power savings on in the parent, an idle sibling may take load
	// whatever its siblings do.
	if (idle != CPU_NOT_IDLE && (sd->flags & SD_SHARE_CPUPOWER) && !test_sd_parent(sd, SD_POWERSAVINGS_BALANCE))
		sd_idle = 1;

redo:
	{
		struct sched_group *group =
			find_busiest_group(sd, this_cpu_id, &imbalance, idle, &sd_idle, &cpus, balance);
		if (*balance == 0 || !group)
			goto out_balanced;
		busiest = find_busiest_queue(group, idle, imbalance, &cpus);
		if (!busiest)
			goto out_balanced;
	}
	BUG_ON(busiest == this_rq);

	ld_moved = 0;
	if (busiest->nr_running > 1) {
		{
			IrqSaveGuard irqs;
			double_rq_lock(this_rq, busiest);
			ld_moved = move_tasks(this_rq, this_cpu_id, busiest, imbalance, sd, idle, &all_pinned);
			double_rq_unlock(this_rq, busiest);
		}
		// Balanced on behalf of an idle CPU: tell it.
		if (ld_moved && this_cpu_id != (int)smp_processor_id())
			resched_cpu(this_cpu_id);
		if (unlikely(all_pinned)) {
			cpu_clear(busiest->cpu, cpus);
			if (!cpus_empty(cpus))
				goto redo;
			goto out_balanced;
		}
	}

	if (!ld_moved) {
		sd->nr_balance_failed++;
		if (unlikely(sd->nr_balance_failed > sd->cache_nice_tries + 2)) {
			// Ask the busiest CPU's migration thread to push its
			// running task here, if it may run here at all.
			{
				SpinIrqSaveGuard guard(&busiest->lock);
				if (!cpu_isset(this_cpu_id, busiest->curr->cpus_allowed)) {
					all_pinned = 1;
				} else if (!busiest->push_requested) {
					busiest->push_requested = 1;
					busiest->push_target = this_cpu_id;
					active_balance = 1;
				}
			}
			if (all_pinned)
				goto out_one_pinned;
			if (active_balance)
				wake_up_process(busiest->migration_thread);
			sd->nr_balance_failed = sd->cache_nice_tries + 1;
		}
	} else {
		sd->nr_balance_failed = 0;
	}

	if (likely(!active_balance))
		sd->balance_interval = sd->min_interval;
	else if (sd->balance_interval < sd->max_interval)
		sd->balance_interval *= 2;

	if (!ld_moved && siblings_busy(sd, sd_idle))
		return -1;
	return ld_moved;

out_balanced:
	sd->nr_balance_failed = 0;
	if (*balance && idle == CPU_NOT_IDLE && spread_groups(this_cpu_id, this_rq, sd)) {
		sd->balance_interval = sd->min_interval;
		return 1;
	}
out_one_pinned:
	if ((all_pinned && sd->balance_interval < MAX_PINNED_INTERVAL) || sd->balance_interval < sd->max_interval)
		sd->balance_interval *= 2;
	if (siblings_busy(sd, sd_idle))
		return -1;
	return 0;
}

// From schedule with this runqueue locked: pull now, no push requests.
KAPI __no_lock_analysis int load_balance_newidle(int this_cpu_id, struct rq *this_rq, struct sched_domain *sd)
{
	unsigned long imbalance;
	int ld_moved = 0, sd_idle = 0, all_pinned = 0;
	cpumask_t cpus = CPU_MASK_ALL;

	if ((sd->flags & SD_SHARE_CPUPOWER) && !test_sd_parent(sd, SD_POWERSAVINGS_BALANCE))
		sd_idle = 1;

	for (;;) {
		struct sched_group *group =
			find_busiest_group(sd, this_cpu_id, &imbalance, CPU_NEWLY_IDLE, &sd_idle, &cpus, nullptr);
		if (!group)
			break;
		struct rq *busiest = find_busiest_queue(group, CPU_NEWLY_IDLE, imbalance, &cpus);
		if (!busiest)
			break;
		BUG_ON(busiest == this_rq);
		if (busiest->nr_running <= 1) {
			if (siblings_busy(sd, sd_idle))
				return -1;
			return 0;
		}
		double_lock_balance(this_rq, busiest);
		update_rq_clock(busiest);
		ld_moved = move_tasks(this_rq, this_cpu_id, busiest, imbalance, sd, CPU_NEWLY_IDLE, &all_pinned);
		spin_unlock(&busiest->lock);
		if (unlikely(all_pinned)) {
			cpu_clear(busiest->cpu, cpus);
			if (!cpus_empty(cpus))
				continue;
		}
		if (!ld_moved) {
			if (siblings_busy(sd, sd_idle))
				return -1;
		} else {
			sd->nr_balance_failed = 0;
		}
		return ld_moved;
	}
	if (siblings_busy(sd, sd_idle))
		return -1;
	sd->nr_balance_failed = 0;
	return 0;
}

KAPI void idle_balance(int this_cpu_id, struct rq *this_rq)
{
	int pulled_task = -1;
	unsigned long next_balance = jiffies + HZ;
	struct sched_domain *sd;
	for_each_domain(this_cpu_id, sd) {
		if (!(sd->flags & SD_LOAD_BALANCE))
			continue;
		if (sd->flags & SD_BALANCE_NEWIDLE)
			pulled_task = load_balance_newidle(this_cpu_id, this_rq, sd);
		unsigned long interval = msecs_to_jiffies(sd->balance_interval);
		if (time_after(next_balance, sd->last_balance + interval))
			next_balance = sd->last_balance + interval;
		if (pulled_task)
			break;
	}
	// Going idle: a next balance set while busy is too far away.
	if (pulled_task || time_after(jiffies, this_rq->next_balance_time))
		this_rq->next_balance_time = next_balance;
}

// In the busiest CPU's migration thread, its runqueue locked.
KAPI __no_lock_analysis void active_load_balance(struct rq *busiest_rq, int busiest_cpu)
{
	if (busiest_rq->nr_running <= 1)
		return;
	int target_cpu = busiest_rq->push_target;
	struct rq *target_rq = cpu_rq(target_cpu);
	BUG_ON(busiest_rq == target_rq);

	double_lock_balance(busiest_rq, target_rq);
	update_rq_clock(busiest_rq);
	update_rq_clock(target_rq);
	struct sched_domain *sd;
	for_each_domain(target_cpu, sd) {
		if ((sd->flags & SD_LOAD_BALANCE) && cpu_isset(busiest_cpu, sd->span))
			break;
	}
	if (likely(sd))
		(void)move_one_task(target_rq, target_cpu, busiest_rq, sd, CPU_IDLE);
	spin_unlock(&target_rq->lock);
}

// ---- Idle balancing on behalf of CPUs with a stopped tick ----

static struct {
	atomic_t load_balancer; // the balancing CPU, -1 for none
	cpumask_t cpu_mask;     // CPUs whose tick is stopped
} nohz = {ATOMIC_INIT(-1), CPU_MASK_NONE};

KAPI int select_nohz_load_balancer(int stop_tick)
{
	int cpu = smp_processor_id();
	if (stop_tick) {
		cpu_set(cpu, nohz.cpu_mask);
		cpu_rq(cpu)->nohz_recent = 1;

		// An offline CPU gives the job up.
		if (!cpu_online(cpu)) {
			if (atomic_read(&nohz.load_balancer) == cpu)
				BUG_ON(atomic_cmpxchg(&nohz.load_balancer, cpu, -1) != cpu);
			return 0;
		}
		// Everyone idles: nobody needs to balance.
		if (cpus_weight(nohz.cpu_mask) == num_online_cpus()) {
			if (atomic_read(&nohz.load_balancer) == cpu)
				atomic_set(&nohz.load_balancer, -1);
			return 0;
		}
		if (atomic_read(&nohz.load_balancer) == -1) {
			if (atomic_cmpxchg(&nohz.load_balancer, -1, cpu) == -1)
				return 1;
		} else if (atomic_read(&nohz.load_balancer) == cpu) {
			return 1;
		}
	} else {
		if (!cpu_isset(cpu, nohz.cpu_mask))
			return 0;
		cpu_clear(cpu, nohz.cpu_mask);
		if (atomic_read(&nohz.load_balancer) == cpu)
			BUG_ON(atomic_cmpxchg(&nohz.load_balancer, cpu, -1) != cpu);
	}
	return 0;
}

// ---- The periodic balance ----

KAPI __no_lock_analysis void rebalance_domains(int cpu, enum cpu_idle_type idle)
{
	int balance = 1;
	struct rq *rq = cpu_rq(cpu);
	unsigned long next_balance = jiffies + 60 * HZ;
	int update_next_balance = 0;
	struct sched_domain *sd;

	for_each_domain(cpu, sd) {
		if (!(sd->flags & SD_LOAD_BALANCE))
			continue;
		unsigned long interval = sd->balance_interval;
		// Busy CPUs balance far less often than idle ones.
		if (idle != CPU_IDLE)
			interval *= sd->busy_factor;
		interval = msecs_to_jiffies(interval);
		if (unlikely(!interval))
			interval = 1;
		if (interval > HZ * NR_CPUS / 10)
			interval = HZ * NR_CPUS / 10;

		bool serialize = sd->flags & SD_SERIALIZE;
		if (!serialize || spin_trylock(&balancing)) {
			if (time_after_eq(jiffies, sd->last_balance + interval)) {
				// Having pulled, this CPU is no longer idle above.
				if (load_balance(cpu, rq, sd, idle, &balance))
					idle = CPU_NOT_IDLE;
				sd->last_balance = jiffies;
			}
			if (serialize)
				spin_unlock(&balancing);
		}
		if (time_after(next_balance, sd->last_balance + interval)) {
			next_balance = sd->last_balance + interval;
			update_next_balance = 1;
		}
		// Another CPU of our group balances this level more actively.
		if (!balance)
			break;
	}
	if (likely(update_next_balance))
		rq->next_balance_time = next_balance;
}

KAPI void run_rebalance_domains(struct softirq_action *h)
{
	int this_cpu_id = smp_processor_id();
	struct rq *this_rq = cpu_rq(this_cpu_id);
	enum cpu_idle_type idle = this_rq->idle_at_last_tick ? CPU_IDLE : CPU_NOT_IDLE;

	rebalance_domains(this_cpu_id, idle);

	// The idle balancer balances for the CPUs with stopped ticks too.
	if (this_rq->idle_at_last_tick && atomic_read(&nohz.load_balancer) == this_cpu_id) {
		cpumask_t cpus = nohz.cpu_mask;
		cpu_clear(this_cpu_id, cpus);
		int balance_cpu;
		for_each_cpu_mask(balance_cpu, cpus) {
			// Work of our own has come: stop balancing for others.
			if (need_resched())
				break;
			rebalance_domains(balance_cpu, CPU_IDLE);
			struct rq *rq = cpu_rq(balance_cpu);
			if (time_after(this_rq->next_balance_time, rq->next_balance_time))
				this_rq->next_balance_time = rq->next_balance_time;
		}
	}
}

// From the tick: raise the balancing softirq when it is time.
KAPI void trigger_load_balance(struct rq *rq, int cpu)
{
	// Busy again after tickless idle: the balancer job may have to move.
	if (rq->nohz_recent && !rq->idle_at_last_tick) {
		rq->nohz_recent = 0;
		if (atomic_read(&nohz.load_balancer) == cpu) {
			cpu_clear(cpu, nohz.cpu_mask);
			atomic_set(&nohz.load_balancer, -1);
		}
		if (atomic_read(&nohz.load_balancer) == -1) {
			int ilb = first_cpu(nohz.cpu_mask);
			if (ilb < NR_CPUS)
				resched_cpu(ilb);
		}
	}
	// The balancer itself stops too once every CPU idles.
	if (rq->idle_at_last_tick && atomic_read(&nohz.load_balancer) == cpu &&
	    cpus_weight(nohz.cpu_mask) == num_online_cpus()) {
		resched_cpu(cpu);
		return;
	}
	if (rq->idle_at_last_tick && atomic_read(&nohz.load_balancer) != cpu && cpu_isset(cpu, nohz.cpu_mask))
		return;
	if (time_after_eq(jiffies, rq->next_balance_time))
		raise_softirq(SCHED_SOFTIRQ);
}

// ---- Placement at exec ----

static struct sched_group *find_idlest_group(struct sched_domain *sd, struct task_struct *p, int this_cpu_id)
{
	struct sched_group *idlest = nullptr, *group = sd->groups;
	unsigned long min_load = ~0UL, this_load = 0;
	unsigned int imbalance = 100 + (sd->imbalance_pct - 100) / 2;
	int load_idx = sd->forkexec_idx;

	do {
		if (!cpus_intersects(group->cpumask, p->cpus_allowed))
			goto nextgroup;
		{
			int local_group = cpu_isset(this_cpu_id, group->cpumask);
			unsigned long avg_load = 0;
			int i;
			for_each_cpu_mask(i, group->cpumask) {
				avg_load += local_group ? source_load(i, load_idx) : target_load(i, load_idx);
			}
			avg_load = sg_div_cpu_power(group, avg_load * SCHED_LOAD_SCALE);
			if (local_group) {
				this_load = avg_load;
			} else if (avg_load < min_load) {
				min_load = avg_load;
				idlest = group;
			}
		}
	nextgroup:
		group = group->next;
	} while (group != sd->groups);

	if (!idlest || 100 * this_load < imbalance * min_load)
		return nullptr;
	return idlest;
}

static int find_idlest_cpu(struct sched_group *group, struct task_struct *p, int this_cpu_id)
{
	unsigned long min_load = ~0UL;
	int idlest = -1;
	cpumask_t tmp;
	cpus_and(tmp, group->cpumask, p->cpus_allowed);
	int i;
	for_each_cpu_mask(i, tmp) {
		unsigned long load = weighted_cpuload(i);
		if (load < min_load || (load == min_load && i == this_cpu_id)) {
			min_load = load;
			idlest = i;
		}
	}
	return idlest;
}

KAPI int sched_balance_self(int cpu, int flag)
{
	struct task_struct *t = current;
	struct sched_domain *tmp, *sd = nullptr;
	for_each_domain(cpu, tmp) {
		// Power savings keep new tasks packed, not spread.
		if (tmp->flags & SD_POWERSAVINGS_BALANCE)
			break;
		if (tmp->flags & flag)
			sd = tmp;
	}

	while (sd) {
		if (!(sd->flags & flag)) {
			sd = sd->child;
			continue;
		}
		cpumask_t span = sd->span;
		struct sched_group *group = find_idlest_group(sd, t, cpu);
		if (!group) {
			sd = sd->child;
			continue;
		}
		int new_cpu = find_idlest_cpu(group, t, cpu);
		if (new_cpu == -1 || new_cpu == cpu) {
			sd = sd->child;
			continue;
		}
		// Now try balancing at a lower level of the new CPU.
		cpu = new_cpu;
		sd = nullptr;
		int weight = cpus_weight(span);
		for_each_domain(cpu, tmp) {
			if (weight <= cpus_weight(tmp->span))
				break;
			if (tmp->flags & flag)
				sd = tmp;
		}
	}
	return cpu;
}

KAPI void sched_exec(void)
{
	int this_cpu_id = smp_processor_id();
	int new_cpu = sched_balance_self(this_cpu_id, SD_BALANCE_EXEC);
	if (new_cpu != this_cpu_id)
		sched_migrate_task(current, new_cpu);
}
