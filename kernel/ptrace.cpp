// Tracing, the architecture-independent half: who may trace whom (with the
// container rules), attaching and detaching, which re-parents the tracee to
// its tracer, the stop-state checks before a request touches the tracee,
// the option bits, the siginfo and event-message requests, and word-wise
// access to the tracee's memory. Register and resume requests are the
// architecture's (arch_ptrace), which passes the rest here.
#include <kavix/ptrace.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/pid.h>
#include <kavix/capability.h>
#include <kavix/security.h>
#include <kavix/binfmts.h>
#include <kavix/mm_types.h>
#include <kavix/ve.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/string.h>
#include <kavix/syscalls.h>
#include <kavix/start_kernel.h>
#include <kavix/smp_lock.h>
#include <kavix/mm.h>
#include <asm/uaccess.h>
#include <asm/processor.h>
#include <asm/bug.h>

// ---- links (tasklist_lock held for writing) ------------------------------------------

// The tracee leaves its real parent's children for the tracer's, and is
// remembered on the real parent's list of traced children.
KAPI void __ptrace_link(struct task_struct *child, struct task_struct *new_parent)
{
	BUG_ON(!list_empty(&child->ptrace_list));
	if (child->parent == new_parent)
		return;
	list_add(&child->ptrace_list, &child->parent->ptrace_children);
	list_del_init(&child->sibling);
	child->parent = new_parent;
	list_add_tail(&child->sibling, &new_parent->children);
}

// A tracee let go while stopped for its tracer goes back to the group stop
// if one is still in effect, else it runs on.
KAPI void ptrace_untrace(struct task_struct *child)
{
	SpinGuard guard(&child->sighand->siglock);
	if (child->state == TASK_TRACED) {
		if (child->signal->flags & SIGNAL_STOP_STOPPED)
			child->state = TASK_STOPPED;
		else
			signal_wake_up(child, 1);
	}
}

KAPI void __ptrace_unlink(struct task_struct *child)
{
	BUG_ON(!child->ptrace);
	child->ptrace = 0;
	if (!list_empty(&child->ptrace_list)) {
		list_del_init(&child->ptrace_list);
		list_del_init(&child->sibling);
		child->parent = child->real_parent;
		list_add_tail(&child->sibling, &child->parent->children);
	}
	if (child->state == TASK_TRACED)
		ptrace_untrace(child);
}

// ---- checks ---------------------------------------------------------------------------

// The child must be traced by the caller and stopped for it; kill skips
// the stop test (PTRACE_KILL of a running tracee proceeds).
KAPI int ptrace_check_attach(struct task_struct *child, int kill)
{
	int ret = -ESRCH;
	read_lock(&tasklist_lock);
	if ((child->ptrace & PT_PTRACED) && child->parent == current &&
	    (!(child->ptrace & PT_ATTACHED) || child->real_parent != current) && child->signal) {
		ret = 0;
		SpinIrqSaveGuard guard(&child->sighand->siglock);
		if (child->state == TASK_STOPPED)
			child->state = TASK_TRACED;
		else if (child->state != TASK_TRACED && !kill)
			ret = -ESRCH;
	}
	read_unlock(&tasklist_lock);
	if (!ret && !kill)
		wait_task_inactive(child);
	return ret;
}

// The caller holds the task's lock.
KAPI int __ptrace_may_attach(struct task_struct *task)
{
	if (task == current)
		return 0;
	if ((current->uid != task->euid || current->uid != task->suid || current->uid != task->uid ||
	     current->gid != task->egid || current->gid != task->sgid || current->gid != task->gid) &&
	    !capable(CAP_SYS_PTRACE))
		return -EPERM;
	smp_rmb();
	int dumpable = 0, ve_mark = 0;
	if (task->mm) {
		dumpable = get_dumpable(task->mm);
		ve_mark = task->mm->dumpable;
	}
	if (!dumpable && !capable(CAP_SYS_PTRACE))
		return -EPERM;
	// Inside a container only its own processes that were made there may
	// be traced; the host may trace everything.
	struct ve_struct *exec_env = get_exec_env();
	if (ve_mark != 1 && !ve_is_super(exec_env))
		return -EPERM;
	if (!ve_is_super(exec_env) && exec_env != task->ve_task_info.owner_env)
		return -EPERM;
	return cap_ptrace(current, task);
}

