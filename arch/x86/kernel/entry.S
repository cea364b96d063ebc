/*
 * Kernel entry and the common way back. System calls enter through the
 * software interrupt 0x80 (system_call) or sysenter (sysenter_entry), build
 * the saved frame (struct pt_regs), call their handler from sys_call_table
 * and leave through the shared exit with its work loop (rescheduling,
 * signals, tracing). Each exception stub builds the same frame and calls its
 * handler with (frame, error code); exceptions, interrupts and new tasks
 * leave through the same exit.
 */
#include <asm/asm-offsets.h>
#include <asm/traps.h>

#define SEGMENT_RPL_MASK 0x3
#define SEGMENT_TI_MASK 0x4
#define SEGMENT_LDT 0x4
#define USER_RPL 0x3
/* Work bits: entry tracing, all work after a call, exit tracing, and the
 * bits that send a return to user mode through the work loop. */
#define _TIF_WORK_SYSCALL_ENTRY 0x00e1
#define _TIF_ALLWORK_MASK 0xff7f
#define _TIF_WORK_SYSCALL_EXIT 0x0049
#define _TIF_SINGLESTEP 0x0008
#define _TIF_NEED_RESCHED 0x0004
#define _TIF_IRET 0x0010
#define ENOSYS 38
#define EFAULT 14

#define GET_THREAD_INFO(reg) \
	movl $-THREAD_SIZE, reg; \
	andl %esp, reg

/* Every use of a paravirt slot is a recorded site, rewritten at boot: on
 * bare hardware into the instruction itself (cli, sti, iret, sti; sysexit).
 * The interrupt-flag slots are plain C functions that may change EAX, ECX
 * and EDX, which the entry code keeps: those sites save all three and let
 * the replacement change none. */
#define PARA_SITE(type, clobbers, ops) \
771:	ops; \
772:	.pushsection .parainstructions, "a"; \
	.balign 4; \
	.long 771b; \
	.byte type; \
	.byte 772b - 771b; \
	.short clobbers; \
	.popsection
#define PV_TYPE(base, offset) ((base) + (offset) / 4)
#define DISABLE_INTERRUPTS \
	PARA_SITE(PV_TYPE(PARAVIRT_TYPE_IRQ, PV_IRQ_irq_disable), 0, \
		pushl %eax; pushl %ecx; pushl %edx; \
		call *pv_irq_ops + PV_IRQ_irq_disable; \
		popl %edx; popl %ecx; popl %eax)
#define ENABLE_INTERRUPTS \
	PARA_SITE(PV_TYPE(PARAVIRT_TYPE_IRQ, PV_IRQ_irq_enable), 0, \
		pushl %eax; pushl %ecx; pushl %edx; \
		call *pv_irq_ops + PV_IRQ_irq_enable; \
		popl %edx; popl %ecx; popl %eax)
/* Patched, the iret sits at the site itself: its fault goes to the same
 * fix-up as one of the slot's routine. */
#define INTERRUPT_RETURN \
	PARA_SITE(PV_TYPE(PARAVIRT_TYPE_CPU, PV_CPU_iret), 0, jmp *%cs:pv_cpu_ops + PV_CPU_iret); \
	.pushsection __ex_table, "a"; \
	.align 4; \
	.long 771b, iret_exc; \
	.popsection
#define ENABLE_INTERRUPTS_SYSEXIT \
	PARA_SITE(PV_TYPE(PARAVIRT_TYPE_CPU, PV_CPU_irq_enable_sysexit), 0, \
		jmp *%cs:pv_cpu_ops + PV_CPU_irq_enable_sysexit)

/* The sysexit return of a sysenter frame: eax already holds the result.
 * A bad %fs selector left in the frame is dropped rather than faulted on. */
.macro SYSEXIT_FROM_FRAME
	movl PT_EIP(%esp), %edx
	movl PT_OLDESP(%esp), %ecx
	xorl %ebp, %ebp
2:	mov PT_FS(%esp), %fs
	ENABLE_INTERRUPTS_SYSEXIT
	.pushsection .fixup, "ax"
