// The scheduler's system calls: a task's policy and real-time priority, its
// CPU affinity, the priority range of each policy and the round-robin
// interval. The in-kernel operations they end in (sched_setscheduler,
// set_cpus_allowed) are the scheduler's own and check nothing; the
// permission and limit checks a user's request needs are made here.
#include <kavix/security.h>
#include <kavix/syscalls.h>
#include <kavix/sched.h>
#include <kavix/sched_rq.h>
#include <kavix/sched_fair.h>
#include <kavix/capability.h>
#include <kavix/cpumask.h>
#include <kavix/errno.h>
#include <kavix/mutex.h>
#include <kavix/pid.h>
#include <kavix/resource.h>
#include <kavix/signal.h>
#include <kavix/spinlock.h>
#include <kavix/time.h>
#include <kavix/jiffies.h>
#include <asm/div64.h>
#include <asm/uaccess.h>

// The user ABI's CPU mask is one 32-bit word.
static_assert(sizeof(cpumask_t) == 4, "the affinity calls copy a 4-byte mask");
static_assert(sizeof(struct sched_param) == 4, "sched_param is one int");

namespace {

// The caller acts as p's owner when its effective user is p's effective or
// real one.
bool owns(const struct task_struct *p) { return current->euid == p->euid || current->euid == p->uid; }

bool valid_policy(int policy)
{
	return policy == SCHED_NORMAL || policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_BATCH ||
	       policy == SCHED_IDLE;
}

bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

// pid 0 is the caller. tasklist_lock held for reading, or the result is
// only a hint.
struct task_struct *find_process_by_pid(pid_t pid) { return pid ? find_task_by_vpid(pid) : current; }

// The caller's pid's task with a reference, or null.
struct task_struct *get_process(pid_t pid)
{
	ReadGuard guard(&tasklist_lock);
	struct task_struct *p = find_process_by_pid(pid);
	if (p)
		get_task_struct(p);
	return p;
}

// What a caller without system administration may do to p: lower a
// real-time priority, raise it up to its limit, change to a real-time
// policy only with a limit, never leave the idle policy.
int may_setscheduler(struct task_struct *p, int policy, int prio)
{
	if (capable(CAP_SYS_ADMIN))
		return 0;
	if (rt_policy(policy)) {
		unsigned long limit;
		{
			ReadGuard guard(&tasklist_lock);
			if (!p->signal)
				return -ESRCH;
			limit = p->signal->rlim[RLIMIT_RTPRIO].rlim_cur;
		}
		if (policy != (int)p->policy && !limit)
			return -EPERM;
		if ((unsigned int)prio > p->realtime_priority && (unsigned long)prio > limit)
			return -EPERM;
	}
	if (p->policy == SCHED_IDLE && policy != SCHED_IDLE)
		return -EPERM;
	if (!owns(p))
		return -EPERM;
	return 0;
}

// policy < 0: keep the task's.
long do_sched_setscheduler(pid_t pid, int policy, struct sched_param *param)
{
	if (!param || pid < 0)
		return -EINVAL;
	struct sched_param lp;
	if (copy_from_user(&lp, param, sizeof(lp)))
		return -EFAULT;
	struct task_struct *p = get_process(pid);
	if (!p)
		return -ESRCH;
	if (policy < 0)
		policy = (int)p->policy;
	long ret;
	if (!valid_policy(policy) || lp.sched_priority < 0 || lp.sched_priority > MAX_USER_RT_PRIO - 1 ||
	    rt_policy(policy) != (lp.sched_priority != 0))
		ret = -EINVAL;
	else if ((ret = may_setscheduler(p, policy, lp.sched_priority)) == 0 &&
		 (ret = cap_task_setscheduler(p, policy, &lp)) == 0)
		ret = sched_setscheduler(p, policy, &lp);
	put_task_struct(p);
	return ret;
}

} // namespace

KAPI long sys_sched_setscheduler(pid_t pid, int policy, struct sched_param *param)
{
	if (policy < 0)
		return -EINVAL;
	return do_sched_setscheduler(pid, policy, param);
}

KAPI long sys_sched_setparam(pid_t pid, struct sched_param *param) { return do_sched_setscheduler(pid, -1, param); }

