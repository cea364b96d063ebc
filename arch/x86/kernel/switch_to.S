/*
 * Where a new task starts: ret_from_fork finishes the switch that brought it
 * here and returns through the register frame that copy_thread built, and
 * kernel_thread_helper is where a kernel thread's frame returns to.
 */
#define PV_CPU_iret 116		/* offsetof(struct pv_cpu_ops, iret), checked in process.cpp */

	.text

/*
 * Entered from __switch_to's return with the previous task in eax and the
 * stack pointer at the new task's frame (struct pt_regs, lowest address
 * first: ebx ecx edx esi edi ebp eax ds es fs orig_eax eip cs eflags
 * [esp ss]). The system-call exit path, when it comes, supplies the full
 * version that also returns to user mode; this one serves kernel frames.
 */
	.weak ret_from_fork
	.type ret_from_fork, @function
ret_from_fork:
	pushl %eax
	call schedule_tail
	addl $4, %esp
	popl %ebx
	popl %ecx
	popl %edx
	popl %esi
	popl %edi
	popl %ebp
	popl %eax
	popl %ds
	popl %es
	popl %fs
	addl $4, %esp			/* orig_eax */
	jmp *%cs:pv_cpu_ops + PV_CPU_iret
	.size ret_from_fork, . - ret_from_fork

/*
 * A kernel thread's frame returns here with the function in ebx and its
 * argument in edx; the function's result is the thread's exit code.
 */
	.globl kernel_thread_helper
	.type kernel_thread_helper, @function
kernel_thread_helper:
	pushl %edx
	call *%ebx
	pushl %eax
	call do_exit
	ud2
	.size kernel_thread_helper, . - kernel_thread_helper