3:	movl $0, PT_FS(%esp)
	jmp 2b
	.popsection
	.pushsection __ex_table, "a"
	.align 4
	.long 2b, 3b
	.popsection
.endm

/* A slot read after SAVE_ALL: every register may change. */
#define GET_CR0_INTO_EAX \
	PARA_SITE(PV_TYPE(PARAVIRT_TYPE_CPU, PV_CPU_read_cr0), 7, call *pv_cpu_ops + PV_CPU_read_cr0)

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

/* The selectors SAVE_ALL and error_code load: user data for ds and es,
 * then this CPU's area for fs. */
	.section .rodata
	.balign 4
	.globl entry_selectors
entry_selectors:
	.word __USER_DS, __KERNEL_PERCPU
	.size entry_selectors, . - entry_selectors

	.text

/*
 * A new task starts here, on the frame copy_thread built, with the task
 * that ran before in eax and itself in edx; it finishes the switch and
 * leaves as a system call returning 0 does.
 */
	.globl ret_from_fork
	.type ret_from_fork, @function
ret_from_fork:
	call __switch_to		/* prev and next are its register arguments */
	call schedule_tail		/* prev, returned, is already its argument */
	GET_THREAD_INFO(%ebp)
	pushl $0x0202
	popfl
	jmp syscall_exit
	.size ret_from_fork, . - ret_from_fork

/*
 * For tasks rebuilt by restore code: the word at the stack top, if not zero,
 * is called with its own address, then 256 bytes of restore state go.
 */
	.globl i386_ret_from_resume
	.type i386_ret_from_resume, @function
i386_ret_from_resume:
	call schedule_tail
	GET_THREAD_INFO(%ebp)
	movl (%esp), %ecx
	testl %ecx, %ecx
	jz 1f
	movl %esp, %eax
	pushl %eax
	call *%ecx
	addl $4, %esp
1:	addl $256, %esp
	pushl $0x0202
	popfl
	jmp syscall_exit
	.size i386_ret_from_resume, . - i386_ret_from_resume

/*
 * The common exit of exceptions and interrupts. Kernel code is never
 * preempted on the way out: a return to kernel mode restores at once.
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

	/* No wake-up or signal may slip in between the check of the work
	 * bits and the return: interrupts stay off from here. */
	.globl resume_userspace
resume_userspace:
	DISABLE_INTERRUPTS
	movl TI_flags(%ebp), %ecx
	andl $_TIF_WORK_MASK, %ecx
	jne work_pending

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

/*
 * iret to a 16-bit stack segment restores only the low half of ESP and
 * leaves the high half of the kernel's stack pointer visible. Return through
 * the espfix segment instead: the same memory at an offset whose high half
 * is the user's own.
 */
ldt_ss:
	larl PT_OLDSS(%esp), %eax
	jnz restore_nocheck
	testl $0x00400000, %eax		/* a 32-bit stack segment needs nothing */
	jnz restore_nocheck
	cmpl $0, pv_info + PARAVIRT_enabled
	jne restore_nocheck
	movl %esp, %edx			/* kernel esp */
	pushl %edx
	movl PT_OLDESP + 4(%esp), %eax	/* user esp */
	pushl %eax
	call patch_espfix_desc
	addl $8, %esp
	pushl $__ESPFIX_SS
	pushl %eax			/* the new stack offset */
	DISABLE_INTERRUPTS
	lss (%esp), %esp
	jmp restore_nocheck

/* A sysenter call's work besides the reschedule alone: the tracer's, or
 * the work loop's, into which it runs on with the flags in ecx. */
sysenter_exit_other:
	movl TI_flags(%ebp), %ecx
	testl $_TIF_WORK_SYSCALL_EXIT, %ecx
	jnz syscall_exit_work

/*
 * Work before a return to user mode: reschedule while asked to, then let
 * do_notify_resume deliver signals (from a vm86 frame, after switching back
 * to the 32-bit frame of the vm86 call).
 */
work_pending:
	movl %ecx, %eax
	andl $_TIF_WORK_MASK, %eax
	cmpl $_TIF_IRET, %eax
	je work_iret
	testb $_TIF_NEED_RESCHED, %cl
	jz work_notifysig