KAPI int ptrace_may_attach(struct task_struct *task)
{
	task_lock(task);
	int err = __ptrace_may_attach(task);
	task_unlock(task);
	return !err;
}

// ---- attach and detach -----------------------------------------------------------------

KAPI int ptrace_attach(struct task_struct *task)
{
	if (task->pid <= 1 || same_thread_group(task, current))
		return -EPERM;

	int retval;
	unsigned long flags;
	// The task lock comes before tasklist_lock here, the other order
	// elsewhere: back off rather than wait for the list lock holding it.
	for (;;) {
		task_lock(task);
		if (write_trylock(&tasklist_lock)) {
			local_irq_save(flags);
			break;
		}
		task_unlock(task);
		while (!write_can_lock(&tasklist_lock))
			cpu_relax();
	}

	retval = -EPERM;
	if (!task->mm || task->ptrace)
		goto bad;
	retval = __ptrace_may_attach(task);
	if (retval)
		goto bad;
	retval = -EPERM;
	// Entered its container from the host: not to be traced from inside.
	if (task->mm->dumpable == 2)
		goto bad;

	task->ptrace |= PT_PTRACED;
	if (task->real_parent != current)
		task->ptrace |= PT_ATTACHED;
	if (capable(CAP_SYS_PTRACE))
		task->ptrace |= PT_PTRACE_CAP;
	__ptrace_link(task, current);
	force_sig_specific(SIGSTOP, task);
	retval = 0;
bad:
	local_irq_restore(flags);
	write_unlock(&tasklist_lock);
	task_unlock(task);
	return retval;
}

KAPI int ptrace_traceme(void)
{
	int ret = -EPERM;
	task_lock(current);
	if (!(current->ptrace & PT_PTRACED)) {
		ret = cap_ptrace(current->parent, current);
		if (!ret)
			current->ptrace |= PT_PTRACED;
	}
	task_unlock(current);
	return ret;
}

KAPI int ptrace_detach(struct task_struct *child, unsigned int data)
{
	if (!valid_signal(data))
		return -EIO;
	ptrace_disable(child);
	clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);

	WriteIrqSaveGuard guard(&tasklist_lock);
	// The tracee may have been let go while it exited.
	if (child->ptrace) {
		child->exit_code = data;
		__ptrace_unlink(child);
		if (child->exit_state != EXIT_ZOMBIE)
			wake_up_process(child);
	}
	return 0;
}

KAPI struct task_struct *ptrace_get_task_struct(pid_t pid)
{
	// Init is nobody's to trace.
	if (pid == 1)
		return (struct task_struct *)ERR_PTR(-EPERM);
	read_lock(&tasklist_lock);
	struct task_struct *child = find_task_by_vpid(pid);
	if (child)
		get_task_struct(child);
	read_unlock(&tasklist_lock);
	return child ? child : (struct task_struct *)ERR_PTR(-ESRCH);
}

// ---- requests -----------------------------------------------------------------------------

static int ptrace_setoptions(struct task_struct *child, long data)
{
	child->ptrace &= ~PT_TRACE_MASK;
	if (data & PTRACE_O_TRACESYSGOOD)
		child->ptrace |= PT_TRACESYSGOOD;
	if (data & PTRACE_O_TRACEFORK)
		child->ptrace |= PT_TRACE_FORK;
	if (data & PTRACE_O_TRACEVFORK)
		child->ptrace |= PT_TRACE_VFORK;
	if (data & PTRACE_O_TRACECLONE)
		child->ptrace |= PT_TRACE_CLONE;
	if (data & PTRACE_O_TRACEEXEC)
		child->ptrace |= PT_TRACE_EXEC;
	if (data & PTRACE_O_TRACEVFORKDONE)
		child->ptrace |= PT_TRACE_VFORK_DONE;
	if (data & PTRACE_O_TRACEEXIT)
		child->ptrace |= PT_TRACE_EXIT;
	return (data & ~PTRACE_O_MASK) ? -EINVAL : 0;
}

