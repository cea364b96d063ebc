// Process creation as far as kernel threads need it: the task record and its
// stack, the scheduler's and the architecture's parts of the child, its pid
// and its place in the task list. Address spaces, files, signal handlers,
// credentials and namespaces are not copied yet: the process calls add them,
// and until then do_fork refuses a caller that has an address space.
#include <kavix/sched.h>
#include <kavix/start_kernel.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/errno.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <kavix/pid_namespace.h>
#include <kavix/beancounter.h>
#include <kavix/spinlock.h>
#include <kavix/err.h>

int nr_threads = 1; // the boot task
unsigned long total_forks;

KAPI void fork_init(unsigned long mempages) {}
KAPI void proc_caches_init(void) {}

KAPI void __put_task_struct(struct task_struct *tsk)
{
	BUG_ON(tsk == &init_task || !(tsk->state & TASK_DEAD));
	ub_task_put(tsk);
	free_page((unsigned long)tsk->stack);
	kfree(tsk);
}

// Two references: one for the task's life, one that the last switch away
// from it drops.
static struct task_struct *dup_task_struct(struct task_struct *orig)
{
	prepare_to_copy(orig);
	struct task_struct *tsk = (struct task_struct *)kmalloc(sizeof(*tsk), GFP_KERNEL);
	if (!tsk)
		return nullptr;
	unsigned long stack = __get_free_page(GFP_KERNEL);
	if (!stack) {
		kfree(tsk);
		return nullptr;
	}
	memcpy(tsk, orig, sizeof(*tsk));
	tsk->stack = (void *)stack;
	*task_thread_info(tsk) = *task_thread_info(orig);
	task_thread_info(tsk)->task = tsk;
	task_thread_info(tsk)->flags &= ~(1UL << TIF_NEED_RESCHED | 1UL << TIF_SIGPENDING);
	task_thread_info(tsk)->preempt_count = 0;
	atomic_set(&tsk->usage, 2);
	return tsk;
}

static struct pid_namespace *task_pid_ns(struct task_struct *t)
{
	struct pid *pid = t->pids[PIDTYPE_PID].pid;
	return pid ? pid->numbers[pid->level].ns : &init_pid_ns;
}

static struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
					struct pt_regs *regs, unsigned long stack_size)
{
	if (current->mm)
		return (struct task_struct *)ERR_PTR(-ENOSYS);

	struct task_struct *p = dup_task_struct(current);
	if (!p)
		return (struct task_struct *)ERR_PTR(-ENOMEM);

	int retval = ub_task_charge(current, p);
	if (retval)
		goto bad_free;

	p->flags = (p->flags & ~(PF_SUPERPRIV | PF_EXITING)) | PF_FORKNOEXEC;
	p->lock_depth = -1; // the child never holds the big kernel lock
	p->exit_state = 0;
	p->exit_code = 0;
	p->exit_signal = clone_flags & CSIGNAL;
	p->nvcsw = p->nivcsw = 0;
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	INIT_LIST_HEAD(&p->tasks);
	INIT_LIST_HEAD(&p->ve_task_info.vetask_list);
	p->ve_task_info.wakeup_cycles = 0;
	p->ve_task_info.wakeup_seq = 0;
	p->ve_task_info.run_start_cycles = 0;
	p->mm = nullptr;
	p->active_mm = nullptr;
	p->group_leader = p;
	for (auto &link : p->pids) {
		INIT_HLIST_NODE(&link.node);
		link.pid = nullptr;
	}

	{
		struct pid *pid = alloc_pid(task_pid_ns(current), 0);
		if (!pid) {
			retval = -EAGAIN;
			goto bad_uncharge;
		}
		p->pid = pid_nr(pid);
		p->tgid = p->pid;

		sched_fork(p, clone_flags);
		retval = copy_thread(0, clone_flags, stack_start, stack_size, p, regs);
		if (retval) {
			free_pid(pid);
			goto bad_uncharge;
		}

		WriteIrqSaveGuard guard(&tasklist_lock);
		p->real_parent = p->parent = current;
		list_add_tail(&p->sibling, &current->children);
		list_add_tail(&p->tasks, &init_task.tasks);
		attach_pid(p, PIDTYPE_PID, pid);
		struct task_struct *leader = current->group_leader;
		if (leader->pids[PIDTYPE_PGID].pid)
			attach_pid(p, PIDTYPE_PGID, leader->pids[PIDTYPE_PGID].pid);
		if (leader->pids[PIDTYPE_SID].pid)
			attach_pid(p, PIDTYPE_SID, leader->pids[PIDTYPE_SID].pid);
		nr_threads++;
		total_forks++;
	}
	return p;

bad_uncharge:
	ub_task_uncharge(p);
	ub_task_put(p);
bad_free:
	free_page((unsigned long)p->stack);
	kfree(p);
	return (struct task_struct *)ERR_PTR(retval);
}

// The pid of the new task, or a negative error.
KAPI long do_fork(unsigned long clone_flags, unsigned long stack_start, struct pt_regs *regs,
		  unsigned long stack_size, int *parent_tidptr, int *child_tidptr)
{
	struct task_struct *p = copy_process(clone_flags, stack_start, regs, stack_size);
	if (IS_ERR(p))
		return PTR_ERR(p);
	long nr = p->pid;
	wake_up_new_task(p, clone_flags);
	return nr;
}
