/*
 * __kernel_vsyscall through sysenter. The kernel returns with sysexit to
 * 0x416 (SYSENTER_RETURN) with the user stack pointer it got in ebp; ecx,
 * edx and ebp are kept on the user stack across the call. A call the kernel
 * restarts resumes two bytes earlier, at the jump back to the entry.
 */
	.text
	.globl __kernel_vsyscall
	.type __kernel_vsyscall, @function
__kernel_vsyscall:
	.cfi_startproc
	push %ecx
	.cfi_adjust_cfa_offset 4
	push %edx
	.cfi_adjust_cfa_offset 4
	push %ebp
	.cfi_adjust_cfa_offset 4
.Lenter_kernel:
	movl %esp, %ebp
	sysenter
	.space 7, 0x90
	.org 0x14, 0x90
	jmp .Lenter_kernel	/* 0x414: the restart point */
	.org 0x16, 0x90
SYSENTER_RETURN:		/* 0x416 */
	pop %ebp
	.cfi_adjust_cfa_offset -4
	pop %edx
	.cfi_adjust_cfa_offset -4
	pop %ecx
	.cfi_adjust_cfa_offset -4
	ret
	.cfi_endproc
	.size __kernel_vsyscall, . - __kernel_vsyscall

#include "sigreturn.S"
