// The end of an environment whose init exits: its other tasks are killed
// and reaped until the init is the last, for the clean-up that follows its
// release. Those that outlived their pid namespace's end are reported.
#include <kavix/ve.h>
#include <kavix/pid.h>
#include <kavix/proc_fs.h>
#include <kavix/rwsem.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/syscalls.h>
#include <kavix/printk.h>
#include <asm/bug.h>

// Every thread of ve but the caller's group gets SIGKILL; one not expected
// to go is reported with its signal state first. Under tasklist_lock.
static void kill_ve_threads(struct ve_struct *ve)
{
	struct task_struct *p;
	list_for_each_entry(p, &ve->vetask_lh, ve_task_info.vetask_list) {
		if (same_thread_group(p, current))
			continue;
		struct task_struct *t = p;
		do {
			BUG_ON(t->ve_task_info.owner_env != ve);
			if (!t->expected_exit) {
				char sigs[256];
				task_sig(t, sigs);
				printk("Lost task: %d/%s/%p\nSignals:%s\n", t->pid, t->comm, t, sigs);
			}
			force_sig_specific(SIGKILL, t);
			t = next_thread(t);
		} while (t != p);
	}
}

KAPI void zap_ve_processes(struct ve_struct *ve)
{
	// The host outlives every namespace made in it.
	if (ve_is_super(ve))
		return;
	WriteSemGuard guard(&ve->op_sem);
	ve->is_running = 0;
	while (atomic_read(&ve->pcounter) > 1) {
		if (sys_wait4(-1, nullptr, __WALL | WNOHANG, nullptr) > 0)
			continue;
		if (atomic_read(&ve->pcounter) == 1)
			break;
		if (signal_pending(current))
			flush_signals(current);
		schedule_timeout_interruptible(1);
		ReadGuard tasks(&tasklist_lock);
		kill_ve_threads(ve);
	}
}
