// Secure computing: a mode set once per task; in mode 1 every system call
// outside the four allowed ones ends the task with SIGKILL.
#include <kavix/seccomp.h>
#include <kavix/sched.h>
#include <kavix/errno.h>
#include <asm/siginfo.h>
#include <asm/processor.h>

static const int mode1_syscalls[] = {3, 4, 1, 119, 0}; // read, write, exit, sigreturn

KAPI void __secure_computing(int this_syscall)
{
	if (current->seccomp_mode == 1) {
		for (const int *s = mode1_syscalls; *s; s++)
			if (*s == this_syscall)
				return;
	}
	do_exit(SIGKILL);
}

KAPI long prctl_get_seccomp(void) { return current->seccomp_mode; }

KAPI long prctl_set_seccomp(unsigned long seccomp_mode)
{
	if (current->seccomp_mode)
		return -EPERM;
	if (seccomp_mode != 1)
		return -EINVAL;
	current->seccomp_mode = seccomp_mode;
	set_tsk_thread_flag(current, TIF_SECCOMP);
	// Strict mode leaves no clock to time a neighbour's work by.
	disable_TSC();
	return 0;
}
