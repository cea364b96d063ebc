// Task statistics: the records of a task and of a thread group (its live
// threads plus the totals its exited threads left in the signal record),
// and the per-CPU lists of netlink ports that hear about every task exiting
// on that CPU. The "TASKSTATS" generic netlink family that carries the
// queries and the exit messages belongs to the networking round (see
// taskstats_init): until it registers, exits do nothing here.
#include <kavix/taskstats.h>
#include <kavix/delayacct.h>
#include <kavix/tsacct_kern.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/pid.h>
#include <kavix/slab.h>
#include <kavix/rwsem.h>
#include <kavix/cpumask.h>
#include <kavix/percpu.h>
#include <kavix/capability.h>
#include <kavix/ve.h>
#include <kavix/list.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/start_kernel.h>

static struct kmem_cache *taskstats_cache;

// An exit listener: a netlink port, dropped once its socket refuses.
struct listener {
	struct list_head list;
	pid_t pid;
	char valid;
};

// Each CPU's listeners, newest first, under their own semaphore, so that
// exits on different CPUs never share a lock.
struct listener_list {
	struct rw_semaphore sem;
	struct list_head list;
};
static DEFINE_PER_CPU(struct listener_list, listener_array);

// Set once the family is registered.
static int family_registered;

KAPI void __init taskstats_init_early(void)
{
	taskstats_cache = kmem_cache_create("taskstats", sizeof(struct taskstats), 0, SLAB_PANIC, nullptr);
	int cpu;
	for_each_possible_cpu(cpu) {
		struct listener_list *l = &per_cpu(listener_array, cpu);
		INIT_LIST_HEAD(&l->list);
		init_rwsem(&l->sem);
	}
}

// Only tasks of the caller's own environment are there for it; the host
// sees every task.
static bool visible_to_caller(struct task_struct *tsk)
{
	struct ve_struct *env = get_exec_env();
	return ve_is_super(env) || tsk->ve_task_info.owner_env == env;
}

// The task by its number in the caller's pid space, with a reference.
static struct task_struct *get_visible_task(pid_t nr)
{
	rcu_read_lock();
	struct task_struct *tsk = find_task_by_vpid(nr);
	if (tsk && visible_to_caller(tsk))
		get_task_struct(tsk);
	else
		tsk = nullptr;
	rcu_read_unlock();
	return tsk;
}

KAPI int fill_pid(pid_t pid, struct task_struct *tsk, struct taskstats *stats)
{
	if (!tsk) {
		tsk = get_visible_task(pid);
		if (!tsk)
			return -ESRCH;
	} else {
		get_task_struct(tsk);
	}
	memset(stats, 0, sizeof(*stats));
	delayacct_add_tsk(stats, tsk);
	stats->version = TASKSTATS_VERSION;
	stats->nvcsw = tsk->nvcsw;
	stats->nivcsw = tsk->nivcsw;
	bacct_add_tsk(stats, tsk);
	xacct_add_tsk(stats, tsk);
	put_task_struct(tsk);
	return 0;
}

KAPI int fill_tgid(pid_t tgid, struct task_struct *first, struct taskstats *stats)
{
	if (!first) {
		first = get_visible_task(tgid);
		if (!first)
			return -ESRCH;
	} else {
		get_task_struct(first);
	}
	int rc = -ESRCH;
	unsigned long flags;
	// A group being torn down has no sighand to lock.
	if (lock_task_sighand(first, &flags)) {
		if (first->signal->stats)
			memcpy(stats, first->signal->stats, sizeof(*stats));
		else
			memset(stats, 0, sizeof(*stats));
		struct task_struct *tsk = first;
		do {
			if (tsk->exit_state)
				continue;
			delayacct_add_tsk(stats, tsk);
			stats->nvcsw += tsk->nvcsw;
			stats->nivcsw += tsk->nivcsw;
		} while ((tsk = next_thread(tsk)) != first);
		unlock_task_sighand(first, &flags);
		rc = 0;
	}
	stats->version = TASKSTATS_VERSION;
	put_task_struct(first);
	return rc;
}

