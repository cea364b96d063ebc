/*
 * Where a kernel thread's frame returns to (new tasks start at ret_from_fork
 * in entry.S).
 */
#include <asm/traps.h>

	.text

/*
 * A kernel thread's frame returns here with the function in ebx and its
 * argument in edx; the function's result is the thread's exit code. Both
 * calls take their argument in eax, as every kernel function does.
 *
 * The return to kernel mode leaves the stack pointer inside the frame, at
 * its user-stack word. The thread runs below the frame instead: an exec
 * from it (kernel_execve) writes the user's registers there, which would
 * otherwise overwrite the return addresses of the calls doing the exec.
 */
	.globl kernel_thread_helper
	.type kernel_thread_helper, @function
kernel_thread_helper:
	leal -PT_OLDESP(%esp), %esp
	movl %edx, %eax
	call *%ebx
	call do_exit
	ud2
	.size kernel_thread_helper, . - kernel_thread_helper