work_resched:
	call schedule_user_return
	DISABLE_INTERRUPTS
	movl TI_flags(%ebp), %ecx
	andl $_TIF_WORK_MASK, %ecx
	jz restore_all
	testb $_TIF_NEED_RESCHED, %cl
	jnz work_resched

work_notifysig:
	testl $X86_EFLAGS_VM, PT_EFLAGS(%esp)
	movl %esp, %eax
	jne work_notifysig_v86
1:	pushl %ecx			/* flags */
	pushl $0
	pushl %eax			/* frame */
	xorl %edx, %edx
	call do_notify_resume
	addl $12, %esp
	jmp check_userspace

/* Only the iret return was asked for (after sigreturn or execve changed the
 * frame), and restore_all is that return; interrupts are still off. A vm86
 * frame goes the long way, which leaves vm86 mode first. */
work_iret:
	testl $X86_EFLAGS_VM, PT_EFLAGS(%esp)
	jne work_notifysig
	lock; andl $~_TIF_IRET, TI_flags(%ebp)
	jmp restore_all

work_notifysig_v86:
	pushl %ecx
	pushl %eax
	call save_v86_state		/* gives the 32-bit frame to go on with */
	addl $4, %esp
	popl %ecx
	movl %eax, %esp
	jmp 1b

/*
 * System calls through the software interrupt 0x80: number in eax,
 * arguments in ebx, ecx, edx, esi, edi, ebp, which are the first six words
 * of the frame and so the handler's stack arguments.
 */
	.globl system_call
	.type system_call, @function
	.align 4
system_call:
	pushl %eax			/* orig_eax */
	SAVE_ALL
	GET_THREAD_INFO(%ebp)
	testl $_TIF_WORK_SYSCALL_ENTRY, TI_flags(%ebp)
	jnz syscall_trace_entry
	cmpl $NR_syscalls, %eax
	jae syscall_badsys
syscall_call:
	call *sys_call_table(, %eax, 4)
	movl %eax, PT_EAX(%esp)
syscall_exit:
	DISABLE_INTERRUPTS
	testl $X86_EFLAGS_TF, PT_EFLAGS(%esp)
	jz 1f
	lock; orl $_TIF_SINGLESTEP, TI_flags(%ebp)
1:	movl TI_flags(%ebp), %ecx
	testl $_TIF_ALLWORK_MASK, %ecx
	jne syscall_exit_work
	jmp restore_all
	.size system_call, . - system_call

/*
 * sysenter from __kernel_vsyscall: interrupts off, the stack pointer at this
 * CPU's small esp1 stack, the user stack pointer in ebp with the sixth
 * argument at its top, and the return address in thread_info. The first
 * instruction is the one the debug and NMI entries recognise.
 */
	.globl sysenter_entry
	.type sysenter_entry, @function
	.align 4
sysenter_entry:
	movl TSS_sysenter_esp0(%esp), %esp
	.globl sysenter_past_esp
sysenter_past_esp:
	ENABLE_INTERRUPTS
	pushl $(__USER_DS)
	pushl %ebp
	pushfl
	pushl $(__USER_CS)
	/* The frame's top is 8 bytes below the stack end, thread_info at its
	 * base: sysenter_return lies this far above the four words pushed. */
	pushl (TI_sysenter_return - THREAD_SIZE + 8 + 4 * 4)(%esp)

	cmpl $(__PAGE_OFFSET - 3), %ebp
	jae syscall_fault
1:	movl (%ebp), %ebp		/* the sixth argument */
	.pushsection __ex_table, "a"
	.align 4
	.long 1b, syscall_fault
	.popsection

	pushl %eax			/* orig_eax */
	SAVE_ALL
	/* The whole frame sits at the stack's top, whose base is
	 * thread_info: one step from the stack pointer reaches it. */
	leal (PT_OLDSS + 4 + 8 - THREAD_SIZE)(%esp), %ebp
	testl $_TIF_WORK_SYSCALL_ENTRY, TI_flags(%ebp)
	jnz syscall_trace_entry
	cmpl $NR_syscalls, %eax
	jae syscall_badsys
	call *sys_call_table(, %eax, 4)
	DISABLE_INTERRUPTS
	testl $_TIF_ALLWORK_MASK, TI_flags(%ebp)
	jne sysenter_exit_work
	/* The fast return: ebx, esi and edi were kept by the handler, and
	 * the result goes back in eax alone; only the work path, where the
	 * frame is read (signals, tracing, the iret return), stores it. */
