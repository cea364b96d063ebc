// I/O priorities of tasks and beancounters, set and read by the two
// system calls. The schedulers pick a changed value up from the task's
// I/O context, which is only marked here.
#include <kavix/ioprio.h>
#include <kavix/prio_walk.h>
#include <kavix/blkdev.h>
#include <kavix/beancounter.h>
#include <kavix/capability.h>
#include <kavix/security.h>
#include <kavix/syscalls.h>
#include <kavix/ve.h>

KAPI int set_task_ioprio(struct task_struct *task, int ioprio)
{
	if (task->uid != current->euid && task->uid != current->uid && !capable(CAP_SYS_NICE))
		return -EPERM;
	int err = cap_task_setioprio(task, ioprio);
	if (err)
		return err;
	task_lock(task);
	task->ioprio = (unsigned short)ioprio;
	if (task->io_context)
		task->io_context->ioprio_changed = 1;
	task_unlock(task);
	return 0;
}

KAPI int get_task_ioprio(struct task_struct *task) { return task->ioprio; }

KAPI int ioprio_best(unsigned short aprio, unsigned short bprio)
{
	unsigned short aclass = IOPRIO_PRIO_CLASS(aprio) ?: IOPRIO_CLASS_BE;
	unsigned short bclass = IOPRIO_PRIO_CLASS(bprio) ?: IOPRIO_CLASS_BE;
	if (aclass == bclass)
		return aprio < bprio ? aprio : bprio;
	return aclass < bclass ? aprio : bprio;
}

// The value is checked before anything is looked up: class and level,
// and the privilege the real-time and idle classes need.
static int check_ioprio(int ioprio)
{
	int cls = ioprio >> IOPRIO_CLASS_SHIFT, data = ioprio & IOPRIO_PRIO_MASK;
	switch (cls) {
	case IOPRIO_CLASS_RT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		return data >= IOPRIO_BE_NR ? -EINVAL : 0;
	case IOPRIO_CLASS_BE:
		return data >= IOPRIO_BE_NR ? -EINVAL : 0;
	case IOPRIO_CLASS_IDLE:
		return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
	case IOPRIO_CLASS_NONE:
		return data ? -EINVAL : 0;
	default:
		return -EINVAL;
	}
}

KAPI asmlinkage long sys_ioprio_set(int which, int who, int ioprio)
{
	// A container's processes share its beancounter's disk time; only the
	// host divides it.
	if (!ve_is_super(get_exec_env()))
		return -EPERM;
	int ret = check_ioprio(ioprio);
	if (ret)
		return ret;
	switch (which) {
	case IOPRIO_WHO_PROCESS:
	case IOPRIO_WHO_PGRP:
	case IOPRIO_WHO_USER: {
		ret = -ESRCH;
		read_lock(&tasklist_lock);
		int err = for_each_prio_task(which - IOPRIO_WHO_PROCESS + PRIO_PROCESS, who, [&](struct task_struct *p) {
			ret = set_task_ioprio(p, ioprio);
			return ret == 0;
		});
		read_unlock(&tasklist_lock);
		return err ? err : ret;
	}
	case IOPRIO_WHO_UBC:
		if (IOPRIO_PRIO_CLASS(ioprio) != IOPRIO_CLASS_BE)
			return -ERANGE;
		// A beancounter's level moves the disk time of every task it
		// charges, whoever they belong to: the administrator's call.
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		return bc_set_ioprio(who, IOPRIO_PRIO_DATA(ioprio));
	default:
		return -EINVAL;
	}
}

KAPI asmlinkage long sys_ioprio_get(int which, int who)
{
	if (which < IOPRIO_WHO_PROCESS || which > IOPRIO_WHO_USER)
		return -EINVAL;
	int ret = -ESRCH;
	read_lock(&tasklist_lock);
	int err = for_each_prio_task(which - IOPRIO_WHO_PROCESS + PRIO_PROCESS, who, [&](struct task_struct *p) {
		int prio = get_task_ioprio(p);
		ret = ret == -ESRCH ? prio : ioprio_best((unsigned short)ret, (unsigned short)prio);
		return true;
	});
	read_unlock(&tasklist_lock);
	return err ? err : ret;
}
