/*
 * Kernel entry from exceptions and the common way back: each stub builds the
 * saved frame (struct pt_regs) and calls its handler with (frame, error code);
 * every exception leaves through ret_from_exception. The system-call and
 * hardware-interrupt entries share the frame and the exit and join this file.
 */
#include <asm/asm-offsets.h>
#include <asm/traps.h>

#define THREAD_SIZE 4096
#define SEGMENT_RPL_MASK 0x3
#define SEGMENT_TI_MASK 0x4
#define SEGMENT_LDT 0x4
#define USER_RPL 0x3
/* Work bits that send a return to user mode through the work loop. */
#define _TIF_WORK_MASK 0xff1e

#define GET_THREAD_INFO(reg) \
	movl $-THREAD_SIZE, reg; \
	andl %esp, reg

/* The paravirt interrupt-flag slots are plain C functions: they may change
 * EAX, ECX and EDX, which the caller keeps. */
#define DISABLE_INTERRUPTS \
	pushl %eax; pushl %ecx; pushl %edx; \
	call *pv_irq_ops + PV_IRQ_irq_disable; \
	popl %edx; popl %ecx; popl %eax
#define ENABLE_INTERRUPTS \
	pushl %eax; pushl %ecx; pushl %edx; \
	call *pv_irq_ops + PV_IRQ_irq_enable; \
	popl %edx; popl %ecx; popl %eax
#define INTERRUPT_RETURN jmp *%cs:pv_cpu_ops + PV_CPU_iret

/* SAVE_ALL: the frame every entry builds. */
#include <asm/entry_macros.h>

.macro RESTORE_INT_REGS
	popl %ebx
	popl %ecx
	popl %edx
	popl %esi
	popl %edi
	popl %ebp
	popl %eax
.endm

/* A selector that no longer loads (its descriptor changed while we were in
 * the kernel) is replaced by the null selector and the load retried. */
.macro RESTORE_REGS
	RESTORE_INT_REGS
1:	popl %ds
2:	popl %es
3:	popl %fs
	.pushsection .fixup, "ax"
4:	movl $0, (%esp)
	jmp 1b
5:	movl $0, (%esp)
	jmp 2b
6:	movl $0, (%esp)
	jmp 3b
	.popsection
	.pushsection __ex_table, "a"
	.align 4
	.long 1b, 4b
	.long 2b, 5b
	.long 3b, 6b
	.popsection
.endm

/*
 * On the 16-bit "espfix" stack segment the stack pointer is an offset into
 * that segment: add the segment's base (this CPU's GDT entry 26) to get the
 * flat address of the same memory and continue on the flat kernel stack.
 * Needs fs = this CPU's area; changes eax, ecx, edx.
 */
.macro UNWIND_ESPFIX_STACK
	movl %ss, %eax
	cmpw $__ESPFIX_SS, %ax
	jne 27f
	movl %fs:gdt_page + GDT_ENTRY_ESPFIX_SS * 8, %edx
	movl %fs:gdt_page + GDT_ENTRY_ESPFIX_SS * 8 + 4, %eax
	shrl $16, %edx			/* base 0-15 */
	movl %eax, %ecx
	andl $0xff000000, %eax		/* base 24-31 */
	andl $0x000000ff, %ecx
	shll $16, %ecx			/* base 16-23 */
	orl %ecx, %eax
	orl %edx, %eax
	addl %esp, %eax
	pushl $(__KERNEL_DS)
	pushl %eax
	lss (%esp), %esp
27:
.endm

	.text

/*
 * The common exit of exceptions (and, later, of interrupts). Kernel code is
 * never preempted on the way out: a return to kernel mode restores at once.
 */
	.globl ret_from_exception, ret_from_intr
ret_from_exception:
ret_from_intr:
	GET_THREAD_INFO(%ebp)
check_userspace:
	movl PT_EFLAGS(%esp), %eax	/* VM bit and the interrupted privilege */
	movb PT_CS(%esp), %al
	andl $(X86_EFLAGS_VM | SEGMENT_RPL_MASK), %eax
	cmpl $USER_RPL, %eax
	jb restore_nocheck

	.globl resume_userspace
resume_userspace:
	/* No wake-up may slip in between the check of the work bits and the
	 * return. The work loop (rescheduling, signal delivery) comes with the
	 * system-call exit path and joins here; until then there is no user
	 * mode to return to and the bits are not looked at. */
	DISABLE_INTERRUPTS

	.globl restore_all
restore_all:
	movl PT_EFLAGS(%esp), %eax
	movb PT_OLDSS(%esp), %ah
	movb PT_CS(%esp), %al
	andl $(X86_EFLAGS_VM | (SEGMENT_TI_MASK << 8) | SEGMENT_RPL_MASK), %eax
	cmpl $((SEGMENT_LDT << 8) | USER_RPL), %eax
	je ldt_ss
	.globl restore_nocheck
restore_nocheck:
	RESTORE_REGS
	addl $4, %esp			/* orig_eax */
	INTERRUPT_RETURN

/* A return to a 16-bit LDT stack segment needs the espfix stack; that fix
 * belongs to the system-call exit path and joins it here. */
