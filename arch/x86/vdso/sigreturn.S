/*
 * The signal-frame return routines, at fixed offsets so that frames can
 * point at them: 0x500 for sigreturn (the frame's signal number is popped
 * first), 0x600 for rt_sigreturn. Included after __kernel_vsyscall.
 */
	.org 0x100, 0x90
	.globl __kernel_sigreturn
	.type __kernel_sigreturn, @function
__kernel_sigreturn:
	.cfi_startproc
	.cfi_signal_frame
	popl %eax
	movl $119, %eax		/* sigreturn */
	int $0x80
	.cfi_endproc
	.size __kernel_sigreturn, . - __kernel_sigreturn

	.org 0x200, 0x90
	.globl __kernel_rt_sigreturn
	.type __kernel_rt_sigreturn, @function
__kernel_rt_sigreturn:
	.cfi_startproc
	.cfi_signal_frame
	movl $173, %eax		/* rt_sigreturn */
	int $0x80
	.cfi_endproc
	.size __kernel_rt_sigreturn, . - __kernel_rt_sigreturn
