// Signal queues and delivery. Scaffolding: the queues, sending and delivery
// are filled in when signals are built; what exists now is the start-up entry
// point and the calls that set a task's handlers and pending state.
#include <kavix/start_kernel.h>
#include <kavix/signal.h>
#include <kavix/sched.h>

KAPI void signals_init(void) {}

// With no queues yet, nothing is pending but the flag.
KAPI void flush_signals(struct task_struct *t)
{
	SpinIrqSaveGuard guard(&t->sighand->siglock);
	clear_tsk_thread_flag(t, TIF_SIGPENDING);
}

KAPI void ignore_signals(struct task_struct *t)
{
	for (int i = 0; i < _NSIG; i++)
		t->sighand->action[i].sa.sa_handler = SIG_IGN;
	flush_signals(t);
}