sysenter_exit:
	SYSEXIT_FROM_FRAME
	.size sysenter_entry, . - sysenter_entry

/*
 * A sysenter call asked only to give way, as a synchronous wake-up makes it:
 * the frame is still the one sysenter built (nobody writes the frame of a
 * task that is merely runnable), so once nothing else is pending the return
 * is still the sysexit one. Every other case takes the shared work loop, as
 * it would have without the reschedule.
 */
sysenter_exit_work:
	movl %eax, PT_EAX(%esp)
	/* The reschedule alone is told by one compare against memory; a
	 * flag of any other kind beside it, even one that asks for no work,
	 * takes the shared loop, which reschedules as well. The flags are
	 * read into a register only on the ways that use them: a flag that
	 * another CPU changed since the test is then dealt with as if it
	 * had changed just before, which it might have as well. */
	cmpl $_TIF_NEED_RESCHED, TI_flags(%ebp)
	jne sysenter_exit_other
sysenter_resched:
	call schedule_user_return
	DISABLE_INTERRUPTS
	testl $_TIF_WORK_MASK, TI_flags(%ebp)
	jnz 1f
	/* sysenter_exit again, here rather than jumped to: the way back of
	 * every task that gave way to the one it woke. */
	movl PT_EAX(%esp), %eax
	SYSEXIT_FROM_FRAME
1:	movl TI_flags(%ebp), %ecx
	andl $_TIF_WORK_MASK, %ecx
	testb $_TIF_NEED_RESCHED, %cl
	jnz sysenter_resched
	jmp work_notifysig

/* The tracer sees the call first; it may skip it or change its number. */
syscall_trace_entry:
	movl $-ENOSYS, PT_EAX(%esp)
	movl %esp, %eax
	xorl %edx, %edx
	pushl %edx
	pushl %eax
	call do_syscall_trace
	addl $8, %esp
	testl %eax, %eax
	jne resume_userspace
	movl PT_ORIG_EAX(%esp), %eax
	cmpl $NR_syscalls, %eax
	jb syscall_call
	jmp syscall_exit

syscall_exit_work:
	testl $_TIF_WORK_SYSCALL_EXIT, %ecx
	jz work_pending
	ENABLE_INTERRUPTS
	movl %esp, %eax
	movl $1, %edx
	pushl %edx
	pushl %eax
	call do_syscall_trace
	addl $8, %esp
	jmp resume_userspace

/* The sixth argument of a sysenter call could not be read. */
syscall_fault:
	pushl %eax			/* orig_eax */
	SAVE_ALL
	GET_THREAD_INFO(%ebp)
	movl $-EFAULT, PT_EAX(%esp)
	jmp resume_userspace

syscall_badsys:
	movl $-ENOSYS, PT_EAX(%esp)
	jmp resume_userspace

/* The native iret slot's single instruction: a faulting iret (a bad user
 * segment or address) becomes the "iret exception" of the returning task.
 * sysenter does not clear NT, so the kernel runs a sysenter call with the
 * program's NT, and an iret back from it (signals, tracing, vm86) is a
 * task return that faults on the TSS's null back link: the fix-up clears
 * the live NT and repeats the iret, whose frame is untouched. Only the
 * faulting return pays for it. */
	.pushsection __ex_table, "a"
	.align 4
	.long native_iret, iret_exc
	.popsection

	.pushsection .fixup, "ax"
	.globl iret_exc		/* also the quelvo guest's iret's */
iret_exc:
	pushfl
	testl $X86_EFLAGS_NT, (%esp)
	jnz iret_without_nt
	addl $4, %esp
	ENABLE_INTERRUPTS
	pushl $0			/* no error code */
	pushl $do_iret_error
	jmp error_code