// The record the stopped child's signal carries, read or replaced under
// its siglock.
static int ptrace_siginfo(struct task_struct *child, siginfo_t *info, bool write)
{
	int error = -ESRCH;
	read_lock(&tasklist_lock);
	if (child->sighand) {
		error = -EINVAL;
		SpinIrqSaveGuard guard(&child->sighand->siglock);
		if (child->last_siginfo) {
			if (write)
				*child->last_siginfo = *info;
			else
				*info = *child->last_siginfo;
			error = 0;
		}
	}
	read_unlock(&tasklist_lock);
	return error;
}

KAPI int ptrace_request(struct task_struct *child, long request, long addr, long data)
{
	switch (request) {
	case PTRACE_DETACH:
		return ptrace_detach(child, data);
	case PTRACE_SETOPTIONS:
	case PTRACE_OLDSETOPTIONS:
		return ptrace_setoptions(child, data);
	case PTRACE_GETEVENTMSG:
		return put_user(child->ptrace_message, (unsigned long *)data);
	case PTRACE_GETSIGINFO: {
		siginfo_t info;
		int ret = ptrace_siginfo(child, &info, false);
		if (!ret)
			ret = copy_siginfo_to_user((siginfo_t *)data, &info);
		return ret;
	}
	case PTRACE_SETSIGINFO: {
		siginfo_t info;
		if (copy_from_user(&info, (siginfo_t *)data, sizeof(info)))
			return -EFAULT;
		return ptrace_siginfo(child, &info, true);
	}
	default:
		return -EIO;
	}
}

// ---- the tracee's memory ----------------------------------------------------------------

KAPI int generic_ptrace_peekdata(struct task_struct *tsk, long addr, long data)
{
	unsigned long word;
	if (access_process_vm(tsk, (unsigned long)addr, &word, sizeof(word), 0) != sizeof(word))
		return -EIO;
	return put_user(word, (unsigned long *)data);
}

KAPI int generic_ptrace_pokedata(struct task_struct *tsk, long addr, long data)
{
	if (access_process_vm(tsk, (unsigned long)addr, &data, sizeof(data), 1) != sizeof(data))
		return -EIO;
	return 0;
}

KAPI int ptrace_readdata(struct task_struct *tsk, unsigned long src, char *dst, int len)
{
	int copied = 0;
	while (len > 0) {
		char buf[128];
		int this_len = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
		int got = access_process_vm(tsk, src, buf, this_len, 0);
		if (!got)
			return copied ? copied : -EIO;
		if (copy_to_user(dst, buf, got))
			return -EFAULT;
		copied += got;
		src += got;
		dst += got;
		len -= got;
	}
	return copied;
}

KAPI int ptrace_writedata(struct task_struct *tsk, char *src, unsigned long dst, int len)
{
	int copied = 0;
	while (len > 0) {
		char buf[128];
		int this_len = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
		if (copy_from_user(buf, src, this_len))
			return -EFAULT;
		int done = access_process_vm(tsk, dst, buf, this_len, 1);
		if (!done)
			return copied ? copied : -EIO;
		copied += done;
		src += done;
		dst += done;
		len -= done;
	}
	return copied;
}

// ---- the call -------------------------------------------------------------------------------

KAPI long sys_ptrace(long request, long pid, long addr, long data)
{
	lock_kernel();
	long ret;
	if (request == PTRACE_TRACEME) {
		ret = ptrace_traceme();
	} else {
		struct task_struct *child = ptrace_get_task_struct((pid_t)pid);
		if (IS_ERR(child)) {
			ret = PTR_ERR(child);
		} else {
			if (request == PTRACE_ATTACH) {
				ret = ptrace_attach(child);
			} else {
				ret = ptrace_check_attach(child, request == PTRACE_KILL);
				if (!ret)
					ret = arch_ptrace(child, request, addr, data);
			}
			put_task_struct(child);
		}
	}
	unlock_kernel();
	return ret;
}