KAPI long sys_sched_getscheduler(pid_t pid)
{
	if (pid < 0)
		return -EINVAL;
	ReadGuard guard(&tasklist_lock);
	struct task_struct *p = find_process_by_pid(pid);
	return p ? (long)p->policy : -ESRCH;
}

KAPI long sys_sched_getparam(pid_t pid, struct sched_param *param)
{
	if (!param || pid < 0)
		return -EINVAL;
	struct sched_param lp;
	{
		ReadGuard guard(&tasklist_lock);
		struct task_struct *p = find_process_by_pid(pid);
		if (!p)
			return -ESRCH;
		lp.sched_priority = (int)p->realtime_priority;
	}
	return copy_to_user(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

KAPI long sched_setaffinity(pid_t pid, cpumask_t new_mask)
{
	MutexGuard hotplug(&sched_hotcpu_mutex);
	struct task_struct *p = get_process(pid);
	if (!p)
		return -ESRCH;
	// A thread bound to its CPU serves that CPU alone: the migration
	// thread moved away would move tasks that run on the CPU it left.
	long ret;
	if (p->flags & PF_THREAD_BOUND)
		ret = -EINVAL;
	else if (!owns(p) && !capable(CAP_SYS_NICE))
		ret = -EPERM;
	else if (!(ret = cap_task_setscheduler(p, 0, nullptr)))
		ret = set_cpus_allowed(p, new_mask);
	put_task_struct(p);
	return ret;
}

// A short mask fills the low bytes, the rest stay clear; a longer one is
// read up to the kernel's own size.
KAPI long sys_sched_setaffinity(pid_t pid, unsigned int len, unsigned long *user_mask_ptr)
{
	cpumask_t new_mask = CPU_MASK_NONE;
	if (copy_from_user(&new_mask, user_mask_ptr, len < sizeof(new_mask) ? len : sizeof(new_mask)))
		return -EFAULT;
	return sched_setaffinity(pid, new_mask);
}

KAPI long sched_getaffinity(pid_t pid, cpumask_t *mask)
{
	MutexGuard hotplug(&sched_hotcpu_mutex);
	ReadGuard guard(&tasklist_lock);
	struct task_struct *p = find_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	cpus_and(*mask, p->cpus_allowed, cpu_online_map);
	return 0;
}

KAPI long sys_sched_getaffinity(pid_t pid, unsigned int len, unsigned long *user_mask_ptr)
{
	if (len < sizeof(cpumask_t))
		return -EINVAL;
	cpumask_t mask;
	long ret = sched_getaffinity(pid, &mask);
	if (ret < 0)
		return ret;
	if (copy_to_user(user_mask_ptr, &mask, sizeof(mask)))
		return -EFAULT;
	return sizeof(cpumask_t);
}

KAPI long sys_sched_get_priority_max(int policy)
{
	if (rt_policy(policy))
		return MAX_USER_RT_PRIO - 1;
	return policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE ? 0 : -EINVAL;
}

KAPI long sys_sched_get_priority_min(int policy)
{
	if (rt_policy(policy))
		return 1;
	return policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE ? 0 : -EINVAL;
}

// A round-robin task's slice, else the fair share its queue would give it
// now (none on an empty queue).
KAPI __no_lock_analysis long sys_sched_rr_get_interval(pid_t pid, struct timespec *interval)
{
	if (pid < 0)
		return -EINVAL;
	unsigned long slice = 0;
	{
		ReadGuard guard(&tasklist_lock);
		struct task_struct *p = find_process_by_pid(pid);
		if (!p)
			return -ESRCH;
		if (p->policy == SCHED_RR) {
			slice = DEF_TIMESLICE;
		} else {
			unsigned long flags;
			struct rq *rq = task_rq_lock(p, &flags);
			if (rq->cfs.load.weight) {
				u64 ns = sched_slice(&rq->cfs, &p->se);
				do_div(ns, NSEC_PER_SEC / HZ);
				slice = (unsigned long)ns;
			}
			task_rq_unlock(rq, &flags);
		}
	}
	struct timespec t;
	jiffies_to_timespec(slice, &t);
	return copy_to_user(interval, &t, sizeof(t)) ? -EFAULT : 0;
}