ldt_ss:
	jmp restore_nocheck

/* The native iret slot's single instruction: a faulting iret (a bad user
 * segment or address) becomes the "iret exception" of the returning task. */
	.pushsection __ex_table, "a"
	.align 4
	.long native_iret, iret_exc
	.popsection

	.pushsection .fixup, "ax"
iret_exc:
	ENABLE_INTERRUPTS
	pushl $0			/* no error code */
	pushl $do_iret_error
	jmp error_code
	.popsection

/*
 * The common exception entry. On entry the stack holds the handler address
 * (in what becomes the fs slot), the error code (the orig_eax slot), and the
 * processor's eip, cs, eflags [esp, ss].
 */
error_code:
	pushl %es
	pushl %ds
	pushl %eax
	pushl %ebp
	pushl %edi
	pushl %esi
	pushl %edx
	pushl %ecx
	pushl %ebx
	cld
	pushl %fs
	movl $(__KERNEL_PERCPU), %ecx
	movl %ecx, %fs
	UNWIND_ESPFIX_STACK
	popl %ecx			/* the interrupted fs */
	movl PT_FS(%esp), %edi		/* handler */
	movl PT_ORIG_EAX(%esp), %edx	/* error code */
	movl $-1, PT_ORIG_EAX(%esp)	/* no system call to restart */
	movl %ecx, PT_FS(%esp)
	movl $(__USER_DS), %ecx
	movl %ecx, %ds
	movl %ecx, %es
	movl %esp, %eax
	pushl %edx
	pushl %eax
	call *%edi
	addl $8, %esp
	jmp ret_from_exception

.macro NOERR_STUB name, handler
	.globl \name
	.align 4
\name:
	pushl $0
	pushl $\handler
	jmp error_code
.endm

.macro ERR_STUB name, handler
	.globl \name
	.align 4
\name:
	pushl $\handler
	jmp error_code
.endm

	NOERR_STUB divide_error, do_divide_error
	NOERR_STUB overflow, do_overflow
	NOERR_STUB bounds, do_bounds
	NOERR_STUB invalid_op, do_invalid_op
	NOERR_STUB coprocessor_segment_overrun, do_coprocessor_segment_overrun
	NOERR_STUB spurious_interrupt_bug, do_spurious_interrupt_bug
	NOERR_STUB coprocessor_error, do_coprocessor_error
	NOERR_STUB simd_coprocessor_error, do_simd_coprocessor_error
	ERR_STUB invalid_TSS, do_invalid_TSS
	ERR_STUB segment_not_present, do_segment_not_present
	ERR_STUB stack_segment, do_stack_segment
	ERR_STUB general_protection, do_general_protection
	ERR_STUB alignment_check, do_alignment_check
	ERR_STUB page_fault, do_page_fault

	/* The handler is whatever machine_check_vector holds at the time. */
	.globl machine_check
	.align 4
machine_check:
	pushl $0
	pushl machine_check_vector
	jmp error_code

/* Entries that build the frame themselves: orig_eax -1, error code 0.
 * The debug and NMI entries' stack fix for a trap on the first instruction
 * of the sysenter path joins them with that path. */
.macro FRAME_STUB name, handler
	.globl \name
	.align 4
\name:
	pushl $-1
	SAVE_ALL
	movl %esp, %eax
	pushl $0
	pushl %eax
	call \handler
	addl $8, %esp
	jmp ret_from_exception
.endm

	FRAME_STUB debug, do_debug
	FRAME_STUB int3, do_int3

	/* CR0.EM set: no coprocessor, emulate (or refuse); else the task's
	 * first FPU use since its last switch: load its state. */
	.globl device_not_available
	.align 4
device_not_available:
	pushl $-1
	SAVE_ALL
	call *pv_cpu_ops + PV_CPU_read_cr0
	testl $0x4, %eax
	jne 1f
	call math_state_restore
	jmp ret_from_exception
1:	pushl $0
	call math_emulate
	addl $4, %esp
	jmp ret_from_exception

/*
 * The NMI may arrive anywhere, including on the espfix stack, and returns
 * without the exit work checks.
 */
	.globl nmi
	.align 4
nmi:
	pushl %eax
	movl %ss, %eax
	cmpw $__ESPFIX_SS, %ax
	popl %eax
	je nmi_espfix_stack
	pushl $-1
	SAVE_ALL
	movl %esp, %eax
	pushl $0
	pushl %eax
	call do_nmi
	addl $8, %esp
	jmp restore_nocheck

/* Keep a far pointer back to the espfix stack, copy the interrupt frame
 * (eip, cs, eflags) below it, run on the flat stack and return through the
 * espfix stack. */
nmi_espfix_stack:
	pushl %ss
	pushl %esp
	addl $4, (%esp)
	.rept 3
	pushl 16(%esp)
	.endr
	pushl $-1
	SAVE_ALL
	UNWIND_ESPFIX_STACK
	movl %esp, %eax
	pushl $0
	pushl %eax
	call do_nmi
	addl $8, %esp
	RESTORE_REGS
	lss 12 + 4(%esp), %esp
	INTERRUPT_RETURN
