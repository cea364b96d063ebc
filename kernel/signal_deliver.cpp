// Signal delivery as far as exit and the restartable calls need it: the
// death report to the parent and the restart that refuses.
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/spinlock.h>
#include <kavix/wait.h>
#include <kavix/errno.h>
#include <asm/thread_info.h>
#include <asm/siginfo.h>
#include <asm/bug.h>

// A parent that ignores SIGCHLD (or asked for no zombies) gets no death
// report, and its child is released at once. Filled in when signal queues
// are built: until then the parent is only woken, no signal is queued.
KAPI void do_notify_parent(struct task_struct *tsk, int sig)
{
	BUG_ON(sig == -1);
	struct sighand_struct *psig = tsk->parent->sighand;
	unsigned long flags;
	spin_lock_irqsave(&psig->siglock, flags);
	if (!tsk->ptrace && sig == SIGCHLD &&
	    (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN ||
	     (psig->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDWAIT)))
		tsk->exit_signal = -1;
	__wake_up_sync(&tsk->parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1);
	spin_unlock_irqrestore(&psig->siglock, flags);
}

KAPI long do_no_restart_syscall(struct restart_block *param) { return -EINTR; }