static void fill_tgid_exit(struct task_struct *tsk)
{
	unsigned long flags;
	spin_lock_irqsave(&tsk->sighand->siglock, flags);
	if (tsk->signal->stats)
		delayacct_add_tsk(tsk->signal->stats, tsk);
	spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

// The group's totals, made at the first exit that needs them: allocated
// outside the lock, installed under it unless another thread was first.
static struct taskstats *taskstats_tgid_alloc(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	struct taskstats *stats = sig->stats;
	if (stats || thread_group_empty(tsk))
		return stats;
	stats = (struct taskstats *)kmem_cache_zalloc(taskstats_cache, GFP_KERNEL);
	spin_lock_irq(&tsk->sighand->siglock);
	if (!sig->stats) {
		sig->stats = stats;
		stats = nullptr;
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	if (stats)
		kmem_cache_free(taskstats_cache, stats);
	return sig->stats;
}

KAPI void taskstats_tgid_free(struct signal_struct *sig)
{
	if (sig->stats)
		kmem_cache_free(taskstats_cache, sig->stats);
}

KAPI void taskstats_exit(struct task_struct *tsk, int group_dead)
{
	if (!family_registered)
		return;
	if (taskstats_tgid_alloc(tsk))
		fill_tgid_exit(tsk);
	if (list_empty(&per_cpu(listener_array, raw_smp_processor_id()).list))
		return;
	// The task-new message to this CPU's listeners (a PID aggregate from
	// fill_pid, and a TGID one with the totals when the group is dead) is
	// built and sent by the family, with generic netlink.
}

// "1-3,7": more than the longest list the family takes is -E2BIG, an empty
// one -EINVAL, else the list parser's verdict.
static int parse(const char *text, size_t len, cpumask_t *mask)
{
	if (len > TASKSTATS_CPUMASK_MAXLEN)
		return -E2BIG;
	if (len < 1 || !text[0])
		return -EINVAL;
	char *data = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	memcpy(data, text, len);
	data[len] = 0;
	int ret = cpulist_parse(data, *mask);
	kfree(data);
	return ret;
}

static int add_del_listener(pid_t pid, cpumask_t *maskp, bool add)
{
	if (!cpus_subset(*maskp, cpu_possible_map))
		return -EINVAL;
	int cpu;
	if (add) {
		for_each_cpu_mask(cpu, *maskp) {
			auto *s = (struct listener *)kmalloc(sizeof(struct listener), GFP_KERNEL);
			if (!s) {
				// Undone over the whole list, and not an error.
				add_del_listener(pid, maskp, false);
				return 0;
			}
			s->pid = pid;
			s->valid = 1;
			struct listener_list *l = &per_cpu(listener_array, cpu);
			WriteSemGuard g(&l->sem);
			list_add(&s->list, &l->list);
		}
		return 0;
	}
	for_each_cpu_mask(cpu, *maskp) {
		struct listener_list *l = &per_cpu(listener_array, cpu);
		WriteSemGuard g(&l->sem);
		for (struct listener *s : list_range<struct listener, &listener::list>(&l->list)) {
			if (s->pid == pid) {
				list_del(&s->list);
				kfree(s);
				break;
			}
		}
	}
	return 0;
}

// Every exit on a CPU reaches its listeners, whatever task or environment
// exits: only the host's administrator may listen. Giving up a port's
// registrations needs nothing.
KAPI int taskstats_listen(pid_t port, const char *cpulist, size_t len, bool add)
{
	if (add && (!capable(CAP_SYS_ADMIN) || !ve_is_super(get_exec_env())))
		return -EPERM;
	cpumask_t mask;
	int rc = parse(cpulist, len, &mask);
	if (rc < 0)
		return rc;
	return add_del_listener(port, &mask, add);
}

// Scaffolding for the networking round: the "TASKSTATS" family (version 1,
// commands 1 and 4 with their policies) is registered here, and then
// family_registered set, once generic netlink exists.
static int __init taskstats_init(void) { return 0; }
late_initcall(taskstats_init);