iret_without_nt:
	andl $~X86_EFLAGS_NT, (%esp)
	popfl
	INTERRUPT_RETURN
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
	movw %cs:entry_selectors + 2, %fs
	UNWIND_ESPFIX_STACK
	popl %ecx			/* the interrupted fs */
	movl PT_FS(%esp), %edi		/* handler */
	movl PT_ORIG_EAX(%esp), %edx	/* error code */
	movl $-1, PT_ORIG_EAX(%esp)	/* no system call to restart */
	movl %ecx, PT_FS(%esp)
	movw %cs:entry_selectors, %ds
	movw %cs:entry_selectors, %es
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

/* Entries that build the frame themselves: orig_eax -1, error code 0. */
.macro FRAME_STUB name, handler
	.globl \name
	.align 4
\name:
	pushl $-1
	SAVE_ALL
	movl %esp, %eax
	xorl %edx, %edx
	pushl %edx
	pushl %eax
	call \handler
	addl $8, %esp
	jmp ret_from_exception
.endm

/*
 * A debug trap or NMI on the first instruction of sysenter_entry runs on the
 * tiny sysenter stack: move to the task's own stack and make the trap look
 * as if it hit the instruction after the stack switch. offset is how far
 * above the stack pointer the sysenter stack's top lies.
 */
.macro FIX_STACK offset, ok
	cmpw $__KERNEL_CS, 4(%esp)
	jne \ok
	movl TSS_sysenter_esp0 + \offset(%esp), %esp
	pushfl
	pushl $__KERNEL_CS
	pushl $sysenter_past_esp
.endm

	.globl debug
	.align 4
debug:
	cmpl $sysenter_entry, (%esp)
	jne debug_stack_correct
	FIX_STACK 12, debug_stack_correct
debug_esp_fix_insn:
debug_stack_correct:
	pushl $-1
	SAVE_ALL
	movl %esp, %eax
	xorl %edx, %edx
	pushl %edx
	pushl %eax
	call do_debug
	addl $8, %esp
	jmp ret_from_exception

	FRAME_STUB int3, do_int3

	/* CR0.EM set: no coprocessor, emulate (or refuse); else the task's
	 * first FPU use since its last switch: load its state. */
	.globl device_not_available
	.align 4
device_not_available:
	pushl $-1
	SAVE_ALL
	GET_CR0_INTO_EAX
	testl $0x4, %eax
	jne 1f
	call math_state_restore
	jmp ret_from_exception
1:	xorl %eax, %eax
	pushl %eax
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
	cmpl $sysenter_entry, (%esp)
	je nmi_stack_fixup
	pushl %eax
	movl %esp, %eax
	/* Read nothing above the end of this stack page. */
	andl $(THREAD_SIZE - 1), %eax
	cmpl $(THREAD_SIZE - 20), %eax
	popl %eax
	jae nmi_stack_correct
	cmpl $sysenter_entry, 12(%esp)
	je nmi_debug_stack_check
nmi_stack_correct:
	pushl $-1
	SAVE_ALL
	movl %esp, %eax
	xorl %edx, %edx
	pushl %edx
	pushl %eax
	call do_nmi
	addl $8, %esp
	jmp restore_nocheck

nmi_stack_fixup:
	FIX_STACK 12, nmi_stack_correct
	jmp nmi_stack_correct

/* An NMI inside the debug entry's own stack fix. */
nmi_debug_stack_check:
	cmpw $__KERNEL_CS, 16(%esp)
	jne nmi_stack_correct
	cmpl $debug, (%esp)
	jb nmi_stack_correct
	cmpl $debug_esp_fix_insn, (%esp)
	ja nmi_stack_correct
	FIX_STACK 24, nmi_stack_correct
	jmp nmi_stack_correct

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
	xorl %edx, %edx
	pushl %edx
	pushl %eax
	call do_nmi
	addl $8, %esp
	RESTORE_REGS
	lss 12 + 4(%esp), %esp
	INTERRUPT_RETURN
