/*
 * The saved-frame macro shared by the exception entries (entry.S) and the
 * interrupt entries (irq_entry.S). Assembly only; needs <asm/asm-offsets.h>.
 */
#pragma once
#include <asm/asm-offsets.h>

/*
 * Frame, lowest address first (orig_eax and everything above it are already
 * on the stack when SAVE_ALL runs):
 *	ebx ecx edx esi edi ebp eax ds es fs | orig_eax eip cs eflags [esp ss]
 * The kernel runs with ds = es = user data (flat) and fs = this CPU's area.
 */
.macro SAVE_ALL
	cld
	pushl %fs
	pushl %es
	pushl %ds
	pushl %eax
	pushl %ebp
	pushl %edi
	pushl %esi
	pushl %edx
	pushl %ecx
	pushl %ebx
	movl $(__USER_DS), %edx
	movl %edx, %ds
	movl %edx, %es
	movl $(__KERNEL_PERCPU), %edx
	movl %edx, %fs
.endm
